test_that("scores written to `out` are the in-memory ones, on every plan and input kind", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("SummarizedExperiment")
  x <- example_matrix(n = 120, m = 9)
  sets <- example_sets(rownames(x))
  want <- plain(wks_score(x, sets))
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(logcounts = x),
                                                   colData = data.frame(group = 1:9))
  inputs <- list(dense = x, sparse = Matrix::Matrix(x, sparse = TRUE), hdf5 = hdf5_matrix(x),
                 experiment = se)
  if (requireNamespace("Biobase", quietly = TRUE)) {
    inputs$ExpressionSet <- Biobase::ExpressionSet(x, Biobase::AnnotatedDataFrame(
      data.frame(group = 1:9, row.names = colnames(x))))
  }
  check <- function(plan) {
    for (name in names(inputs)) {
      for (block_size in list(NULL, 2)) {
        out <- tempfile(fileext = ".h5")
        got <- wks_score(inputs[[name]], sets, block_size = block_size, out = out)
        info <- paste(plan, name, deparse(block_size))
        if (name %in% c("experiment", "ExpressionSet")) {
          # Only where the assay lives differs from the in-memory result.
          memory <- wks_score(inputs[[name]], sets)
          expect_identical(class(got), class(memory), info = info)
          for (part in list(SummarizedExperiment::rowData, SummarizedExperiment::colData,
                            S4Vectors::metadata, SummarizedExperiment::assayNames)) {
            expect_identical(part(got), part(memory), info = info)
          }
          got <- SummarizedExperiment::assay(got, "score")
        }
        expect_s4_class(got, "DelayedMatrix")
        expect_identical(HDF5Array::path(got), normalizePath(out), info = info)
        expect_identical(as.matrix(got), want, info = info)
      }
    }
  }
  check("sequential")
  skip_without_processes()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  check("multisession")
})

test_that("parts written by every backend are assembled across chunk edges into `out`", {
  skip_if_not_installed("HDF5Array")
  # 300 sets by 600 profiles cross the 256 x 512 chunks, and blocks of 70
  # profiles cross both.
  x <- example_matrix(n = 40, m = 600)
  set.seed(3)
  sets <- lapply(setNames(1:300, paste0("s", 1:300)), function(i) sample(rownames(x), 6))
  want <- plain(wks_score(x, sets))
  backends <- list(sequential = list(plan = future::sequential))
  if (parallel::detectCores() >= 2 && !nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL"))) {
    backends$forks <- list(plan = future::multicore, workers = 3)
    backends$futures <- list(plan = future::multisession, workers = 2)
    if (requireNamespace("BiocParallel", quietly = TRUE)) {
      backends$bioc <- list(plan = future::sequential, BPPARAM = BiocParallel::SnowParam(2))
    }
  }
  for (name in names(backends)) {
    case <- backends[[name]]
    old <- if (is.null(case$workers)) future::plan(case$plan)
           else future::plan(case$plan, workers = case$workers)
    dir <- tempfile("out")
    dir.create(dir)
    out <- file.path(dir, "scores.h5")
    got <- wks_score(x, sets, block_size = 70, out = out, BPPARAM = case$BPPARAM)
    future::plan(old)
    expect_identical(as.matrix(got), want, info = name)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "scores.h5", info = name)
    # Chunks that make one profile and one set both cheap to read.
    expect_identical(HDF5Array::chunkdim(HDF5Array::HDF5Array(out, "score")), c(256L, 512L),
                     info = name)
  }
})

test_that("a part that is not whole ends the call as an `out` error and leaves nothing", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 60, m = 12)
  sets <- example_sets(rownames(x))
  dir <- tempfile("out")
  dir.create(dir)
  ticket_part <- Varnolitex:::ticket_part
  err <- testthat::with_mocked_bindings(
    expect_error(wks_score(x, sets, block_size = 3, out = file.path(dir, "scores.h5")),
                 "could not be written to `out`.*profiles 4 to 6 of 12.*is not whole",
                 class = "varnolitex_out_error"),
    ticket_part = function(folder, n, file, ...) {
      if (n == 2L) writeBin(raw(16), file)
      ticket_part(folder, n, file, ...)
    },
    .package = "Varnolitex")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
})

test_that("a failed call leaves no file under `out`, and bad `out` values are refused", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 60, m = 8)
  sets <- example_sets(rownames(x))
  x[4, 7] <- NA
  dir <- tempfile("out")
  dir.create(dir)
  out <- file.path(dir, "scores.h5")
  expect_error(wks_score(x, sets, block_size = 2, out = out), class = "varnolitex_nan_error")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  file.create(out)
  bad <- list(
    list(out = out, message = "already exists"),
    list(out = file.path(dir, "none", "s.h5"), message = "folder that does not exist"),
    list(out = file.path(out, "s.h5"), message = "folder that does not exist.*is a file"),
    list(out = file.path(dir, "x.h5/"), message = "names a folder, not a file"),
    list(out = dir, message = "is a folder; give the path of a file in it"),
    list(out = 1, message = "must be the path of an HDF5 file"),
    list(out = c("a.h5", "b.h5"), message = "must be the path of an HDF5 file"),
    list(out = NA_character_, message = "must be the path of an HDF5 file")
  )
  for (case in bad) {
    expect_error(wks_score(x, sets, out = case$out), case$message, class = "varnolitex_out_error")
  }
  expect_error(wks_score(x[, 1], sets, out = file.path(dir, "one.h5")), "single profile",
               class = "varnolitex_out_error")
  expect_identical(list.files(dir), "scores.h5")
})

# A small tmpfs of its own, mounted where the tests run as root on Linux
# (as in CI); the test is skipped elsewhere. Unmount it with unmount().
mount_tmpfs <- function(options = "size=3m") {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(identical(Sys.info()[["effective_user"]], "root"),
              "mounting a small tmpfs needs root")
  dir <- tempfile("tmpfs")
  dir.create(dir)
  status <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", options, "tmpfs", dir),
                                     stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L)) {
    unlink(dir, recursive = TRUE)
    skip("a tmpfs could not be mounted")
  }
  dir
}

unmount <- function(dir) {
  system2("umount", dir, stdout = FALSE, stderr = FALSE)
  unlink(dir, recursive = TRUE)
}

test_that("a full disk under `out` is a classed error, and the next `out` call works", {
  skip_if_not_installed("HDF5Array")
  dir <- mount_tmpfs()
  on.exit(unmount(dir))
  # All but a few kilobytes taken, so the scores cannot fit.
  filler <- file.path(dir, "filler")
  writeBin(as.raw(sample.int(255, 3 * 2^20 - 2^14, replace = TRUE)), filler)
  x <- example_matrix(n = 100, m = 60)
  sets <- lapply(setNames(1:300, paste0("s", 1:300)), function(i) sample(rownames(x), 10))
  out <- file.path(dir, "scores.h5")
  # Parts written here, and by forked workers.
  for (workers in c(1L, if (parallel::detectCores() >= 2) 3L)) {
    old <- future::plan(future::multicore, workers = workers)
    expect_error(wks_score(x, sets, out = out, block_size = 20),
                 "could not be written to `out`.*scores.h5.*Is the disk full",
                 class = "varnolitex_out_error", info = workers)
    future::plan(old)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "filler", info = workers)
  }
  unlink(filler)
  for (target in c(file.path(dir, "again.h5"), tempfile(fileext = ".h5"))) {
    got <- wks_score(x, sets, out = target)
    expect_identical(as.matrix(got), plain(wks_score(x, sets)), info = target)
  }
})

test_that("a read-only folder under `out` is refused before scoring", {
  skip_if_not_installed("HDF5Array")
  dir <- mount_tmpfs("size=1m,ro")
  on.exit(unmount(dir))
  x <- example_matrix(n = 60, m = 8)
  expect_error(wks_score(x, example_sets(rownames(x)), out = file.path(dir, "s.h5")),
               "its folder is not writable", class = "varnolitex_out_error")
})

test_that("partial files are removed only when no process holds their lock", {
  skip_if_not_installed("HDF5Array")
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("flock")))
  dir <- tempfile("out")
  dir.create(dir)
  part <- function(token, base = "scores.h5") {
    stem <- file.path(dir, sprintf(".%s.%s", base, strrep(token, 32)))
    c(part = paste0(stem, ".part"), lock = paste0(stem, ".lock"))
  }
  stale <- part("a")
  live <- part("b")
  # One kept after its call failed has no lock; another `out`'s is not ours.
  kept <- c(part("c")[["part"]], part("a", "other.h5"))
  file.create(c(stale, live, kept))
  # The folder of a dead call's parts goes with its partial file.
  parts <- sub("[.]part$", ".parts", stale[["part"]])
  dir.create(parts)
  file.create(file.path(parts, "1.bin"))
  # A live call on any machine or in any PID namespace: its lock is held.
  holder <- hold_lock(live[["lock"]])
  on.exit(tools::pskill(holder, tools::SIGKILL), add = TRUE)
  x <- example_matrix(n = 60, m = 8)
  sets <- example_sets(rownames(x))
  expect_message(got <- wks_score(x, sets, out = file.path(dir, "scores.h5")),
                 "Removed 1 partial file of `out`.*no longer running")
  expect_false(any(file.exists(c(stale, parts))))
  expect_true(all(file.exists(c(live, kept))))
  expect_identical(as.matrix(got), plain(wks_score(x, sets)))
})
