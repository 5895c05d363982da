# Bioconductor figures, run by bench/run.R (it needs its helpers): the peak
# memory of scoring an HDF5 matrix, then the speedups of bench/scaling.R.
cat("\nHDF5: a 20,000 x 2,000 on-disk matrix against 1,000 sets\n")
h5 <- file.path(tempdir(), "bench-hdf5.h5")
w <- workload_hdf5(h5)
block_mb <- DelayedArray::getAutoBlockSize() / 2^20
result_mb <- 8 * length(w$sets1) * ncol(w$x) / 2^20
on_disk <- seconds(function() wks_score(w$x, w$sets1))
whole <- seconds(function() wks_score(as.matrix(w$x), w$sets1))
print(data.frame(
  call = c("wks_score(hdf5)", "wks_score(as.matrix(hdf5)), realised whole"),
  seconds = signif(c(on_disk, whole), 3),
  peak_mb = signif(c(peak_mb("hdf5_score", h5), peak_mb("hdf5_whole", h5)), 3),
  one_block_plus_result_mb = signif(block_mb + result_mb, 3),
  whole_matrix_mb = signif(8 * prod(dim(w$x)) / 2^20, 3)
), row.names = FALSE)
rm(w)
invisible(gc())

# Workers: speedups of workload 2 and larger inputs on every backend, each
# workload in fresh R processes (set BENCH_COMPARE_LIB to compare builds).
source("bench/scaling.R")
