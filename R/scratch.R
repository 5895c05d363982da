# With `scratch`, an `x` held in memory is written once, uncompressed, to an
# HDF5 file in that folder, and read from there by whichever process scores
# each block, as an on-disk DelayedMatrix is: jobs are then sent only where
# to read. The file is removed when the call ends (`profiles$scratch`).
scratch_profiles <- function(profiles, scratch) {
  if (is.null(scratch)) return(profiles)
  if (!is.character(scratch) || length(scratch) != 1L || is.na(scratch) ||
      !dir.exists(scratch)) {
    abort("`scratch` must be the path of an existing folder that the workers can read, or ",
          "NULL; not ", if (is.character(scratch)) show_values(scratch) else describe(scratch),
          ".", class = "varnolitex_backend_error")
  }
  if (profiles$n_profiles == 0L ||
      inherits(profiles$block(1L), "varnolitex_delayed_block")) {
    return(profiles)
  }
  need_package("HDF5Array", "Writing `x` to `scratch`", class = "varnolitex_backend_error")
  dims <- c(as.integer(profiles$n_features), as.integer(profiles$n_profiles))
  file <- tempfile("varnolitex-x-", tmpdir = normalizePath(scratch), fileext = ".h5")
  written <- FALSE
  on.exit(if (!written) unlink(file), add = TRUE)
  width <- max(1L, min(dims[2L], 2^20 %/% max(1L, dims[1L])))
  sink <- HDF5Array::HDF5RealizationSink(dims, type = "double", filepath = file, name = "x",
                                         chunkdim = if (dims[1L] > 0L) c(dims[1L], width),
                                         level = 0L)
  for (j in column_blocks(dims[2L], dims[1L], workers = 1L, step = width)) {
    block <- profiles$block(j)
    if (!is.matrix(block)) {
      block <- matrix(unlist(part_columns(block), use.names = FALSE), nrow = dims[1L])
    }
    storage.mode(block) <- "double"
    dimnames(block) <- NULL
    viewport <- DelayedArray::ArrayViewport(dims, IRanges::IRanges(c(1L, j[1L]),
                                                                   c(dims[1L], j[length(j)])))
    DelayedArray::write_block(sink, viewport, block)
  }
  DelayedArray::close(sink)
  on_disk <- as_profiles(HDF5Array::HDF5Array(file, "x"))
  on_disk[c("features", "profile_names", "single")] <- profiles[c("features", "profile_names",
                                                                  "single")]
  on_disk$scratch <- file
  written <- TRUE
  on_disk
}
