# Scores of `k` sets in `n` profiles; `tied` rounds them so that ties occur.
compare_fixture <- function(k = 12, n = 20, tied = FALSE, seed = 1) {
  set.seed(seed)
  s <- matrix(rnorm(k * n, sd = 0.2), k, n, dimnames = list(sprintf("set%02d", seq_len(k)),
                                                             sprintf("p%02d", seq_len(n))))
  if (tied) s <- round(s, 1)
  s
}

test_that("tests per set give what stats' tests give, tied or not, exact or not", {
  cases <- expand.grid(n_a = c(4, 60), n_b = c(5, 55), tied = c(FALSE, TRUE),
                       test = c("wilcoxon", "t"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    s <- compare_fixture(n = case$n_a + case$n_b, tied = case$tied, seed = i)
    group <- rep(c("b", "a"), c(case$n_b, case$n_a))
    got <- wks_compare(s, factor(group, c("b", "a")), test = case$test)
    got <- got[match(rownames(s), got$set), ]
    a <- s[, group == "a", drop = FALSE]
    b <- s[, group == "b", drop = FALSE]
    want <- lapply(rownames(s), function(k) {
      if (case$test == "t") return(stats::t.test(a[k, ], b[k, ]))
      suppressWarnings(stats::wilcox.test(a[k, ], b[k, ]))
    })
    info <- paste(names(case), case, collapse = " ")
    expect_equal(got$p, vapply(want, `[[`, 0, "p.value"), tolerance = 1e-12, info = info)
    expect_equal(got$statistic, unname(vapply(want, function(w) w$statistic, 0)),
                 tolerance = 1e-12, info = info)
    effect <- if (case$test == "t") rowMeans(a) - rowMeans(b) else
      apply(a, 1, median) - apply(b, 1, median)
    expect_equal(got$effect, unname(effect), info = info)
    expect_identical(got$fdr, stats::p.adjust(got$p, "BH"), info = info)
    if (case$test == "wilcoxon") {
      greater <- vapply(rownames(s), function(k) {
        mean(outer(a[k, ], b[k, ], ">") + 0.5 * outer(a[k, ], b[k, ], "=="))
      }, 0)
      expect_equal(got$auc, unname(greater), info = info)
    }
  }
})

test_that("two groups give one contrast, more give each against the rest or as asked", {
  s <- compare_fixture(n = 18, tied = TRUE)
  g <- factor(rep(c("ctrl", "low", "high"), each = 6), c("ctrl", "low", "high"))
  two <- wks_compare(s[, 1:12], droplevels(g[1:12]))
  expect_identical(unique(two$contrast), "low vs ctrl")
  expect_false(is.unsorted(two$p))
  rest <- wks_compare(s, g)
  expect_setequal(unique(rest$contrast), c("ctrl vs rest", "low vs rest", "high vs rest"))
  one <- rest[rest$contrast == "high vs rest", ]
  expect_identical(one$fdr, stats::p.adjust(one$p, "BH"))
  ref <- wks_compare(s, g == "high")
  expect_equal(one[order(one$set), c("set", "p", "effect")],
               ref[order(ref$set), c("set", "p", "effect")], ignore_attr = TRUE)
  asked <- wks_compare(s, g, contrasts = list(c("high", "ctrl"), c("low", "ctrl")))
  expect_setequal(unique(asked$contrast), c("high vs ctrl", "low vs ctrl"))
  expect_equal(asked[asked$contrast == "high vs ctrl", ]$p,
               wks_compare(s[, c(1:6, 13:18)], droplevels(g[c(1:6, 13:18)]))$p)
  # Profiles without a group take part in nothing, and are counted.
  na_g <- g
  na_g[1] <- NA
  expect_message(wks_compare(s, na_g), "1 of 18 profiles have no group")
})

test_that("donors are compared by their average scores, paired only when asked", {
  s <- compare_fixture(n = 24)
  donor <- rep(sprintf("d%d", 1:6), each = 4)
  group <- rep(c("a", "b"), each = 12)
  means <- sapply(split(seq_len(24), donor), function(j) rowMeans(s[, j]))
  for (test in c("wilcoxon", "t")) {
    got <- suppressMessages(wks_compare(s, group, donors = donor, test = test))
    want <- suppressMessages(wks_compare(means, rep(c("a", "b"), each = 3), test = test))
    expect_equal(got, want, info = test)
    expect_identical(unique(got$n_group), 3L)
  }
  # Three donors against three cannot give a rank test's p below 0.1.
  expect_message(wks_compare(s, group, donors = donor), "gives no p below 0.1")
  expect_no_message(wks_compare(s, group, donors = donor, test = "t"))
  # Each donor in both groups: refused unpaired, paired with itself when asked.
  crossed <- rep(rep(c("a", "b"), each = 2), 6)
  expect_error(wks_compare(s, crossed, donors = donor), class = "varnolitex_compare_error")
  paired <- wks_compare(s, crossed, donors = donor, test = "t", paired = TRUE)
  a <- sapply(split(which(crossed == "a"), donor[crossed == "a"]), function(j) rowMeans(s[, j]))
  b <- sapply(split(which(crossed == "b"), donor[crossed == "b"]), function(j) rowMeans(s[, j]))
  want <- vapply(rownames(s), function(k) stats::t.test(b[k, ], a[k, ], paired = TRUE)$p.value, 0)
  expect_equal(paired$p[match(rownames(s), paired$set)], unname(want))
  ranked <- wks_compare(s, crossed, donors = donor, paired = TRUE)
  want <- vapply(rownames(s), function(k) stats::wilcox.test(b[k, ] - a[k, ])$p.value, 0)
  expect_equal(ranked$p[match(rownames(s), ranked$set)], unname(want))
  # A donor with one group only is left out of a paired contrast, and said so.
  crossed[donor == "d6"] <- "a"
  expect_message(wks_compare(s, crossed, donors = donor, paired = TRUE, test = "t"),
                 "left out 1 donor with profiles in only one group: \"d6\"")
})

test_that("permuted labels give about 5% of p below 0.05; donors keep it so under donor shifts", {
  set.seed(3)
  s <- matrix(rnorm(400 * 40, sd = 0.1), 400, 40, dimnames = list(paste0("s", 1:400), NULL))
  shares <- vapply(1:3, function(i) {
    mean(wks_compare(s, sample(rep(c("a", "b"), 20)))$p < 0.05)
  }, 0)
  expect_true(all(shares > 0.02 & shares < 0.09), info = paste(shares, collapse = " "))
  # Cells of a donor share a shift per set; donors, not cells, carry the group.
  donor <- rep(1:8, each = 15)
  shift <- matrix(rnorm(400 * 8, sd = 0.1), 400, 8)[, donor]
  cells <- matrix(rnorm(400 * 120, sd = 0.1), 400, 120) + shift
  rownames(cells) <- paste0("s", 1:400)
  group <- ifelse(donor <= 4, "a", "b")
  by_cell <- mean(wks_compare(cells, group, test = "t")$p < 0.05)
  by_donor <- mean(wks_compare(cells, group, donors = donor, test = "t")$p < 0.05)
  expect_gt(by_cell, 0.3)
  expect_lt(by_donor, 0.1)
})

test_that("a null's z and fdr come along, and an experiment's colData names the groups", {
  x <- example_matrix(m = 8)
  sets <- list(first = rownames(x)[1:6], middle = rownames(x)[20:30], last = rownames(x)[50:60])
  set.seed(1)
  scores <- wks_score(x, sets, null = 50)
  group <- rep(c("a", "b"), each = 4)
  got <- wks_compare(scores, group)
  expect_named(got, c("set", "contrast", "effect", "statistic", "p", "fdr", "auc", "n_group",
                      "n_reference", "set_size", "z_effect", "share_group", "share_reference"))
  z <- wks_z(scores)[got$set, ]
  expect_equal(got$z_effect, unname(apply(z[, 5:8], 1, median) - apply(z[, 1:4], 1, median)))
  expect_equal(got$share_group, unname(rowMeans(wks_fdr(scores)[got$set, 5:8] < 0.05)))
  skip_if_not_installed("SummarizedExperiment")
  experiment <- SummarizedExperiment::SummarizedExperiment(
    list(counts = x), colData = data.frame(state = group, who = rep(1:4, 2)))
  result <- wks_score(experiment, sets)
  expect_equal(wks_compare(result, "state"), wks_compare(wks_score(x, sets), group))
  expect_error(wks_compare(result, "status"), "must name a column of the colData")
  # The competitive test reads the members from the rowData, the profiles
  # from the experiment.
  set.seed(3)
  competitive <- wks_compare(result, "state", x = experiment, null = 20)
  set.seed(3)
  expect_equal(competitive, wks_compare(wks_score(x, sets), group, x = x, null = 20))
})

test_that("limma is an option where it is installed", {
  skip_if_not_installed("limma")
  s <- compare_fixture(n = 24)
  group <- rep(c("a", "b"), each = 12)
  got <- wks_compare(s, group, donors = rep(1:6, each = 4), test = "limma")
  means <- sapply(split(1:24, rep(1:6, each = 4)), function(j) rowMeans(s[, j]))
  expect_equal(got$effect[match(rownames(s), got$set)],
               unname(rowMeans(means[, 4:6]) - rowMeans(means[, 1:3])))
  expect_true(all(got$p > 0 & got$p <= 1))
})

test_that("groups and donors that cannot be compared are refused, saying why", {
  s <- compare_fixture(n = 8)
  two <- rep(c("a", "b"), each = 4)
  cases <- list(
    "one group" = list(groups = rep("a", 8)),
    "a group of one" = list(groups = c("a", rep("b", 7))),
    "a group of one donor" = list(groups = two, donors = c(1, 1, 1, 1, 2, 2, 3, 3)),
    "donor in both groups" = list(groups = two, donors = c(1, 1, 2, 2, 2, 3, 3, 3)),
    "paired without donors" = list(groups = two, paired = TRUE),
    "paired without pairs" = list(groups = two, donors = rep(1:4, each = 2), paired = TRUE),
    "missing donors" = list(groups = two, donors = c(NA, 1:7)),
    "groups too short" = list(groups = two[-1]),
    "unknown contrast" = list(groups = two, contrasts = c("a", "c")),
    "contrast of one group" = list(groups = two, contrasts = c("a", "a")),
    "unknown test" = list(groups = two, test = "anova"),
    "paired not a flag" = list(groups = two, paired = NA)
  )
  for (name in names(cases)) {
    expect_error(do.call(wks_compare, c(list(s), cases[[name]])),
                 class = "varnolitex_compare_error", info = name)
  }
  expect_error(wks_compare(s[1, ], two), "scores of one profile", class = "varnolitex_compare_error")
  bad <- s
  bad[2, 3] <- NA
  expect_error(wks_compare(bad, two), "first in set \"set02\"", class = "varnolitex_compare_error")
  expect_snapshot(error = TRUE, {
    wks_compare(s, cases[["a group of one"]]$groups)
    wks_compare(s, two, donors = cases[["donor in both groups"]]$donors)
    wks_compare(s, rep("a", 8))
  })
})

test_that("the heatmap marks sets by a comparison's fdr", {
  compare <- data.frame(set = c("s1", "s2", "s3", "s1"), fdr = c(0.2, 0.004, 0.0001, 0.03))
  expect_identical(Varnolitex:::fdr_marks(compare, c("s1", "s2", "s3", "s4")),
                   c(" *", " **", " ***", ""))
  s <- compare_fixture(n = 8)
  found <- wks_compare(s, rep(c("a", "b"), each = 4))
  expect_identical(dim(draw_to_png(wks_heatmap(s, groups = rep(c("a", "b"), each = 4),
                                               compare = found))), dim(s))
  expect_error(wks_heatmap(s, compare = s), class = "varnolitex_plot_error")
})

test_that("the competitive p counts the effects of random sets of each size in the same comparison", {
  x <- example_matrix(n = 80, m = 12)
  f <- rownames(x)
  sets <- list(a = f[1:8], b = f[20:39], c = f[50:57], d = f[60:79])
  x[1:8, 7:12] <- x[1:8, 7:12] + 2
  scores <- quiet_ties(wks_score(x, sets))
  group <- rep(c("a", "b"), each = 6)
  for (test in c("wilcoxon", "t")) {
    set.seed(7)
    got <- quiet_ties(wks_compare(scores, group, x = x, null = 60, test = test))
    expect_named(attr(got, "tests"), c("p", "p_competitive"), info = test)
    set.seed(7)
    orderings <- lapply(1:60, function(i) f[sample.int(80, 20)])
    for (s in names(sets)) {
      g <- length(sets[[s]])
      random <- stats::setNames(lapply(orderings, `[`, seq_len(g)), paste0("r", 1:60))
      r <- plain(quiet_ties(wks_score(x, random)))
      e <- if (test == "t") rowMeans(r[, 7:12]) - rowMeans(r[, 1:6]) else
        apply(r[, 7:12], 1, median) - apply(r[, 1:6], 1, median)
      row <- got[got$set == s, ]
      want <- (1 + sum(abs(e - median(e)) >= abs(row$effect - median(e)))) / 61
      expect_equal(row$p_competitive, want, info = paste(test, s))
      expect_equal(row$z_competitive, (row$effect - mean(e)) / sd(e), info = paste(test, s))
    }
    expect_lt(got$p_competitive[got$set == "a"], 0.05)
    expect_identical(got$fdr_competitive[order(got$set)],
                     stats::p.adjust(got$p_competitive[order(got$set)], "BH"))
  }
  expect_named(attr(wks_compare(scores, group), "tests"), "p")
  # Each group against the rest, and by donors, compare random sets alike.
  three <- rep(c("a", "b", "c"), 4)
  set.seed(8)
  rest <- quiet_ties(wks_compare(scores, three, x = x, null = 30))
  set.seed(8)
  alone <- quiet_ties(wks_compare(scores, three == "c", x = x, null = 30))
  rest <- rest[rest$contrast == "c vs rest", ]
  expect_equal(rest$p_competitive[order(rest$set)], alone$p_competitive[order(alone$set)])
  donor <- rep(1:6, each = 2)
  set.seed(8)
  by_donor <- quiet_ties(wks_compare(scores, group, donors = donor, x = x, null = 30,
                                     test = "t"))
  expect_false(anyNA(by_donor$p_competitive))
  expect_true(all(by_donor$n_group == 3))
  # A signed set's effect is of two halves: it has no competitive p.
  signed <- quiet_ties(wks_score(x, c(sets, list(s = list(up = f[1:8], down = f[40:50])))))
  got <- quiet_ties(wks_compare(signed, group, x = x, null = 20))
  expect_true(is.na(got$p_competitive[got$set == "s"]))
  expect_false(anyNA(got$p_competitive[got$set != "s"]))
  cases <- list(
    list(quote(wks_compare(scores, group, x = x[, 1:10])), "`x` has 10 profiles but `scores` has 12"),
    list(quote(wks_compare(unclass(plain(scores)), group, x = x)), "The competitive test needs each set's members, which `scores` does not hold for \"a\""),
    list(quote(wks_compare(scores, group, x = x, sets = sets[1:3])), "which `sets` does not give for \"d\"")
  )
  for (case in cases) {
    expect_error(quiet_ties(eval(case[[1]])), case[[2]], fixed = TRUE,
                 class = "varnolitex_compare_error", info = deparse(case[[1]]))
  }
})

test_that("a Seurat object's scores are compared, competitively with `sets`", {
  skip_if_not_installed("SeuratObject")
  x <- example_matrix(n = 60, m = 12)
  object <- SeuratObject::CreateSeuratObject(
    counts = Matrix::Matrix(pmax(x, 0), sparse = TRUE),
    meta.data = data.frame(state = rep(c("a", "b"), 6), row.names = colnames(x)))
  sets <- list(first = rownames(x)[1:6], middle = rownames(x)[20:30], last = rownames(x)[40:55])
  scored <- suppressMessages(wks_score(object, sets))
  data <- Varnolitex:::seurat_data(object, "RNA")
  values <- quiet_ties(wks_score(data, sets))
  alone <- wks_compare(scored, "state")
  expect_equal(alone, wks_compare(values, object$state), ignore_attr = TRUE)
  set.seed(2)
  got <- suppressMessages(wks_compare(scored, "state", sets = sets, null = 30))
  set.seed(2)
  want <- suppressMessages(wks_compare(values, object$state,
                                       x = data, null = 30))
  expect_equal(got$p_competitive, want$p_competitive)
  expect_error(wks_compare(scored, "status"), "must name a column of the meta data",
               class = "varnolitex_compare_error")
})
