# The "average" walk written plainly: runs of equal standardised values,
# each member weighing the mean |centred rank| of its run, extremes at
# run ends. Exact up to rounding.
naive_average <- function(z, set) {
  n <- length(z)
  w <- length(set)
  if (w == 0) return(-1)
  if (w == n) return(1)
  rank <- integer(n)
  rank[order(z)] <- seq_len(n) - 1L - (n - 1L) %/% 2L
  member <- seq_len(n) %in% set
  values <- sort(unique(z), decreasing = TRUE)
  weight <- vapply(values, function(v) mean(abs(rank[z == v])), 0)
  hits <- vapply(values, function(v) sum(member[z == v]), 0)
  misses <- vapply(values, function(v) sum(!member[z == v]), 0)
  total <- sum(hits * weight)
  if (total == 0) return(-sum(z > z[set]) / (n - 1))
  f <- cumsum(hits * weight / total - misses / (n - w))
  max(0, f) + min(0, f)
}

test_that("expected ties follow the place-by-place walk with fractional hits", {
  # The worked case: four features above 16 zeros, three of them in the set.
  x <- c(a = 5, b = 4, c = 3, d = 2, stats::setNames(rep(0, 16), paste0("z", 1:16)))
  s <- list(s = c("z1", "z2", "z3"))
  expect_equal(plain(wks_score(x, s, ties = "expected")), c(s = ref_expected(unname(x), 5:7)),
               tolerance = 1e-12)
  expect_equal(plain(wks_score(x, s, ties = "expected")), c(s = -0.3041), tolerance = 2e-4)
  expect_equal(plain(wks_score(x, s, ties = "average")), c(s = -0.2353), tolerance = 2e-4)
  set.seed(21)
  cases <- lapply(1:200, function(i) {
    n <- sample(c(2:12, 40, 200, 1001), 1)
    digits <- sample(0:1, 1)
    x <- stats::setNames(round(rnorm(n), digits), sprintf("f%04d", 1:n))
    x[sample(n, n * runif(1))] <- sample(c(0, -0), 1)
    center <- if (i %% 3 == 0) round(rnorm(n, sd = 0.3), 1) else 0
    sizes <- unique(pmin(n, c(1:3, n %/% 10, n %/% 2, n - 1)))
    sets <- c(list(empty = character(), full = names(x)),
              lapply(sample(sizes, 5, TRUE), function(w) sample(names(x), w)))
    names(sets)[3:7] <- paste0("s", 1:5)
    z <- unname(x) - center
    # The feature of centred rank 0, alone: weights that sum to 0 when untied.
    sets$rank0 <- names(x)[order(z)][(n - 1) %/% 2 + 1]
    got <- plain(wks_score(x, sets, center = center, min_size = 0, ties = "expected"))
    want <- vapply(sets, function(s) ref_expected(z, match(s, names(x))), 0)
    list(ok = isTRUE(all.equal(got, want, tolerance = 0, scale = 1)) ||
           max(abs(got - want)) < 1e-12, n = n)
  })
  expect_identical(which(!vapply(cases, `[[`, NA, "ok")), integer())
})

test_that("the 11-feature case scores as worked out under each mode", {
  x <- c(a = 3, b = 2, g1 = 0, g2 = 0, g3 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, c = -1)
  s <- list(set = c("g1", "g2", "g3"))
  # The zeros hold centred ranks -4..3, mean |rank| 2: the walk falls to
  # -0.25 after a and b, ends the run at 0.125 and the tail at 0.
  expect_identical(plain(wks_score(x, s, ties = "average")), c(set = -0.125))
  expect_identical(plain(wks_score(rev(x), s, ties = "average")), c(set = -0.125))
  expect_equal(plain(wks_score(x, s, ties = "expected")), c(set = -0.125), tolerance = 1e-15)
  expect_identical(wks_score(rev(x), s, ties = "expected"), wks_score(x, s, ties = "expected"))
  expect_identical(plain(quiet_ties(wks_score(x, s, ties = "stable"))), c(set = -0.75))
  expect_equal(plain(quiet_ties(wks_score(rev(x), s, ties = "stable"))), c(set = 0.5),
               tolerance = 1e-15)
  for (seed in 1:3) {
    set.seed(seed)
    forward <- wks_score(x, s, ties = "random")
    set.seed(seed)
    expect_identical(wks_score(rev(x), s, ties = "random"), forward)
  }
})

test_that("average ties follow the plain block walk, with the routine's special sets", {
  set.seed(21)
  cases <- lapply(1:150, function(i) {
    n <- sample(c(2:12, 40, 200), 1)
    x <- setNames(sample(c(0, 0, 0, -0, round(rnorm(6), 1)), n, TRUE), sprintf("f%03d", 1:n))
    center <- if (i %% 3 == 0) round(rnorm(n, sd = 0.1), 1) else 0
    sets <- c(list(empty = character(), full = names(x)),
              replicate(4, sample(names(x), sample(1:n, 1)), simplify = FALSE))
    names(sets)[3:6] <- paste0("s", 1:4)
    # The feature of centred rank 0, alone: weights that sum to 0.
    z <- unname(x) - center
    sets$rank0 <- names(x)[order(z)][(n - 1) %/% 2 + 1]
    got <- plain(wks_score(x, sets, center = center, min_size = 0, ties = "average"))
    want <- vapply(sets, function(s) naive_average(z, match(s, names(x))), 0)
    list(ok = isTRUE(all.equal(got, want, tolerance = 1e-12)), n = n)
  })
  expect_identical(which(!vapply(cases, `[[`, NA, "ok")), integer())
})

test_that("the kernel walks tied profiles as the plain-R walk does, bit for bit", {
  for (case in tied_cases(600, 30)) {
    runs <- Varnolitex:::tie_runs(case$z)
    if (is.null(runs)) {
      expect_null(kernel_walk(case$z, case$sets, "expected"), info = case$case)
      next
    }
    members <- ref_ties$member_index(case$sets, length(case$z))
    for (ties in c("expected", "average")) {
      want <- ref_ties$block_scores(runs, members, ties)
      expect_identical(kernel_walk(case$z, case$sets, ties), want,
                       info = paste(case$case, ties))
      # Repeated sets and a shuffled set order change nothing; many sets take
      # the kernel's other way to each set's runs (sorting them).
      o <- c(sample(length(case$sets)), 1L)
      expect_identical(kernel_walk(case$z, case$sets[o], ties), want[o],
                       info = paste(case$case, ties, "shuffled"))
      expect_identical(kernel_walk(case$z, rep(case$sets, 8), ties), rep(want, 8),
                       info = paste(case$case, ties, "many sets"))
    }
  }
})

test_that("orders ties score as their plain-R definition, bit for bit", {
  ns <- asNamespace("Varnolitex")
  score_orders <- function(z, sets, features) {
    x <- matrix(z, dimnames = list(features, NULL))
    named <- stats::setNames(if (is.null(features)) lapply(sets, `+`, 1L) else
      lapply(sets, function(s) features[s + 1L]), paste0("s", seq_along(sets)))
    unname(plain(suppressMessages(wks_score(x, named, ties = "orders", min_size = 0))))[, 1L]
  }
  cases <- tied_cases(300, 38)
  # Profiles of one value and of two tied runs of equal size.
  cases <- c(cases, list(list(case = "one value", z = rep(0, 9), sets = list(0:2, 0:8, 4L)),
                         list(case = "equal runs", z = rep(c(1, -1), 6),
                              sets = list(c(0L, 2L), 1:5, 11L))))
  grid <- expand.grid(case = seq_along(cases), named = c(TRUE, FALSE))
  for (i in seq_len(nrow(grid))) {
    case <- cases[[grid$case[i]]]
    n <- length(case$z)
    features <- if (grid$named[i]) sprintf("g%04d", sample(n))
    info <- paste(case$case, if (grid$named[i]) "named" else "unnamed")
    expect_identical(score_orders(case$z, case$sets, features),
                     ref_orders(case$z, case$sets, features), info = info)
  }
  # The four orders one by one, from the kernel itself.
  for (case in cases[1:40]) {
    n <- length(case$z)
    scorer <- ns$make_scorer(case$sets, numeric(n), rep(1, n), "orders", NULL)
    got <- ns$orders_kernel(case$z, scorer, 1L)
    if (length(unique(case$z)) == n) expect_null(got, info = case$case) else
      expect_identical(t(got), ref_orders(case$z, case$sets, draws = TRUE), info = case$case)
  }
})

test_that("orders ties follow the features by name and leave untied profiles to the routine", {
  x <- example_matrix(n = 400, m = 6)
  x[x < 0.8] <- 0
  sets <- c(example_sets(rownames(x)), list(big = sample(rownames(x), 200)))
  want <- wks_score(x, sets, ties = "orders")
  perm <- sample(nrow(x))
  expect_identical(wks_score(x[perm, ], sets, ties = "orders"), want)
  expect_identical(wks_score(Matrix::Matrix(x[perm, ], sparse = TRUE), sets, ties = "orders",
                             block_size = 2), want)
  # No tied value: the routine's scores.
  y <- matrix(rnorm(2400), 400, dimnames = dimnames(x))
  expect_identical(plain(wks_score(y, sets, ties = "orders")),
                   plain(wks_score(y, sets, ties = "stable")))
  expect_true(all(abs(plain(want) - plain(wks_score(x, sets))) < 0.2))
  expect_error(wks_score(x, sets, ties = "order"), class = "varnolitex_ties_error")
})

test_that("the plain-R walk scores the same bits however it is cut into pieces", {
  # A piece of one entry carries every set's walk from run to run; the
  # default takes most profiles whole.
  for (case in tied_cases(40, 31)) {
    runs <- Varnolitex:::tie_runs(case$z)
    if (is.null(runs)) next
    members <- ref_ties$member_index(case$sets, length(case$z))
    for (ties in c("expected", "average")) {
      whole <- ref_ties$block_scores(runs, members, ties)
      for (piece in c(1L, 3L, 17L)) {
        expect_identical(ref_ties$block_scores(runs, members, ties, piece = piece), whole,
                         info = sprintf("%s, %s, piece %d", case$case, ties, piece))
      }
    }
  }
})

test_that("the kernel's walks and edges are the plain-R walk's", {
  ns <- asNamespace("Varnolitex")
  for (case in tied_cases(150, 32)) {
    z <- case$z
    runs <- ns$tie_runs(z)
    if (is.null(runs)) next
    for (ties in c("expected", "average")) {
      info <- paste(case$case, ties)
      expect_identical(ns$tied_edges(z, case$sets, runs, ties),
                       ref_ties$ref_tied_edges(z, case$sets, runs, ties), info = info)
      for (s in case$sets[-1L]) {
        want <- ref_ties$ref_tied_walk(runs, s, ties)
        got <- ns$tied_walk(z, runs, s, ties)
        # The plain walk gives every place of an "average" run the share of
        # its last member; wks_walk() draws hits under "expected" only.
        if (ties == "average") got$hit <- want$hit <- NULL
        expect_identical(got, want, info = info)
      }
    }
  }
})

test_that("out of memory in the kernel says what was scored, as the routine's glue does", {
  x <- example_matrix(m = 2)
  x[x < 0] <- 0
  local_mocked_bindings(tie_kernel = function(...) stop("cannot allocate vector of size 3.2 Gb"))
  expect_error(wks_score(x, example_sets(rownames(x)), ties = "expected"),
               "Ran out of memory while scoring profile \"p1\" (column 1) of `x` against 3 sets: scoring one profile needs about",
               fixed = TRUE, class = "varnolitex_memory_error")
  local_mocked_bindings(tie_kernel = function(...) stop("something else"))
  expect_error(wks_score(x, example_sets(rownames(x)), ties = "expected"), "something else",
               fixed = TRUE)
})

test_that("sets are grouped alike in runs after many empty sets", {
  # Three sets after 100,000 empty ones, over some 22,000 runs.
  set.seed(31)
  n <- 50000
  z <- c(round(rexp(n), 4), numeric(100))
  sets <- lapply(c(5, 300, 5000), function(w) sample.int(n + 100, w) - 1L)
  few <- kernel_walk(z, sets, "expected")
  many <- kernel_walk(z, c(rep(list(integer()), 1e5), sets), "expected")
  expect_identical(many[1e5 + 1:3], few)
  expect_identical(many[1:1e5], rep(-1, 1e5))
  runs <- Varnolitex:::tie_runs(z)
  expect_identical(few, ref_ties$block_scores(runs, ref_ties$member_index(sets, n + 100),
                                              "expected"))
})

test_that("scores do not depend on the order of the rows, bit for bit", {
  x <- example_matrix(n = 300, m = 5)
  x[sample(length(x), 1000)] <- 0
  sets <- c(example_sets(rownames(x)),
            list(big = sample(rownames(x), 150), one = "f05"))
  perm <- sample(nrow(x))
  inputs <- list(dense = x, sparse = Matrix::Matrix(x, sparse = TRUE))
  for (ties in c("expected", "average", "random", "orders")) {
    set.seed(5)
    want <- wks_score(x, sets, ties = ties, center = "median", scale = "mad")
    for (input in names(inputs)) {
      for (block_size in list(NULL, 2)) {
        set.seed(5)
        got <- wks_score(inputs[[input]][perm, ], sets, ties = ties, center = "median",
                         scale = "mad", block_size = block_size)
        expect_identical(got, want, info = paste(ties, input, deparse(block_size)))
      }
    }
  }
  # Without ties, "expected" and "average" are the routine itself.
  y <- matrix(rnorm(3000), 300, dimnames = dimnames(x)[1])
  positions <- lapply(sets, function(s) match(s, rownames(y)) - 1L)
  routine <- `dimnames<-`(by_column(y, positions, numeric(300), rep(1, 300)),
                          list(names(sets), NULL))
  expect_identical(plain(wks_score(y, sets)), routine)
  expect_identical(plain(wks_score(y, sets, ties = "average")), routine)
})

test_that("random ties hash the names; without names they permute the rows", {
  # The hash is fixed arithmetic on the names' bytes: these values must not move.
  expect_identical(Varnolitex:::name_hash(c("ENSG00000000003", "g1", "", "\u00e9"), 42),
                   c(4288394099, 3666600119, 2066230791, 3312290364))
  set.seed(3)
  long <- vapply(1:300, function(i) {
    paste(sample(c(letters, LETTERS, 0:9, ".", "-", "\u00e9", "\u4e2d"), sample(0:40, 1),
                 replace = TRUE), collapse = "")
  }, "")
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  for (seed in c(0, 1, 42, 2^31, 2^32 - 1)) {
    names <- c(long, NA, "", latin1, sprintf("ENSG%011d", 1:50))
    expect_identical(Varnolitex:::name_hash(names, seed), ref_name_hash(names, seed),
                     info = seed)
  }
  # Listings, with repeated names and keys, NA and names that differ only in encoding.
  for (names in list(long, c(long, long, NA, NA, ""), c(latin1, enc2utf8(latin1), "b", "a"),
                     character(), "one", NULL)) {
    n <- if (is.null(names)) 20L else length(names)
    expect_identical(Varnolitex:::feature_listing(names, n), ref_feature_listing(names, n))
  }
  x <- example_matrix(n = 50, m = 3)
  x[x < 0.5] <- 0
  sets <- example_sets(rownames(x))
  unnamed <- unname(x)
  positions <- lapply(sets, function(s) match(s, rownames(x)))
  set.seed(8)
  order <- sample.int(50)
  set.seed(8)
  got <- wks_score(unnamed, positions, ties = "random")
  expect_identical(plain(got), plain(quiet_ties(wks_score(unnamed[order, ], lapply(
    positions, function(p) match(p, order)), ties = "stable"))))
  set.seed(1)
  a <- wks_score(x, sets, ties = "random")
  set.seed(2)
  expect_false(identical(a, wks_score(x, sets, ties = "random")))
})

test_that("tie modes give identical results under a parallel plan", {
  skip_if(nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")))
  skip_if(parallel::detectCores() < 2, "fewer than two cores")
  x <- Matrix::rsparsematrix(100, 6, density = 0.3, dimnames = list(sprintf("g%03d", 1:100), NULL))
  sets <- list(a = sprintf("g%03d", 1:10), b = sprintf("g%03d", 50:80))
  want <- list()
  for (ties in c("average", "random", "orders")) {
    set.seed(3)
    want[[ties]] <- wks_score(x, sets, ties = ties)
  }
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (ties in c("average", "random", "orders")) {
    set.seed(3)
    expect_identical(wks_score(x, sets, ties = ties, block_size = 2), want[[ties]], info = ties)
  }
})

test_that("many tied features warn under stable ties only, naming the way out", {
  set.seed(4)
  n <- 5000
  continuous <- matrix(rnorm(n * 3), n, 3, dimnames = list(sprintf("g%04d", 1:n), NULL))
  sets <- list(a = rownames(continuous)[1:50])
  expect_no_warning(wks_score(continuous, sets, ties = "stable"))
  expect_no_warning(wks_score(round(continuous, 2), sets, ties = "stable"))
  zeros <- continuous
  zeros[sample(n, 0.3 * n), 2] <- 0
  zeros[sample(n, 0.6 * n), 3] <- -1
  expect_warning(wks_score(zeros, sets, ties = "stable"),
                 "2 of 3 profiles of `x` have more than 10% of their features tied at one value (at most 60%)",
                 fixed = TRUE, class = "varnolitex_ties_warning")
  expect_warning(wks_score(Matrix::Matrix(zeros, sparse = TRUE), sets, ties = "stable"),
                 "their sets' scores are pulled down (sorted ids put annotated genes first); `ties = \"orders\"` (the default)",
                 fixed = TRUE)
  expect_no_warning(wks_score(zeros, sets))
  expect_no_warning(wks_score(zeros, sets, ties = "random"))
  expect_no_warning(wks_score(zeros, sets, ties = "expected"))
  # Ties are judged on the standardised values.
  expect_no_warning(wks_score(zeros, sets, center = seq(1, 2, length.out = n), ties = "stable"))
  expect_error(wks_score(zeros, sets, ties = c("stable", "random")),
               "`ties` must be \"orders\", \"expected\", \"average\", \"stable\" or \"random\"; not \"stable\", \"random\".",
               fixed = TRUE, class = "varnolitex_ties_error")
})
