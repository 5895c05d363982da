# Bioconductor figures, run by bench/run.R (it needs its helpers): the peak
# memory of scoring an HDF5 matrix, and the speedup of workload 2 on 1, 2
# and 4 workers. Set BENCH_WORKERS to change the worker counts.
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

cat("\nScaling: workload 2 (200 profiles, 10,000 sets), speedup over sequential\n")
w <- workload_matrix()
workers <- as.integer(strsplit(Sys.getenv("BENCH_WORKERS", "1,2,4"), ",")[[1]])
run <- function() wks_score(w$x, w$sets1)
old_plan <- future::plan(future::sequential)
sequential <- median_time(run, times = 3)
scaling <- list(data.frame(backend = "sequential", workers = 1L, seconds = sequential))
time_backend <- function(backend, n, f) {
  scaling[[length(scaling) + 1L]] <<- data.frame(backend = backend, workers = n,
                                                 seconds = median_time(f, times = 3))
}
for (n in workers) {
  if (future::supportsMulticore()) {
    future::plan(future::multicore, workers = n)
    time_backend("future multicore", n, run)
  }
  future::plan(future::multisession, workers = n)
  time_backend("future multisession", n, run)
  future::plan(future::sequential)
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    time_backend("BiocParallel MulticoreParam", n, function() {
      wks_score(w$x, w$sets1, BPPARAM = BiocParallel::MulticoreParam(n))
    })
  }
}
future::plan(old_plan)
scaling <- do.call(rbind, scaling)
scaling$speedup <- signif(sequential / scaling$seconds, 3)
scaling$seconds <- signif(scaling$seconds, 3)
print(scaling, row.names = FALSE)
