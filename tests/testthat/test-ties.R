test_that("random ties are one permutation of the features, reproducible by seed", {
  x <- example_matrix(n = 50, m = 6)
  x[sample(length(x), 150)] <- 0
  sets <- example_sets(rownames(x))
  set.seed(11)
  order <- sample.int(50)
  want <- quiet_ties(wks_score(x[order, ], sets))
  inputs <- list(dense = x, sparse = Matrix::Matrix(x, sparse = TRUE))
  for (input in names(inputs)) {
    for (block_size in list(NULL, 1, 4)) {
      set.seed(11)
      got <- expect_no_warning(wks_score(inputs[[input]], sets, ties = "random",
                                         block_size = block_size))
      expect_identical(got, want, info = paste(input, deparse(block_size)))
    }
  }
  # Positions and per-feature standardisation follow the features.
  centers <- setNames(round(rnorm(50), 1), rownames(x))
  set.seed(11)
  got <- wks_score(x, list(a = c(3, 9, 20)), center = centers, ties = "random", positions = TRUE)
  expect_identical(got, quiet_ties(wks_score(x[order, ], list(a = c("f03", "f09", "f20")),
                                             center = centers)))
})

test_that("random ties give identical results under a parallel plan", {
  skip_if(nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")))
  skip_if(parallel::detectCores() < 2, "fewer than two cores")
  x <- Matrix::rsparsematrix(100, 6, density = 0.3, dimnames = list(sprintf("g%03d", 1:100), NULL))
  sets <- list(a = sprintf("g%03d", 1:10), b = sprintf("g%03d", 50:80))
  set.seed(3)
  want <- wks_score(x, sets, ties = "random")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(3)
  expect_identical(wks_score(x, sets, ties = "random", block_size = 2), want)
})

test_that("many tied features warn once under stable ties; continuous data does not", {
  set.seed(4)
  n <- 5000
  continuous <- matrix(rnorm(n * 3), n, 3, dimnames = list(sprintf("g%04d", 1:n), NULL))
  sets <- list(a = rownames(continuous)[1:50])
  expect_no_warning(wks_score(continuous, sets))
  expect_no_warning(wks_score(round(continuous, 2), sets))
  zeros <- continuous
  zeros[sample(n, 0.3 * n), 2] <- 0
  zeros[sample(n, 0.6 * n), 3] <- -1
  expect_warning(wks_score(zeros, sets),
                 "2 of 3 profiles of `x` have more than 10% of their features tied at one value (at most 60%)",
                 fixed = TRUE, class = "varnolitex_ties_warning")
  expect_warning(wks_score(Matrix::Matrix(zeros, sparse = TRUE), sets),
                 "`ties = \"random\"` breaks ties", fixed = TRUE)
  expect_no_warning(wks_score(zeros, sets, ties = "random"))
  # Ties are judged on the standardised values.
  expect_no_warning(wks_score(zeros, sets, center = seq(1, 2, length.out = n)))
})

test_that("tied features walk from the later row down, as documented", {
  walk <- wks_walk(c(a = 0, b = 0, c = 0), "a")
  expect_identical(walk$walk$feature, c("c", "b", "a"))
})
