# Scoring on a real SGE: the one-host cluster that `make sge-test` starts
# with tools/sge.sh, which sets VARNOLITEX_TEST_SGE.

skip_without_sge <- function() {
  skip_on_cran()
  skip_if_not(nzchar(Sys.getenv("VARNOLITEX_TEST_SGE")) && nzchar(Sys.which("qsub")),
              "no test SGE (make sge-test starts one)")
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("HDF5Array")
}

sge_jobs <- function() {
  lines <- suppressWarnings(system2("qstat", c("-u", shQuote("*")), stdout = TRUE))
  lines[-seq_len(min(2L, length(lines)))]
}

# The jobs still known to SGE once they have had 10 s to leave the queue: a
# job that has written its scores may take a moment to exit.
sge_jobs_left <- function() {
  for (i in 1:50) {
    if (!length(sge_jobs())) break
    Sys.sleep(0.2)
  }
  sge_jobs()
}

test_that("scores on SGE are the sequential ones, HDF5 jobs fit their default memory, and a job over the queue's time limit ends the call", {
  skip_without_sge()
  x <- example_matrix(n = 300, m = 40)
  sets <- example_sets(rownames(x))
  want <- wks_score(x, sets)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(Varnolitex.job_profiles = 10, future.cache.path = tempfile("cache"))
  on.exit(options(old_options), add = TRUE)
  # The README's example, as written there.
  library(future.batchtools)
  future::plan(batchtools_sge, template = wks_cluster_template("sge"),
               resources = list(cpus = 1, walltime = 3600), workers = 4)
  expect_message(scores <- wks_score(x, sets),
                 "Scoring 40 profiles in 4 SGE jobs of about 10 profiles each")
  expect_identical(scores, want)
  # h_vmem is a limit on the job's virtual memory: R reading HDF5 must fit.
  expect_identical(suppressMessages(wks_score(hdf5_matrix(x), sets)), want)
  expect_identical(suppressMessages(wks_score(x, sets, scratch = tempdir())), want)
  future::plan(batchtools_sge, template = wks_cluster_template("sge"),
               resources = list(walltime = 7200), workers = 4)
  took <- system.time(
    expect_error(suppressMessages(wks_score(x, sets)), "can never start: SGE holds it.*h_rt",
                 class = "varnolitex_backend_error")
  )[["elapsed"]]
  expect_lt(took, 30)
  expect_identical(sge_jobs_left(), character())
  # Kept for a call that resumes with resources the queue allows.
  expect_true(wks_cluster_clean(getOption("future.cache.path"), remove = TRUE)$removed)
  expect_identical(list.files(getOption("future.cache.path")), character())
})

test_that("a job deleted with qdel keeps the others' scores, and the same call resumes from them", {
  skip_without_sge()
  x <- example_matrix(n = 300, m = 40)
  sets <- example_sets(rownames(x))
  want <- wks_score(x, sets)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  cache <- tempfile("cache")
  old_options <- options(Varnolitex.job_profiles = 10, future.cache.path = cache)
  on.exit(options(old_options), add = TRUE)
  lock <- tempfile("lock")
  # The first job to start waits for the others to finish, then deletes itself.
  rscript <- tempfile("rscript", fileext = ".sh")
  writeLines(c("#!/bin/bash",
               sprintf("if mkdir %s 2>/dev/null; then sleep 12; qdel \"$JOB_ID\"; sleep 60; fi",
                       lock),
               "exec Rscript \"$@\""), rscript)
  Sys.chmod(rscript, "755")
  future::plan(future.batchtools::batchtools_sge, template = wks_cluster_template("sge"),
               resources = list(rscript = rscript), workers = 3)
  err <- expect_error(suppressMessages(wks_score(x, sets, block_size = 5)),
                      "ended without a result.*The scores of [56] of 8 blocks are kept",
                      class = "varnolitex_backend_error")
  kept <- wks_cluster_clean(cache)
  expect_identical(nrow(kept), 1L)
  expect_match(conditionMessage(err), kept$registry, fixed = TRUE)
  future::plan(future.batchtools::batchtools_sge, template = wks_cluster_template("sge"),
               workers = 3)
  expect_message(got <- wks_score(x, sets, block_size = 5, resume = kept$registry),
                 sprintf("Scoring %d profiles in 1 SGE job .*; %d profiles were scored before",
                         length(err$unscored), 40L - length(err$unscored)))
  expect_identical(got, want)
  expect_identical(list.files(cache), character())
  expect_identical(sge_jobs_left(), character())
})

test_that("a job that cannot allocate under its h_vmem fails for its memory, keeping the registry", {
  skip_without_sge()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  cache <- tempfile("cache")
  old_options <- options(future.cache.path = cache)
  on.exit(options(old_options), add = TRUE)
  set.seed(1)
  # One block of 320 MB, in a job whose address space is R's and 513 MB.
  x <- matrix(rnorm(20000 * 2000), 20000,
              dimnames = list(sprintf("g%05d", 1:20000), sprintf("c%04d", 1:2000)))
  sets <- list(a = rownames(x)[1:50])
  future::plan(future.batchtools::batchtools_sge, template = wks_cluster_template("sge"),
               resources = list(memory = 1), workers = 1)
  err <- expect_error(suppressMessages(wks_score(x, sets, block_size = 2000)),
                      class = "varnolitex_memory_error")
  expect_s3_class(err, "varnolitex_backend_error")
  expect_match(conditionMessage(err), paste0(
    "^SGE job 1 of 1 \\(profiles 1 to 2,000 of `x`\\) ran out of memory \\(it asked for 1 MB\\): ",
    ".*Ask for more with `memory` in the plan's resources \\(SGE's h_vmem.*The scores of 0 of 1 ",
    "blocks are kept: the same call with `resume = "))
  kept <- wks_cluster_clean(cache, remove = TRUE)
  expect_identical(kept$kept, TRUE)
  expect_identical(sge_jobs_left(), character())
})
