test_that("a named vector gives scores named by set", {
  x <- c(a = 2.1, b = -0.3, c = 1.7, d = -1.2, e = 0.4)
  sets <- list(up = c("a", "c"), down = c(2, 4), mixed = c("e", "zz", "e"))
  got <- plain(wks_score(x, sets, positions = TRUE))
  want <- Varnolitex:::wks_native(unname(x), list(c(0L, 2L), c(1L, 3L), 4L),
                                  numeric(5), rep(1, 5))
  expect_identical(got, c(up = want[1], down = want[2], mixed = want[3]))
  # Members are kept as names, or as positions when `x` has no names.
  expect_identical(wks_score(unname(x), list(s = 1:2)),
                   `attr<-`(wks_score(x, list(s = c("a", "b"))), "members", list(s = 1:2)))
})

test_that("matrix, data frame and sparse input equal column-by-column routine calls", {
  x <- example_matrix()
  x[sample(length(x), 100)] <- 0
  sets <- example_sets(rownames(x))
  positions <- lapply(sets, function(s) match(s, rownames(x)) - 1L)
  want <- by_column(x, positions, numeric(nrow(x)), rep(1, nrow(x)))
  dimnames(want) <- list(names(sets), colnames(x))

  inputs <- list(
    matrix = x,
    data_frame = as.data.frame(x),
    sparse = Matrix::Matrix(x, sparse = TRUE),
    triplet = methods::as(Matrix::Matrix(x, sparse = TRUE), "TsparseMatrix")
  )
  for (name in names(inputs)) {
    expect_identical(plain(quiet_ties(wks_score(inputs[[name]], sets, ties = "stable"))), want,
                     info = name)
  }
  # Integer and logical values count as numbers.
  xi <- x * 10
  storage.mode(xi) <- "integer"
  expect_identical(plain(quiet_ties(wks_score(xi, sets, ties = "stable"))),
                   `dimnames<-`(by_column(xi, positions, numeric(60), rep(1, 60)),
                                dimnames(want)))
  xl <- x > 0
  expect_identical(wks_score(xl, sets)[, 1],
                   plain(wks_score(setNames(as.double(xl[, 1]), rownames(x)), sets)))
})

test_that("center and scale are numbers or one value per feature", {
  x <- example_matrix(m = 2)
  features <- rownames(x)
  sets <- example_sets(features)
  positions <- lapply(sets, function(s) match(s, features) - 1L)
  centers <- round(rnorm(60), 1)
  scales <- runif(60, 0.5, 2)
  want <- by_column(x, positions, centers, scales)
  dimnames(want) <- list(names(sets), colnames(x))
  expect_identical(plain(wks_score(x, sets, centers, scales, ties = "stable")), want)
  shuffled <- sample(60)
  expect_identical(plain(wks_score(x, sets, setNames(centers, features)[shuffled],
                                   setNames(scales, features)[shuffled], ties = "stable")), want)
  expect_identical(plain(quiet_ties(wks_score(x, sets, 0.5, 2, ties = "stable"))),
                   `dimnames<-`(by_column(x, positions, rep(0.5, 60), rep(2, 60)),
                                dimnames(want)))
})

test_that("members are matched once, deduplicated and filtered by size", {
  x <- example_matrix(m = 3)
  f <- rownames(x)
  sets <- list(tiny = f[1:2], dup = c(f[1:5], f[1:5]), unknown = c(f[6:9], "nope", NA),
               big = f[1:50], none = c("a", "b"))
  expect_message(got <- wks_score(x, sets, min_size = 3, max_size = 40),
                 paste("Left out 3 of 5 sets after matching to the features: 2 with fewer than 3",
                       "members and 1 with more than 40 members; 94.2% of the 70 members",
                       "matched a feature."),
                 fixed = TRUE)
  expect_identical(rownames(got), c("dup", "unknown"))
  expect_identical(got, wks_score(x, list(dup = f[1:5], unknown = f[6:9])))
  expect_silent(suppressMessages(wks_score(x, sets, min_size = 3)))
  expect_no_message(wks_score(x, sets[c("dup", "unknown")]))
  expect_warning(all_out <- wks_score(x, sets, min_size = 100),
                 paste("Left out 5 of 5 sets after matching to the features: 5 with fewer than",
                       "100 members; 94.2% of the 70 members matched a feature. No set is left",
                       "to score: their sizes after matching are 2, 5, 4, 50, 0, beside `min_size = 100`",
                       "and `max_size = Inf`."),
                 fixed = TRUE, class = "varnolitex_size_warning")
  expect_identical(dim(all_out), c(0L, 3L))
  expect_message(wks_score(x, sets, min_size = 1), "1 with no members;", fixed = TRUE)
})

test_that("shapes at the edges: one column, no columns, no features", {
  x <- example_matrix(m = 1)
  sets <- example_sets(rownames(x))
  expect_identical(dim(wks_score(x, sets)), c(3L, 1L))
  expect_identical(dim(wks_score(x[, 0, drop = FALSE], sets)), c(3L, 0L))
  unnamed <- unname(x)
  expect_identical(dimnames(wks_score(unnamed, list(a = 1:3))), list("a", NULL))
  expect_identical(plain(suppressMessages(wks_score(numeric(0), list(a = integer()),
                                                    min_size = 0))), c(a = -1))
})

test_that("bad input stops with an error that names the argument", {
  x <- example_matrix(m = 2)
  f <- rownames(x)
  ok <- list(a = f[1:5])
  cases <- list(
    list(quote(wks_score(letters, ok)), "`x` must be a numeric vector"),
    list(quote(wks_score(factor(1:3), list(a = 1))), "`x` must be a numeric vector"),
    list(quote(wks_score(data.frame(a = 1:3, b = letters[1:3]), list(s = 1))),
         "`x` has columns that are not numeric: \"b\". If \"b\" holds the feature names, make it the row names: `rownames(x) <- x[[\"b\"]]; x[[\"b\"]] <- NULL`, or read the file with `read.csv(file, row.names = 1)`."),
    list(quote(wks_score(unname(x), ok)), "`x` has no feature names"),
    list(quote(wks_score(x[c(1, 1, 2:60), ], ok)), "`x` has duplicated feature names: \"f01\""),
    list(quote(wks_score(x, ok, center = 1:3)), "`center` has 3 values; it needs 1 or one per feature (60)"),
    list(quote(wks_score(x, ok, scale = "1")), "`scale` must be a number"),
    list(quote(wks_score(x, ok, center = NA)), "`center` must be finite; it is NA for feature \"f01\" (row 1)"),
    list(quote(wks_score(x, ok, center = c(f01 = 1))), "`center` has no value for 59 features"),
    list(quote(wks_score(unname(x), list(a = 1:3), center = c(a = 1))), "`center` is named, but `x` has no feature names"),
    list(quote(wks_score(x, list(f[1:3]))), "`sets` has 1 set with no name."),
    list(quote(wks_score(x, list(a = f[1:3], f[4], f[5]))), "`sets` has 2 sets with no name."),
    list(quote(wks_score(x, list(a = f[1], a = f[2]))), "`sets` has duplicated set names: \"a\""),
    list(quote(wks_score(x, list(a = c(0, 3, 61)), positions = TRUE)), "set \"a\" of `sets` has positions outside 1..60: \"0\", \"61\""),
    list(quote(wks_score(x, list(a = c(1.5, NA, 99)), positions = TRUE)), "set \"a\" of `sets` has positions that are missing or not whole numbers: \"1.5\", NA"),
    list(quote(wks_score(x, list(a = seq_len(2^31)), positions = TRUE)), "set \"a\" of `sets` has positions outside 1..60: \"61\""),
    list(quote(wks_score(x, ok, positions = NA)), "`positions` must be TRUE or FALSE"),
    list(quote(wks_score(x, ok, ties = "first")), "`ties` must be \"orders\", \"expected\", \"average\", \"stable\" or \"random\"; not \"first\""),
    list(quote(wks_score(x, list(a = list(1)))), "set \"a\" of `sets` must hold feature names or positions"),
    list(quote(wks_score(x, 42)), "`sets` must be a named list"),
    list(quote(wks_score(x, ok, min_size = 5, max_size = 2)), "`min_size` (5) is larger than `max_size` (2)"),
    list(quote(wks_score(x, ok, min_size = -1)), "`min_size` must be a single number"),
    list(quote(wks_score(x, ok, max_size = NA)), "`max_size` must be a single number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "varnolitex_error",
                 info = deparse(case[[1]]))
  }
})

test_that("a NaN profile is named in the error", {
  x <- example_matrix(m = 3)
  sets <- example_sets(rownames(x))
  x[5, 2] <- NA
  expect_error(wks_score(x, sets),
               "profile \"p2\" (column 2) of `x` has standardised values that are NaN, first at feature \"f05\" (row 5)",
               fixed = TRUE, class = "varnolitex_nan_error")
  expect_error(wks_score(unname(x), list(a = 1:3)), "profile 2 of `x` has standardised values that are NaN, first at row 5",
               fixed = TRUE)
  # Under random ties the feature is still named by its row in `x`.
  expect_error(wks_score(x, sets, ties = "random"), "first at feature \"f05\" (row 5)", fixed = TRUE)
  expect_error(wks_score(c(a = 1, b = NaN), list(s = "a")),
               "`x` has standardised values that are NaN, first at feature \"b\" (row 2)", fixed = TRUE)
})

test_that("columns are taken in bounded blocks, at least one per worker", {
  blocks <- Varnolitex:::column_blocks(10, 1e6, block_values = 3e6, workers = 1)
  expect_identical(lengths(blocks), c(3L, 3L, 3L, 1L))
  expect_identical(unlist(blocks), 1:10)
  # Several workers: four blocks each or more, as many for every worker where
  # the profiles allow, within one column of each other and within the cap.
  cases <- list(c(profiles = 10, features = 1e6, workers = 5, count = 10, widest = 1),
                c(200, 1e3, 4, 16, 13), c(500, 1e3, 2, 8, 63), c(100, 1e6, 2, 34, 3),
                c(3, 1e3, 8, 3, 1))
  for (case in cases) {
    sizes <- lengths(Varnolitex:::column_blocks(case[[1]], case[[2]], block_values = 3e6,
                                                workers = case[[3]]))
    expect_equal(c(length(sizes), max(sizes)), unname(case[4:5]), info = toString(case))
    expect_lte(max(sizes) - min(sizes), 1)
    expect_equal(sum(sizes), case[[1]])
  }
  # Workers that take the next block when done: as many blocks, narrowing
  # towards the end to a third of the first; too few profiles for that give
  # equal blocks.
  for (case in list(c(profiles = 200, workers = 4, count = 16), c(1000, 3, 12), c(9, 2, 8))) {
    sizes <- lengths(Varnolitex:::column_blocks(case[[1]], 1e3, block_values = 3e6,
                                                workers = case[[2]], taper = TRUE))
    expect_equal(c(sum(sizes), length(sizes)), unname(case[c(1, 3)]), info = toString(case))
    if (case[[1]] > 2 * case[[3]]) {
      expect_false(is.unsorted(rev(sizes)))
      expect_lte(sizes[length(sizes)], sizes[1] / 2.5)
    } else {
      expect_lte(max(sizes) - min(sizes), 1)
    }
  }
  expect_identical(lengths(Varnolitex:::column_blocks(10, 5, block_size = 4)), c(4L, 4L, 2L))
  expect_length(Varnolitex:::column_blocks(0, 10), 0)
  for (bad in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_error(wks_score(unname(example_matrix()), list(a = 1:3), block_size = bad),
                 "`block_size` must be a whole number of at least 1", class = "varnolitex_error")
  }
})

test_that("small work stays in the calling process under a plan of workers", {
  skip_without_processes()
  skip_on_os("windows")
  skip_if_not(future::supportsMulticore())
  x <- example_matrix(n = 100, m = 12)
  sets <- example_sets(rownames(x))
  want <- quiet_ties(wks_score(x, sets))
  # A profile read in a forked worker ends that worker.
  master <- Sys.getpid()
  registerS3method("[", "varnolitex_local", function(x, i, j, ..., drop = TRUE) {
    if (Sys.getpid() != master) tools::pskill(Sys.getpid(), 9L)
    NextMethod()
  })
  local_only <- structure(x, class = c("varnolitex_local", "matrix", "array"))
  old <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(quiet_ties(wks_score(local_only, sets)), want)
  expect_identical(quiet_ties(wks_score(local_only[, 1], sets)), quiet_ties(wks_score(x[, 1], sets)))
  # Blocks asked for are scored by the workers.
  expect_error(quiet_ties(wks_score(local_only, sets, block_size = 6)),
               class = "varnolitex_backend_error")
})

test_that("every entry point reads the same assay and profile of every input kind", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("SeuratObject")
  x <- example_matrix(n = 60, m = 4)
  first <- Matrix::Matrix(pmax(x, 0), sparse = TRUE)
  second <- Matrix::Matrix(pmax(-x, 0), sparse = TRUE)
  sets <- example_sets(rownames(x))
  se <- SummarizedExperiment::SummarizedExperiment(list(up = as.matrix(first),
                                                        down = as.matrix(second)))
  seurat <- SeuratObject::CreateSeuratObject(counts = first)
  seurat[["other"]] <- SeuratObject::CreateAssayObject(data = second)
  # The default assay is not the first one.
  SeuratObject::DefaultAssay(seurat) <- "other"
  # `assay` left out where the entry points' defaults are meant.
  cases <- list(
    list(kind = "experiment, first assay by default", x = se, assay = list(), want = first),
    list(kind = "experiment, assay by name", x = se, assay = list(assay = "down"), want = second),
    list(kind = "Seurat, default assay", x = seurat, assay = list(), want = second),
    list(kind = "Seurat, assay by number", x = seurat, assay = list(assay = 1L), want = first)
  )
  scores_of <- function(got) {
    if (inherits(got, "Seurat")) got <- SeuratObject::GetAssayData(got, assay = "sets")
    if (inherits(got, "SummarizedExperiment")) got <- SummarizedExperiment::assay(got)
    unname(as.matrix(plain(got)))
  }
  for (case in cases) {
    want <- as.matrix(case$want)
    call <- function(f, ...) do.call(f, c(list(case$x, ...), case$assay))
    expect_identical(scores_of(call(wks_score, sets)), unname(plain(wks_score(want, sets))),
                     info = case$kind)
    expect_identical(call(wks_walk, sets["spread"], profile = 3)$walk,
                     wks_walk(want, sets["spread"], profile = 3)$walk, info = case$kind)
    expect_identical(call(wks_leading_edge, sets), wks_leading_edge(want, sets),
                     info = case$kind)
  }
})
