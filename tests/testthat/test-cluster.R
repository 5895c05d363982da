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

# A TENx file of `x`, written and opened by another process: once a process
# has written HDF5 files, HDF5Array takes a group there for a dataset.
tenx_matrix <- function(x) {
  file <- tempfile(fileext = ".h5")
  values <- tempfile(fileext = ".rds")
  saveRDS(Matrix::Matrix(x, sparse = TRUE), values)
  run <- function(code) {
    code <- paste0("suppressPackageStartupMessages(library(HDF5Array)); ", code)
    system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = FALSE)
  }
  run(sprintf(paste('x <- readRDS("%s")',
                    'sink <- TENxRealizationSink(dim(x), dimnames(x), filepath = "%s", group = "x")',
                    'write_block(sink, ArrayViewport(dim(x), IRanges::IRanges(c(1L, 1L), dim(x))), x)',
                    'close(sink)', sep = "; "), values, file))
  run(sprintf('saveRDS(TENxMatrix("%s", "x"), "%s")', file, values))
  readRDS(values)
}

test_that("a block of an on-disk `x` holds its own columns only, whatever the matrix does to them", {
  skip_if_not_installed("HDF5Array")
  skip_without_processes()
  x <- example_matrix(n = 30, m = 400)
  x[abs(x) < 1] <- 0
  tenx <- tenx_matrix(x)
  h5 <- hdf5_matrix(x)
  inputs <- list(tenx = tenx, tenx_columns = tenx[, 51:400],
                 bound = DelayedArray::acbind(tenx, tenx),
                 scaled = log1p(abs(DelayedArray::acbind(tenx, tenx)) * 2)[, 3:700], hdf5 = h5,
                 hdf5_rows = h5[5:20, ], transposed_twice = BiocGenerics::t(BiocGenerics::t(tenx)))
  for (name in names(inputs)) {
    input <- inputs[[name]]
    for (j in list(1:10, 395:405, ncol(input) - 5:0, 2L)) {
      j <- j[j <= ncol(input)]
      part <- Varnolitex:::as_profiles(input)$block(j)
      expect_s3_class(part, "varnolitex_delayed_block")
      expect_identical(dim(part$x), c(nrow(input), length(j)), info = name)
      expect_identical(Varnolitex:::read_part(part), unname(as.matrix(input[, j])),
                       info = paste(name, j[1]))
    }
  }
  # What a TENx block holds does not grow with the profiles, transformed or not.
  wide <- do.call(DelayedArray::acbind, rep(list(tenx), 8))
  size <- function(input) length(serialize(Varnolitex:::as_profiles(input)$block(101:110), NULL))
  for (transform in list(identity, function(m) log1p(abs(m)) * 2)) {
    expect_lt(size(transform(wide)), 1.1 * size(transform(tenx)))
    expect_lt(size(transform(wide)), length(serialize(transform(wide), NULL)) / 10)
  }
  sets <- example_sets(rownames(x))
  expect_identical(wks_score(wide, sets, block_size = 37),
                   wks_score(do.call(cbind, rep(list(x), 8)), sets))
})

test_that("block files and job memory depend on the block, not on the number of profiles", {
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("HDF5Array")
  skip_without_processes()
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(Varnolitex.job_profiles = 10, future.cache.path = tempfile("cache"))
  on.exit(options(old_options), add = TRUE)
  x <- example_matrix(n = 200, m = 1000)
  x[abs(x) < 1] <- 0
  sets <- example_sets(rownames(x))
  tenx <- tenx_matrix(x)
  # The largest block file and the memory asked, as the jobs are submitted.
  sent <- function(input) {
    got <- NULL
    call <- function() wks_score(input, sets, block_size = 20)
    scores <- suppressMessages(withCallingHandlers(call(), message = function(m) {
      said <- conditionMessage(m)
      files <- list.files(getOption("future.cache.path"), "^block-[0-9]+[.]rds$",
                          recursive = TRUE, full.names = TRUE)
      got <<- list(file = max(file.size(files)),
                   memory = regmatches(said, regexpr("[0-9,]+ MB", said)))
    }))
    got$scores <- scores
    got
  }
  for (input in list(list(few = tenx[, 1:100], many = tenx), list(few = x[, 1:100], many = x))) {
    few <- sent(input$few)
    many <- sent(input$many)
    expect_lt(many$file, 1.2 * few$file)
    expect_identical(many$memory, few$memory)
    expect_identical(many$scores, wks_score(x, sets))
  }
})

test_that("a job out of memory is reported as that job's, and its registry is kept", {
  skip_if_not_installed("future.batchtools")
  skip_without_processes()
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  cache <- tempfile("cache")
  old_options <- options(Varnolitex.job_profiles = 2, future.cache.path = cache)
  on.exit(options(old_options), add = TRUE)
  x <- example_matrix(n = 40, m = 6)
  sets <- example_sets(rownames(x))
  # The core's own failure, raised in the job as a classed error, and R's.
  cases <- list(
    core = function(part, shipped, progress) {
      structure(class = c("varnolitex_memory_error", "varnolitex_error", "error", "condition"),
                list(message = paste("Ran out of memory while scoring p1 against 3 sets: scoring",
                                     "one profile needs about 1 MB beyond the profiles and the",
                                     "scores. Free memory, or use a smaller `block_size`."),
                     call = NULL))
    },
    r = function(part, shipped, progress) stop("cannot allocate vector of size 76.3 Mb")
  )
  for (name in names(cases)) {
    local_mocked_bindings(run_block = cases[[name]])
    err <- expect_error(suppressMessages(wks_score(x, sets, block_size = 2)),
                        class = "varnolitex_memory_error", info = name)
    expect_match(conditionMessage(err), paste0(
      "^Interactive job 1 of 1 \\(profiles 1 to 6 of `x`\\) ran out of memory \\(it asked for ",
      "[0-9,]+ MB\\): .*(Ran out of memory while scoring p1|cannot allocate vector).* Ask for ",
      "more with `memory` in the plan's resources, or use a smaller `block_size`[.] The scores ",
      "of 0 of 3 blocks are kept"), info = name)
    expect_no_match(conditionMessage(err), "Free memory")
    expect_s3_class(err, "varnolitex_backend_error")
    kept <- wks_cluster_clean(cache, remove = TRUE)
    expect_identical(kept$kept, TRUE, info = name)
  }
})

test_that("jobs pass the same build installed elsewhere, and say what differs in another", {
  here <- Varnolitex:::package_build()
  expect_named(here$native, c("Varnolitex", "Varnolitex_kernels"))
  expect_null(Varnolitex:::build_differences(here, here))
  other <- function(...) utils::modifyList(here, list(...))
  cases <- list(
    list(there = other(path = "/elsewhere/Varnolitex"), differs = NULL),
    list(there = other(version = "0.0.0.1"),
         differs = "the version \\(0.0.0.1 there, .* here\\) differs"),
    list(there = other(r_code = "0"), differs = "the R code differs"),
    list(there = other(native = c(Varnolitex = "0", Varnolitex_kernels = "1")),
         differs = "the compiled code of Varnolitex and Varnolitex_kernels differs"),
    # A job of a version that knew none of this.
    list(there = list(version = here$version, code = "0", path = "/old"),
         differs = "the R code, the compiled code of Varnolitex and Varnolitex_kernels differ")
  )
  failure <- function(id, ..., class = NULL) list(message = paste0(...), class = class)
  for (case in cases) {
    got <- Varnolitex:::job_failure(list(mismatch = case$there), 1L, 1L, "Slurm", failure)
    if (is.null(case$differs)) {
      expect_length(Varnolitex:::build_differences(case$there, here), 0L)
      next
    }
    expect_identical(got$class, "varnolitex_version_error")
    expect_match(got$message, paste0("^loaded another build of Varnolitex than this session: ",
                                     case$differs, "[.] The jobs loaded it from ", case$there$path))
  }
})

test_that("a library's code hash leaves out where it was built and sees what changed", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_without_processes()
  build <- function(value) {
    dir <- tempfile("build")
    dir.create(dir)
    file <- file.path(dir, "code.c")
    writeLines(c("#include <R.h>", sprintf("double code_value(void) { return %s; }", value),
                 "const char *code_where(void) { return __FILE__; }"), file)
    old <- setwd(dir)
    on.exit(setwd(old))
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "code.c"), stdout = TRUE,
                   stderr = TRUE, env = "PKG_CFLAGS=-g")
    file.path(dir, paste0("code", .Platform$dynlib.ext))
  }
  first <- build("1.5")
  again <- build("1.5")
  changed <- build("2.5")
  # The debugging information names each build's folder.
  expect_false(identical(unname(tools::md5sum(first)), unname(tools::md5sum(again))))
  expect_identical(Varnolitex:::library_code_md5(first), Varnolitex:::library_code_md5(again))
  expect_false(identical(Varnolitex:::library_code_md5(first),
                         Varnolitex:::library_code_md5(changed)))
  expect_identical(Varnolitex:::library_code_md5(tempfile()), "")
  text <- tempfile()
  writeLines("not a library", text)
  expect_identical(Varnolitex:::library_code_md5(text), unname(tools::md5sum(text)))
})
