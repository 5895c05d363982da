# Speedup of wks_score() over the sequential plan on each backend and number
# of workers: workload 2 (200 profiles x 10,000 sets), its 1,000-profile
# variant, and a 100 MB `x` against 500 sets, where shipping `x` to other
# processes costs most. Each workload runs in a fresh R process. With
# BENCH_COMPARE_LIB set to a library holding another build of the package,
# each workload runs under both builds in turn, side by side in one run.
# BENCH_WORKERS sets the worker counts (default 4,8), BENCH_SCALING_REPS the
# timed calls per figure (default 3). Run from the package root.
child <- Sys.getenv("BENCH_SCALING_CHILD")
if (nzchar(child)) {
  source("bench/workloads.R")
  reps <- as.integer(Sys.getenv("BENCH_SCALING_REPS", "3"))
  workers <- as.integer(strsplit(Sys.getenv("BENCH_WORKERS", "4,8"), ",")[[1]])
  w <- workload_matrix()
  if (child == "1000") {
    set.seed(2)
    w$x <- matrix(round(rnorm(w$n * 1000), 2), w$n, 1000)
  } else if (child == "100MB") {
    set.seed(2)
    w$x <- matrix(round(rnorm(w$n * 650), 2), w$n, 650)
    w$sets1 <- w$sets1[1:500]
  }
  run <- function(BPPARAM = NULL) function() wks_score(w$x, w$sets1, BPPARAM = BPPARAM)
  median_time <- function(f) {
    f()
    median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
  }
  future::plan(future::sequential)
  want <- run()()
  rows <- list(c("sequential", 1, median_time(run())))
  for (n in workers) {
    backends <- list(
      "future multicore" = function() future::plan(future::multicore, workers = n),
      "future multisession" = function() future::plan(future::multisession, workers = n),
      "BiocParallel MulticoreParam" = function() BiocParallel::MulticoreParam(n),
      "BiocParallel SnowParam (started)" = function() {
        p <- BiocParallel::SnowParam(n)
        BiocParallel::bpstart(p)
        p
      })
    for (name in names(backends)) {
      future::plan(future::sequential)
      param <- backends[[name]]()
      if (!methods::is(param, "BiocParallelParam")) param <- NULL
      stopifnot(identical(run(param)(), want))
      rows[[length(rows) + 1L]] <- c(name, n, median_time(run(param)))
      if (!is.null(param) && BiocParallel::bpisup(param)) BiocParallel::bpstop(param)
    }
  }
  future::plan(future::sequential)
  for (row in rows) cat(paste(row, collapse = ","), "\n", sep = "")
  quit(save = "no")
}

builds <- c(this = Sys.getenv("R_LIBS"))
compare <- Sys.getenv("BENCH_COMPARE_LIB")
if (nzchar(compare)) builds <- c(before = compare, this = builds[["this"]])
results <- list()
for (workload in c("200", "1000", "100MB")) {
  for (build in names(builds)) {
    env <- c(paste0("R_LIBS=", builds[[build]]), paste0("BENCH_SCALING_CHILD=", workload))
    out <- system2(file.path(R.home("bin"), "Rscript"), "bench/scaling.R", stdout = TRUE,
                   env = env)
    rows <- read.csv(text = out, header = FALSE, col.names = c("backend", "workers", "seconds"))
    rows$speedup <- signif(rows$seconds[1] / rows$seconds, 3)
    rows$seconds <- signif(rows$seconds, 3)
    rows <- cbind(workload = workload, rows)
    results[[build]] <- rbind(results[[build]], rows)
  }
}
table <- results[[1]]
names(table)[4:5] <- paste0(c("seconds_", "speedup_"), names(builds)[1])
for (build in names(builds)[-1]) {
  names(results[[build]])[4:5] <- paste0(c("seconds_", "speedup_"), build)
  table <- cbind(table, results[[build]][, 4:5])
}
cat("\nScaling: speedup over the sequential plan (200 = workload 2, 200 profiles x",
    "10,000 sets; 1000 = 1,000 such profiles; 100MB = 20,000 x 650 doubles, 500 sets)\n")
print(table, row.names = FALSE)
