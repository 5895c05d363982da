test_that("rank tables follow a stable ascending order", {
  cases <- list(
    list(values = c(0.3, -1.2, 2.5, 0), rank = c(1L, -1L, 2L, 0L)),
    list(values = c(1, 0, 1, 0, 1), rank = c(0L, -2L, 1L, -1L, 2L)),
    list(values = c(0, -0, Inf, -Inf), rank = c(0L, 1L, 2L, -1L)),
    list(values = 42, rank = 0L)
  )
  for (case in cases) {
    n <- length(case$values)
    expect_identical(ref_ranks(case$values, numeric(n), rep(1, n)), case$rank)
    expect_identical(wks0(case$values, singletons(n)),
                     ref_walk_all(case$rank, singletons(n)), info = deparse(case$values))
  }
  # Zero scales give infinities, not an error.
  expect_identical(ref_ranks(c(1, 0, -1), c(0, 0, 0), c(0, 1, 0)), c(1L, 0L, -1L))
  expect_identical(wks0(c(1, 0, -1), singletons(3), c(0, 0, 0), c(0, 1, 0)),
                   ref_walk_all(c(1L, 0L, -1L), singletons(3)))
})

test_that("worked scores are exact to the bit", {
  a <- wks0(0:4, list(integer(), 0:4, 4L, 0L, c(4L, 0L), c(3L, 1L), 2L, c(4L, 4L),
                      c(4L, 4L, 3L, 2L, 1L, 0L)))
  expect_identical(a, c(-1, 1, 1, -1, 0, 5.551115123125783e-17, -0.5,
                        1.3333333333333333, 1))
  expect_identical(wks0(0:3, list(c(3L, 0L), 1L)),
                   c(0.33333333333333326, -0.6666666666666666))
  expect_identical(wks0(0:5, list(5:3)), 0.9999999999999998)
  expect_identical(wks0(7, list(0L, integer())), c(1, -1))

  whole <- wks0(c(2, -1, 0.5, 3, -2, 1),
                list(c(2, 5), integer(), 0:5, c(5, 1), c(4, 2, 0)),
                c(1, 0, 0, 1, 0, 0), c(2, 1, 0.5, 4, 1, 2))
  expect_identical(whole, c(1, -1, 1, 0.16666666666666663, 0.2))
})

test_that("the set list shapes the result", {
  expect_identical(wks0(0:4, list(4, 4L)), c(1, 1))
  expect_identical(wks0(0:4, list()), numeric(0))
  expect_identical(wks0(numeric(0), list(), numeric(0), numeric(0)), numeric(0))
  expect_identical(wks0(numeric(0), list(integer())), -1)
  expect_null(names(wks0(0:4, list(top = 4L, bottom = 0L))))
})

test_that("scores match the dense reference on random profiles and sets", {
  set.seed(20261220)
  grid <- expand.grid(n = c(2, 3, 10, 57, 400), digits = c(0, 1, 6),
                      signed_zero = c(FALSE, TRUE))
  for (i in seq_len(nrow(grid))) {
    n <- grid$n[i]
    values <- round(rnorm(n), grid$digits[i])
    if (grid$signed_zero[i]) values[sample(n, n %/% 2)] <- rep_len(c(0, -0), n %/% 2)
    centers <- round(rnorm(n, sd = 0.1), 2)
    scales <- sample(c(0.5, 1, 2), n, replace = TRUE)
    sizes <- c(0, 1, 2, n %/% 3, n - 1, n, n + 2)
    sets <- lapply(sizes, function(w) sample.int(n, w, replace = w > n) - 1L)
    sets <- c(sets, list(sample.int(n, 4, replace = TRUE) - 1L))
    expect_identical(wks0(values, sets, centers, scales),
                     ref_wks(values, sets, centers, scales),
                     info = paste("case", i, "n =", n))
  }
})

test_that("many sets of mixed lengths, walked side by side, keep their own scores", {
  set.seed(17)
  for (n in c(300, 1000, 70000)) {
    values <- round(rnorm(n), 1)
    top <- which(ref_ranks(values, numeric(n), rep(1, n)) == 0L) - 1L
    # More sets than are walked at once, ending at different times; among them
    # empty, full and overlong sets, the rank-0 feature alone (NaN weights)
    # and, at n = 70000, sets too long to walk in a lane.
    sizes <- sample(c(0, 1, 2, 31, 32, 33, 34, 97, 300, n - 1, n, n + 3), 40, replace = TRUE)
    sets <- lapply(sizes, function(w) sample.int(n, w, replace = w > n) - 1L)
    sets <- append(sets, list(rep(top, 3), sample.int(n, n - 1) - 1L), after = 20)
    expect_identical(wks0(values, sets), ref_wks(values, sets, numeric(n), rep(1, n)),
                     info = paste("n =", n))
  }
})

test_that("ties on thousands of features keep position order", {
  set.seed(7)
  n <- 5000
  values <- sample(c(-1, 0, -0, 1, 2), n, replace = TRUE)
  sets <- c(singletons(n)[sample(n, 300)],
            lapply(c(5, 50, 500), function(w) sample.int(n, w) - 1L))
  expect_identical(wks0(values, sets), ref_wks(values, sets, numeric(n), rep(1, n)))
})

test_that("weight sum zero and repeated entries behave as the walk says", {
  # Only the rank-0 feature: every weight is NaN and the score is -T * step.
  expect_identical(wks0(0:4, list(c(2L, 2L, 2L))), -1)
  expect_identical(wks0(0:4, list(c(4L, 4L))), 4 / 3)
  # Longer than the profile: misses weigh 2^-64 each.
  expect_identical(wks0(0:4, list(c(4L, 4L, 3L, 2L, 1L, 0L))), 1)
  expect_identical(wks0(0:4, list(c(0L, 0L, 0L, 0L, 0L, 0L))),
                   ref_walk(-2:2, c(0L, 0L, 0L, 0L, 0L, 0L)))
})

test_that("large profiles and sets order exactly as the reference", {
  set.seed(11)
  n <- 70000
  profiles <- list(
    spread = rnorm(n) * 10^sample(-300:300, n, replace = TRUE),
    tied = sample(c(-Inf, -1, -0, 0, 1, Inf), n, replace = TRUE),
    constant = rep(3, n)
  )
  sizes <- c(33, 700, 5000)
  for (name in names(profiles)) {
    values <- profiles[[name]]
    sets <- c(lapply(sizes, function(w) sample.int(n, w) - 1L),
              list(rep(sample.int(n, 40) - 1L, 2), n - (1:64)))
    expect_identical(wks0(values, sets), ref_wks(values, sets, numeric(n), rep(1, n)),
                     info = name)
  }
})

test_that("profiles that are mostly one value rank as the reference", {
  set.seed(13)
  cases <- expand.grid(n = c(9, 10, 301, 5000), others = c("both", "above", "below"),
                       share = c(0.5, 0.6, 0.95), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    tied <- sample(n, ceiling(cases$share[i] * n))
    values <- switch(cases$others[i], both = rnorm(n), above = rexp(n), below = -rexp(n))
    # The common value is a zero, signed either way, or a standardised 3.
    values[tied] <- sample(c(0, -0), length(tied), replace = TRUE)
    centers <- numeric(n)
    if (i %% 2 == 0) centers[tied] <- -3
    sets <- c(singletons(n)[sample(n, min(n, 60))],
              lapply(pmin(c(3, 40, n %/% 2), n), function(w) sample.int(n, w) - 1L))
    expect_identical(wks0(values, sets, centers), ref_wks(values, sets, centers, rep(1, n)),
                     info = paste(cases[i, ], collapse = " "))
  }
})

test_that("profiles of millions of features sort set depths as the reference walk does", {
  # Depths of 21 and 23 bits take two passes of 11-bit digits and three of 8.
  skip_if(nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")))
  # The walk over the members alone, in the routine's order of operations: a
  # dense reference would visit every feature for every set.
  member_walk <- function(rank, set) {
    n <- length(rank)
    hits <- sort(rank[set + 1L], decreasing = TRUE)
    step <- 1 / (n - length(set))
    total <- sum(abs(hits))
    previous <- n %/% 2L + 1L
    f <- g <- h <- 0
    for (e in hits) {
      f <- f - (previous - e - 1) * step
      if (f < g) g <- f
      f <- f + abs(e) / total
      if (f > h) h <- f
      previous <- e
    }
    f <- f - (e - (n %/% 2L - n + 1L)) * step
    min(f, g) + h
  }
  set.seed(23)
  for (n in c(1100000, 4200000)) {
    values <- round(rnorm(n), 3)
    rank <- ref_ranks(values, numeric(n), rep(1, n))
    sets <- c(lapply(c(33, 500, 5000), function(w) sample.int(n, w) - 1L),
              list(c(rep(sample.int(n, 20) - 1L, 2), 0L), which(rank > n %/% 2L - 50L) - 1L))
    expect_identical(wks0(values, sets), vapply(sets, member_walk, 0, rank = rank),
                     info = paste("n =", n))
  }
})
