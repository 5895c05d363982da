# Run by test-interrupt.R in a child R process: interrupts long calls from a
# forked helper and prints the outcome, the latency and the memory growth.
native <- Varnolitex:::wks_native
pid <- Sys.getpid()
interrupted <- function(call, after) {
  helper <- parallel::mcparallel({
    Sys.sleep(after)
    tools::pskill(pid, tools::SIGINT)
  }, silent = TRUE)
  start <- Sys.time()
  outcome <- tryCatch({ call(); "finished" }, interrupt = function(e) "interrupted")
  elapsed <- as.numeric(Sys.time() - start, units = "secs")
  parallel::mccollect(helper)
  c(outcome = outcome, late = elapsed - after)
}
resident_kb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
set.seed(1)
n <- 20000
values <- rnorm(n)
sets <- rep(list(sample.int(n, 500) - 1L), 1e6)
scoring <- function() native(values, sets, numeric(n), rep(1, n))
big <- runif(1e7)
ones <- rep(1, 1e7)
ranking <- function() native(big, list(), ones, ones)

rank_run <- interrupted(ranking, 0.1)
rm(big, ones)
for (i in 1:5) interrupted(scoring, 0.02)
invisible(gc())
before <- c(gc()[, 1], resident = resident_kb())
runs <- vapply(1:100, function(i) interrupted(scoring, 0.02), character(2))
invisible(gc())
after <- c(gc()[, 1], resident = resident_kb())
cat(sprintf("ranking %s %.3f\n", rank_run[["outcome"]], as.numeric(rank_run[["late"]])))
cat(sprintf("scoring %d %.3f\n", sum(runs["outcome", ] == "interrupted"),
            max(as.numeric(runs["late", ]))))
cat(sprintf("growth %.0f %.0f %.0f\n", after[1] - before[1], after[2] - before[2],
            after[3] - before[3]))
