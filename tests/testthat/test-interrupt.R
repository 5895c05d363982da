# An interrupt during a long call must end it promptly as an R interrupt,
# with everything the call held released. Signals go to a child R process,
# which interrupts itself from a forked helper.

interrupt_child <- '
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
cat(sprintf("ranking %s %.3f\\n", rank_run[["outcome"]], as.numeric(rank_run[["late"]])))
cat(sprintf("scoring %d %.3f\\n", sum(runs["outcome", ] == "interrupted"),
            max(as.numeric(runs["late", ]))))
cat(sprintf("growth %.0f %.0f %.0f\\n", after[1] - before[1], after[2] - before[2],
            after[3] - before[3]))
'

test_that("an interrupt ends a long call within half a second and leaks nothing", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(interrupt_child, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  field <- function(key) {
    line <- grep(paste0("^", key, " "), out, value = TRUE)
    expect_length(line, 1)
    strsplit(line, " ")[[1]][-1]
  }
  ranking <- field("ranking")
  expect_identical(ranking[1], "interrupted", info = paste(out, collapse = "\n"))
  expect_lt(as.numeric(ranking[2]), 0.5)
  scoring <- as.numeric(field("scoring"))
  expect_identical(scoring[1], 100)
  expect_lt(scoring[2], 0.5)
  growth <- as.numeric(field("growth"))
  # Ncells and Vcells: a leaked score vector alone would be a million Vcells
  # per call. Resident memory: a leaked rank table would be 40 kB per call.
  expect_lt(growth[1], 1e4)
  expect_lt(growth[2], 1e5)
  expect_lt(growth[3], 2048)
})
