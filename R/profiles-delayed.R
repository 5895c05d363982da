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
  on_disk <- as.numeric(utils::object.size(x)) < 8 * min(values, prod(dims))
  packages <- unique(unlist(DelayedArray::seedApply(x, function(seed) {
    attr(class(seed), "package")
  })))
  files <- delayed_files(x)
  # Names may be read from the file, so they are read once, here.
  names <- reading(dimnames(x), "the feature and profile names", files)
  block <- function(j) {
    ranges <- IRanges::IRanges(c(1L, j[1L]), c(dims[1L], j[length(j)]))
    part <- structure(list(x = x, viewport = DelayedArray::ArrayViewport(dims, ranges),
                           packages = packages, files = files,
                           columns = c(j[1L], j[length(j)])),
                      class = "varnolitex_delayed_block")
    if (on_disk) part else read_part(part)
  }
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
  # R frees the last block and its column copies only when it next collects
  # in full: collect first, so that a block of some size (8 MB and up) is not
  # read while they are held.
  if (prod(dim(part$viewport)) >= 2^20) gc()
  reading(DelayedArray::read_block(part$x, part$viewport), span("profiles", part$columns),
          part$files)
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
