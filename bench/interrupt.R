# How long an interrupt takes to end wks_score() on each backend: a forked
# helper sends SIGINT 1 s into a call of several seconds. Linux and macOS
# only. Run from the package root: Rscript bench/interrupt.R
suppressPackageStartupMessages(library(Varnolitex))
pid <- Sys.getpid()
interrupted <- function(call, after = 1) {
  helper <- parallel::mcparallel({
    Sys.sleep(after)
    tools::pskill(pid, tools::SIGINT)
  }, silent = TRUE)
  start <- Sys.time()
  outcome <- tryCatch({ call(); "finished" }, interrupt = function(e) "interrupted")
  elapsed <- as.numeric(Sys.time() - start, units = "secs")
  parallel::mccollect(helper)
  data.frame(outcome = outcome, late_s = signif(elapsed - after, 3))
}
set.seed(1)
n <- 20000
x <- matrix(round(rnorm(n * 400), 2), n, 400, dimnames = list(sprintf("g%05d", 1:n), NULL))
sets <- setNames(lapply(1:10000, function(i) sample.int(n, 150)), sprintf("set%05d", 1:10000))
run <- function(BPPARAM = NULL) function() wks_score(x, sets, positions = TRUE, BPPARAM = BPPARAM)
rows <- list()
time_it <- function(backend, f) {
  rows[[length(rows) + 1L]] <<- cbind(backend = backend, interrupted(f))
  # The session must score again at once.
  stopifnot(identical(dim(wks_score(x[, 1:2], sets[1:5], positions = TRUE)), c(5L, 2L)))
}
time_it("sequential", run())
future::plan(future::multicore, workers = 2)
time_it("future multicore (2)", run())
future::plan(future::multisession, workers = 2)
time_it("future multisession (2)", run())
future::plan(future::sequential)
if (requireNamespace("BiocParallel", quietly = TRUE)) {
  time_it("MulticoreParam(2)", run(BiocParallel::MulticoreParam(2)))
  time_it("SnowParam(2)", run(BiocParallel::SnowParam(2)))
  snow <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(snow)
  time_it("SnowParam(2), started", run(snow))
  try(BiocParallel::bpstop(snow), silent = TRUE)
}
cat("\nInterrupts: seconds from SIGINT to the end of the call\n")
print(do.call(rbind, rows), row.names = FALSE)
