test_that("an experiment in gives an experiment of plain scores out, with its record", {
  skip_if_not_installed("SingleCellExperiment")
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("Biobase")
  x <- example_matrix(n = 40, m = 6)
  sets <- c(example_sets(rownames(x)), tiny = list(rownames(x)[1]))
  want <- suppressMessages(wks_score(x, sets, min_size = 2))
  cells <- data.frame(group = rep(c("a", "b"), 3), depth = 1:6, row.names = colnames(x))
  inputs <- list(
    experiment = SummarizedExperiment::SummarizedExperiment(list(counts = x), colData = cells),
    single_cell = SingleCellExperiment::SingleCellExperiment(list(logcounts = x),
                                                             colData = cells),
    hdf5_assay = SummarizedExperiment::SummarizedExperiment(list(counts = hdf5_matrix(x)),
                                                            colData = cells),
    expression_set = Biobase::ExpressionSet(x, Biobase::AnnotatedDataFrame(cells))
  )
  # The record keeps the tie mode the call resolved, here the default.
  default_ties <- eval(formals(wks_score)$ties)[1]
  for (name in names(inputs)) {
    got <- suppressMessages(wks_score(inputs[[name]], sets, min_size = 2),
                            classes = "varnolitex_assay_message")
    expect_identical(class(got), structure("SummarizedExperiment",
                                           package = "SummarizedExperiment"), info = name)
    expect_identical(SummarizedExperiment::assayNames(got), "score", info = name)
    # A plain matrix: the same whole or subset, with nothing riding along.
    expect_identical(SummarizedExperiment::assay(got), plain(want), info = name)
    expect_identical(SummarizedExperiment::assay(got[2:3, ]), plain(want)[2:3, ], info = name)
    expect_identical(as.data.frame(SummarizedExperiment::colData(got)), cells, info = name)
    rows <- SummarizedExperiment::rowData(got)
    expect_identical(rows$set_size, c(8L, 8L, 6L), info = name)
    expect_identical(as.list(rows$members), unname(sets[1:3]), info = name)
    assay <- c(experiment = "counts", single_cell = "logcounts", hdf5_assay = "counts",
               expression_set = "exprs")[[name]]
    expect_identical(unclass(S4Vectors::metadata(got)$varnolitex),
                     list(version = as.character(packageVersion("Varnolitex")), assay = assay,
                          ties = default_ties, center = "given", scale = "given", min_size = 2,
                          max_size = Inf, sets = 4L, sets_dropped = 1L), info = name)
  }
  expect_warning(none <- suppressMessages(wks_score(inputs$experiment, sets, min_size = 100)),
                 class = "varnolitex_size_warning")
  expect_identical(dim(none), c(0L, 6L))
  record <- S4Vectors::metadata(
    wks_score(inputs$experiment, sets, center = "median", scale = "mad", max_size = 7,
              ties = "random", assay = "counts")
  )$varnolitex
  expect_identical(record[c("ties", "center", "scale", "max_size", "sets_dropped")],
                   list(ties = "random", center = "median", scale = "mad", max_size = 7,
                        sets_dropped = 2L))
})

test_that("an experiment is scored on logcounts unless told, else on its first assay, named", {
  skip_if_not_installed("SingleCellExperiment")
  x <- example_matrix(n = 40, m = 6)
  logged <- log2(abs(x) + 1)
  sets <- example_sets(rownames(x))
  of <- function(values) plain(wks_score(values, sets))
  cases <- list(
    # logcounts second, as SingleCellExperiment users hold them: read it.
    list(assays = list(counts = abs(x), logcounts = logged), assay = NULL, want = logged,
         read = "logcounts", message = NA),
    list(assays = list(counts = abs(x), logcounts = logged), assay = "counts", want = abs(x),
         read = "counts", message = NA),
    list(assays = list(counts = abs(x), tpm = logged), assay = NULL, want = abs(x),
         read = "counts", message = paste0("no assay \"logcounts\"; scoring its first assay, ",
                                            "\"counts\", of 2 \\(\"counts\", \"tpm\"\\)")),
    list(assays = list(abs(x)), assay = NULL, want = abs(x), read = 1L,
         message = "scoring its first assay, which has no name\\. Give `assay`"),
    list(assays = list(counts = abs(x), logcounts = logged), assay = 1, want = abs(x),
         read = "counts", message = NA)
  )
  for (case in cases) {
    experiment <- SingleCellExperiment::SingleCellExperiment(case$assays)
    info <- paste(names(case$assays), collapse = "+")
    expect_message(got <- wks_score(experiment, sets, assay = case$assay), case$message,
                   class = if (!is.na(case$message)) "varnolitex_assay_message", info = info)
    expect_identical(unname(SummarizedExperiment::assay(got)), unname(of(case$want)),
                     info = info)
    record <- S4Vectors::metadata(got)$varnolitex
    expect_identical(record$assay, case$read, info = info)
    expect_output(print(record), sprintf("assay read: %s", if (is.character(case$read))
      sprintf("\"%s\"", case$read) else case$read), info = info)
  }
  # The message carries the assay, for callers that act on it.
  caught <- tryCatch(wks_leading_edge(SingleCellExperiment::SingleCellExperiment(
    list(counts = abs(x))), sets), varnolitex_assay_message = function(m) m)
  expect_identical(caught$assay, "counts")
})

test_that("the scores go back into a SingleCellExperiment", {
  skip_if_not_installed("SingleCellExperiment")
  x <- example_matrix(n = 40, m = 6)
  sce <- SingleCellExperiment::SingleCellExperiment(
    list(logcounts = x), colData = data.frame(group = rep(c("a", "b"), 3))
  )
  result <- wks_score(sce, example_sets(rownames(x)))
  scores <- SummarizedExperiment::assay(result)
  as_sce <- as(result, "SingleCellExperiment")
  expect_s4_class(as_sce, "SingleCellExperiment")
  expect_identical(SummarizedExperiment::assay(as_sce, "score"), scores)
  SingleCellExperiment::altExp(sce, "sets") <- result
  sets <- SingleCellExperiment::altExp(sce, "sets")
  expect_identical(SummarizedExperiment::assay(sets, "score"), scores)
  expect_identical(SummarizedExperiment::rowData(sets), SummarizedExperiment::rowData(result))
  SingleCellExperiment::reducedDim(sce, "sets") <- t(scores)
  expect_identical(SingleCellExperiment::reducedDim(sce, "sets")[, "first"], scores["first", ])
})

test_that("an experiment of scores in long form carries its profiles' colData", {
  skip_if_not_installed("SummarizedExperiment")
  x <- example_matrix(n = 40, m = 4)
  sets <- example_sets(rownames(x))
  cells <- data.frame(set = c("w", "x", "y", "z"), dose = c(0, 0, 1, 1),
                      row.names = colnames(x))
  experiment <- SummarizedExperiment::SummarizedExperiment(list(x), colData = cells)
  # Descriptions named by set, in another order.
  attr(sets, "description") <- c(spread = "Spread", first = "First", last = "Last")
  scores <- wks_score(x, sets)
  long <- wks_score(experiment, sets)
  # Through the generic of the Bioconductor packages, and through base R's.
  bioc_generic <- methods::getGeneric("as.data.frame", package = "BiocGenerics")
  for (frame in list(bioc_generic(long), base::as.data.frame(long))) {
    expect_identical(frame[1:5], as.data.frame(scores))
    expect_identical(frame$dose, rep(cells$dose, each = 3))
    # A colData column whose name is taken is renamed, not lost.
    expect_identical(frame$set.1, rep(cells$set, each = 3))
  }
  expect_identical(as.data.frame(long)$description, rep(c("First", "Spread", "Last"), 4))
  # Other experiments keep the behaviour they had.
  expect_error(bioc_generic(experiment), "coercing this S4 class")
  expect_identical(dim(draw_to_png(plot(wks_score(experiment, sets), groups = "dose"))),
                   c(3L, 4L))
})

test_that("every other matrix the scores carry becomes an assay and a column", {
  skip_if_not_installed("SummarizedExperiment")
  x <- example_matrix(n = 40, m = 3)
  scores <- wks_score(x, example_sets(rownames(x)))
  p <- matrix(seq(0.1, 0.9, by = 0.1), 3, 3, dimnames = dimnames(plain(scores)))
  attr(scores, "p") <- unname(p)
  attr(scores, "leading") <- c(2L, 3L, 1L)
  # The experiment is built from the call's record, whose values per score
  # the null fills.
  record <- list(scores = plain(scores), names = rownames(scores), per_score = list(p = p),
                 sets = list(set_size = unname(attr(scores, "set_size")),
                             members = unname(attr(scores, "members"))),
                 record = list())
  result <- Varnolitex:::experiment_scores(record, data.frame(row.names = colnames(x)))
  expect_identical(SummarizedExperiment::assayNames(result), c("score", "p"))
  expect_identical(dimnames(SummarizedExperiment::assay(result, "p")), dimnames(plain(scores)))
  long <- as.data.frame(scores)
  expect_identical(long$leading, rep(c(2L, 3L, 1L), 3))
  for (long in list(long, as.data.frame(result))) {
    expect_identical(long$p, seq(0.1, 0.9, by = 0.1))
  }
})

test_that("an assay of more than two dimensions is refused", {
  skip_if_not_installed("SummarizedExperiment")
  cube <- array(1, c(40, 3, 2), dimnames = list(sprintf("f%02d", 1:40), NULL, NULL))
  experiment <- SummarizedExperiment::SummarizedExperiment(list(counts = cube))
  expect_error(wks_score(experiment, list(a = "f01")),
               "its assay 1 is an array of 3 dimensions \\(40 x 3 x 2\\)",
               class = "varnolitex_x_error")
  expect_error(wks_score(experiment, list(a = "f01"), assay = "counts"),
               "its assay \"counts\" is an array", class = "varnolitex_x_error")
})
