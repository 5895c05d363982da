# Peak memory of scoring an HDF5 matrix into an HDF5 file with `out =`:
# BENCH_OUT_PROFILES profiles (50,000 by default) of BENCH_OUT_FEATURES
# features (2,000) against 5,000 sets, whose scores take 8 bytes each (2 GB
# at the defaults). The input is written by a separate process, and the call
# runs in a fresh one, so that the figure is the call's peak resident memory
# above the R process's once it started and loaded the packages; the same
# call without `out` is measured too, unless BENCH_OUT_MEMORY=0. Set
# BENCH_OUT_PLAN=multicore:6, multisession:4 or slurm:4 (under the test
# Slurm) to score on workers. Prints megabytes and
# seconds; asserts nothing. Run from the package root: Rscript bench/out.R
profiles <- as.integer(Sys.getenv("BENCH_OUT_PROFILES", "50000"))
features <- as.integer(Sys.getenv("BENCH_OUT_FEATURES", "2000"))
plan <- Sys.getenv("BENCH_OUT_PLAN", "sequential")
dir <- tempfile("bench-out")
dir.create(dir)
input <- file.path(dir, "x.h5")
rscript <- file.path(R.home("bin"), "Rscript")

make_input <- sprintf('
  suppressPackageStartupMessages(library(HDF5Array))
  set.seed(1)
  sink <- HDF5RealizationSink(c(%1$dL, %2$dL), type = "double", filepath = "%3$s", name = "x",
                              chunkdim = c(%1$dL, 100L), level = 0L)
  for (start in seq(1L, %2$dL, by = 1000L)) {
    j <- start:min(%2$dL, start + 999L)
    viewport <- ArrayViewport(c(%1$dL, %2$dL), IRanges::IRanges(c(1L, start), c(%1$dL, max(j))))
    write_block(sink, viewport, matrix(rnorm(%1$d * length(j)), %1$d))
  }
  close(sink)', features, profiles, input)
system2(rscript, c("-e", shQuote(make_input)))

score <- function(out) sprintf('
  suppressPackageStartupMessages({ library(Varnolitex); library(HDF5Array); library(future.batchtools) })
  kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  start <- kb("VmRSS")
  x <- HDF5Array("%1$s", "x")
  rownames(x) <- paste0("g", seq_len(nrow(x)))
  set.seed(2)
  sets <- lapply(1:5000, function(i) sample(rownames(x), sample(15:300, 1)))
  names(sets) <- paste0("s", seq_along(sets))
  plan <- strsplit("%3$s", ":")[[1]]
  options(future.cache.path = file.path("%2$s", "cache"))
  if (plan[1] == "multisession") future::plan(future::multisession, workers = as.integer(plan[2]))
  if (plan[1] == "multicore") future::plan(future::multicore, workers = as.integer(plan[2]))
  if (plan[1] == "slurm") future::plan(batchtools_slurm, template = wks_cluster_template("slurm"),
                                       workers = as.integer(plan[2]))
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  time <- system.time(scores <- suppressMessages(wks_score(x, sets%4$s)))[["elapsed"]]
  cat(sprintf("%%.0f %%.1f %%s\n", (kb("VmHWM") - start) / 1024, time,
              paste(dim(scores), collapse = "x")))', input, dir, plan, out)

figures <- function(label, out) {
  line <- system2(rscript, c("-e", shQuote(score(out))), stdout = TRUE)
  value <- strsplit(line[length(line)], " ")[[1]]
  cat(sprintf("%-28s peak %6s MB above start  %7s s  scores %s\n", label, value[1], value[2],
              value[3]))
}
cat(sprintf("%s features x %s profiles x 5,000 sets from an HDF5 file, plan %s\n",
            format(features, big.mark = ","), format(profiles, big.mark = ","), plan))
figures("out = \"scores.h5\"", sprintf(', out = "%s"', file.path(dir, "scores.h5")))
if (Sys.getenv("BENCH_OUT_MEMORY", "1") != "0") figures("in memory", "")
unlink(dir, recursive = TRUE)
