# Bioconductor forms of a profile matrix, for the input kinds that need them.
hdf5_matrix <- function(x) {
  HDF5Array::writeHDF5Array(x, tempfile(fileext = ".h5"), "x", with.dimnames = TRUE,
                            verbose = FALSE)
}

# Tests that start worker processes: not under the memory tools.
skip_without_processes <- function() {
  skip_if(nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")), "starts other R processes")
  skip_if(parallel::detectCores() < 2, "fewer than two cores")
}
