#' Compare groups of profiles on their scores
#'
#' `wks_compare()` asks, set by set, whether the scores of one group of
#' profiles (samples or cells) differ from those of another: for example the
#' cells of 72 hours against those of 0 hours, treated samples against
#' controls, or each cell type against all the others.
#'
#' @section Groups and contrasts:
#' With two groups, the second (in level order for a factor, else sorted)
#' is compared with the first, so a positive effect means higher scores in
#' the second. With more, each group is compared with all the other profiles
#' (`"B vs rest"`), unless `contrasts` names the pairs to compare, such as
#' `list(c("72", "0"), c("48", "0"))` (group first, reference second).
#' Profiles whose group is missing take part in no contrast; a message says
#' how many.
#'
#' @section Profiles and donors:
#' Without `donors`, every profile counts as one independent observation.
#' Cells of one donor (or sample, or mouse) are not independent: they share
#' the donor's genotype, handling and batch, and a cell-level test of many
#' cells from few donors finds differences between donors as if they were
#' differences between groups, far more often than its p-values say. With
#' `donors`, the scores of each donor's profiles in a group are first
#' averaged (a pseudobulk score per donor and group), and the donors'
#' averages are compared: the test then has as many observations as donors.
#'
#' A donor whose profiles fall in both groups of a contrast makes the groups
#' paired; that is an error unless `paired = TRUE`, which compares each
#' donor's two averages with each other (a paired test on their
#' differences). Donors with profiles in only one group of a paired contrast
#' are left out of it, with a message.
#'
#' @section Tests:
#' * `"wilcoxon"` (the default): the Wilcoxon rank-sum test, as
#'   [stats::wilcox.test()] computes it (exact for fewer than 50 observations
#'   per group without ties, else the normal approximation with a continuity
#'   correction); `effect` is the difference of the groups' medians,
#'   `statistic` the rank sum W of the group less its least value, and `auc`
#'   the probability that an observation of the group scores higher than one
#'   of the reference (ties counting half): 0.5 for no difference. Paired,
#'   the signed-rank test of the differences, whose median is the effect.
#' * `"t"`: Welch's t-test (paired, the t-test of the differences);
#'   `effect` is the difference of the means.
#' * `"limma"`: a moderated t-test from \pkg{limma} (needs it installed),
#'   which borrows strength across sets and helps when there are few donors;
#'   paired designs add the donor to the model. `effect` is the difference
#'   of the means.
#'
#' `fdr` is the Benjamini-Hochberg adjustment ([stats::p.adjust()]) of `p`
#' across the sets of each contrast.
#'
#' @section Self-contained and competitive:
#' `p` is self-contained: it asks whether a set's scores differ between the
#' groups at all. Many do, random sets too, since cells of different states
#' differ in what they express overall (`data-raw/null-hsmm.R` prints the
#' share of random all-gene sets with p < 0.05 on HSMMSingleCell, 72 h
#' against 0 h, under both tests).
#' With `x`, the profiles the scores were made from, `p_competitive` asks
#' whether a set's effect is beyond those of random sets of its size and
#' expression in the same comparison: random sets are drawn as the null of
#' [wks_score()] draws them (see [wks_p()]: `null` per size, and per group
#' of sets by expression where the profiles are zero-heavy, or as
#' `null = wks_null()` says), scored on `x` in the same way, and compared
#' between the same groups and donors with the same test. Each set's effect
#' is then placed among their effects as a score among its null's:
#' `p_competitive` is (1 + the number of random effects at least as far from
#' their median) / (K + 1), interpolated in log-size between grid sizes;
#' `z_competitive` the effect standardised by their mean and SD;
#' `fdr_competitive` its Benjamini-Hochberg adjustment across the sets of
#' each contrast. Signed sets have none (their effect is of two halves).
#' The result's attribute `"tests"` names the test behind each p column.
#'
#' The random sets are scored with the `ties`, `center` and `scale` that an
#' experiment's or a Seurat object's scores record they were made with,
#' unless given in `...`; for scores as a matrix, or a centre or scale given
#' as numbers, give them in `...` as for the scores (by default those of
#' [wks_score()]). The sets' members come from the scores (their
#' `members`), or from `sets` (needed for a Seurat object, whose scores do
#' not keep them).
#'
#' @param scores Scores from [wks_score()] of several profiles: the matrix
#'   (or any numeric matrix of sets by profiles with set names as row names),
#'   the `SummarizedExperiment` it returns for an experiment, or a Seurat
#'   object it added scores to (the last scores added are compared).
#' @param groups The group of each profile: a vector or factor with one value
#'   per profile, a data frame with one such column, or for a
#'   `SummarizedExperiment` the name of a column of its `colData()` (for a
#'   Seurat object, of its meta data).
#' @param donors `NULL`, or the donor of each profile, given like `groups`.
#' @param contrasts `NULL`, or the pairs of groups to compare: a list of
#'   `c(group, reference)` vectors (one pair may be given as the vector alone).
#' @param test `"wilcoxon"`, `"t"` or `"limma"` (see Tests).
#' @param paired `TRUE` when donors have profiles in both groups of a
#'   contrast and are to be compared with themselves; needs `donors`.
#' @param x `NULL`, or the profiles the scores were made from (anything
#'   [wks_score()] takes), for the competitive test; a Seurat object
#'   `scores` is its own `x` when `sets` is given.
#' @param sets `NULL`, or the sets the scores were made from, where the
#'   scores do not hold their members.
#' @param null The random sets of the competitive test per size: a number
#'   (200 by default) or a [wks_null()].
#' @param ... Arguments of [wks_score()] for scoring the random sets on `x`,
#'   such as `ties`, `center`, `scale` or `assay`.
#' @return A data frame with one row per set and contrast, sorted by `p`:
#'   `set`, `contrast` (`"B vs A"`), `effect`, `statistic`, `p`, `fdr`,
#'   `auc` (rank test, unpaired), `n_group` and `n_reference` (the profiles,
#'   or with `donors` the donors, compared), and `set_size` and
#'   `description` when the scores carry them. When the scores were made
#'   with `null =`, also `z_effect`, the same effect on the scores' `z` (whose
#'   sets of different sizes compare), and `share_group` and
#'   `share_reference`, the share of each group's profiles in which the
#'   set's `fdr` against the null is below 0.05. `p` and `fdr` are the
#'   self-contained test's; with `x`, also `p_competitive`,
#'   `fdr_competitive` and `z_competitive` (see Self-contained and
#'   competitive). The attribute `"tests"` names the test of each p column.
#' @seealso [wks_heatmap()], whose `compare` argument marks the sets a
#'   comparison finds.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' scores <- wks_score(profiles, sets, min_size = 5)
#' treatment <- factor(sub("_.*", "", colnames(scores)), c("control", "treated"))
#' head(wks_compare(scores, treatment))
#'
#' # Against random sets of the same sizes in the same comparison.
#' set.seed(1)
#' found <- wks_compare(scores, treatment, x = profiles, null = 50)
#' head(found[, c("set", "effect", "p", "p_competitive")])
#' attr(found, "tests")
#'
#' # Three donors per group, each with four profiles: compared by donor.
#' donor <- rep(1:6, each = 4)
#' head(wks_compare(scores, treatment, donors = donor, test = "t"))
wks_compare <- function(scores, groups, donors = NULL, contrasts = NULL,
                        test = c("wilcoxon", "t", "limma"), paired = FALSE, x = NULL,
                        sets = NULL, null = 200, ...) {
  found <- compare_scores(scores)
  if (is.null(x) && inherits(scores, "Seurat") && !is.null(sets)) x <- scores
  values <- found$values
  n <- ncol(values)
  test <- choose_test(test)
  if (!isTRUE(paired) && !isFALSE(paired)) {
    abort("`paired` must be TRUE or FALSE; not ", describe(paired), ".",
          class = "varnolitex_compare_error")
  }
  groups <- profile_values(groups, scores, n, "groups")
  if (!is.factor(groups)) groups <- factor(groups)
  groups <- droplevels(groups)
  if (!is.null(donors)) {
    donors <- profile_values(donors, scores, n, "donors")
    if (anyNA(donors)) {
      abort("`donors` has missing values, at profiles ",
            show_values(which(is.na(donors))), "; give every profile its donor.",
            class = "varnolitex_compare_error")
    }
    donors <- as.character(donors)
  } else if (paired) {
    abort("`paired = TRUE` needs `donors`, which say which profiles are paired.",
          class = "varnolitex_compare_error")
  }
  if (anyNA(groups)) {
    message(sprintf("%d of %d profiles have no group and take part in no contrast.",
                    sum(is.na(groups)), n))
  }
  if (nlevels(groups) < 2L) {
    abort("`groups` must have at least two groups to compare; it has ",
          if (nlevels(groups)) paste0("one, ", show_values(levels(groups))) else "none",
          ".", class = "varnolitex_compare_error")
  }
  pairs <- choose_contrasts(contrasts, levels(groups))
  # Each group against the rest ranks the same profiles: once for all.
  against_rest <- sum(vapply(pairs, function(pair) is.na(pair[2L]), logical(1)))
  rest <- if (test == "wilcoxon" && is.null(donors) && against_rest > 1L) {
    rest_rank_sums(values, groups)
  }
  out <- lapply(pairs, function(pair) {
    compare_one(values, found, groups, donors, pair, test, paired, rest)
  })
  if (!is.null(x)) {
    random <- competitive_null(found, x, sets, null, ...)
    random_rest <- if (test == "wilcoxon" && is.null(donors) && against_rest > 1L) {
      rest_rank_sums(random$scores, groups)
    }
    out <- Map(function(one, pair) {
      effects <- suppressMessages(compare_one(random$scores, list(), groups, donors, pair,
                                              test, paired, random_rest))$effect
      competitive_p(one, effects, random)
    }, out, pairs)
  }
  out <- do.call(rbind, out)
  out <- out[order(out$p, -abs(out$effect)), , drop = FALSE]
  rownames(out) <- NULL
  attr(out, "tests") <- c(
    p = paste0("self-contained: ", test_label(test, paired), " of each set's ",
               "scores between the groups"),
    if (!is.null(x)) c(p_competitive = paste(
      "competitive: each set's effect against the effects of random sets of its size and",
      "expression in the same comparison")))
  out
}

test_label <- function(test, paired) {
  switch(test, wilcoxon = if (paired) "Wilcoxon signed-rank test" else "Wilcoxon rank-sum test",
         t = if (paired) "paired t-test" else "Welch's t-test", limma = "limma's moderated t-test")
}

# The random sets of the competitive test, matched in size and expression
# to the scored sets as the null of wks_score() is, scored on `x` as the sets
# were: their scores, and what turns their effects into each set's p.
competitive_null <- function(found, x, sets, null, ...) {
  record <- found$record
  if (inherits(x, "Seurat")) {
    dots <- list(...)
    x <- seurat_data(x, seurat_assay(x, dots$assay))
  }
  profiles <- as_profiles(x, list(...)$assay)
  if (profiles$n_profiles != ncol(found$values)) {
    abort("`x` has ", profiles$n_profiles, " profiles but `scores` has ",
          ncol(found$values), "; give the profiles the scores were made from.",
          class = "varnolitex_compare_error")
  }
  members <- if (!is.null(sets)) {
    listed <- as_set_list(signed_sets(sets)$sets)
    listed[rownames(found$values)]
  } else found$members
  missing <- if (is.null(members)) rownames(found$values) else
    rownames(found$values)[vapply(members, is.null, logical(1))]
  if (length(missing)) {
    abort("The competitive test needs each set's members, which ",
          if (is.null(sets)) "`scores` does not hold" else "`sets` does not give",
          " for ", show_values(missing), "; give `sets`, the sets the scores were made from.",
          class = "varnolitex_compare_error")
  }
  features <- profiles$features
  positions <- lapply(members, function(m) {
    at <- if (is.character(m)) match(m, features) else as.integer(m)
    unique(at[!is.na(at)]) - 1L
  })
  n <- length(positions)
  kept <- list(names = rownames(found$values), positions = positions, up = seq_len(n),
               down = rep.int(NA_integer_, n), signed = logical(n))
  candidates <- if (is.null(features)) seq_len(profiles$n_features) - 1L else
    which(!is.na(features) & nzchar(features)) - 1L
  drawn <- draw_null(if (inherits(null, "wks_null")) null else wks_null(null), NULL, kept,
                     candidates, profiles$n_features, profiles)
  random <- lapply(drawn$sets, function(at) at + 1L)
  names(random) <- paste0("random", seq_along(random))
  args <- list(...)
  args$assay <- NULL
  # How the scores were made, where they say and the call does not.
  for (what in c("ties", "center", "scale")) {
    made <- record[[what]]
    if (is.null(args[[what]]) && is.character(made) && !identical(made, "given")) {
      args[[what]] <- made
    }
  }
  scored <- suppressMessages(do.call(wks_score, c(list(x, random, positions = TRUE), args)))
  if (inherits(scored, "SummarizedExperiment")) {
    scored <- SummarizedExperiment::assay(scored, "score", withDimnames = TRUE)
  }
  values <- as.matrix(scored)
  attributes(values) <- list(dim = dim(scored), dimnames = dimnames(scored))
  list(scores = values, terms = drawn$terms, n = n, match = drawn$match, signed = found$signed)
}

# One contrast's rows with the competitive p, its fdr and z: each set's
# effect against the random sets' effects, as wks_score()'s null compares a
# score with the scores of random sets.
competitive_p <- function(one, effects, random) {
  n <- random$n
  out <- matrix(NA_real_, n + length(effects), 1L)
  out[random$terms$rows, 1L] <- effects
  finished <- null_block(out, matrix(one$effect, ncol = 1L), random$terms)
  one$p_competitive <- finished[2L * n + seq_len(n), 1L]
  one$fdr_competitive <- finished[3L * n + seq_len(n), 1L]
  one$z_competitive <- finished[n + seq_len(n), 1L]
  # A signed set's effect is of two halves, which random sets of all its
  # members do not stand for.
  if (!is.null(random$signed)) {
    signed <- !is.na(random$signed) & random$signed > 0
    one[signed, c("p_competitive", "fdr_competitive", "z_competitive")] <- NA_real_
  }
  one
}

# The scores as a matrix of sets by profiles, with what is known of the sets
# and, when they were scored with a null, its z and fdr.
compare_scores <- function(scores) {
  if (inherits(scores, "Seurat")) {
    found <- seurat_compared(scores)
  } else if (inherits(scores, "SummarizedExperiment")) {
    assays <- SummarizedExperiment::assayNames(scores)
    if (!"score" %in% assays) {
      abort("`scores` must have an assay named \"score\"; its assays are ",
            if (length(assays)) show_values(assays) else "unnamed", ".",
            class = "varnolitex_compare_error")
    }
    get <- function(name) {
      if (name %in% assays) as.matrix(SummarizedExperiment::assay(scores, name,
                                                                  withDimnames = TRUE))
    }
    rows <- SummarizedExperiment::rowData(scores)
    found <- list(values = get("score"), z = get("z"), fdr = get("fdr"),
                  set_size = rows$set_size, description = rows$description,
                  members = if (!is.null(rows$members)) as.list(rows$members),
                  signed = rows$size_up,
                  record = S4Vectors::metadata(scores)$varnolitex)
  } else if (is.matrix(scores) && is.numeric(scores)) {
    found <- list(values = strip_scores(scores), z = attr(scores, "z"),
                  fdr = attr(scores, "fdr"), set_size = attr(scores, "set_size"),
                  description = attr(scores, "description"), members = attr(scores, "members"),
                  signed = attr(scores, "size_up"))
    if (!is.null(names(found$description))) {
      found$description <- found$description[rownames(scores)]
    }
  } else {
    abort("`scores` must be the scores of several profiles from wks_score() (a matrix ",
          "or a SummarizedExperiment), or a Seurat object holding them; not ",
          if (is.numeric(scores) && is.null(dim(scores))) "the scores of one profile" else
            describe(scores), ".", class = "varnolitex_compare_error")
  }
  values <- found$values
  if (is.null(rownames(values)) || anyNA(rownames(values))) {
    abort("`scores` must name its sets (row names).", class = "varnolitex_compare_error")
  }
  bad <- which(!is.finite(values), arr.ind = TRUE)
  if (length(bad)) {
    abort("`scores` has missing or infinite scores, first in set \"",
          rownames(values)[bad[1L, 1L]], "\" (profile ", bad[1L, 2L], ").",
          class = "varnolitex_compare_error")
  }
  for (what in c("set_size", "description", "members", "signed")) {
    if (length(found[[what]]) != nrow(values)) found[what] <- list(NULL)
  }
  if (!identical(dim(found$z), dim(values)) || !identical(dim(found$fdr), dim(values))) {
    found$z <- found$fdr <- NULL
  }
  found
}

# The scores last added to a Seurat object by wks_score(), with their null's
# z and fdr when it had one.
seurat_compared <- function(x) {
  need_package("SeuratObject", "Comparing the scores of a Seurat object",
               class = "varnolitex_compare_error")
  for (assay in rev(SeuratObject::Assays(x))) {
    misc <- if (methods::.hasSlot(x[[assay]], "misc")) methods::slot(x[[assay]], "misc")
    record <- misc$varnolitex
    if (is.null(record)) next
    features <- x[[assay]][[]]
    read <- function(name) {
      values <- as.matrix(seurat_data(x, name))
      rownames(values) <- features$set
      values
    }
    null <- record$null_assays
    return(list(values = read(assay), z = if (!is.null(null)) read(null[["z"]]),
                fdr = if (!is.null(null)) read(null[["fdr"]]), set_size = features$set_size,
                description = features$description, record = record))
  }
  abort("`scores` is a Seurat object that holds no scores from wks_score(); score it ",
        "first, for example `x <- wks_score(x, sets)`.", class = "varnolitex_compare_error")
}

choose_test <- function(test) {
  choices <- c("wilcoxon", "t", "limma")
  if (identical(test, choices)) return("wilcoxon")
  if (!(is.character(test) && length(test) == 1L && test %in% choices)) {
    abort("`test` must be \"wilcoxon\", \"t\" or \"limma\".", class = "varnolitex_compare_error")
  }
  if (test == "limma") {
    need_package("limma", "`test = \"limma\"`", class = "varnolitex_compare_error")
  }
  test
}

# One value per profile: given as such, as a one-column data frame, or as the
# name of a colData() column of an experiment.
profile_values <- function(value, scores, n, arg) {
  if (is.data.frame(value) && ncol(value) == 1L) value <- value[[1L]]
  if (inherits(scores, "SummarizedExperiment") && is.character(value) && length(value) == 1L &&
      n != 1L) {
    columns <- names(SummarizedExperiment::colData(scores))
    if (!value %in% columns) {
      abort("`", arg, "` must name a column of the colData of `scores`; \"", value,
            "\" is not among ", if (length(columns)) show_values(columns) else "none", ".",
            class = "varnolitex_compare_error")
    }
    value <- SummarizedExperiment::colData(scores)[[value]]
  }
  if (inherits(scores, "Seurat") && is.character(value) && length(value) == 1L && n != 1L) {
    columns <- names(scores[[]])
    if (!value %in% columns) {
      abort("`", arg, "` must name a column of the meta data of `scores`; \"", value,
            "\" is not among ", if (length(columns)) show_values(columns) else "none", ".",
            class = "varnolitex_compare_error")
    }
    value <- scores[[]][[value]]
  }
  if (!(is.atomic(value) || is.factor(value)) || length(value) != n) {
    abort("`", arg, "` must have one value per profile (", n, "); it has ", length(value),
          ".", class = "varnolitex_compare_error")
  }
  value
}

# The contrasts as a list of c(group, reference), reference NA meaning the
# rest of the profiles.
choose_contrasts <- function(contrasts, levels) {
  if (is.null(contrasts)) {
    if (length(levels) == 2L) return(list(levels[2:1]))
    return(lapply(levels, function(l) c(l, NA)))
  }
  if (is.atomic(contrasts) && !is.list(contrasts)) contrasts <- list(contrasts)
  if (!is.list(contrasts) || !length(contrasts)) {
    abort("`contrasts` must be a list of pairs c(group, reference).",
          class = "varnolitex_compare_error")
  }
  lapply(contrasts, function(pair) {
    pair <- as.character(pair)
    if (length(pair) != 2L || anyNA(pair) || pair[1L] == pair[2L]) {
      abort("Each contrast must be two different groups, c(group, reference); ",
            "one is ", show_values(pair), ".", class = "varnolitex_compare_error")
    }
    unknown <- setdiff(pair, levels)
    if (length(unknown)) {
      abort("`contrasts` names groups that `groups` does not hold: ", show_values(unknown),
            "; the groups are ", show_values(levels, 12L), ".",
            class = "varnolitex_compare_error")
    }
    pair
  })
}

compare_one <- function(values, found, groups, donors, pair, test, paired, rest = NULL) {
  in_group <- groups %in% pair[1L]
  in_reference <- if (is.na(pair[2L])) !is.na(groups) & !in_group else groups %in% pair[2L]
  label <- paste(pair[1L], "vs", if (is.na(pair[2L])) "rest" else pair[2L])
  reference_name <- if (is.na(pair[2L])) "the rest" else sprintf("\"%s\"", pair[2L])
  if (!is.null(rest) && is.na(pair[2L])) {
    units <- list(a = list(), b = list())
    sizes <- c(sum(in_group), sum(in_reference))
    check_group_size(sizes[1L], sprintf("\"%s\"", pair[1L]), label, "profile")
    check_group_size(sizes[2L], reference_name, label, "profile")
  } else {
    units <- compare_units(values, in_group, in_reference, donors, paired, label, pair,
                           reference_name)
    sizes <- c(ncol(units$a), ncol(units$b))
  }
  if (test == "wilcoxon") warn_rank_floor(sizes[1L], sizes[2L], paired, label)
  result <- if (!is.null(rest) && is.na(pair[2L])) {
    c(list(effect = rest$effect[, pair[1L]]),
      rank_sum_p(rest$w[, pair[1L]] - sizes[1L] * (sizes[1L] + 1) / 2, rest$tied,
                 sizes[1L], sizes[2L]))
  } else if (test == "limma") {
    limma_test(units$a, units$b, units$pairs)
  } else if (paired) {
    paired_test(units$a - units$b, test)
  } else if (test == "t") {
    welch_test(units$a, units$b)
  } else {
    rank_sum_test(units$a, units$b)
  }
  out <- data.frame(set = rownames(values), contrast = label, effect = result$effect,
                    statistic = result$statistic, p = result$p,
                    fdr = stats::p.adjust(result$p, "BH"), stringsAsFactors = FALSE)
  if (!is.null(result$auc)) out$auc <- result$auc
  out$n_group <- sizes[1L]
  out$n_reference <- sizes[2L]
  if (!is.null(found$set_size)) out$set_size <- found$set_size
  if (!is.null(found$description)) out$description <- as.character(found$description)
  if (!is.null(found$z)) {
    z <- compare_units(found$z, in_group, in_reference, donors, paired, label, pair,
                       reference_name, quiet = TRUE)
    out$z_effect <- if (test == "wilcoxon") {
      if (paired) row_medians(z$a - z$b) else row_medians(z$a) - row_medians(z$b)
    } else {
      rowMeans(z$a) - rowMeans(z$b)
    }
    out$share_group <- rowMeans(found$fdr[, in_group, drop = FALSE] < 0.05)
    out$share_reference <- rowMeans(found$fdr[, in_reference, drop = FALSE] < 0.05)
  }
  out
}

# The observations of each side: profiles, or without them the donors'
# average scores; paired, one column per donor in the same order on both
# sides.
compare_units <- function(values, in_group, in_reference, donors, paired, label, pair,
                          reference_name, quiet = FALSE) {
  group_name <- sprintf("\"%s\"", pair[1L])
  if (is.null(donors)) {
    a <- values[, in_group, drop = FALSE]
    b <- values[, in_reference, drop = FALSE]
    check_group_size(ncol(a), group_name, label, "profile")
    check_group_size(ncol(b), reference_name, label, "profile")
    return(list(a = a, b = b))
  }
  a <- donor_means(values, in_group, donors)
  b <- donor_means(values, in_reference, donors)
  shared <- intersect(colnames(a), colnames(b))
  if (!paired) {
    if (length(shared)) {
      abort(if (length(shared) == 1L) "Donor " else "Donors ", show_values(shared),
            " of `donors` ", if (length(shared) == 1L) "has" else "have",
            " profiles in both ", group_name,
            " and ", reference_name, " (contrast ", label, "), so the groups are paired: ",
            "give `paired = TRUE` to compare each donor with itself, or check `donors`.",
            class = "varnolitex_compare_error")
    }
    check_group_size(ncol(a), group_name, label, "donor")
    check_group_size(ncol(b), reference_name, label, "donor")
    return(list(a = a, b = b))
  }
  if (length(shared) < 2L) {
    abort("Contrast ", label, " has ", length(shared), " donor", if (length(shared) != 1L) "s",
          " with profiles in both groups; a paired comparison needs at least 2.",
          class = "varnolitex_compare_error")
  }
  alone <- setdiff(union(colnames(a), colnames(b)), shared)
  if (length(alone) && !quiet) {
    message(sprintf("Contrast %s: left out %d %s with profiles in only one group: %s.",
                    label, length(alone), if (length(alone) == 1L) "donor" else "donors",
                    show_values(alone)))
  }
  list(a = a[, shared, drop = FALSE], b = b[, shared, drop = FALSE], pairs = shared)
}

# A rank test of few observations cannot reach small p-values at all: with
# 3 donors against 3, none is below 0.1.
warn_rank_floor <- function(n_a, n_b, paired, label) {
  floor <- if (paired) 2 / 2^n_a else 2 / choose(n_a + n_b, n_a)
  if (floor > 0.05) {
    message(sprintf(paste0("Contrast %s: with %d against %d observations the rank test gives ",
                           "no p below %s; `test = \"t\"` or `\"limma\"` can."),
                    label, n_a, n_b, format(signif(floor, 2))))
  }
}

check_group_size <- function(size, name, label, unit) {
  if (size < 2L) {
    abort("Group ", name, " of contrast ", label, " has ", size, " ", unit,
          if (size != 1L) "s", "; each group needs at least 2 to be compared.",
          class = "varnolitex_compare_error")
  }
}

# The mean score of each donor's profiles among `keep`, donors in columns.
donor_means <- function(values, keep, donors) {
  sums <- rowsum(t(values[, keep, drop = FALSE]), donors[keep], reorder = TRUE)
  t(sums / as.vector(table(donors[keep])[rownames(sums)]))
}

# The rank-sum test of every row, as stats::wilcox.test() computes it.
rank_sum_test <- function(a, b) {
  n_a <- ncol(a)
  n_b <- ncol(b)
  # Sets a block at a time, transposed so that each set's scores lie
  # together, so that memory beyond the scores stays that of one block.
  first <- seq_len(n_a)
  per_block <- max(1L, floor(2^22 / (n_a + n_b)))
  blocks <- split(seq_len(nrow(a)), (seq_len(nrow(a)) - 1L) %/% per_block)
  sums <- do.call(cbind, lapply(unname(blocks), function(i) {
    block <- rbind(t(a[i, , drop = FALSE]), t(b[i, , drop = FALSE]))
    apply(block, 2L, function(v) {
      c(rank_sum(v, first), stats::median(v[first]) - stats::median(v[-first]))
    })
  }))
  c(list(effect = sums[3L, ]),
    rank_sum_p(sums[1L, ] - n_a * (n_a + 1) / 2, sums[2L, ], n_a, n_b))
}

# Rank sums of every group, and the ties' term, over the profiles that have
# a group; the effect of each group is its median less that of the rest.
rest_rank_sums <- function(values, groups) {
  keep <- !is.na(groups)
  code <- as.integer(groups[keep])
  k <- nlevels(groups)
  per_block <- max(1L, floor(2^22 / sum(keep)))
  blocks <- split(seq_len(nrow(values)), (seq_len(nrow(values)) - 1L) %/% per_block)
  sums <- do.call(cbind, lapply(unname(blocks), function(i) {
    block <- t(values[i, keep, drop = FALSE])
    apply(block, 2L, function(v) {
      r <- rank_sum(v, ranks = TRUE)
      sorted <- v[r$order]
      in_sorted <- code[r$order]
      w <- vapply(split(r$ranks, factor(code, seq_len(k))), sum, 0)
      effect <- vapply(seq_len(k), function(l) {
        sorted_median(sorted[in_sorted == l]) - sorted_median(sorted[in_sorted != l])
      }, 0)
      c(r$tied, w, effect)
    })
  }))
  level_names <- levels(groups)
  w <- t(sums[1L + seq_len(k), , drop = FALSE])
  effect <- t(sums[1L + k + seq_len(k), , drop = FALSE])
  colnames(w) <- colnames(effect) <- level_names
  list(w = w, effect = effect, tied = sums[1L, ])
}

# The median of sorted values, as stats::median() gives it.
sorted_median <- function(s) {
  n <- length(s)
  half <- (n + 1L) %/% 2L
  if (n %% 2L == 1L) s[half] else mean(s[half + 0:1])
}

# Two-sided p-values of rank sums `w` (each less its least value) of `n_a`
# against `n_b` observations, as stats::wilcox.test() computes them.
rank_sum_p <- function(w, tied, n_a, n_b) {
  p <- numeric(length(w))
  exact <- tied == 0 & n_a < 50 & n_b < 50
  if (any(exact)) {
    we <- w[exact]
    one_side <- ifelse(we > n_a * n_b / 2, stats::pwilcox(we - 1, n_a, n_b, lower.tail = FALSE),
                       stats::pwilcox(we, n_a, n_b))
    p[exact] <- pmin(1, 2 * one_side)
  }
  if (any(!exact)) {
    n <- n_a + n_b
    z <- w[!exact] - n_a * n_b / 2
    sigma <- sqrt((n_a * n_b / 12) * ((n + 1) - tied[!exact] / (n * (n - 1))))
    z <- (z - sign(z) * 0.5) / sigma
    p[!exact] <- ifelse(sigma > 0, 2 * stats::pnorm(-abs(z)), 1)
  }
  list(statistic = w, p = p, auc = w / (n_a * n_b))
}

# The sum of the average ranks of v[first] and the ties' term sum(t^3 - t),
# from one radix ordering: rank() sorts more slowly, and counting ties
# would take another pass. With `ranks`, the ranks, the term and the order.
rank_sum <- function(v, first, ranks = FALSE) {
  n <- length(v)
  o <- order(v, method = "radix")
  sorted <- v[o]
  starts <- c(TRUE, sorted[-1L] != sorted[-n])
  r <- numeric(n)
  if (all(starts)) {
    r[o] <- seq_len(n)
    tied <- 0
  } else {
    run <- cumsum(starts)
    size <- tabulate(run)
    r[o] <- (cumsum(size) - (size - 1) / 2)[run]
    tied <- sum(size^3 - size)
  }
  if (ranks) return(list(ranks = r, tied = tied, order = o))
  c(sum(r[first]), tied)
}

welch_test <- function(a, b) {
  n_a <- ncol(a)
  n_b <- ncol(b)
  m_a <- rowMeans(a)
  m_b <- rowMeans(b)
  v_a <- rowSums((a - m_a)^2) / (n_a - 1) / n_a
  v_b <- rowSums((b - m_b)^2) / (n_b - 1) / n_b
  se <- sqrt(v_a + v_b)
  t <- (m_a - m_b) / se
  df <- (v_a + v_b)^2 / (v_a^2 / (n_a - 1) + v_b^2 / (n_b - 1))
  p <- 2 * stats::pt(-abs(t), df)
  # Rows with no spread in either group have no t; equal means differ in nothing.
  p[se == 0] <- ifelse(m_a[se == 0] == m_b[se == 0], 1, NA)
  list(effect = m_a - m_b, statistic = t, p = p)
}

# Paired tests on the differences, one row per set.
paired_test <- function(d, test) {
  if (test == "t") {
    n <- ncol(d)
    m <- rowMeans(d)
    se <- sqrt(rowSums((d - m)^2) / (n - 1) / n)
    t <- m / se
    p <- 2 * stats::pt(-abs(t), n - 1)
    p[se == 0] <- ifelse(m[se == 0] == 0, 1, NA)
    return(list(effect = m, statistic = t, p = p))
  }
  tested <- apply(d, 1L, function(v) {
    if (all(v == 0)) return(c(0, 1))
    r <- suppressWarnings(stats::wilcox.test(v))
    c(r$statistic, r$p.value)
  })
  list(effect = row_medians(d), statistic = tested[1L, ], p = tested[2L, ])
}

limma_test <- function(a, b, pairs = NULL) {
  side <- factor(rep(c("reference", "group"), c(ncol(b), ncol(a))),
                 levels = c("reference", "group"))
  design <- if (is.null(pairs)) {
    stats::model.matrix(~side)
  } else {
    donor <- factor(rep(pairs, 2L))
    stats::model.matrix(~donor + side)
  }
  fit <- limma::eBayes(limma::lmFit(cbind(b, a), design))
  list(effect = unname(fit$coefficients[, "sidegroup"]),
       statistic = unname(fit$t[, "sidegroup"]),
       p = unname(fit$p.value[, "sidegroup"]))
}
