test_that("block sizes do not change sequential results", {
  x <- example_matrix(n = 80, m = 7)
  sets <- example_sets(rownames(x))
  want <- wks_score(x, sets)
  for (block_size in c(1, 2, 3, 7, 100)) {
    expect_identical(wks_score(Matrix::Matrix(x, sparse = TRUE), sets, block_size = block_size),
                     want)
    expect_identical(wks_score(x, sets, block_size = block_size), want)
  }
})

test_that("progress is signalled per profile and for matching, and not shown unasked", {
  x <- example_matrix(n = 40, m = 6)
  sets <- example_sets(rownames(x))
  expect_silent(wks_score(x, sets, block_size = 2))
  # progressr reports only where it is enabled (interactive sessions by default).
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  expect_silent(wks_score(x, sets, block_size = 2))
  signalled <- function(...) {
    steps <- 0
    messages <- character()
    withCallingHandlers(
      wks_score(x, sets, ...),
      progression = function(condition) {
        if (identical(condition$type, "update")) {
          steps <<- steps + condition$amount
          messages <<- c(messages, condition$message)
        }
      }
    )
    list(steps = steps, first = messages[1])
  }
  want <- list(steps = 7, first = "matching sets")
  expect_identical(signalled(block_size = 2), want)
  expect_identical(signalled(), want)
  shown <- capture.output(progressr::with_progress(wks_score(x, sets, block_size = 2),
                                                   handlers = progressr::handler_txtprogressbar(file = stdout())))
  expect_match(paste(shown, collapse = ""), "100%")
  skip_if_not_installed("BiocParallel")
  expect_identical(signalled(BPPARAM = BiocParallel::SerialParam()), want)
  skip_without_processes()
  plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(plan), add = TRUE)
  expect_identical(signalled(), want)
})

test_that("scores turn into a long data frame with set sizes", {
  x <- example_matrix(n = 40, m = 3)
  f <- rownames(x)
  sets <- list(a = c(f[1:5], "unknown"), b = f[10:30])
  scores <- wks_score(x, sets)
  long <- as.data.frame(scores)
  expect_identical(names(long), c("set", "profile", "score", "set_size"))
  expect_identical(long$set, rep(c("a", "b"), 3))
  expect_identical(long$profile, rep(c("p1", "p2", "p3"), each = 2))
  expect_identical(long$score, as.vector(plain(scores)))
  expect_identical(long$set_size, rep(c(5L, 21L), 3))
  one <- as.data.frame(wks_score(x[, 1], sets))
  expect_identical(one$profile, c(NA_character_, NA_character_))
  expect_identical(one$score, unname(plain(scores)[, 1]))
  expect_identical(as.data.frame(wks_score(unname(x), list(a = 1:3)))$profile, c("1", "2", "3"))
  expect_output(print(scores), "p1")
  expect_false(inherits(scores[, 1:2], "wks_scores"))
})

test_that("SummarizedExperiment and GeneSetCollection inputs are adapted", {
  skip_if_not_installed("SummarizedExperiment")
  x <- example_matrix(n = 40, m = 3)
  sets <- example_sets(rownames(x))
  want <- plain(wks_score(x, sets))
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = x * 0 + 1, logcounts = x))
  expect_identical(SummarizedExperiment::assay(wks_score(se, sets, assay = "logcounts")), want)
  expect_identical(SummarizedExperiment::assay(wks_score(se, sets, assay = 2)), want)
  se_sparse <- SummarizedExperiment::SummarizedExperiment(
    assays = list(logcounts = Matrix::Matrix(x, sparse = TRUE)))
  expect_identical(SummarizedExperiment::assay(wks_score(se_sparse, sets)), want)
  for (bad in list("nope", 3, 0, NA, c(1, 2))) {
    expect_error(wks_score(se, sets, assay = bad), "`assay` must name or number one of the 2",
                 class = "varnolitex_error")
  }

  skip_if_not_installed("GSEABase")
  collection <- GSEABase::GeneSetCollection(lapply(names(sets), function(name) {
    GSEABase::GeneSet(sets[[name]], setName = name)
  }))
  expect_identical(wks_score(x, collection), wks_score(x, sets))
})

test_that("every backend gives the sequential result", {
  skip_without_processes()
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("BiocParallel")
  x <- example_matrix(n = 200, m = 9)
  x[sample(length(x), 600)] <- 0
  sets <- example_sets(rownames(x))
  want <- quiet_ties(wks_score(x, sets))
  inputs <- list(dense = x, frame = as.data.frame(x), sparse = Matrix::Matrix(x, sparse = TRUE),
                 hdf5 = hdf5_matrix(x), delayed = DelayedArray::DelayedArray(x))
  check_backend <- function(backend, BPPARAM = NULL, block_sizes = list(NULL, 1, 4, 9),
                            kinds = names(inputs)) {
    for (name in kinds) {
      for (block_size in block_sizes) {
        expect_identical(quiet_ties(wks_score(inputs[[name]], sets, block_size = block_size,
                                              BPPARAM = BPPARAM)), want,
                         info = paste(backend, name, deparse(block_size)))
      }
    }
  }
  # Sets enough that a block's scores do not fit in a pipe at once.
  many <- stats::setNames(lapply(1:3000, function(i) sample(rownames(x), 10)),
                          paste0("m", 1:3000))
  want_many <- quiet_ties(wks_score(x, many))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  check_backend("sequential")
  future::plan(future::multisession, workers = 2)
  check_backend("multisession")
  x[3, 7] <- NA
  expect_error(wks_score(x, sets, block_size = 2), "profile \"p7\" (column 7)", fixed = TRUE,
               class = "varnolitex_nan_error")
  # Cluster workers here are slower to reuse than multisession ones: fewer calls.
  future::plan(future::cluster, workers = 2)
  check_backend("cluster", block_sizes = list(NULL, 4), kinds = c("dense", "hdf5"))
  if (future::supportsMulticore()) {
    future::plan(future::multicore, workers = 2)
    check_backend("multicore")
    expect_identical(quiet_ties(wks_score(inputs$dense, many, block_size = 3)), want_many)
    expect_error(wks_score(x, sets, block_size = 2), "profile \"p7\" (column 7)", fixed = TRUE,
                 class = "varnolitex_nan_error")
  }
  future::plan(future::sequential)
  check_backend("SerialParam", BiocParallel::SerialParam())
  snow <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(snow)
  on.exit(BiocParallel::bpstop(snow), add = TRUE)
  check_backend("SnowParam", snow)
  if (.Platform$OS.type != "windows") {
    check_backend("MulticoreParam", BiocParallel::MulticoreParam(2))
    expect_identical(quiet_ties(wks_score(inputs$dense, many, block_size = 3,
                                          BPPARAM = BiocParallel::MulticoreParam(2))), want_many)
  }
  # Errors from a worker reach the caller with their class.
  expect_error(wks_score(hdf5_matrix(x), sets, BPPARAM = snow), "profile \"p7\" (column 7)",
               fixed = TRUE, class = "varnolitex_nan_error")

  skip_if_not_installed("future.batchtools")
  old_options <- options(future.cache.path = file.path(tempdir(), "batchtools"))
  on.exit(options(old_options), add = TRUE)
  future::plan(future.batchtools::batchtools_local)
  # Each batchtools job is a fresh R process: two calls suffice.
  check_backend("batchtools_local", block_sizes = list(5), kinds = c("dense", "hdf5"))
})

test_that("`BPPARAM` must be a BiocParallel parameter", {
  skip_if_not_installed("BiocParallel")
  x <- example_matrix(n = 40, m = 3)
  for (bad in list(2, "multicore", list())) {
    expect_error(wks_score(x, example_sets(rownames(x)), BPPARAM = bad),
                 "`BPPARAM` must be a BiocParallelParam", class = "varnolitex_backend_error")
  }
})

# A worker that dies mid-call (killed, out of memory) ends the call with one
# classed error naming the profiles it held, and the session scores again.
test_that("a worker that dies stops the call with a backend error, and the next call works", {
  skip_without_processes()
  skip_on_os("windows")
  x <- example_matrix(n = 200, m = 12)
  sets <- example_sets(rownames(x))
  want <- quiet_ties(wks_score(x, sets))
  # A block read in a forked worker ends that worker (this process takes
  # blocks too, so which block is not known beforehand).
  master <- Sys.getpid()
  registerS3method("[", "varnolitex_dying", function(x, i, j, ..., drop = TRUE) {
    if (Sys.getpid() != master && !missing(j)) tools::pskill(Sys.getpid(), 9L)
    NextMethod()
  })
  dying <- structure(x, class = c("varnolitex_dying", "matrix", "array"))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  forked <- list(multicore = function(...) {
    future::plan(future::multicore, workers = 2)
    wks_score(..., BPPARAM = NULL)
  })
  if (is_installed("BiocParallel")) {
    forked$MulticoreParam <- function(...) {
      future::plan(future::sequential)
      wks_score(..., BPPARAM = BiocParallel::MulticoreParam(2))
    }
  }
  for (name in names(forked)) {
    err <- expect_error(quiet_ties(forked[[name]](dying, sets, block_size = 2)),
                        "A worker failed while scoring 2 profiles: profile \"p[0-9]+\" \\(column [0-9]+\\) of `x`, profile .* Scoring stopped",
                        class = "varnolitex_backend_error")
    expect_length(err$profiles, 2L)
    expect_identical(err$profiles %% 2L, c(1L, 0L), info = name)
    expect_match(err$backend_message, "forked worker [0-9]+ ended without returning its scores")
    expect_identical(quiet_ties(forked[[name]](x, sets)), want, info = name)
    # The folder the workers hand their scores over in goes with the call.
    expect_length(Sys.glob(file.path(tempdir(), "varnolitex-pool-*")), 0L)
  }

  # A SnowParam worker already dead: the call's write to it fails.
  skip_if_not_installed("BiocParallel")
  future::plan(future::sequential)
  snow <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(snow)
  on.exit(try(BiocParallel::bpstop(snow), silent = TRUE), add = TRUE)
  pids <- unlist(BiocParallel::bplapply(1:2, function(i) Sys.getpid(), BPPARAM = snow))
  tools::pskill(pids[1], 9L)
  Sys.sleep(0.5)
  err <- expect_error(wks_score(x, sets, BPPARAM = snow), "A worker failed while scoring 12 profiles",
                      class = "varnolitex_backend_error")
  expect_identical(err$unscored, 1:12)
  expect_true(nzchar(err$backend_message))
  try(BiocParallel::bpstop(snow), silent = TRUE)
  expect_identical(quiet_ties(wks_score(x, sets, BPPARAM = BiocParallel::SnowParam(2))), want)
})

# The forked workers of a call killed outright: the script scores with
# `backend`, its two forked workers sleeping in their first block (this
# process scores blocks too).
orphan_script <- function(dir, backend) {
  script <- file.path(dir, "caller.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Varnolitex))",
    sprintf("dir <- %s", deparse(dir)),
    "x <- matrix(rnorm(400), 50, dimnames = list(paste0('g', 1:50), paste0('p', 1:8)))",
    "master <- Sys.getpid()",
    "registerS3method('[', 'varnolitex_slow', function(x, i, j, ..., drop = TRUE) {",
    "  if (Sys.getpid() != master) {",
    "    file.create(file.path(dir, paste0('worker-', Sys.getpid())))",
    "    Sys.sleep(120)",
    "  }",
    "  NextMethod()",
    "})",
    "x <- structure(x, class = c('varnolitex_slow', 'matrix', 'array'))",
    "writeLines(as.character(master), file.path(dir, 'caller'))",
    if (backend == "multicore") {
      c("future::plan(future::multicore, workers = 3)",
        "wks_score(x, list(a = rownames(x)[1:10]), block_size = 2)")
    } else {
      "wks_score(x, list(a = rownames(x)[1:10]), block_size = 2, BPPARAM = BiocParallel::MulticoreParam(3))"
    }), script)
  script
}

alive <- function(pid) {
  state <- suppressWarnings(system2("ps", c("-o", "stat=", "-p", pid), stdout = TRUE,
                                    stderr = FALSE))
  length(state) > 0L && !startsWith(trimws(state[1L]), "Z")
}

test_that("forked workers listen on nothing, and end within seconds of a caller killed outright", {
  skip_without_processes()
  skip_on_os(c("windows", "mac"))
  skip_if_not(file.exists("/proc/net/tcp"))
  skip_if(nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")))
  # In a worker: the sockets that the caller and the worker hold, against
  # every listening one on the machine.
  x <- example_matrix(n = 40, m = 6)
  sets <- example_sets(rownames(x))
  master <- Sys.getpid()
  seen <- tempfile("sockets")
  registerS3method("[", "varnolitex_looking", function(x, i, j, ..., drop = TRUE) {
    if (Sys.getpid() != master && !file.exists(seen)) {
      held <- function(pid) {
        links <- Sys.readlink(list.files(sprintf("/proc/%d/fd", pid), full.names = TRUE))
        sub("^socket:\\[([0-9]+)\\]$", "\\1", grep("^socket:", links, value = TRUE))
      }
      listening <- unlist(lapply(c("/proc/net/tcp", "/proc/net/tcp6"), function(file) {
        if (!file.exists(file)) return(character())
        rows <- strsplit(trimws(readLines(file)[-1]), " +")
        unlist(lapply(rows, function(r) if (r[4] == "0A") r[10]))
      }))
      writeLines(intersect(c(held(master), held(Sys.getpid())), listening), seen)
    }
    NextMethod()
  })
  looking <- structure(x, class = c("varnolitex_looking", "matrix", "array"))
  old <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(quiet_ties(wks_score(looking, sets, block_size = 2)),
                   quiet_ties(wks_score(x, sets)))
  expect_identical(readLines(seen), character())

  backends <- c("multicore", if (is_installed("BiocParallel")) "MulticoreParam")
  for (backend in backends) {
    dir <- tempfile("orphans")
    dir.create(dir)
    system2(file.path(R.home("bin"), "Rscript"), shQuote(orphan_script(dir, backend)),
            wait = FALSE, stdout = FALSE, stderr = FALSE)
    workers <- character()
    for (i in 1:100) {
      workers <- list.files(dir, "^worker-")
      if (length(workers) >= 2L) break
      Sys.sleep(0.1)
    }
    expect_length(workers, 2L)
    workers <- as.integer(sub("^worker-", "", workers))
    tools::pskill(as.integer(readLines(file.path(dir, "caller"))), tools::SIGKILL)
    for (i in 1:50) {
      if (!any(vapply(workers, alive, logical(1)))) break
      Sys.sleep(0.1)
    }
    expect_false(any(vapply(workers, alive, logical(1))), info = backend)
    tools::pskill(workers, tools::SIGKILL)
  }
})
