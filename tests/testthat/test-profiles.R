test_that("DelayedArray and HDF5 inputs score as the dense matrix", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 200, m = 30)
  sets <- example_sets(rownames(x))
  want <- wks_score(x, sets)
  xi <- x * 10
  storage.mode(xi) <- "integer"
  inputs <- list(
    delayed = DelayedArray::DelayedArray(x),
    hdf5 = hdf5_matrix(x),
    delayed_op = hdf5_matrix(x - 1) + 1
  )
  for (name in names(inputs)) {
    for (block_size in list(NULL, 1, 7, 30)) {
      expect_identical(wks_score(inputs[[name]], sets, block_size = block_size), want,
                       info = paste(name, deparse(block_size)))
    }
  }
  expect_identical(plain(wks_score(hdf5_matrix(xi), sets)),
                   plain(wks_score(xi, sets)))
  # A smaller DelayedArray block size gives smaller blocks, same scores.
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(8 * 200 * 4))
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)), add = TRUE)
  profiles <- Varnolitex:::as_profiles(inputs$hdf5)
  expect_identical(profiles$block_values, 800L)
  expect_identical(wks_score(inputs$hdf5, sets), want)
})

test_that("on-disk blocks are read where they are scored, one block at a time", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 200, m = 30)
  on_disk <- Varnolitex:::as_profiles(hdf5_matrix(x))
  part <- on_disk$block(4:9)
  expect_s3_class(part, "varnolitex_delayed_block")
  expect_lt(as.numeric(object.size(part)), as.numeric(object.size(x[, 4:9])))
  read <- Varnolitex:::read_part(part)
  expect_identical(dim(read), c(200L, 6L))
  # Names are not read with the values: the scorer has them.
  expect_identical(Varnolitex:::part_columns(part), lapply(4:9, function(j) unname(x[, j])))
  # Data held in memory is read at once, so a worker is not sent all of it.
  in_memory <- Varnolitex:::as_profiles(DelayedArray::DelayedArray(x))
  expect_identical(in_memory$block(4:9), unname(x[, 4:9]))
})

test_that("default blocks of a chunked matrix are whole chunks wide where they can be", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 200, m = 30)
  chunked <- HDF5Array::writeHDF5Array(x, tempfile(fileext = ".h5"), "x", chunkdim = c(50L, 4L),
                                       verbose = FALSE)
  expect_identical(Varnolitex:::as_profiles(chunked)$block_step, 4L)
  expect_identical(Varnolitex:::as_profiles(DelayedArray::DelayedArray(x))$block_step, 1L)
  # Ten columns fit in a block: steps of 4 give 8, a step wider than ten is ignored.
  for (case in list(c(step = 1, width = 10), c(4, 8), c(16, 10), c(10, 10))) {
    blocks <- Varnolitex:::column_blocks(30, 200, block_values = 2000, workers = 1,
                                         step = case[[1]])
    expect_identical(lengths(blocks)[1], as.integer(case[[2]]), info = case[[1]])
  }
  expect_identical(lengths(Varnolitex:::column_blocks(30, 200, 3, 2000, 1, step = 4))[1], 3L)
})

test_that("rows() reads a block of feature rows as a plain double matrix", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 50, m = 6)
  xi <- x * 10
  storage.mode(xi) <- "integer"
  inputs <- list(hdf5 = list(hdf5_matrix(x), x), integer = list(hdf5_matrix(xi), xi),
                 delayed = list(DelayedArray::DelayedArray(x), x))
  for (name in names(inputs)) {
    rows <- Varnolitex:::as_profiles(inputs[[name]][[1]])$rows
    dense <- inputs[[name]][[2]]
    storage.mode(dense) <- "double"
    for (i in list(1:5, c(40L, 2L, 2L), 50L, integer(0))) {
      expect_identical(rows(i), dense[i, , drop = FALSE], info = paste(name, deparse(i)))
    }
  }
})

test_that("bad or unsupported Bioconductor inputs give classed errors", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 40, m = 4)
  sets <- example_sets(rownames(x))
  cube <- DelayedArray::DelayedArray(array(1, c(4, 3, 2)))
  expect_error(wks_score(cube, sets), "DelayedArray of 3 dimensions", class = "varnolitex_x_error")
  x[7, 3] <- NA
  expect_error(wks_score(hdf5_matrix(x), sets), "profile \"p3\" (column 3)", fixed = TRUE,
               class = "varnolitex_nan_error")
})

test_that("a missing suggested package is named in the error", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("Biobase")
  skip_if_not_installed("BiocParallel")
  x <- example_matrix(n = 40, m = 4)
  sets <- example_sets(rownames(x))
  cases <- list(
    DelayedArray = list(DelayedArray::DelayedArray(x), NULL),
    Biobase = list(Biobase::ExpressionSet(x), NULL),
    SummarizedExperiment = list(SummarizedExperiment::SummarizedExperiment(list(x)), NULL),
    BiocParallel = list(x, BiocParallel::SerialParam())
  )
  for (package in names(cases)) {
    local_mocked_bindings(is_installed = function(p) p != package)
    expect_error(wks_score(cases[[package]][[1]], sets, BPPARAM = cases[[package]][[2]]),
                 paste0("needs the ", package, " package, which is not installed"),
                 class = "varnolitex_error", info = package)
  }
})

test_that("a damaged or missing HDF5 file is named, with the profiles being read", {
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 200, m = 30)
  # Chunks of five profiles, so that damage in the middle of the file hits a
  # later block than the first.
  write <- function() {
    HDF5Array::writeHDF5Array(unname(x), tempfile(fileext = ".h5"), "x",
                              chunkdim = c(200L, 5L), verbose = FALSE)
  }
  damage <- list(
    deleted = function(path) unlink(path),
    truncated = function(path) writeBin(readBin(path, "raw", file.size(path) / 2), path),
    overwritten = function(path) {
      bytes <- readBin(path, "raw", file.size(path))
      bytes[seq(length(bytes) / 2, length.out = 500)] <- as.raw(7)
      writeBin(bytes, path)
    }
  )
  # The names are read from the file first, so a file that cannot be opened
  # fails there; one damaged inside fails at the block it damaged.
  for (case in names(damage)) {
    h5 <- write()
    path <- h5@seed@filepath
    damage[[case]](path)
    what <- if (case == "overwritten") "profiles [0-9]+ to [0-9]+" else
      "the feature and profile names"
    expect_error(wks_score(h5, list(a = 1:20), block_size = 10),
                 paste0("Could not read ", what, " of `x` from the file \"", path, "\": "),
                 class = "varnolitex_x_error", info = case)
  }
  # Feature rows read for a computed center, and blocks read by forked workers.
  h5 <- write()
  profiles <- Varnolitex:::as_profiles(h5)
  unlink(h5@seed@filepath)
  expect_error(profiles$rows(1:50), "Could not read features 1 to 50", class = "varnolitex_x_error")
  skip_without_processes()
  h5 <- write()
  damage$overwritten(h5@seed@filepath)
  future::plan(future::multicore, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  expect_error(wks_score(h5, list(a = 1:20), block_size = 10), "Could not read profiles",
               class = "varnolitex_x_error")
})
