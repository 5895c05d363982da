# Scoring on a real Slurm: the one-node cluster that `make slurm-test`
# starts with tools/slurm.sh, which sets VARNOLITEX_TEST_SLURM.

skip_without_slurm <- function() {
  skip_on_cran()
  skip_if_not(nzchar(Sys.getenv("VARNOLITEX_TEST_SLURM")) && nzchar(Sys.which("sbatch")),
              "no test Slurm (make slurm-test starts one)")
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("HDF5Array")
}

# The jobs this cluster still holds queued or running.
live_jobs <- function() {
  lines <- system2("squeue", c("-h", "-o", shQuote("%i|%T")), stdout = TRUE)
  lines[grepl("PENDING|RUNNING|CONFIGURING|COMPLETING", lines)]
}

expect_no_jobs <- function() {
  for (i in 1:50) {
    if (!length(live_jobs())) break
    Sys.sleep(0.2)
  }
  expect_identical(live_jobs(), character())
}

# A folder for the call's registries, checked empty afterwards.
with_cache <- function(code, dir = tempfile("cache")) {
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  old <- options(future.cache.path = dir)
  on.exit(options(old))
  force(code)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE),
                   character())
}

# An Rscript that does `action` in the job before running R.
job_rscript <- function(action, rscript = "exec Rscript \"$@\"") {
  file <- tempfile("rscript", fileext = ".sh")
  writeLines(c("#!/bin/bash", action, rscript), file)
  Sys.chmod(file, "755")
  file
}

# A job cancelling itself: a task of an array is cancelled by its array's id
# and its index.
scancel_self <- paste("self=$SLURM_JOB_ID; [ -z \"$SLURM_ARRAY_JOB_ID\" ] ||",
                      "self=${SLURM_ARRAY_JOB_ID}_$SLURM_ARRAY_TASK_ID; scancel \"$self\"")

slurm_fixture <- function() {
  x <- example_matrix(n = 300, m = 40)
  list(x = x, sets = example_sets(rownames(x)))
}

test_that("scores on Slurm are the sequential ones, and the call leaves nothing behind", {
  skip_without_slurm()
  f <- slurm_fixture()
  x <- f$x
  sets <- f$sets
  want <- wks_score(x, sets)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  withr_options <- options(Varnolitex.job_profiles = 10)
  on.exit(options(withr_options), add = TRUE)
  with_cache({
    # The README's example, as written there.
    library(future.batchtools)
    future::plan(batchtools_slurm, template = wks_cluster_template("slurm"),
                 resources = list(cpus = 1, walltime = 3600), workers = 4)
    expect_message(scores <- wks_score(x, sets),
                   "Scoring 40 profiles in 4 Slurm jobs of about 10 profiles each")
    expect_identical(scores, want)
    expect_identical(wks_score(x, sets, block_size = 3), want)
    expect_identical(wks_score(x, sets, scratch = tempdir()), want)
    expect_identical(list.files(tempdir(), "^varnolitex-x-"), character())
    expect_identical(wks_score(hdf5_matrix(x), sets), want)
    expect_identical(wks_score(Matrix::Matrix(x, sparse = TRUE), sets, block_size = 3), want)
    # With `out`, the jobs' scores files are copied from the registry.
    out <- tempfile(fileext = ".h5")
    expect_identical(as.matrix(wks_score(hdf5_matrix(x), sets, block_size = 3, out = out)),
                     plain(want))
    future::plan(future::sequential)
  })
  skip_if_not_installed("BiocParallel")
  registry <- tempfile("registry")
  param <- BiocParallel::BatchtoolsParam(workers = 2, cluster = "slurm",
                                         template = wks_cluster_template("slurm"),
                                         registryargs = BiocParallel::batchtoolsRegistryargs(
                                           file.dir = file.path(registry, "reg")))
  dir.create(registry)
  expect_message(scores <- wks_score(x, sets, BPPARAM = param), "in 2 Slurm jobs")
  expect_identical(scores, want)
  x[5, 2] <- NA
  expect_error(suppressMessages(wks_score(x, sets, BPPARAM = param)),
               "profile \"p2\" \\(column 2\\)", class = "varnolitex_nan_error")
  expect_identical(list.files(registry, all.files = TRUE, no.. = TRUE), character())
  expect_no_jobs()
})

test_that("jobs run from folders named with quotes, `$()` and newlines, and with USER unset", {
  skip_without_slurm()
  f <- slurm_fixture()
  want <- wks_score(f$x, f$sets)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  user <- Sys.getenv("USER", unset = NA)
  if (!is.na(user)) on.exit(Sys.setenv(USER = user), add = TRUE)
  Sys.unsetenv("USER")
  home <- getwd()
  on.exit(setwd(home), add = TRUE)
  for (name in c("Bob's \"results\"", "proj'$(touch INJECTED)'x\n#SBATCH --wrap=x")) {
    dir <- file.path(tempfile("work"), name)
    dir.create(dir, recursive = TRUE)
    setwd(dir)
    with_cache(dir = file.path(dir, ".future"), {
      future::plan(future.batchtools::batchtools_slurm, template = wks_cluster_template("slurm"),
                   workers = 2)
      expect_identical(suppressMessages(wks_score(f$x, f$sets)), want, info = name)
    })
    setwd(home)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), ".future", info = name)
  }
  expect_true(is.na(Sys.getenv("USER", unset = NA)))
  expect_no_jobs()
})

test_that("a failing, cancelled, never-startable or interrupted call cancels its jobs, and keeps its registry only for resume", {
  skip_without_slurm()
  f <- slurm_fixture()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(Varnolitex.job_profiles = 10)
  on.exit(options(old_options), add = TRUE)
  slow <- job_rscript("sleep 30")
  lock <- tempfile("lock")
  # The first job cancels itself; the others wait, to be cancelled by the call.
  cancel_first <- job_rscript(sprintf(
    "if mkdir %s 2>/dev/null; then %s; sleep 60; fi; sleep 30", lock, scancel_self))
  bad <- f$x
  bad[5, 2] <- NA
  cases <- list(
    list(name = "error in a job", x = bad, resources = list(),
         class = "varnolitex_nan_error", message = "profile \"p2\" \\(column 2\\)"),
    list(name = "job cancelled", x = f$x, resources = list(rscript = cancel_first),
         class = "varnolitex_backend_error", message = "ended without a result", kept = TRUE),
    # As Slurm's cgroup plugin reports a job over its memory.
    list(name = "killed for memory", x = f$x,
         resources = list(rscript = job_rscript(paste(
           "echo 'slurmstepd: error: Detected 1 oom_kill event in StepId=1.batch.'; kill -9 $$"))),
         class = "varnolitex_memory_error",
         message = "was killed for using more memory than the [0-9,]+ MB it asked for",
         kept = TRUE),
    list(name = "never startable", x = f$x, resources = list(walltime = 7200),
         class = "varnolitex_backend_error", message = "can never start.*PartitionTimeLimit",
         kept = TRUE),
    list(name = "out of the partition's memory", x = f$x, resources = list(memory = "900G"),
         class = "varnolitex_backend_error",
         message = "Submitting the jobs to Slurm failed.*sbatch: error: Memory")
  )
  for (case in cases) {
    with_cache({
      future::plan(future.batchtools::batchtools_slurm, template = wks_cluster_template("slurm"),
                   resources = case$resources, workers = 4)
      err <- expect_error(suppressMessages(wks_score(case$x, f$sets, block_size = 5)),
                          case$message, class = case$class, info = case$name)
      # A job's failure keeps the registry for `resume`; the data's own error does not.
      kept <- wks_cluster_clean(getOption("future.cache.path"), remove = TRUE)
      expect_identical(nrow(kept) == 1L && kept$removed, isTRUE(case$kept), info = case$name)
      if (isTRUE(case$kept)) expect_match(conditionMessage(err), "the same call with `resume = ")
    })
    expect_no_jobs()
  }
  # Jobs waiting on a time limit are cancelled too when the caller is interrupted.
  with_cache({
    future::plan(future.batchtools::batchtools_slurm, template = wks_cluster_template("slurm"),
                 resources = list(rscript = slow), workers = 4)
    pid <- Sys.getpid()
    helper <- parallel::mcparallel({
      Sys.sleep(4)
      tools::pskill(pid, tools::SIGINT)
    }, silent = TRUE)
    outcome <- tryCatch(suppressMessages(wks_score(f$x, f$sets, block_size = 5)),
                        interrupt = function(e) "interrupted")
    parallel::mccollect(helper)
    expect_identical(outcome, "interrupted")
  })
  expect_no_jobs()
})

test_that("jobs check the package's version and code, not where or when it was built", {
  skip_without_slurm()
  f <- slurm_fixture()
  want <- wks_score(f$x, f$sets)
  # Copies of the installed package, first on the jobs' path: one built at
  # another time, one of another version, and a library without it.
  copy <- function(field, value) {
    lib <- tempfile("lib")
    dir.create(lib)
    file.copy(find.package("Varnolitex"), lib, recursive = TRUE)
    meta_file <- file.path(lib, "Varnolitex", "Meta", "package.rds")
    meta <- readRDS(meta_file)
    meta$DESCRIPTION[[field]] <- value
    saveRDS(meta, meta_file)
    lib
  }
  without <- tempfile("lib")
  dir.create(without)
  for (lib in .libPaths()) {
    for (package in setdiff(list.files(lib), c("Varnolitex", list.files(without)))) {
      file.symlink(file.path(lib, package), file.path(without, package))
    }
  }
  cases <- list(
    list(rscript = job_rscript(sprintf("export R_LIBS=%s:$R_LIBS",
                                       copy("Built", "R 4.0.0; ; 2000-01-01 00:00:00 UTC; unix")))),
    list(rscript = job_rscript(sprintf("export R_LIBS=%s:$R_LIBS", copy("Version", "0.0.0.1"))),
         class = "varnolitex_version_error",
         message = paste0("loaded another build of Varnolitex than this session: the version ",
                          "\\(0.0.0.1 there, .* here\\) differs[.] The jobs loaded it from ")),
    # Without the site's environment file, which names its library.
    list(rscript = job_rscript(sprintf(
           "export R_LIBS=%s R_LIBS_USER=/nonexistent R_LIBS_SITE=/nonexistent", without),
           "exec Rscript --no-environ \"$@\""),
         class = "varnolitex_not_installed_error",
         message = paste0("^Varnolitex is not installed for the R that jobs run: Slurm job 1 of 1 ",
                          "ran .* with the libraries ", without))
  )
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  for (case in cases) {
    with_cache({
      future::plan(future.batchtools::batchtools_slurm, template = wks_cluster_template("slurm"),
                   resources = list(rscript = case$rscript), workers = 2)
      if (is.null(case$class)) {
        expect_identical(suppressMessages(wks_score(f$x, f$sets)), want)
      } else {
        expect_error(suppressMessages(wks_score(f$x, f$sets)), case$message, class = case$class)
        # Kept for a call that resumes once the jobs load the right copy.
        expect_true(wks_cluster_clean(getOption("future.cache.path"), remove = TRUE)$removed)
      }
    })
  }
  expect_no_jobs()
})

test_that("jobs of a caller killed outright stop by themselves, and its registry is cleaned", {
  skip_without_slurm()
  dir <- tempfile("orphan")
  dir.create(dir)
  # The jobs' R starts only after the caller is killed.
  late <- job_rscript("sleep 6")
  script <- file.path(dir, "caller.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Varnolitex))",
    sprintf("options(future.cache.path = %s, Varnolitex.job_profiles = 10)",
            deparse(file.path(dir, "cache"))),
    sprintf("future::plan(future.batchtools::batchtools_slurm, template = wks_cluster_template('slurm'), resources = list(rscript = %s), workers = 2)",
            deparse(late)),
    "x <- matrix(rnorm(300 * 40), 300, dimnames = list(paste0('g', 1:300), paste0('p', 1:40)))",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(file.path(dir, "caller"))),
    "wks_score(x, list(a = rownames(x)[1:20]))"), script)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), wait = FALSE, stdout = FALSE,
          stderr = FALSE)
  for (i in 1:150) {
    if (length(live_jobs()) >= 2L) break
    Sys.sleep(0.2)
  }
  expect_length(live_jobs(), 2L)
  tools::pskill(as.integer(readLines(file.path(dir, "caller"))), tools::SIGKILL)
  for (i in 1:90) {
    if (!length(live_jobs())) break
    Sys.sleep(1)
  }
  expect_identical(live_jobs(), character())
  logs <- list.files(file.path(dir, "cache"), "[.]log(_[0-9]+)?$", recursive = TRUE,
                     full.names = TRUE)
  expect_length(logs, 2L)
  for (log in logs) {
    expect_true(any(grepl("the R session that submitted this job is gone", readLines(log))))
  }
  found <- wks_cluster_clean(file.path(dir, "cache"))
  expect_identical(nrow(found), 1L)
  expect_false(found$removed)
  wks_cluster_clean(file.path(dir, "cache"), remove = TRUE)
  expect_identical(list.files(file.path(dir, "cache")), character())
})

test_that("a failed call keeps the finished jobs' scores, and the same call resumes from them", {
  skip_without_slurm()
  f <- slurm_fixture()
  want <- wks_score(f$x, f$sets)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(Varnolitex.job_profiles = 10)
  on.exit(options(old_options), add = TRUE)
  lock <- tempfile("lock")
  # The first job to start waits for the others to finish, then cancels itself.
  cancel_late <- job_rscript(sprintf(
    "if mkdir %s 2>/dev/null; then sleep 12; %s; sleep 60; fi", lock, scancel_self))
  cache <- tempfile("cache")
  with_cache(dir = cache, {
    future::plan(future.batchtools::batchtools_slurm, template = wks_cluster_template("slurm"),
                 resources = list(rscript = cancel_late), workers = 3)
    err <- expect_error(suppressMessages(wks_score(f$x, f$sets, block_size = 5)),
                        "ended without a result.*The scores of [56] of 8 blocks are kept",
                        class = "varnolitex_backend_error")
    expect_true(length(err$unscored) %in% c(10L, 15L))
    expect_no_jobs()
    kept <- wks_cluster_clean(cache)
    expect_identical(nrow(kept), 1L)
    expect_true(kept$kept)
    expect_match(conditionMessage(err), sprintf("`resume = \"%s\"`", kept$registry), fixed = TRUE)
    # Other sets are another call.
    expect_error(suppressMessages(wks_score(f$x, f$sets[-1], block_size = 5,
                                            resume = kept$registry)),
                 "holds the scores of another call", class = "varnolitex_backend_error")
    future::plan(future.batchtools::batchtools_slurm, template = wks_cluster_template("slurm"),
                 workers = 3)
    expect_message(got <- wks_score(f$x, f$sets, block_size = 5, resume = kept$registry),
                   sprintf("Scoring %d profiles in 1 Slurm job .*; %d profiles were scored before",
                           length(err$unscored), 40L - length(err$unscored)))
    expect_identical(got, want)
  })
  expect_error(wks_score(f$x, f$sets, resume = cache), "`resume` must be the folder",
               class = "varnolitex_backend_error")
})

test_that("the bar moves as blocks are scored in the jobs of an array, not only at the end", {
  skip_without_slurm()
  f <- slurm_fixture()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(Varnolitex.job_profiles = 10, progressr.enable = TRUE)
  on.exit(options(old_options), add = TRUE)
  # The tasks of one array start together; each waits by its index, so that
  # their scores come at times seconds apart.
  staggered <- job_rscript(paste("[ -n \"$SLURM_ARRAY_TASK_ID\" ] || exit 3;",
                                 "sleep $((SLURM_ARRAY_TASK_ID * 3))"))
  steps <- list()
  recorder <- progressr::make_progression_handler("recorder", reporter = list(
    update = function(config, state, progression, ...) {
      if (progression$amount > 0) {
        steps[[length(steps) + 1L]] <<- c(step = state$step, at = as.numeric(Sys.time()))
      }
    }))
  with_cache({
    future::plan(future.batchtools::batchtools_slurm, template = wks_cluster_template("slurm"),
                 resources = list(rscript = staggered), workers = 3)
    started <- as.numeric(Sys.time())
    progressr::with_progress(
      expect_message(got <- wks_score(f$x, f$sets, block_size = 5), "in 3 Slurm jobs"),
      handlers = recorder)
    ended <- as.numeric(Sys.time())
  })
  expect_identical(got, wks_score(f$x, f$sets))
  steps <- do.call(rbind, steps)
  expect_gte(nrow(steps), 3L)
  # Scores of the first job's blocks reached the bar well before the call ended.
  expect_lt(steps[1L, "at"], ended - 4)
  expect_gt(length(unique(round(steps[, "at"]))), 2L)
})
