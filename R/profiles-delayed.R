# DelayedArray matrices, such as HDF5Matrix: read a block of columns at a
# time, each block at most getAutoBlockSize() bytes of doubles and, where it
# can be, a whole number of chunks wide, which HDF5 reads fastest and without
# buffers of its own. Data on disk (small in memory) is read by whichever
# process scores the block; data held in memory is read here.

#' @export
as_profiles.DelayedArray <- function(x, assay = NULL, ...) {
  need_package("DelayedArray", "Scoring a DelayedArray")
  dims <- dim(x)
  if (length(dims) != 2L) {
    abort("`x` must be a DelayedMatrix; it is a DelayedArray of ", length(dims),
          " dimensions.", class = "varnolitex_x_error")
  }
  values <- DelayedArray::getAutoBlockLength("double")
  packages <- unique(unlist(DelayedArray::seedApply(x, function(seed) {
    attr(class(seed), "package")
  })))
  files <- delayed_files(x)
  # Names may be read from the file, so they are read once, here.
  names <- reading(dimnames(x), "the feature and profile names", files)
  part <- function(j) {
    structure(list(x = narrow_columns(x, j), packages = packages, files = files,
                   columns = c(j[1L], j[length(j)])),
              class = "varnolitex_delayed_block")
  }
  # Data on disk is read where the block is scored when what a block holds
  # (where to read and what to do to the values) is smaller than its values.
  width <- max(1L, min(dims[2L], floor(values / max(1L, dims[1L]))))
  on_disk <- dims[2L] > 0L &&
    as.numeric(utils::object.size(part(seq_len(width)))) < 8 * dims[1L] * width
  block <- function(j) if (on_disk) part(j) else read_part(part(j))
  rows <- function(i) {
    out <- reading(DelayedArray::extract_array(x, list(i, NULL)), span("features", i), files)
    storage.mode(out) <- "double"
    dimnames(out) <- list(names[[1L]][i], names[[2L]])
    out
  }
  chunks <- DelayedArray::chunkdim(x)
  profile_set(dims[1L], dims[2L], names[[1L]], names[[2L]], block, rows = rows,
              block_values = values, block_step = if (is.null(chunks)) 1L else chunks[2L])
}

#' @export
read_part.varnolitex_delayed_block <- function(part) {
  for (package in part$packages) loadNamespace(package)
  reading(DelayedArray::read_block(part$x, DelayedArray::ArrayViewport(dim(part$x))),
          span("profiles", part$columns), part$files)
}

# The columns j of `x` as a DelayedMatrix that holds what reading them needs
# and no more, since it is what a job is sent: no names, and a sparse HDF5
# seed (TENxMatrix) cut to those columns, so that neither grows with the
# profiles. A column subset goes down through the operations that keep
# columns apart (subsets, names, element-wise operations, binding by
# columns); above any other it stays a subset of the whole.
narrow_columns <- function(x, j) {
  narrowed <- if (length(j)) DelayedArray::DelayedArray(narrow_node(x@seed, as.integer(j)))
              else x[, 0L, drop = FALSE]
  # A seed may read its names from its file when asked.
  dimnames(narrowed) <- NULL
  narrowed
}

narrow_node <- function(node, j) {
  if (methods::is(node, "DelayedSetDimnames")) return(narrow_node(node@seed, j))
  if (methods::is(node, "DelayedSubset")) {
    index <- node@index
    inner <- if (is.null(index[[2L]])) j else index[[2L]][j]
    index[[2L]] <- NULL
    narrowed <- narrow_node(node@seed, as.integer(inner))
    if (is.null(index[[1L]])) return(narrowed)
    return(DelayedArray::DelayedArray(narrowed)[index[[1L]], , drop = FALSE]@seed)
  }
  if (methods::is(node, "DelayedUnaryIsoOpStack")) {
    node@seed <- narrow_node(node@seed, j)
    node@OPS <- lapply(node@OPS, slim_function)
    return(node)
  }
  if (methods::is(node, "DelayedAbind") && identical(node@along, 2L)) {
    ends <- cumsum(vapply(node@seeds, function(seed) dim(seed)[2L], integer(1)))
    at <- findInterval(j - 1L, ends) + 1L
    # Column order is kept: runs of columns from the same input, in turn.
    runs <- split(seq_along(j), cumsum(c(TRUE, diff(at) != 0L)))
    pieces <- lapply(runs, function(r) {
      k <- at[r[1L]]
      DelayedArray::DelayedArray(narrow_node(node@seeds[[k]], j[r] - c(0L, ends)[k]))
    })
    if (length(pieces) == 1L) return(pieces[[1L]]@seed)
    return(do.call(DelayedArray::acbind, unname(pieces))@seed)
  }
  if (methods::is(node, "CSC_H5SparseMatrixSeed")) {
    first <- min(j)
    keep <- first:max(j)
    node@indptr_ranges <- node@indptr_ranges[keep, , drop = FALSE]
    node@dim <- c(node@dim[1L], length(keep))
    node@dimnames <- list(NULL, NULL)
    j <- j - first + 1L
    if (identical(j, seq_along(keep))) return(node)
  }
  DelayedArray::DelayedArray(node)[, j, drop = FALSE]@seed
}

# An element-wise operation (log1p(x), x * 2) is a function that keeps the
# frame it was made in, which holds the whole matrix: matrices its body does
# not name are left out of it.
slim_function <- function(f) {
  env <- environment(f)
  if (!is.function(f) || is.null(env) || isNamespace(env) || identical(env, globalenv())) {
    return(f)
  }
  names <- ls(env, all.names = TRUE)
  used <- all.names(body(f))
  drop <- vapply(names, function(name) {
    !name %in% used && methods::is(get(name, envir = env), "DelayedArray")
  }, logical(1))
  if (!any(drop)) return(f)
  slim <- new.env(parent = parent.env(env))
  for (name in names[!drop]) assign(name, get(name, envir = env), envir = slim)
  environment(f) <- slim
  f
}

# The files the seeds of `x` read from, to name in a failure.
delayed_files <- function(x) {
  files <- DelayedArray::seedApply(x, function(seed) {
    if (methods::.hasSlot(seed, "filepath")) seed@filepath
  })
  unique(unlist(files, use.names = FALSE))
}

# A failed read (a file moved, truncated or damaged since `x` was made) said
# in the user's terms: what was being read, and from which files.
reading <- function(expr, what, files) {
  tryCatch(expr, error = function(e) {
    abort("Could not read ", what, " of `x`",
          if (length(files)) paste0(" from ", if (length(files) == 1L) "the file " else "the files ",
                                    show_values(files)),
          ": ", conditionMessage(e),
          if (length(files)) ". Was the file moved, truncated or changed since `x` was made?",
          class = "varnolitex_x_error")
  })
}

# "profiles 4 to 9", or "profile 4".
span <- function(what, at) {
  at <- range(at)
  if (at[1L] == at[2L]) sprintf("%s %d", sub("s$", "", what), at[1L]) else
    sprintf("%s %d to %d", what, at[1L], at[2L])
}
