test_that("named centers and scales equal passing the per-feature vectors", {
  x <- example_matrix(n = 80, m = 7)
  x[sample(length(x), 200)] <- 0
  x[3, ] <- 2
  sets <- example_sets(rownames(x))
  spread <- function(f) {
    s <- apply(x, 1, f)
    s[s == 0] <- 1
    s
  }
  centers <- list(mean = rowMeans(x), median = apply(x, 1, stats::median))
  scales <- list(sd = spread(stats::sd), mad = spread(stats::mad))
  inputs <- list(dense = x, frame = as.data.frame(x), sparse = Matrix::Matrix(x, sparse = TRUE))
  for (center in names(centers)) {
    for (scale in names(scales)) {
      want <- quiet_ties(wks_score(x, sets, center = centers[[center]], scale = scales[[scale]]))
      for (input in names(inputs)) {
        expect_identical(suppressMessages(quiet_ties(wks_score(inputs[[input]], sets, center, scale))),
                         want, info = paste(center, scale, input))
      }
    }
  }
  # Blocks of rows give the same statistics as one block.
  profiles <- Varnolitex:::as_profiles(inputs$sparse)
  expect_identical(Varnolitex:::feature_stats(profiles, "sd", block_values = 15),
                   unname(apply(x, 1, stats::sd)))
})

test_that("features without spread are scaled by 1, with a message", {
  x <- example_matrix(n = 30, m = 4)
  x[c(2, 7), ] <- 1
  expect_message(wks_score(x, example_sets(rownames(x)), scale = "sd"),
                 "`scale = \"sd\"`: 2 of 30 features have no spread across the profiles; they are scaled by 1.",
                 fixed = TRUE)
  expect_no_message(wks_score(x, example_sets(rownames(x)), center = "mean"))
})

test_that("bad centers and scales are refused, naming the first offending feature", {
  x <- example_matrix(n = 30, m = 3)
  f <- rownames(x)
  ok <- list(a = f[1:5])
  with_na <- x
  with_na[4, 2] <- NA
  cases <- list(
    list(quote(wks_score(x, ok, scale = -1)), "`scale` must be positive and finite; it is -1 for feature \"f01\" (row 1)."),
    list(quote(wks_score(x, ok, scale = 0)), "`scale` must be positive and finite; it is 0 for feature \"f01\""),
    list(quote(wks_score(x, ok, scale = Inf)), "`scale` must be positive and finite; it is Inf"),
    list(quote(wks_score(x, ok, scale = replace(rep(1, 30), 6, NaN))), "it is NaN for feature \"f06\" (row 6)"),
    list(quote(wks_score(unname(x), list(a = 1:2), scale = replace(rep(1, 30), 6, -2))), "it is -2 for row 6."),
    list(quote(wks_score(x, ok, center = replace(rep(0, 30), 9, -Inf))), "`center` must be finite; it is -Inf for feature \"f09\" (row 9)"),
    list(quote(wks_score(x, ok, center = "average")), "`center` must be a number, one value per feature, or one of \"mean\", \"median\"; not \"average\""),
    list(quote(wks_score(x, ok, scale = "mean")), "or one of \"sd\", \"mad\"; not \"mean\""),
    list(quote(wks_score(x, ok, scale = c("sd", "mad"))), "not \"sd\", \"mad\""),
    list(quote(wks_score(x[, 1], ok, center = "mean")), "`center = \"mean\"` is computed per feature across the profiles of `x`, so it needs at least 2 profiles; `x` has 1."),
    list(quote(wks_score(x[, 1, drop = FALSE], ok, scale = "mad")), "`scale = \"mad\"` is computed per feature"),
    list(quote(wks_score(with_na, ok, center = "median")), "`center = \"median\"` is NA for feature \"f04\" (row 4): `x` has missing or infinite values there.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "varnolitex_standardise_error",
                 info = deparse(case[[1]]))
  }
})

test_that("row medians and MADs are those of stats::median() and stats::mad()", {
  set.seed(9)
  rows <- rbind(matrix(round(rnorm(60), 1), 6), c(1e300, 1e300, -1e300, 1e-300, 0, 0, 3, 4, 5, 1),
                c(1, 2^53, 1, 2^53, 0, 3, 1, 1, 1, 2), c(NA, 1:9), c(Inf, -Inf, 1:8),
                c(Inf, Inf, 1:8), c(-0, 0, -0, 0, 1, 2, 3, -1, -2, -3))
  for (m in c(10, 9, 2)) {
    part <- rows[, seq_len(m), drop = FALSE]
    expect_identical(Varnolitex:::row_medians(part), apply(part, 1, stats::median), info = m)
    expect_identical(Varnolitex:::row_median_mad(part),
                     list(median = apply(part, 1, stats::median), mad = apply(part, 1, stats::mad)),
                     info = m)
  }
})

test_that("a computed sd refuses infinite values, naming the feature", {
  x <- example_matrix(n = 30, m = 4)
  x[7, 2] <- Inf
  expect_error(wks_score(x, list(a = "f01"), scale = "sd"),
               "`scale = \"sd\"` is NaN for feature \"f07\" (row 7): `x` has missing or infinite values there.",
               fixed = TRUE, class = "varnolitex_standardise_error")
  # The median and MAD are robust to it.
  expect_no_error(wks_score(x, list(a = "f01"), center = "median", scale = "mad"))
})

test_that("the statistics kernel gives stats::median(), mad(), sd() and rowMeans(), dense or sparse", {
  set.seed(21)
  grid <- expand.grid(m = c(2, 3, 4, 9, 10), kind = c("normal", "ties", "zeros", "integer", "odd"),
                      block = c(1, 7, 2^19), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    n <- 40
    x <- switch(g$kind,
      normal = matrix(rnorm(n * g$m), n),
      ties = matrix(round(rnorm(n * g$m), 1), n),
      zeros = matrix(rpois(n * g$m, 0.4) * runif(n * g$m), n),
      integer = matrix(rpois(n * g$m, 3), n),
      # Values whose sums are inexact, huge, tiny and signed zeros; NA and
      # infinite values, left to R.
      odd = {
        v <- matrix(rnorm(n * g$m) * 10^sample(-300:300, n * g$m, TRUE), n)
        v[1, 1] <- NA
        v[2, ] <- c(Inf, rep(1, g$m - 1))
        v[3, ] <- c(-0, 0)[seq_len(g$m) %% 2 + 1]
        v[4, 1:2] <- c(0.1, 0.2)
        v[5, ] <- 1e300 * c(1, -1)[seq_len(g$m) %% 2 + 1]
        v
      })
    # The statistics of integer values are those of the doubles they hold.
    if (g$kind == "integer") storage.mode(x) <- "integer"
    d <- x + 0
    want <- list(mean = rowMeans(d), median = apply(d, 1, stats::median),
                 sd = apply(d, 1, stats::sd), mad = apply(d, 1, stats::mad))
    inputs <- list(dense = x)
    if (g$kind != "odd") inputs$sparse <- Matrix::Matrix(x, sparse = TRUE)
    for (input in names(inputs)) {
      profiles <- Varnolitex:::as_profiles(inputs[[input]])
      info <- paste(input, paste(g, collapse = " "))
      for (stat in names(want)) {
        expect_identical(Varnolitex:::feature_stats(profiles, stat, block_values = g$block),
                         unname(want[[stat]]), info = paste(stat, info))
      }
      expect_identical(Varnolitex:::feature_stats(profiles, c("median", "mad"), g$block),
                       list(median = unname(want$median), mad = unname(want$mad)), info = info)
    }
  }
})
