test_that("an experiment in gives an experiment of scores out", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("HDF5Array")
  x <- example_matrix(n = 40, m = 6)
  sets <- c(example_sets(rownames(x)), tiny = list(rownames(x)[1]))
  want <- suppressMessages(wks_score(x, sets, min_size = 2))
  cells <- data.frame(group = rep(c("a", "b"), 3), depth = 1:6, row.names = colnames(x))
  inputs <- list(
    experiment = SummarizedExperiment::SummarizedExperiment(list(counts = x), colData = cells),
    single_cell = SingleCellExperiment::SingleCellExperiment(list(logcounts = x),
                                                             colData = cells),
    hdf5_assay = SummarizedExperiment::SummarizedExperiment(list(counts = hdf5_matrix(x)),
                                                            colData = cells)
  )
  for (name in names(inputs)) {
    got <- suppressMessages(wks_score(inputs[[name]], sets, min_size = 2))
    expect_identical(class(got), structure("SummarizedExperiment",
                                           package = "SummarizedExperiment"), info = name)
    expect_identical(SummarizedExperiment::assayNames(got), "score", info = name)
    expect_identical(SummarizedExperiment::assay(got), want, info = name)
    expect_identical(SummarizedExperiment::colData(got),
                     SummarizedExperiment::colData(inputs[[name]]), info = name)
    expect_identical(SummarizedExperiment::colData(got)$group, cells$group, info = name)
    expect_identical(as.data.frame(SummarizedExperiment::rowData(got)),
                     data.frame(set_size = c(first = 8L, spread = 8L, last = 6L)),
                     info = name)
  }
  none <- suppressMessages(wks_score(inputs$experiment, sets, min_size = 100))
  expect_identical(dim(none), c(0L, 6L))
})

test_that("set descriptions become a rowData column", {
  skip_if_not_installed("SummarizedExperiment")
  x <- example_matrix(n = 40, m = 3)
  se <- SummarizedExperiment::SummarizedExperiment(list(x))
  scores <- wks_score(x, example_sets(rownames(x)))
  for (description in list(c("one", "two", "three"),
                           c(last = "three", first = "one", spread = "two"))) {
    attr(scores, "description") <- description
    rows <- SummarizedExperiment::rowData(Varnolitex:::experiment_scores(scores, se))
    expect_identical(rows$description, c("one", "two", "three"))
  }
})
