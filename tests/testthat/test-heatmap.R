example_scores <- function() {
  profiles <- read.csv(system.file("extdata", "example-profiles.csv", package = "Varnolitex"),
                       row.names = 1)
  sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
  suppressMessages(wks_score(profiles, sets, min_size = 5))
}

test_that("the heatmap draws the sets the groups explain, clustered, profiles group by group", {
  scores <- example_scores()
  treatment <- sub("_.*", "", colnames(scores))
  drawn <- draw_to_png(plot(scores, groups = treatment, max_sets = 12))
  explained <- apply(plain(scores), 1, function(s) summary(lm(s ~ treatment))$r.squared)
  expect_setequal(rownames(drawn), names(sort(explained, decreasing = TRUE))[1:12])
  expect_setequal(colnames(drawn), colnames(scores))
  expect_identical(startsWith(colnames(drawn), "control"), rep(c(TRUE, FALSE), each = 12))
  # Clustering puts the planted sets, which move together, side by side.
  planted <- which(startsWith(rownames(drawn), "PLANTED_UP"))
  expect_identical(diff(planted), 1L)
  expect_identical(drawn, (scores - rowMeans(scores))[rownames(drawn), colnames(drawn)])
  raw <- draw_to_png(plot(scores, groups = treatment, max_sets = 12, center = FALSE))
  expect_identical(raw, scores[rownames(raw), colnames(raw)])

  # Given order, kept; profiles unclustered keep theirs within groups.
  chosen <- c("RANDOM_05", "PLANTED_UP_A", "PLANTED_DOWN_B")
  groups <- data.frame(treatment = factor(treatment, c("treated", "control")))
  drawn <- draw_to_png(wks_heatmap(scores, groups = groups,
                                   sets = chosen, cluster_profiles = FALSE, limit = 0.5))
  expect_identical(rownames(drawn), chosen)
  expect_identical(colnames(drawn), colnames(scores)[order(treatment != "treated")])
  expect_identical(rownames(draw_to_png(wks_heatmap(scores, sets = c(3, 1)))), rownames(scores)[c(3, 1)])
  expect_identical(rownames(draw_to_png(wks_heatmap(scores, cluster_sets = FALSE))),
                   rownames(scores))
})

test_that("odd shapes draw: one set, one profile, missing scores and groups, large groups", {
  scores <- example_scores()
  cases <- list(
    one_set = list(x = scores[1, , drop = FALSE]),
    one_profile = list(x = scores[, 1, drop = FALSE], groups = "a"),
    unnamed = list(x = unname(scores[1:5, 1:4])),
    missing = list(x = replace(scores[1:6, 1:6], c(2, 9), NA), groups = c(1, 1, NA, 2, 2, NA)),
    wide = list(x = matrix(runif(10 * 2100, -1, 1), 10, dimnames = list(letters[1:10], NULL)),
                groups = rep(c("many", "few"), c(2050, 50)))
  )
  for (case in names(cases)) {
    drawn <- draw_to_png(do.call(wks_heatmap, c(cases[[case]], center = FALSE)))
    x <- cases[[case]]$x
    expect_identical(dim(drawn), dim(x), info = case)
    expect_setequal(drawn, x)
  }
  # A small device and long names still fit.
  long <- scores
  rownames(long) <- strrep(rownames(long), 6)
  expect_identical(dim(draw_to_png(wks_heatmap(long), width = 300, height = 300)), c(40L, 24L))
})

test_that("sets are labelled by description, shortened texts kept distinct and named", {
  names <- c("GO:1", "GO:2", "GO:3", "GO:4", "GO:5", "GO:6")
  descriptions <- c("short", "negative regulation of mitotic sister chromatid segregation",
                    "negative regulation of sister chromatid segregation", "", NA, "short")
  known <- list(values = matrix(0, 6, 1), names = names, descriptions = descriptions,
                sizes = c(5L, 43L, 40L, 7L, 8L, 1200L))
  labels <- set_labels(known, 1:6, 36)
  expect_identical(labels[c(1, 4, 5, 6)],
                   c("short (GO:1, 5)", "GO:4 (7)", "GO:5 (8)", "short (GO:6, 1,200)"))
  # Shortened texts that would be alike are cut at their end, and followed
  # by the name.
  expect_identical(labels[2:3], c("negative regulation of mitotic... (GO:2, 43)",
                                  "negative regulation of sister... (GO:3, 40)"))
  expect_identical(set_labels(known, c(3, 1), 36, "name"), c("GO:3 (40)", "GO:1 (5)"))
  known$sizes <- NULL
  expect_identical(set_labels(known, 1, 36), "short")
  # Cut in the middle at word boundaries; texts that would be cut alike are
  # cut at the end or the start, or left whole, but never shown alike.
  same_ends <- paste("positive regulation of the long middle part", c("one", "two"),
                     "of cell growth")
  deep <- paste0(strrep("a", 30), c("X", "Y"), strrep("b", 30))
  cases <- list(
    list("negative regulation of chromosome segregation", 36,
         "negative regulation of...segregation"),
    list("very long-chain fatty acid metabolic process", 30, "very long-chain...olic process"),
    list(c("abcdefghijklmnopqrstuvwxyz", "ab"), 10, c("abcde...yz", "ab")),
    list(same_ends, 30, c("...part one of cell growth", "...part two of cell growth")),
    list(deep, 20, deep)
  )
  for (case in cases) {
    expect_identical(shorten(case[[1]], case[[2]]), case[[3]], info = case[[1]][1])
  }
})

test_that("without groups the sets vary most beyond chance, without near-duplicates", {
  # Set "small" varies most, but little for its size; "copy" holds most of
  # "large"'s members, and "other" none of them. Each row has variance sd^2.
  row <- function(sd, k) sd * as.vector(scale(sin(seq_len(20) + k)))
  values <- rbind(small = row(0.3, 1), large = row(0.2, 2), copy = row(0.18, 3),
                  other = row(0.15, 4))
  sizes <- c(small = 2L, large = 100L, copy = 50L, other = 60L)
  members <- list(c("a", "b"), paste0("g", 1:100), paste0("g", 51:100), paste0("h", 1:60))
  scores <- structure(values, set_size = sizes, members = members,
                      class = c("wks_scores", "matrix", "array"))
  expect_identical(rownames(draw_to_png(wks_heatmap(scores, max_sets = 2, cluster_sets = FALSE))),
                   c("large", "other"))
  expect_identical(rownames(draw_to_png(wks_heatmap(scores, max_sets = 2, max_overlap = 1,
                                                    cluster_sets = FALSE))),
                   c("large", "copy"))
  # Without sizes and members, by variance alone.
  expect_identical(rownames(draw_to_png(wks_heatmap(unclass(values), max_sets = 2,
                                                    cluster_sets = FALSE))),
                   c("small", "large"))
  # All of them when there are no more than asked for.
  expect_identical(rownames(draw_to_png(wks_heatmap(scores, cluster_sets = FALSE))),
                   rownames(values))
  # Chosen by hand, whatever their overlap.
  expect_identical(rownames(draw_to_png(wks_heatmap(scores, sets = c("copy", "large")))),
                   c("copy", "large"))
})

test_that("with groups the sets drawn are those whose variance the groups explain", {
  # "noisy" varies most, and most for its size, but not with the groups;
  # "grouped" varies less, nearly all of it between the groups.
  set.seed(5)
  group <- rep(c("a", "b", "c"), each = 8)
  values <- rbind(noisy = rnorm(24, sd = 0.3), grouped = rep(c(-0.1, 0, 0.1), each = 8) +
                    rnorm(24, sd = 0.01), other = rnorm(24, sd = 0.05))
  scores <- structure(values, set_size = c(noisy = 200L, grouped = 20L, other = 30L),
                      members = list("a", "b", "c"), class = c("wks_scores", "matrix", "array"))
  pick <- function(...) rownames(draw_to_png(wks_heatmap(scores, max_sets = 1, ...)))
  expect_identical(pick(), "noisy")
  expect_identical(pick(groups = group), "grouped")
  # Groups that cannot explain anything leave the choice to the variance.
  expect_identical(pick(groups = rep("a", 24)), "noisy")
  # Many numbers explain along a line, which "grouped" rises along too.
  expect_identical(pick(groups = seq_len(24) + 0.5), "grouped")
  expect_identical(pick(groups = rev(seq_len(24)) %% 5), "noisy")

  # R^2 against lm() over a table of groupings, with missing scores and groups.
  r2 <- function(s, g) {
    seen <- !is.na(s)
    s <- s[seen]
    g <- g[seen]
    if (var(s) == 0) return(0)
    summary(lm(s ~ g))$r.squared
  }
  m <- matrix(rnorm(5 * 30), 5, 30)
  m[2, c(3, 9)] <- NA
  m[4, ] <- 1
  cases <- list(
    factor = list(g = factor(rep(c("x", "y", "z"), 10)), as = function(g) g),
    with_na = list(g = addNA(factor(c(rep(c("x", "y"), 14), NA, NA))), as = function(g) g),
    few_numbers = list(g = rep(c(0, 24, 48), 10), as = factor),
    many_numbers = list(g = c(seq_len(29), NA), as = identity)
  )
  for (name in names(cases)) {
    g <- cases[[name]]$g
    want <- apply(m, 1, function(s) {
      if (name == "many_numbers") return(r2(s[-30], g[-30]))
      r2(s, cases[[name]]$as(g))
    })
    expect_equal(Varnolitex:::group_r2(m, g), want, tolerance = 1e-12, info = name)
  }
})

test_that("numeric groups are drawn on a scale, profiles by value; many levels are refused", {
  scores <- example_scores()
  age <- c(rev(seq_len(20)) * 3, NA, 1, 1, 7)
  drawn <- draw_to_png(wks_heatmap(scores, groups = data.frame(age = age), max_sets = 5))
  expect_setequal(colnames(drawn)[1:2], colnames(scores)[22:23])
  expect_identical(colnames(drawn)[c(3, 24)], colnames(scores)[c(20, 21)])
  expect_false(is.unsorted(age[match(colnames(drawn), colnames(scores))], na.rm = TRUE))
  expect_identical(dim(draw_to_png(wks_heatmap(scores, groups = rep(2.5, 24)))), c(40L, 24L))
  expect_error(wks_heatmap(scores, groups = data.frame(cell = letters[c(1:13, 1:11)])),
               "`groups` \\(\"cell\"\\) has 13 distinct values; at most 12.*cut\\(\\)",
               class = "varnolitex_plot_error")
  expect_identical(dim(draw_to_png(wks_heatmap(scores, groups = factor(age %% 12)))),
                   c(40L, 24L))
})

test_that("a single profile is drawn as bars, largest scores first", {
  profiles <- read.csv(system.file("extdata", "example-profiles.csv", package = "Varnolitex"),
                       row.names = 1)
  sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
  one <- suppressMessages(wks_score(setNames(profiles$treated_01, rownames(profiles)), sets))
  bars <- draw_to_png(plot(one, max_sets = 6))
  expect_setequal(names(bars), names(sort(abs(unclass(one)), decreasing = TRUE))[1:6])
  expect_false(is.unsorted(rev(bars)))
  expect_identical(names(draw_to_png(plot(one, sets = c("RANDOM_01", "PLANTED_UP_A")))),
                   c("PLANTED_UP_A", "RANDOM_01"))
  expect_error(plot(one, groups = "a"), "takes only .*not \"groups\"", class = "varnolitex_plot_error")
  expect_error(wks_heatmap(one), "single profile.*bar chart", class = "varnolitex_x_error")
})

test_that("the heatmap draws a SummarizedExperiment of scores, grouped by a colData column", {
  skip_if_not_installed("SummarizedExperiment")
  scores <- example_scores()
  treatment <- sub("_.*", "", colnames(scores))
  experiment <- SummarizedExperiment::SummarizedExperiment(
    assays = list(score = unclass(scores)[, ]),
    colData = data.frame(treatment = treatment, row.names = colnames(scores)),
    rowData = data.frame(set_size = attr(scores, "set_size"))
  )
  expect_identical(draw_to_png(wks_heatmap(experiment, groups = "treatment")),
                   draw_to_png(wks_heatmap(scores, groups = treatment)))
  expect_error(wks_heatmap(experiment, groups = "dose"),
               "name a column of the colData of `x`; \"dose\" is not among \"treatment\"",
               class = "varnolitex_plot_error")
  SummarizedExperiment::assayNames(experiment) <- "values"
  expect_error(wks_heatmap(experiment), "assay named \"score\"; its assays are \"values\"",
               class = "varnolitex_x_error")
})

test_that("bad arguments are classed errors that name them", {
  scores <- example_scores()
  cases <- list(
    list(list(x = "scores"), "`x` must be a matrix of scores", "varnolitex_x_error"),
    list(list(x = scores[0, ]), "`x` has no sets", "varnolitex_x_error"),
    list(list(x = scores[, 0]), "`x` has no profiles", "varnolitex_x_error"),
    list(list(groups = 1:3), "`groups` must have one value per profile \\(24\\); it has 3",
         "varnolitex_plot_error"),
    list(list(groups = list(1)), "`groups` must have one value per profile",
         "varnolitex_plot_error"),
    list(list(sets = c("PLANTED_UP_A", "NOPE")), "`sets` names sets that `x` does not hold: \"NOPE\"",
         "varnolitex_plot_error"),
    list(list(sets = c(1, 41, 2.5)), "whole numbers in 1..40: \"41\", \"2.5\"",
         "varnolitex_plot_error"),
    list(list(sets = TRUE), "`sets` must be set names or row numbers", "varnolitex_plot_error"),
    list(list(sets = character(0)), "`sets` is empty", "varnolitex_plot_error"),
    list(list(max_sets = 0), "`max_sets` must be a whole number", "varnolitex_plot_error"),
    list(list(max_overlap = 1.5), "`max_overlap` must be a number from 0 to 1",
         "varnolitex_plot_error"),
    list(list(labels = "id"), "`labels` must be \"description\" or \"name\"",
         "varnolitex_plot_error"),
    list(list(limit = -1), "`limit` must be a positive number", "varnolitex_plot_error"),
    list(list(main = 1), "`main` must be one string", "varnolitex_plot_error"),
    list(list(label_width = 3), "`label_width` must be a whole number of at least 8",
         "varnolitex_plot_error"),
    list(list(cluster_sets = NA), "`cluster_sets` must be TRUE or FALSE", "varnolitex_plot_error"),
    list(list(cluster_profiles = "yes"), "`cluster_profiles` must be TRUE or FALSE",
         "varnolitex_plot_error")
  )
  for (case in cases) {
    args <- case[[1]]
    if (is.null(args$x)) args$x <- scores
    expect_error(do.call(wks_heatmap, args), case[[2]], class = case[[3]], info = case[[2]])
  }
})
