test_that("scores written to `out` are the in-memory ones, on every plan and input kind", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("SummarizedExperiment")
  x <- example_matrix(n = 120, m = 9)
  sets <- example_sets(rownames(x))
  want <- plain(wks_score(x, sets))
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(logcounts = x))
  inputs <- list(dense = x, sparse = Matrix::Matrix(x, sparse = TRUE), hdf5 = hdf5_matrix(x),
                 experiment = se)
  check <- function(plan) {
    for (name in names(inputs)) {
      for (block_size in list(NULL, 2)) {
        out <- tempfile(fileext = ".h5")
        got <- wks_score(inputs[[name]], sets, block_size = block_size, out = out)
        info <- paste(plan, name, deparse(block_size))
        if (name == "experiment") {
          expect_s4_class(got, "SummarizedExperiment")
          expect_identical(SummarizedExperiment::rowData(got)$set_size,
                           unname(attr(wks_score(x, sets), "set_size")), info = info)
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
