test_that("p and z follow their definition on and between grid sizes, for signed sets too", {
  x <- example_matrix(n = 80, m = 3)
  f <- rownames(x)
  sets <- list(on_grid = f[1:8], between = f[30:41], top = f[60:79],
               signed = list(up = f[1:8], down = f[50:69]),
               signed_between = list(up = f[11:22], down = f[42:50]))
  set.seed(11)
  got <- quiet_ties(wks_score(x, sets, null = 60, null_sizes = c(8, 20)))
  want <- ref_null(x, sets, 60, c(8, 20), seed = 11)
  expect_equal(plain(wks_z(got)), want$z, tolerance = 1e-12)
  expect_equal(plain(wks_p(got)), want$p, tolerance = 1e-12)
  # On the grid the p-value is exactly (1 + count) / (K + 1).
  expect_identical(plain(wks_p(got))[c("on_grid", "top", "signed"), ],
                   want$p[c("on_grid", "top", "signed"), ])
  expect_identical(wks_fdr(got), apply(wks_p(got), 2, p.adjust, method = "BH"))
})

test_that("p-values are uniform without signal and small for planted sets", {
  set.seed(20)
  n <- 1500
  m <- 40
  x <- matrix(rnorm(n * m), n, m, dimnames = list(paste0("g", 1:n), paste0("c", 1:m)))
  sizes <- round(exp(runif(60, log(10), log(120))))
  sets <- stats::setNames(lapply(sizes, function(w) sample(rownames(x), w)), paste0("s", 1:60))
  scored <- wks_score(x, sets, null = 199)
  # Null p-values come in steps of 1/200 at grid sizes: ties are expected.
  ks <- suppressWarnings(ks.test(as.vector(wks_p(scored)), "punif"))
  expect_gt(ks$p.value, 0.01)
  planted <- list(up = paste0("g", 1:25), down = paste0("g", 26:60),
                  signed = list(up = paste0("g", 61:80), down = paste0("g", 81:110)))
  x[1:25, 1:10] <- x[1:25, 1:10] + 1.5
  x[c(26:60, 81:110), 1:10] <- x[c(26:60, 81:110), 1:10] - 1.5
  x[61:80, 1:10] <- x[61:80, 1:10] + 1.5
  scored <- wks_score(x, c(sets, planted), null = 199)
  p <- wks_p(scored)
  expect_true(all(p[names(planted), 1:10] < 0.01))
  expect_true(all(wks_z(scored)[c("up", "signed"), 1:10] > 3))
  expect_true(all(wks_z(scored)["down", 1:10] < -3))
  expect_gt(min(p[names(planted), 11:40]), 0.01 / 30)
})

test_that("set.seed() reproduces the null under every plan, block size and backend", {
  x <- example_matrix(n = 70, m = 6)
  f <- rownames(x)
  sets <- list(a = f[1:9], b = f[20:44], s = list(up = f[50:57], down = f[2:6]))
  run <- function(...) {
    set.seed(5)
    quiet_ties(wks_score(x, sets, null = 40, ...))
  }
  want <- run()
  expect_identical(run(block_size = 1), want)
  expect_identical(run(block_size = 4, ties = "random"), run(ties = "random"))
  set.seed(6)
  expect_false(identical(wks_p(quiet_ties(wks_score(x, sets, null = 40))), wks_p(want)))
  skip_on_cran()
  # Under valgrind this process sums in 64-bit long doubles while the workers
  # do not, so the null's means differ in their last bits.
  skip_if(Sys.getenv("VARNOLITEX_MEMORY_TOOL") == "valgrind", "workers run outside valgrind")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  expect_identical(run(), want)
  future::plan(future::sequential)
  skip_if_not_installed("BiocParallel")
  expect_identical(run(BPPARAM = BiocParallel::SerialParam()), want)
})

test_that("the null's results reach every form of the result", {
  x <- example_matrix(n = 50, m = 4)
  f <- rownames(x)
  sets <- list(a = f[1:9], s = list(up = f[20:27], down = f[30:36]))
  set.seed(2)
  scores <- quiet_ties(wks_score(x, sets, null = 30))
  long <- as.data.frame(scores)
  expect_identical(names(long), c("set", "profile", "score", "p", "z", "fdr", "set_size",
                                  "size_up", "size_down"))
  expect_identical(long$p, as.vector(wks_p(scores)))
  expect_identical(dim(t(scores)), c(4L, 2L))
  expect_null(attributes(t(scores))$p)
  set.seed(2)
  one <- quiet_ties(wks_score(x[, 2], sets, null = 30))
  expect_identical(wks_z(one), wks_z(scores)[, 2])
  skip_if_not_installed("SummarizedExperiment")
  experiment <- SummarizedExperiment::SummarizedExperiment(list(counts = x))
  set.seed(2)
  got <- quiet_ties(wks_score(experiment, sets, null = 30))
  expect_identical(SummarizedExperiment::assayNames(got), c("score", "p", "z", "fdr"))
  expect_identical(wks_fdr(got), wks_fdr(scores))
  expect_null(attr(SummarizedExperiment::assay(got, "score"), "p"))
  expect_identical(SummarizedExperiment::rowData(got)$size_down, c(NA, 7L))
})

test_that("bad null arguments and missing results are refused with what to do", {
  x <- example_matrix(n = 40, m = 2)
  sets <- list(a = rownames(x)[1:5], b = rownames(x)[10:30])
  plain_scores <- quiet_ties(wks_score(x, sets))
  cases <- list(
    list(quote(wks_score(x, sets, null = 1)), "`null` must be the number of random sets per size, a whole number from 2"),
    list(quote(wks_score(x, sets, null = 10.5)), "not \"10.5\""),
    list(quote(wks_score(x, sets, null = "1000")), "`null` must be"),
    list(quote(wks_score(x, sets, null_sizes = 5)), "`null_sizes` is given but `null` is not"),
    list(quote(wks_score(x, sets, null = 10, null_sizes = c(5, 10))), "`null_sizes` spans 5 to 10, but the kept sets have 5 to 21 members after matching"),
    list(quote(wks_score(x, sets, null = 10, null_sizes = c(0, 50))), "`null_sizes` must be whole numbers from 1 to the number of features a set can hold (40)"),
    list(quote(wks_null(1000, match = "bins")), "`match` must be \"auto\", \"expression\" or \"none\"; not \"bins\""),
    list(quote(wks_null(1000, bins = 0)), "`bins` must be a whole number from 1 to 10,000; not \"0\""),
    list(quote(wks_score(x, sets, null = wks_null(1000, groups = 2.5))), "`groups` must be a whole number"),
    list(quote(wks_p(plain_scores)), "`x` was scored without a null, so it has no `p`; score again with `null =`"),
    list(quote(wks_z(unclass(plain_scores))), "`x` must be scores from wks_score()")
  )
  for (case in cases) {
    expect_error(quiet_ties(eval(case[[1]])), case[[2]], fixed = TRUE, class = "varnolitex_error",
                 info = deparse(case[[1]]))
  }
})

test_that("nulls that cannot vary give p = 1 and no z, and no kept set gives empty results", {
  x <- example_matrix(n = 30, m = 3)
  f <- rownames(x)
  sets <- list(empty = character(), every = f, some = f[1:6],
               signed = list(up = f[1:6], down = f[7:9]))
  set.seed(3)
  got <- quiet_ties(wks_score(x, sets, min_size = 0, null = 20))
  expect_identical(unname(wks_p(got)[c("empty", "every"), ]), matrix(1, 2, 3))
  expect_true(all(is.na(wks_z(got)[c("empty", "every"), ])))
  expect_false(anyNA(wks_z(got)[c("some", "signed"), ]))
  none <- suppressWarnings(suppressMessages(wks_score(x, list(a = "absent"), null = 20)))
  expect_identical(dim(wks_fdr(none)), c(0L, 3L))
})

test_that("the grid is taken from the kept sizes, its count set by an option", {
  x <- example_matrix(n = 80, m = 2)
  f <- rownames(x)
  sizes <- c(4, 5, 7, 9, 12, 20, 33, 50, 61)
  sets <- stats::setNames(lapply(sizes, function(w) f[seq_len(w)]), paste0("s", sizes))
  run <- function(null_sizes = NULL) {
    set.seed(9)
    got <- quiet_ties(wks_score(x, sets, null = 30, null_sizes = null_sizes))
    list(p = wks_p(got), z = wks_z(got))
  }
  # Nine sizes, at most six on the grid: six of the kept sizes, nearest an
  # even log-size spacing from 4 to 61.
  expect_identical(run(), run(c(4, 7, 12, 20, 33, 61)))
  old <- options(Varnolitex.null_grid = 9)
  on.exit(options(old))
  expect_identical(run(), run(sizes))
  options(Varnolitex.null_grid = 3)
  expect_identical(run(), run(c(4, 20, 61)))
  for (bad in list(1, 2.5, "8", NA)) {
    options(Varnolitex.null_grid = bad)
    expect_error(run(), "The option `Varnolitex.null_grid` must be a whole number of at least 2",
                 fixed = TRUE, class = "varnolitex_null_error")
  }
})

test_that("a size holding every feature does not place the sizes beside it", {
  # A set of all 60 features scores 1 against every random set of its size;
  # a set of 59 between it and a smaller grid size took its null from both.
  set.seed(1)
  x <- matrix(rnorm(240), 60, 4, dimnames = list(sprintf("g%02d", 1:60), paste0("p", 1:4)))
  f <- rownames(x)
  sets <- list(all = f, near = f[-60], mid = f[1:20], small = f[c(3, 9, 27, 41, 55)])
  run <- function(null_sizes) {
    set.seed(7)
    got <- wks_score(x, sets, null = 200, null_sizes = null_sizes, ties = "stable")
    list(p = wks_p(got), z = wks_z(got))
  }
  exact <- run(c(5, 20, 59, 60))
  for (grid in list(NULL, c(5, 20, 60))) {
    got <- run(grid)
    expect_identical(got, exact, info = deparse(grid))
  }
  expect_true(all(abs(exact$z["near", ]) < 3))
})

test_that("each feature's total and detection are the same from every input kind", {
  x <- zero_heavy_matrix(n = 50, m = 9)
  x[3, 2] <- -1
  kinds <- list(matrix = x, sparse = Matrix::Matrix(x, sparse = TRUE),
                frame = as.data.frame(x), vector = x[, 1])
  if (requireNamespace("HDF5Array", quietly = TRUE)) kinds$hdf5 <- hdf5_matrix(x)
  for (kind in names(kinds)) {
    profiles <- Varnolitex:::as_profiles(kinds[[kind]])
    # Blocks of a few columns, so that sums run over several.
    profiles$block_values <- 3 * nrow(x)
    got <- Varnolitex:::feature_levels(profiles)
    want <- if (kind == "vector") x[, 1, drop = FALSE] else x
    expect_equal(got$total, unname(rowSums(want)), info = kind)
    expect_equal(got$detected, unname(rowSums(want != 0)), info = kind)
    expect_equal(got$zeros, mean(want == 0), info = kind)
  }
})

test_that("matched random sets copy, bin for bin, sets of their group", {
  levels <- list(total = as.double(1:60), detected = as.double(1:60))
  entries <- list(low = 0:9, high = 50:59, wide = seq(0L, 59L, by = 6L), empty = integer(),
                  low2 = c(0:4, 10:14))
  set.seed(4)
  drawn <- Varnolitex:::matched_sets(20, c(5L, 10L), entries, 0:59, levels, bins = 6,
                                     n_groups = 3, n_features = 60)
  expect_identical(drawn$bins, 6L)
  # Groups are numbered by their mean bin; the empty set is in the first.
  expect_identical(drawn$level$lower, c(1L, 3L, 2L, 1L, 1L))
  bin <- function(at) (at %/% 10) + 1
  # Group by group, then size by size, 20 draws each.
  for (i in seq_along(drawn$sets)) {
    set <- drawn$sets[[i]]
    column <- (i - 1) %/% 20
    group <- column %/% 2 + 1
    templates <- entries[drawn$level$lower == group & lengths(entries) > 0]
    expect_length(set, c(5, 10)[column %% 2 + 1])
    expect_false(anyDuplicated(set) > 0)
    copies <- vapply(templates, function(t) {
      all(tabulate(bin(set), 6) <= tabulate(bin(t), 6))
    }, logical(1))
    expect_true(any(copies))
    if (length(set) == 10 && length(templates) == 1) {
      expect_identical(tabulate(bin(set), 6), tabulate(bin(templates[[1]]), 6))
    }
  }
  # The same sets give the same groups in any order.
  again <- Varnolitex:::bin_groups(lapply(rev(entries[-4]), function(at) bin(at)), 6L, 3L)
  expect_identical(rev(again), drawn$level$lower[-4])
})

test_that("the null matches expression where profiles are zero-heavy, and says so where not", {
  x <- zero_heavy_matrix()
  f <- rownames(x)
  set.seed(8)
  sizes <- round(exp(runif(80, log(10), log(60))))
  random <- stats::setNames(lapply(sizes, function(w) sample(f, w)), paste0("r", seq_along(sizes)))
  # Features detected in most profiles: above random features, not above
  # features as often detected.
  common <- f[order(-rowMeans(x > 0))][1:30]
  sets <- c(random, list(common = common))
  set.seed(9)
  matched <- quiet_ties(wks_score(x, sets, null = 199))
  set.seed(9)
  expect_identical(quiet_ties(wks_score(x, sets, null = wks_null(199, match = "expression"),
                                        block_size = 7)), matched)
  expect_message(unmatched <- quiet_ties(wks_score(x, sets, null = wks_null(199, match = "none"))),
                 "The null is not matched to expression, and .* of the values of `x` are 0")
  ks <- suppressWarnings(ks.test(as.vector(wks_p(matched)[names(random), ]), "punif"))
  expect_gt(ks$p.value, 0.01)
  expect_lt(mean(wks_p(matched)["common", ] < 0.05), 0.5)
  expect_true(all(wks_p(unmatched)["common", ] < 0.01))
  # Dense profiles keep the unmatched null, without a word.
  set.seed(9)
  expect_silent(wks_score(example_matrix(n = 60, m = 3), list(a = sprintf("f%02d", 1:9)),
                          null = 20, ties = "stable"))
})

test_that("the null's summary gives, bit for bit, what its plain-R reference gives", {
  x <- example_matrix(n = 90, m = 3)
  f <- rownames(x)
  sets <- list(on_grid = f[1:8], between = f[30:41], top = f[60:79], every = f,
               signed = list(up = f[1:8], down = f[50:69]),
               signed_between = list(up = f[11:22], down = f[42:50]))
  cases <- expand.grid(k = c(2, 7, 40, 41), signed = c(FALSE, TRUE), matched = c(FALSE, TRUE),
                       flat = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    use <- if (case$signed) sets else sets[1:4]
    null <- wks_null(case$k, match = if (case$matched) "expression" else "none", groups = 2)
    set.seed(i)
    prepared <- suppressMessages(Varnolitex:::prepare_call(x, use, null = null,
                                                           null_sizes = c(8, 20, 90)))
    rows <- length(prepared$kept$positions) + length(prepared$null$sets)
    out <- matrix(round(runif(rows * 3, -1, 1), 2), rows, 3)
    # Null scores that do not vary, and ties of scores with them.
    if (case$flat) out[prepared$null$terms$rows[seq_len(case$k)], ] <- 0.25
    scores <- out[prepared$kept$up, , drop = FALSE]
    scores[1L, ] <- 0.25
    got <- Varnolitex:::null_block(out, scores, prepared$null$terms)
    expect_identical(got, ref_null_block(out, scores, prepared$null$terms),
                     info = paste(names(case), case, collapse = " "))
  }
})

test_that("the kernels draw the random sets R's sample.int() draws, leaving the generator alike", {
  ns <- asNamespace("Varnolitex")
  same_draw <- function(kernel, reference, seed) {
    set.seed(seed)
    got <- kernel()
    after <- stats::runif(1)
    set.seed(seed)
    want <- reference()
    list(sets = identical(got, want), generator = identical(after, stats::runif(1)))
  }
  on.exit(suppressWarnings(RNGkind(sample.kind = "default")), add = TRUE)
  cases <- expand.grid(n = c(1L, 7L, 300L), k = c(1L, 2L, 25L),
                       kind = c("Rejection", "Rounding"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    suppressWarnings(RNGkind(sample.kind = case$kind))
    info <- paste(names(case), case, collapse = " ")
    # Candidates in any order; a grid up to every candidate.
    candidates <- as.integer(rev(seq_len(case$n)) * 3L)
    grid <- unique(pmin(case$n, c(1L, 3L, 40L, case$n)))
    ok <- same_draw(function() ns$unmatched_sets(case$k, grid, candidates),
                    function() ns$unmatched_sets_r(case$k, grid, candidates), i)
    expect_true(all(unlist(ok)), info = paste("unmatched", info))
    # Matched: templates with fewer members than g (drawn whole, again and
    # again) and with more, one bin or several, pools of one set or many.
    bins <- if (case$n == 1L) 1L else min(case$n, 6L)
    by_bin <- split(seq_len(60L * bins) - 1L, rep(seq_len(bins), each = 60L))
    entry_bins <- lapply(c(1L, 2L, 5L, 9L, 30L, 31L), function(w) {
      as.integer((seq_len(w) * 7L) %% bins + 1L)
    })
    pools <- list(1L, c(2L, 4L), 3:6, c(6L, 1L))
    ok <- same_draw(function() ns$draw_matched(case$k, pools, c(1L, 4L, 12L, 60L), entry_bins,
                                               by_bin),
                    function() ns$draw_matched_r(case$k, pools, c(1L, 4L, 12L, 60L), entry_bins,
                                                 by_bin), i)
    expect_true(all(unlist(ok)), info = paste("matched", info))
  }
  expect_error(ns$draw_matched(2L, list(1L), 61L, list(1L), list(0:59)),
               class = "varnolitex_null_error")
  # Running out of memory in a kernel, or in R's allocations, is said in
  # the user's terms.
  for (failure in c("k_null_matched: out of memory", "cannot allocate vector of size 9.3 Gb")) {
    expect_error(ns$drawing_memory(stop(failure), 3e7, 5e9),
                 "Ran out of memory while drawing the null's 30,000,000 random sets",
                 class = "varnolitex_memory_error")
  }
})

test_that("a dense block's totals and detection are rowSums()'s to the bit", {
  k_feature_levels <- Varnolitex:::k_feature_levels
  cases <- expand.grid(n = c(0L, 1L, 37L), m = c(0L, 1L, 6L),
                       values = c("zero_heavy", "wide", "missing"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    set.seed(i)
    size <- case$n * case$m
    # Magnitudes far apart, whose sums round differently in double and long double.
    x <- switch(case$values,
                zero_heavy = ifelse(runif(size) < 0.7, 0, rexp(size)),
                wide = sample(c(1e16, -1e16, 1, 0.1, -0, 3e-300), size, replace = TRUE),
                missing = sample(c(NA, NaN, Inf, -Inf, 0, 2.5, -1), size, replace = TRUE))
    x <- matrix(as.double(x), case$n, case$m)
    got <- .Call(k_feature_levels$address, x)
    info <- paste(names(case), case, collapse = " ")
    expect_identical(got[[1L]], unname(rowSums(x, na.rm = TRUE)), info = info)
    expect_identical(got[[2L]], unname(rowSums(x != 0, na.rm = TRUE)), info = info)
  }
})
