test_that("`scratch` gives the same scores and removes its copy of `x`", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 80, m = 6)
  sets <- example_sets(rownames(x))
  want <- wks_score(x, sets)
  dir <- tempfile("scratch")
  dir.create(dir)
  for (input in list(x, Matrix::Matrix(x, sparse = TRUE), as.data.frame(x))) {
    expect_identical(wks_score(input, sets, block_size = 4, scratch = dir), want)
  }
  expect_identical(wks_score(x, sets, center = "median", scale = "mad", scratch = dir),
                   wks_score(x, sets, center = "median", scale = "mad"))
  expect_identical(list.files(dir), character())
  for (bad in list(file.path(dir, "none"), 3, c(dir, dir))) {
    expect_error(wks_score(x, sets, scratch = bad), "`scratch` must be the path of an existing folder",
                 class = "varnolitex_backend_error")
  }
})

test_that("jobs are no more than the workers, and none is smaller than the floor", {
  cases <- data.frame(profiles = c(2000, 2000, 100, 600, 10000, 40),
                      blocks = c(100, 100, 10, 3, 50, 40),
                      workers = c(100, 4, 100, 100, 8, 4),
                      floor = c(250, 250, 250, 250, 250, 10),
                      jobs = c(8, 4, 1, 2, 8, 4))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    blocks <- split(seq_len(case$profiles), ceiling(seq_len(case$profiles) * case$blocks /
                                                      case$profiles))
    old <- options(Varnolitex.job_profiles = case$floor)
    runs <- Varnolitex:::cluster_runs(unname(blocks), case$profiles, case$workers)
    options(old)
    expect_length(runs, case$jobs)
    expect_identical(unlist(runs, use.names = FALSE), seq_len(case$profiles))
  }
  expect_match(wks_cluster_template("slurm"), "slurm\\.tmpl$")
  expect_true(file.exists(wks_cluster_template("sge")))
  expect_error(wks_cluster_template("pbs"), "`scheduler` must be one of",
               class = "varnolitex_backend_error")
})

test_that("jobs relay progress as each finishes, and say how many they are", {
  skip_if_not_installed("future.batchtools")
  x <- example_matrix(n = 40, m = 6)
  sets <- example_sets(rownames(x))
  want <- wks_score(x, sets)
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(progressr.enable = TRUE, Varnolitex.job_profiles = 3,
                         future.cache.path = tempfile("cache"))
  on.exit(options(old_options), add = TRUE)
  steps <- 0
  expect_message(
    withCallingHandlers(
      got <- wks_score(x, sets, block_size = 3),
      progression = function(condition) {
        if (identical(condition$type, "update")) steps <<- steps + condition$amount
      }
    ),
    "Scoring 6 profiles in 1 Interactive job of about 6 profiles each"
  )
  expect_identical(got, want)
  expect_identical(steps, 7)
  expect_identical(list.files(getOption("future.cache.path")), character())
})

test_that("the templates turn resources into scheduler options and refuse anything else", {
  skip_if_not_installed("brew")
  render <- function(scheduler, resources) {
    env <- list2env(list(resources = resources, job.name = "job", log.file = "/tmp/job.log",
                         uri = "/tmp/job.rds", array.jobs = FALSE, jobs = data.frame()))
    out <- tempfile()
    # brew prints a template's error as well as returning it.
    utils::capture.output(result <- brew::brew(wks_cluster_template(scheduler), out, envir = env))
    if (inherits(result, "try-error")) stop(attr(result, "condition"))
    grep("^#(SBATCH|\\$) ", readLines(out), value = TRUE)
  }
  cases <- list(
    list("slurm", list(cpus = 2, memory = 1500, walltime = 3600, partition = "short"),
         c("--cpus-per-task=2", "--mem=1500", "--time=60", "--partition=short")),
    list("slurm", list(memory = "4G", walltime = "1-02:00:00"),
         c("--cpus-per-task=1", "--mem=4G", "--time=1-02:00:00")),
    list("slurm", list(walltime = 61), "--time=2"),
    list("sge", list(cpus = 4, memory = 1500, walltime = 3600, queue = "all.q"),
         c("-pe smp 4", "-l h_vmem=2012M", "-l h_rt=3600", "-q all.q")),
    list("sge", list(memory = "2G", memory_complex = "h_rss"), "-l h_rss=2048M"),
    list("sge", list(), character()),
    # Whole numbers that R prints in scientific form.
    list("slurm", list(memory = 1e5, walltime = 1e5, cpus = 2), c("--mem=100000", "--time=1667")),
    list("sge", list(memory = 1e5, walltime = 1e5), c("-l h_vmem=100512M", "-l h_rt=100000"))
  )
  for (case in cases) {
    lines <- render(case[[1]], case[[2]])
    for (option in case[[3]]) {
      expect_true(any(endsWith(lines, option)), info = paste(case[[1]], option))
    }
  }
  expect_false(any(grepl("--mem|--time|--partition", render("slurm", list()))))
  for (bad in list(list(partition = "a; rm -rf ~"), list(memory = "4 G"), list(walltime = "1h"),
                   list(cpus = "$(id)"), list(rscript = "R --vanilla"))) {
    expect_error(render("slurm", bad), "Slurm resource `.*` must match")
  }
  expect_error(render("sge", list(queue = "q`x`")), "SGE resource `queue` must match")
  expect_error(render("sge", list(memory_complex = "h_vmem=1G -l x")),
               "SGE resource `memory_complex` must match")
  expect_error(render("slurm", list(memory = 1.5e3 + 0.5)), "Slurm resource `memory` must match")
})

test_that("no folder name runs as shell in a job script, and the job gets its paths whole", {
  skip_if_not_installed("brew")
  skip_on_os("windows")
  # The job's Rscript: says it ran, and keeps its last argument.
  stub <- tempfile("rscript", fileext = ".sh")
  writeLines(c("#!/bin/bash", "echo ran", "printf '%s' \"${@: -1}\" > \"$ARGS_FILE\""), stub)
  Sys.chmod(stub, "755")
  names <- c("Bob's results", "say \"hi\"", "proj'$(touch INJECTED)'x", "a$(touch INJECTED)b",
             "line\n$(touch INJECTED)\n#SBATCH --wrap=x", "`touch INJECTED`", "50%")
  for (scheduler in c("slurm", "sge")) {
    for (name in names) {
      dir <- file.path(tempfile("job"), name)
      dir.create(file.path(dir, "logs"), recursive = TRUE)
      env <- list2env(list(resources = list(rscript = stub), job.name = "job",
                           log.file = file.path(dir, "logs", "job.log"),
                           uri = file.path(dir, "jobs", "job.rds"), array.jobs = FALSE,
                           jobs = data.frame()))
      script <- file.path(dir, "job.sh")
      utils::capture.output(brew::brew(wks_cluster_template(scheduler), script, envir = env))
      lines <- readLines(script)
      options <- grep("^#(SBATCH|\\$) ", lines, value = TRUE)
      expect_true(all(grepl("^#(SBATCH|\\$) [-A-Za-z_=/.0-9 ]+$", options)),
                  info = paste(scheduler, name))
      args_file <- tempfile("args")
      info <- paste(scheduler, name)
      home <- setwd(dir)
      status <- system2("bash", shQuote(script), env = paste0("ARGS_FILE=", shQuote(args_file)))
      setwd(home)
      expect_identical(status, 0L, info = info)
      expect_false(file.exists(file.path(dir, "INJECTED")), info = info)
      expect_identical(readChar(args_file, file.size(args_file), useBytes = TRUE), env$uri,
                       info = info)
      expect_identical(readLines(env$log.file), "ran", info = info)
    }
  }
})

test_that("registries whose session is gone are listed and removed, and no others", {
  cache <- tempfile("cache")
  dir.create(cache)
  registry <- function(pid, host = Sys.info()[["nodename"]], age = 0) {
    dir <- tempfile("varnolitex-", tmpdir = cache)
    dir.create(dir)
    writeBin(raw(2^20), file.path(dir, "parts-1.rds"))
    file <- file.path(dir, "caller.dcf")
    write.dcf(data.frame(pid = pid, host = host), file)
    Sys.setFileTime(file, Sys.time() - age)
    dir
  }
  live <- registry(Sys.getpid())
  # A process number above any system's largest.
  killed <- registry(2^22 + 1)
  elsewhere <- registry(1L, host = "another-node")
  silent <- registry(1L, host = "another-node", age = 3600)
  dir.create(file.path(cache, "unrelated"))
  found <- wks_cluster_clean(cache)
  expect_setequal(found$registry, c(killed, silent))
  expect_identical(found$megabytes, c(1, 1))
  expect_false(any(found$removed))
  expect_true(all(dir.exists(c(killed, silent))))
  removed <- wks_cluster_clean(cache, remove = TRUE)
  expect_true(all(removed$removed))
  expect_setequal(list.files(cache, full.names = TRUE),
                  c(live, elsewhere, file.path(cache, "unrelated")))
  expect_identical(nrow(wks_cluster_clean(tempfile("none"))), 0L)
  for (bad in list(list(path = 3), list(path = c("a", "b")), list(path = cache, remove = NA))) {
    expect_error(do.call(wks_cluster_clean, bad), "must be", class = "varnolitex_backend_error")
  }
})

test_that("a job writes each block's scores whole, as plain numbers, and skips blocks already scored", {
  dir <- tempfile("registry")
  dir.create(dir)
  caller <- Varnolitex:::write_caller(dir)
  files <- file.path(dir, sprintf("block-%d.rds", 1:3))
  for (k in 1:3) saveRDS(list(data = k), files[k])
  # Block 2 was scored by an earlier job of a resumed call.
  writeBin(as.raw(1:3), file.path(dir, "block-2-scores.bin"))
  seen <- integer()
  task <- function(part, plan, progress) {
    seen <<- c(seen, part$data)
    if (part$data == 3L) structure(class = c("varnolitex_error", "error", "condition"),
                                   list(message = "bad", call = NULL))
    else list(scores = matrix(c(part$data * 10, NA, -0), 3, 1), tied = 0.5)
  }
  got <- Varnolitex:::cluster_job(files, list(), Varnolitex:::package_build(),
                                  list(file = caller, stale = 60), task)
  expect_identical(seen, c(1L, 3L))
  read <- Varnolitex:::read_scores(file.path(dir, "block-1-scores.bin"), 1L, cols = 1, rows = 3)
  expect_identical(read$part, list(scores = matrix(c(10, NA, -0), 3, 1), tied = 0.5))
  expect_identical(readBin(file.path(dir, "block-2-scores.bin"), "raw", 10), as.raw(1:3))
  expect_error(Varnolitex:::read_scores(file.path(dir, "block-1-scores.bin"), 1L, cols = 2, rows = 3),
               "holds 32 bytes, not the 64 of 3 sets by 2 profiles",
               class = "varnolitex_registry_error")
  # The block that failed leaves no file, whole or partial.
  expect_s3_class(got$error, "varnolitex_error")
  expect_identical(sort(list.files(dir, "scores")), c("block-1-scores.bin", "block-2-scores.bin"))
})
