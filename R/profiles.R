# Input adapters: each turns one kind of `x` into the same profile set, the
# size and names of the profiles and ways to take blocks of columns and rows.

# What the scorer needs of `x`: its size, names, a way to take a block of
# columns as a part that part_column() turns into plain vectors, and a way to
# take a block of rows as a plain matrix.
as_profiles <- function(x, assay = 1L) {
  if (inherits(x, "SummarizedExperiment")) return(experiment_profiles(x, assay))
  if (inherits(x, "ExpressionSet")) return(expression_profiles(x))
  if (inherits(x, "DelayedArray")) return(delayed_profiles(x))
  if (inherits(x, "Matrix")) return(sparse_profiles(x))
  if (is.data.frame(x)) return(frame_profiles(x))
  x <- plain_doubles(x, "`x`")
  if (!(is.numeric(x) || is.logical(x)) || is.object(x) && !is.matrix(x)) {
    abort("`x` must be a numeric vector, matrix, data frame, sparse matrix, DelayedMatrix, ",
          "SummarizedExperiment or ExpressionSet; not ", describe(x), ".",
          class = "varnolitex_x_error")
  }
  if (is.matrix(x)) {
    return(profile_set(nrow(x), ncol(x), rownames(x), colnames(x),
                       function(j) x[, j, drop = FALSE],
                       rows = function(i) plain_rows(x[i, , drop = FALSE]),
                       column = function(j) x[, j]))
  }
  if (!is.null(dim(x)) && length(dim(x)) != 1L) {
    abort("`x` must be a vector or a matrix; it is an array of ", length(dim(x)),
          " dimensions.", class = "varnolitex_x_error")
  }
  values <- as.vector(x)
  profile_set(length(values), 1L, names(x), NULL, function(j) list(values),
              rows = function(i) matrix(as.double(values[i]), ncol = 1L), single = TRUE,
              column = function(j) values)
}

frame_profiles <- function(x) {
  cols <- lapply(unclass(x), plain_doubles, "a column of `x`")
  shaped <- vapply(cols, function(col) is.list(col) || !is.null(dim(col)), logical(1))
  if (any(shaped)) {
    abort("`x` has matrix or list columns: ", show_values(names(x)[shaped]), "; give each ",
          "profile as a plain numeric column.", class = "varnolitex_x_error")
  }
  ok <- vapply(cols, function(col) is.numeric(col) || is.logical(col), logical(1))
  if (!all(ok)) {
    abort("`x` has columns that are not numeric: ", show_values(names(x)[!ok]), ".",
          class = "varnolitex_x_error")
  }
  features <- if (.row_names_info(x) > 0L) row.names(x) else NULL
  profile_set(nrow(x), ncol(x), features, names(x), function(j) cols[j],
              rows = function(i) {
                matrix(vapply(cols, function(col) as.double(col[i]), numeric(length(i))),
                       nrow = length(i))
              },
              column = function(j) cols[[j]])
}

# bit64::integer64 values as the doubles they hold, not their bit patterns.
plain_doubles <- function(v, what, class = "varnolitex_x_error") {
  if (!inherits(v, "integer64")) return(v)
  need_package("bit64", paste(what, "holds bit64::integer64 values; reading them"),
               class = class)
  shape <- attributes(v)[c("dim", "dimnames", "names")]
  out <- as.double(v)
  attributes(out) <- shape[!vapply(shape, is.null, logical(1))]
  out
}

# Rows of a block as a plain double matrix without names.
plain_rows <- function(block) {
  block <- as.matrix(block)
  storage.mode(block) <- "double"
  dimnames(block) <- NULL
  block
}

experiment_profiles <- function(x, assay) {
  need_package("SummarizedExperiment", "Scoring a SummarizedExperiment")
  available <- SummarizedExperiment::assayNames(x)
  n_assays <- length(SummarizedExperiment::assays(x))
  ok <- length(assay) == 1L && !is.na(assay) &&
    (is.character(assay) && assay %in% available ||
       is.numeric(assay) && assay >= 1 && assay <= n_assays && assay == trunc(assay))
  if (!ok) {
    abort("`assay` must name or number one of the ", n_assays, " assays of `x`",
          if (length(available)) paste0(" (", show_values(available), ")"), ".",
          class = "varnolitex_x_error")
  }
  values <- SummarizedExperiment::assay(x, assay, withDimnames = TRUE)
  if (!is.matrix(values) && !inherits(values, c("Matrix", "DelayedArray"))) {
    values <- as.matrix(values)
  }
  as_profiles(values)
}

expression_profiles <- function(x) {
  need_package("Biobase", "Scoring an ExpressionSet")
  as_profiles(Biobase::exprs(x))
}

# Read through DelayedArray a block of columns at a time, each block at most
# getAutoBlockSize() bytes of doubles and, where it can be, a whole number of
# chunks wide, which HDF5 reads fastest and without buffers of its own. Data
# on disk (small in memory) is read by whichever process scores the block;
# data held in memory is read here.
delayed_profiles <- function(x) {
  need_package("DelayedArray", "Scoring a DelayedArray")
  dims <- dim(x)
  if (length(dims) != 2L) {
    abort("`x` must be a DelayedMatrix; it is a DelayedArray of ", length(dims),
          " dimensions.", class = "varnolitex_x_error")
  }
  values <- DelayedArray::getAutoBlockLength("double")
  on_disk <- as.numeric(utils::object.size(x)) < 8 * min(values, prod(dims))
  packages <- unique(unlist(DelayedArray::seedApply(x, function(seed) {
    attr(class(seed), "package")
  })))
  block <- function(j) {
    ranges <- IRanges::IRanges(c(1L, j[1L]), c(dims[1L], j[length(j)]))
    part <- structure(list(x = x, viewport = DelayedArray::ArrayViewport(dims, ranges),
                           packages = packages),
                      class = "varnolitex_delayed_block")
    if (on_disk) part else read_part(part)
  }
  rows <- function(i) {
    out <- DelayedArray::extract_array(x, list(i, NULL))
    storage.mode(out) <- "double"
    dimnames(out) <- list(rownames(x)[i], colnames(x))
    out
  }
  chunks <- DelayedArray::chunkdim(x)
  profile_set(dims[1L], dims[2L], rownames(x), colnames(x), block, rows = rows,
              block_values = values, block_step = if (is.null(chunks)) 1L else chunks[2L])
}

sparse_profiles <- function(x) {
  valid <- tryCatch(methods::validObject(x, test = TRUE), error = conditionMessage)
  if (!isTRUE(valid)) {
    abort("`x` is not a valid sparse matrix: ", paste(valid, collapse = "; "),
          class = "varnolitex_x_error")
  }
  if (!methods::is(x, "dgCMatrix")) {
    x <- tryCatch(methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"),
                              "dMatrix"),
                  error = function(e) {
                    abort("`x` of class \"", class(x)[1L], "\" cannot be turned into a ",
                          "dgCMatrix: ", conditionMessage(e), class = "varnolitex_x_error")
                  })
  }
  n <- x@Dim[1L]
  p <- x@p
  i <- x@i
  v <- x@x
  # A block stays sparse until the process scoring it densifies it.
  block <- function(j) {
    at <- unlist(lapply(j, function(k) seq.int(p[k] + 1L, length.out = p[k + 1L] - p[k])))
    structure(list(n = n, p = c(0L, cumsum(p[j + 1L] - p[j])), i = i[at], x = v[at]),
              class = "varnolitex_sparse_block")
  }
  profile_set(n, x@Dim[2L], x@Dimnames[[1L]], x@Dimnames[[2L]], block,
              rows = function(rows) plain_rows(x[rows, , drop = FALSE]),
              column = function(j) part_column(block(j), 1L))
}

# A part ready to be taken apart column by column: a block left on disk is
# read on the process that scores it.
read_part <- function(part) {
  if (!inherits(part, "varnolitex_delayed_block")) return(part)
  for (package in part$packages) loadNamespace(package)
  # R frees the last block and its column copies only when it next collects
  # in full: collect first, so that a block of some size (8 MB and up) is not
  # read while they are held.
  if (prod(dim(part$viewport)) >= 2^20) gc()
  DelayedArray::read_block(part$x, part$viewport)
}

part_width <- function(part) {
  if (inherits(part, "varnolitex_columns")) return(length(part$j))
  if (inherits(part, "varnolitex_sparse_block")) return(length(part$p) - 1L)
  if (is.matrix(part)) return(ncol(part))
  length(part)
}

# Column k of a part as a plain vector, made only when it is scored, so that
# a block is never held twice.
part_column <- function(part, k) {
  if (inherits(part, "varnolitex_columns")) return(part$column(part$j[k]))
  if (inherits(part, "varnolitex_sparse_block")) {
    column <- numeric(part$n)
    at <- seq.int(part$p[k] + 1L, length.out = part$p[k + 1L] - part$p[k])
    column[part$i[at] + 1L] <- part$x[at]
    return(column)
  }
  if (is.matrix(part)) return(part[, k])
  part[[k]]
}

# The columns j as a part for scoring in this process (or a forked one): read
# one at a time from `x`, where the input allows, rather than copied as a
# block first. Every block copied here outlives several garbage collections,
# and in a session with many packages loaded each full one takes a second.
local_part <- function(profiles, j) {
  if (is.null(profiles$column)) return(profiles$block(j))
  structure(list(column = profiles$column, j = j), class = "varnolitex_columns")
}

part_columns <- function(part) {
  part <- read_part(part)
  lapply(seq_len(part_width(part)), part_column, part = part)
}

# `block(j)` takes the columns j as a part for part_column(); `rows(i)`
# takes the feature rows i across all profiles as a plain double matrix;
# `column(j)`, where the input has a cheap one, takes profile j as a plain
# vector. `block_values` is the default number of values a block of columns
# holds, and by default blocks are a multiple of `block_step` columns wide.
profile_set <- function(n_features, n_profiles, features, profile_names, block, rows,
                        single = FALSE, block_values = 2^22, block_step = 1L, column = NULL) {
  if (n_features > .Machine$integer.max) {
    abort("`x` has ", format(n_features, scientific = FALSE),
          " features; at most 2147483647 are supported.", class = "varnolitex_x_error")
  }
  list(n_features = n_features, n_profiles = n_profiles, features = features,
       profile_names = profile_names, block = block, rows = rows, single = single,
       block_values = block_values, block_step = block_step, column = column)
}
