#' Heatmap of scores
#'
#' `wks_heatmap()` draws scores of sets (rows) in profiles (columns) as a
#' heatmap: by default the `max_sets` sets whose scores the groups explain
#' best or, without groups, that vary most beyond chance for their size,
#' leaving out near-duplicates, ordered by
#' hierarchical clustering with its dendrogram, coloured on a blue-white-red
#' scale symmetric about 0. Profiles can be grouped (for example by condition
#' or cell type): they are then drawn group by group under a colour bar, with
#' a legend; a numeric grouping (such as age or time) is drawn as a colour
#' scale instead. `plot()` on the result of [wks_score()] calls it.
#'
#' @section Which sets are drawn:
#' Unless `sets` names them, or `x` has at most `max_sets` sets (which are
#' then all drawn), the sets drawn are chosen in two steps. With `groups`,
#' sets are ranked by how much of the variance of their scores across the
#' profiles the groups explain, the R^2 of a one-way analysis of variance
#' (for numeric groups of more than 12 distinct values, of a straight line),
#' so that the sets drawn are those that tell the groups apart rather than
#' those that are merely noisy. Without `groups`, or with groups that cannot
#' explain anything (one group, or one profile per group), sets are ranked
#' by how far their variance lies beyond that of random sets of their size:
#' the variance of a set of random members falls as 1 / its size (on
#' HSMMSingleCell, variance times size is 0.19-0.20 for random sets of 15 to
#' 400 members), so the ratio ranks as variance times size after matching.
#' (Without set sizes, sets are ranked by the variance alone; with one
#' profile, by the absolute score.) Then, from the top of that ranking down, a set is left out when
#' more than `max_overlap` of the members of the smaller of it and a set
#' already chosen are members of both, so that a family of near-identical
#' sets shows once. This step needs the sets' members, which the results of
#' [wks_score()] carry; other scores skip it.
#'
#' @section Labels:
#' Sets are labelled with their description when they have one (GO terms,
#' for example) and `labels = "description"`, else with their name, and with
#' their size after matching. A text longer than `label_width` characters is
#' shortened in the middle, keeping both ends, at word boundaries where they
#' are near; texts that would then look alike are shortened at their end or
#' start instead (or left whole), and a shortened or repeated description is
#' followed by the set's name, so that every label says which set it is.
#' The text shrinks as rows get more. Profile names are written under the
#' heatmap when there are at most 60 profiles.
#'
#' @section Order:
#' Sets are clustered by [stats::hclust()] on Euclidean distances between
#' their scores, and so are profiles within each group (within each value, for
#' numeric groups, whose profiles are drawn from the lowest value to the
#' highest); a group of more than 2,000 profiles is ordered instead by its
#' first principal component, which takes a fraction of the time. Missing
#' scores are drawn in grey.
#'
#' For the scores of a single profile (a named vector), `plot()` draws a bar
#' chart instead: the `max_sets` sets with the largest absolute scores (or
#' `sets`), highest at the top.
#'
#' @param x Scores of several profiles: the matrix [wks_score()] returns (or
#'   any numeric matrix of sets by profiles, such as a subset of it), or a
#'   `SummarizedExperiment` with an assay named `"score"` and, optionally,
#'   `set_size`, `description` and `members` columns in its `rowData()`, as
#'   [wks_score()] returns for an experiment. For `plot()`, also the named
#'   vector of scores of a single profile.
#' @param groups Optional grouping of the profiles, drawn as a colour bar
#'   above the heatmap: a factor or vector with one value per profile; a data
#'   frame with one such column, whose name titles the legend; or for a
#'   `SummarizedExperiment` the name of a column of its `colData()`. Numbers
#'   are drawn on a colour scale; other values (at most 12 distinct ones, in
#'   level order for a factor, else in sorted order) as groups of their own
#'   colour, so bin a numeric variable with [cut()] to draw it as groups.
#'   Missing values form a group of their own.
#' @param sets Optional: the sets to draw, by name or row number, from the
#'   top down in this order unless `cluster_sets` is `TRUE`.
#' @param max_sets When `sets` is not given, how many sets to draw (see
#'   Which sets are drawn).
#' @param max_overlap When `sets` is not given, the largest share of the
#'   members of one set drawn that another set drawn may also hold, counted
#'   in the smaller of the two; 1 draws near-duplicates too.
#' @param labels `"description"` to label sets with their descriptions where
#'   they have them, `"name"` to label them with their names.
#' @param cluster_sets Whether to order the sets by clustering and draw the
#'   dendrogram; by default when `sets` is not given. Otherwise sets keep
#'   their order (that of `sets`, or that of `x`).
#' @param cluster_profiles Whether to order the profiles within each group by
#'   clustering; otherwise they keep the order of `x`.
#' @param center `TRUE` (the default) to draw each set's scores less that
#'   set's mean across the profiles of `x`, so that the colours say in which
#'   profiles a set scores higher or lower than it does on average; `FALSE`
#'   for the scores as they are. On single-cell data a set's raw scores are
#'   dominated by where it sits inside every cell, so raw colours mostly
#'   tell the sets apart rather than the cells; see "Reading single-cell
#'   scores" in [wks_score()]. The legend says which is drawn.
#' @param limit The colour scale runs from `-limit` to `limit`; values beyond
#'   take its end colours. By default 1 for raw scores, which spans every
#'   possible score, and for centred scores the largest absolute value drawn,
#'   rounded up to one significant digit; a smaller value brings out weak
#'   differences.
#' @param main The title; `NULL` for the default, `""` for none.
#' @param label_width The longest text of a set label, in characters.
#' @param compare `NULL`, or a comparison of these scores by [wks_compare()]:
#'   each set's label is then followed by a mark of its smallest `fdr` across
#'   the comparison's contrasts, `***` below 0.001, `**` below 0.01 and `*`
#'   below 0.05. Give the rows of one contrast to mark by it alone.
#' @return Invisibly, the matrix of scores as drawn: sets from the top down,
#'   profiles from left to right (for the bar chart, the named vector of
#'   scores from the top down).
#' @seealso [wks_score()] for the scores; [wks_walk()] to see the walk
#'   behind one score; [wks_leading_edge()] for the members behind it.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' scores <- wks_score(profiles, sets, min_size = 5)
#' treatment <- sub("_.*", "", colnames(scores))
#' plot(scores, groups = treatment, max_sets = 20)
#'
#' # Chosen sets in a chosen order, on a narrower scale, by name.
#' wks_heatmap(scores, groups = treatment, sets = c("PLANTED_UP_A", "PLANTED_DOWN_A"),
#'             limit = 0.5, labels = "name")
#'
#' # A numeric grouping, drawn as a colour scale.
#' dose <- rep(seq(0, 1, length.out = 12), 2)
#' plot(scores, groups = data.frame(dose = dose), max_sets = 10)
#'
#' # One profile: a bar chart.
#' one <- wks_score(setNames(profiles$treated_01, rownames(profiles)), sets, min_size = 5)
#' plot(one, max_sets = 15)
wks_heatmap <- function(x, groups = NULL, sets = NULL, max_sets = 40, max_overlap = 0.5,
                        labels = c("description", "name"), cluster_sets = is.null(sets),
                        cluster_profiles = TRUE, center = TRUE, limit = NULL, main = NULL,
                        label_width = 40, compare = NULL) {
  scores <- heatmap_scores(x, groups)
  values <- scores$values
  check_plot_arguments(max_sets, limit, main, label_width, max_overlap)
  check_flag(center, "center")
  # Centring moves each row by a constant: the choice of sets, which ranks
  # them by their variance, and the clustering do not change.
  if (center) values <- values - rowMeans(values, na.rm = TRUE)
  labels <- choose_labels(labels)
  check_flag(cluster_sets, "cluster_sets")
  check_flag(cluster_profiles, "cluster_profiles")
  if (ncol(values) == 0L) {
    abort("`x` has no profiles to draw.", class = "varnolitex_x_error")
  }
  by_groups <- !is.null(group_r2(values[1L, , drop = FALSE], scores$groups))
  rows <- pick_sets(values, sets, max_sets, scores$sizes, scores$members, max_overlap,
                    scores$groups)
  shown <- values[rows, , drop = FALSE]
  tree <- if (cluster_sets && length(rows) > 1L) cluster(shown) else NULL
  # Rows run from the top down; the dendrogram draws its first leaf at the bottom.
  if (!is.null(tree)) rows <- rows[rev(tree$order)]
  columns <- profile_order(values[rows, , drop = FALSE], scores$order_groups, cluster_profiles)
  drawn <- values[rows, columns, drop = FALSE]
  if (is.null(limit)) {
    largest <- max(abs(drawn), na.rm = TRUE)
    limit <- if (!center || !is.finite(largest) || largest == 0) 1 else
      min(1, signif(ceiling(largest / 10^floor(log10(largest))) * 10^floor(log10(largest)), 1))
  }
  if (is.null(main)) {
    most <- if (by_groups) paste("most explained by",
      if (scores$group_title == "Group") "the groups" else scores$group_title) else
      if (is.null(scores$sizes)) "most variable" else "most variable beyond chance"
    count <- count_sets(length(rows), nrow(values), is.null(sets), most)
    main <- sprintf("%s%s in %d profiles", count, if (grepl(", the ", count)) "," else "",
                    ncol(values))
    if (!is.null(compare)) main <- paste0(main, "; fdr * < 0.05, ** < 0.01, *** < 0.001")
  }
  labels <- set_labels(scores, rows, label_width, labels)
  if (!is.null(compare)) labels <- paste0(labels, fdr_marks(compare, scores$names[rows]))
  draw_heatmap(drawn, labels = labels,
               groups = if (!is.null(scores$groups)) scores$groups[columns],
               group_title = scores$group_title, tree = tree, limit = limit, main = main,
               title = if (center) "Score - set mean" else "Score")
  invisible(drawn)
}

#' @rdname wks_heatmap
#' @param ... For `plot()`, the arguments of `wks_heatmap()` (for a single
#'   profile, only `sets`, `max_sets`, `max_overlap`, `labels`, `limit`,
#'   `main` and `label_width`).
#' @export
plot.wks_scores <- function(x, ...) {
  if (is.matrix(x)) return(wks_heatmap(x, ...))
  score_bars(x, ...)
}

# Marks of each set's smallest fdr in a comparison, "" for none.
fdr_marks <- function(compare, sets) {
  if (!is.data.frame(compare) || !all(c("set", "fdr") %in% names(compare))) {
    abort("`compare` must be a comparison from wks_compare(), with columns `set` and ",
          "`fdr`; not ", describe(compare), ".", class = "varnolitex_plot_error")
  }
  fdr <- suppressWarnings(tapply(compare$fdr, as.character(compare$set), min, na.rm = TRUE))
  fdr <- as.vector(fdr[sets])
  marks <- ifelse(fdr < 0.001, " ***", ifelse(fdr < 0.01, " **", ifelse(fdr < 0.05, " *", "")))
  ifelse(is.na(marks), "", marks)
}

# The scores as a plain matrix, with what is known of the sets (sizes,
# descriptions, members) and the profile groups: a factor, or numbers drawn
# on a colour scale; `order_groups` is the factor the profiles are ordered by.
heatmap_scores <- function(x, groups) {
  group_title <- "Group"
  if (is.data.frame(groups) && ncol(groups) == 1L) {
    group_title <- names(groups)
    groups <- groups[[1L]]
  }
  if (inherits(x, "SummarizedExperiment")) {
    if (!"score" %in% SummarizedExperiment::assayNames(x)) {
      abort("`x` must have an assay named \"score\"; its assays are ",
            if (length(SummarizedExperiment::assayNames(x))) {
              show_values(SummarizedExperiment::assayNames(x))
            } else "unnamed", ".", class = "varnolitex_x_error")
    }
    values <- as.matrix(SummarizedExperiment::assay(x, "score", withDimnames = TRUE))
    sets <- SummarizedExperiment::rowData(x)
    sizes <- sets$set_size
    descriptions <- sets$description
    members <- if (!is.null(sets$members)) as.list(sets$members)
    if (is.character(groups) && length(groups) == 1L) {
      columns <- names(SummarizedExperiment::colData(x))
      if (!groups %in% columns) {
        abort("`groups` must name a column of the colData of `x`; \"", groups,
              "\" is not among ", if (length(columns)) show_values(columns) else "none", ".",
              class = "varnolitex_plot_error")
      }
      group_title <- groups
      groups <- SummarizedExperiment::colData(x)[[groups]]
    }
  } else if (is.matrix(x) && (is.numeric(x) || is.logical(x))) {
    sizes <- attr(x, "set_size")
    descriptions <- attr(x, "description")
    if (!is.null(names(descriptions))) descriptions <- descriptions[rownames(x)]
    members <- attr(x, "members")
    values <- strip_scores(x)
  } else if (inherits(x, "wks_scores")) {
    abort("`x` holds the scores of a single profile; `plot()` draws them as a bar chart.",
          class = "varnolitex_x_error")
  } else {
    abort("`x` must be a matrix of scores from `wks_score()` or a SummarizedExperiment ",
          "with an assay named \"score\"; not ", describe(x), ".", class = "varnolitex_x_error")
  }
  if (nrow(values) == 0L) {
    abort("`x` has no sets to draw.", class = "varnolitex_x_error")
  }
  if (length(sizes) != nrow(values)) sizes <- NULL
  if (length(descriptions) != nrow(values)) descriptions <- NULL
  if (length(members) != nrow(values)) members <- NULL
  order_groups <- NULL
  if (!is.null(groups)) {
    if (!is.atomic(groups) && !is.factor(groups) || length(groups) != ncol(values)) {
      abort("`groups` must have one value per profile (", ncol(values), "); it has ",
            length(groups), ".", class = "varnolitex_plot_error")
    }
    if (is.numeric(groups) && !is.factor(groups)) {
      groups <- as.double(groups)
      order_groups <- addNA(factor(groups), ifany = TRUE)
    } else {
      groups <- factor(groups)
      if (nlevels(groups) > 12L) {
        abort("`groups`", if (group_title != "Group") sprintf(" (\"%s\")", group_title),
              " has ", nlevels(groups), " distinct values; at most 12 are drawn as ",
              "groups. Bin them first, for example with cut(), or give numbers to draw ",
              "them on a colour scale.", class = "varnolitex_plot_error")
      }
      groups <- addNA(groups, ifany = TRUE)
      order_groups <- groups
    }
  }
  list(values = values, sizes = sizes, names = rownames(values), descriptions = descriptions,
       members = members, groups = groups, order_groups = order_groups,
       group_title = group_title)
}

check_plot_arguments <- function(max_sets, limit, main, label_width, max_overlap = 1) {
  is_count <- function(v, least) {
    is.numeric(v) && length(v) == 1L && !is.na(v) && v >= least && v == trunc(v)
  }
  if (!is_count(max_sets, 1)) {
    abort("`max_sets` must be a whole number of at least 1.", class = "varnolitex_plot_error")
  }
  if (!(is.numeric(max_overlap) && length(max_overlap) == 1L && !is.na(max_overlap) &&
        max_overlap >= 0 && max_overlap <= 1)) {
    abort("`max_overlap` must be a number from 0 to 1.", class = "varnolitex_plot_error")
  }
  if (!is.null(limit) && !(is.numeric(limit) && length(limit) == 1L && is.finite(limit) &&
                           limit > 0)) {
    abort("`limit` must be a positive number.", class = "varnolitex_plot_error")
  }
  if (!is.null(main) && !(is.character(main) && length(main) == 1L && !is.na(main))) {
    abort("`main` must be one string or NULL.", class = "varnolitex_plot_error")
  }
  if (!is_count(label_width, 8)) {
    abort("`label_width` must be a whole number of at least 8.", class = "varnolitex_plot_error")
  }
}

choose_labels <- function(labels) {
  choices <- c("description", "name")
  if (identical(labels, choices)) return("description")
  if (!(is.character(labels) && length(labels) == 1L && labels %in% choices)) {
    abort("`labels` must be \"description\" or \"name\".", class = "varnolitex_plot_error")
  }
  labels
}

check_flag <- function(value, name) {
  if (!(is.logical(value) && length(value) == 1L && !is.na(value))) {
    abort("`", name, "` must be TRUE or FALSE.", class = "varnolitex_plot_error")
  }
}

# Row numbers of the sets to draw: those asked for, all when there are at
# most `max_sets`, or else the `max_sets` that the groups explain best, or
# without them that vary most beyond chance for their size (with one
# profile, those largest in absolute value), none of them sharing more than
# `max_overlap` of its members with one drawn before it.
pick_sets <- function(values, sets, max_sets, sizes = NULL, members = NULL, max_overlap = 1,
                      groups = NULL) {
  if (is.null(sets)) {
    if (nrow(values) <= max_sets) return(seq_len(nrow(values)))
    spread <- if (ncol(values) > 1L) apply(values, 1L, stats::var, na.rm = TRUE) else
      abs(values[, 1L])
    # Random sets vary as 1 / size: variance times size is variance beyond chance.
    if (ncol(values) > 1L && !is.null(sizes)) spread <- spread * as.double(sizes)
    explained <- group_r2(values, groups)
    ranked <- if (is.null(explained)) order(spread, decreasing = TRUE, na.last = TRUE) else
      order(explained, spread, decreasing = TRUE, na.last = TRUE)
    if (is.null(members) || max_overlap >= 1) {
      return(sort(ranked[seq_len(min(max_sets, nrow(values)))]))
    }
    return(sort(distinct_sets(ranked, members, max_sets, max_overlap)))
  }
  if (is.character(sets)) {
    rows <- match(sets, rownames(values))
    if (anyNA(rows)) {
      abort("`sets` names sets that `x` does not hold: ", show_values(sets[is.na(rows)]), ".",
            class = "varnolitex_plot_error")
    }
  } else if (is.numeric(sets)) {
    bad <- is.na(sets) | sets < 1 | sets > nrow(values) | sets != trunc(sets)
    if (any(bad)) {
      abort("`sets` has row numbers that are not whole numbers in 1..", nrow(values), ": ",
            show_values(sets[bad]), ".", class = "varnolitex_plot_error")
    }
    rows <- as.integer(sets)
  } else {
    abort("`sets` must be set names or row numbers; not ", describe(sets), ".",
          class = "varnolitex_plot_error")
  }
  if (length(rows) == 0L) abort("`sets` is empty.", class = "varnolitex_plot_error")
  unique(rows)
}

# Each row's share of its variance that `groups` explain (R^2): between
# groups for a factor or few numbers, along a line for many numbers; NULL
# when the groups cannot explain anything.
group_r2 <- function(values, groups) {
  if (is.null(groups) || ncol(values) < 3L) return(NULL)
  if (is.numeric(groups) && length(unique(groups[!is.na(groups)])) > 12L) {
    known <- !is.na(groups)
    r <- suppressWarnings(stats::cor(t(values[, known, drop = FALSE]), groups[known],
                                     use = "pairwise.complete.obs"))
    r2 <- as.vector(r)^2
  } else {
    g <- if (is.factor(groups)) groups else addNA(factor(groups), ifany = TRUE)
    g <- as.integer(droplevels(g))
    k <- max(g)
    if (k < 2L || k >= ncol(values)) return(NULL)
    indicator <- matrix(0, ncol(values), k)
    indicator[cbind(seq_along(g), g)] <- 1
    seen <- !is.na(values)
    v <- values
    v[!seen] <- 0
    n <- rowSums(seen)
    mean <- rowSums(v) / n
    counts <- seen %*% indicator
    sums <- v %*% indicator
    between <- rowSums(ifelse(counts > 0, sums^2 / pmax(counts, 1), 0)) - n * mean^2
    total <- rowSums(((v - mean) * seen)^2)
    r2 <- pmin(1, pmax(0, between / total))
    r2[!(total > 0)] <- 0
  }
  r2[is.na(r2)] <- 0
  r2
}

# Goes down `ranked`, keeping a set unless more than `max_overlap` of the
# members of the smaller of it and a set kept before are in both, until
# `max_sets` are kept. Kept sets are columns of a features-by-sets incidence
# matrix, so that each candidate costs one look-up per member.
distinct_sets <- function(ranked, members, max_sets, max_overlap) {
  universe <- unique(unlist(members[ranked], use.names = FALSE))
  inside <- matrix(FALSE, length(universe), max_sets)
  kept <- integer(0)
  kept_sizes <- integer(0)
  for (row in ranked) {
    at <- unique(match(members[[row]], universe))
    if (length(kept)) {
      shared <- colSums(inside[at, seq_along(kept), drop = FALSE])
      if (any(shared > max_overlap * pmin(length(at), kept_sizes))) next
    }
    kept <- c(kept, row)
    kept_sizes <- c(kept_sizes, length(at))
    inside[at, length(kept)] <- TRUE
    if (length(kept) == max_sets) break
  }
  kept
}

# Complete-linkage clustering of rows; missing scores count as 0 so that
# every distance is defined.
cluster <- function(values) {
  values[is.na(values)] <- 0
  stats::hclust(stats::dist(values))
}

# Column order: group by group, each clustered when asked.
profile_order <- function(values, groups, cluster_profiles) {
  parts <- if (is.null(groups)) list(seq_len(ncol(values))) else
    unname(split(seq_len(ncol(values)), as.integer(groups)))
  unlist(lapply(parts, function(j) {
    if (!cluster_profiles || length(j) < 3L) return(j)
    block <- t(values[, j, drop = FALSE])
    if (length(j) <= 2000L) return(j[cluster(block)$order])
    # Too many for pairwise distances: order along the main axis of variation.
    block[is.na(block)] <- 0
    axis <- svd(scale(block, scale = FALSE), nu = 1L, nv = 0L)$u[, 1L]
    j[order(axis)]
  }))
}

count_sets <- function(shown, total, picked, most = "most variable") {
  total_text <- big(total)
  if (shown == total) return(sprintf("%s %s", total_text, if (total == 1L) "set" else "sets"))
  if (picked) return(sprintf("%d of %s sets, the %s", shown, total_text, most))
  sprintf("%d of %s sets", shown, total_text)
}

# The labels of rows `rows`: each set's description (or name) shortened to
# `width`, then its name where the text was shortened or is not unique, and
# its size.
set_labels <- function(scores, rows, width, use = "description") {
  names <- scores$names
  if (is.null(names)) names <- as.character(seq_len(nrow(scores$values)))
  names <- names[rows]
  text <- names
  described <- logical(length(rows))
  if (use == "description" && !is.null(scores$descriptions)) {
    descriptions <- as.character(scores$descriptions)[rows]
    described <- !is.na(descriptions) & nzchar(descriptions)
    text[described] <- descriptions[described]
  }
  short <- shorten(text, width)
  repeated <- text %in% text[duplicated(text)]
  named <- described & (short != text | repeated)
  sizes <- if (!is.null(scores$sizes)) big(scores$sizes[rows])
  extra <- ifelse(named, names, "")
  if (!is.null(sizes)) extra <- ifelse(named, paste0(names, ", ", sizes), sizes)
  ifelse(nzchar(extra), sprintf("%s (%s)", short, extra), short)
}

# Texts longer than `width` cut in the middle, so that both ends stay, at
# word boundaries where they are near. Texts that would be cut alike are
# cut at their end instead, or else at their start, whichever tells them
# apart; those that differ only deep in the middle stay whole.
shorten <- function(text, width) {
  long <- nchar(text) > width
  out <- text
  out[long] <- cut_text(text[long], width, "middle")
  same <- text %in% text[duplicated(text)]
  for (where in c("end", "start", "none")) {
    clash <- long & !same & out %in% out[duplicated(out)]
    if (!any(clash)) break
    out[clash] <- if (where == "none") text[clash] else cut_text(text[clash], width, where)
  }
  out
}

# `where` says what goes: the middle, the end or the start. A cut end moves
# back to a space when one is in the last two fifths of the part kept, and
# the room it frees goes to the other part.
cut_text <- function(text, width, where) {
  room <- width - 3L
  keep_head <- function(t, n) {
    head <- substr(t, 1L, n)
    space <- max(gregexpr(" ", head, fixed = TRUE)[[1L]])
    cut_in_word <- !substr(t, n + 1L, n + 1L) %in% c(" ", "")
    if (cut_in_word && space > 0.6 * n) head <- substr(head, 1L, space - 1L)
    sub(" +$", "", head)
  }
  keep_tail <- function(t, n) {
    tail <- substring(t, nchar(t) - n + 1L)
    space <- regexpr(" ", tail, fixed = TRUE)
    cut_in_word <- substr(t, nchar(t) - n, nchar(t) - n) != " "
    if (cut_in_word && space > 0 && space <= 0.4 * n) tail <- substring(tail, space + 1L)
    sub("^ +", "", tail)
  }
  vapply(text, function(t) {
    switch(where,
           end = paste0(keep_head(t, room), "..."),
           start = paste0("...", keep_tail(t, room)),
           middle = {
             head <- keep_head(t, room - room %/% 3L)
             paste0(head, "...", keep_tail(t, room - nchar(head)))
           })
  }, "", USE.NAMES = FALSE)
}

score_palette <- function(n = 100L) grDevices::hcl.colors(n, "Blue-Red 3")

score_colours <- function(values, limit) {
  palette <- score_palette()
  at <- findInterval(pmax(pmin(values, limit), -limit), seq(-limit, limit, length.out = 101L),
                     all.inside = TRUE)
  ifelse(is.na(values), "grey80", palette[at])
}

# Numbers on a sequential scale from their lowest to their highest, missing
# ones in grey.
scale_colours <- function(values, n = 100L) {
  range <- range(values, na.rm = TRUE)
  if (!all(is.finite(range))) return(rep("grey60", length(values)))
  at <- if (range[1L] == range[2L]) rep(1L, length(values)) else
    1L + floor((n - 1L) * (values - range[1L]) / (range[2L] - range[1L]))
  out <- grDevices::hcl.colors(n, "viridis")[at]
  out[is.na(values)] <- "grey60"
  out
}

group_colours <- function(groups) {
  levels <- levels(groups)
  n <- length(levels)
  colours <- if (n <= 8L) grDevices::palette.colors(n + 1L, "Okabe-Ito")[-1L] else
    grDevices::hcl.colors(n, "Dynamic")
  colours <- unname(colours)
  colours[is.na(levels)] <- "grey60"
  colours
}

# Draws the panels: dendrogram, heatmap with set labels on its right, group
# bar above it, legends on the far right. Sizes are worked out in inches
# from the device, so that labels fit whatever its size.
draw_heatmap <- function(drawn, labels, groups, group_title, tree, limit, main,
                         title = "Score") {
  n_rows <- nrow(drawn)
  n_cols <- ncol(drawn)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  device <- graphics::par("din")
  line <- graphics::par("cin")[2L]
  top <- if (nzchar(main)) 0.45 else 0.1
  profile_names <- colnames(drawn)
  show_profiles <- !is.null(profile_names) && n_cols <= 60L
  cex_cols <- min(0.75, 0.9 * (device[1L] * 0.6 / n_cols) / line)
  bottom <- if (show_profiles) {
    0.15 + max(graphics::strwidth(profile_names, "inches", cex = cex_cols))
  } else 0.35
  bar <- if (is.null(groups)) 0 else 0.22
  cex_rows <- max(0.3, min(0.8, 0.85 * ((device[2L] - top - bar - bottom) / n_rows) / line))
  # Labels wider than their share of the device are drawn smaller rather
  # than over the legends.
  label_room <- 0.45 * device[1L] - 0.15
  label_inches <- max(graphics::strwidth(labels, "inches", cex = cex_rows))
  if (label_inches > label_room) cex_rows <- max(0.3, cex_rows * label_room / label_inches)
  right <- min(0.45 * device[1L],
               0.15 + max(graphics::strwidth(labels, "inches", cex = cex_rows)))
  legend_cex <- 0.75
  numeric_groups <- is.numeric(groups)
  legend_labels <- c(title, if (!is.null(groups)) {
    c(group_title, if (numeric_groups) format(range(groups, na.rm = TRUE)) else levels(groups))
  })
  legend_width <- 0.65 + max(0.6, graphics::strwidth(legend_labels, "inches", cex = legend_cex))
  dendrogram_width <- if (is.null(tree)) 0.1 else min(0.9, 0.1 * device[1L])

  # Panels are drawn in the order of their numbers: heatmap, group bar,
  # dendrogram, legends.
  panels <- c(2L, 1L, 3L)
  heights <- 1
  if (!is.null(groups)) {
    panels <- rbind(c(0L, 2L, 4L), c(3L, 1L, 4L))
    heights <- c(graphics::lcm(bar * 2.54), 1)
  }
  graphics::layout(matrix(panels, nrow = length(heights)),
                   widths = c(graphics::lcm(dendrogram_width * 2.54), 1,
                              graphics::lcm(legend_width * 2.54)),
                   heights = heights)
  # layout() shrinks text on grids like this one; the sizes above assume it doesn't.
  graphics::par(oma = c(0, 0, top, 0) / line, xaxs = "i", yaxs = "i", cex = 1)

  # 1: the heatmap.
  graphics::par(mai = c(bottom, 0, if (is.null(groups)) 0.05 else 0, right))
  graphics::plot.new()
  graphics::plot.window(xlim = c(0.5, n_cols + 0.5), ylim = c(0.5, n_rows + 0.5))
  colours <- matrix(score_colours(drawn, limit), n_rows, n_cols)
  graphics::rasterImage(grDevices::as.raster(colours), 0.5, 0.5, n_cols + 0.5, n_rows + 0.5,
                        interpolate = FALSE)
  # Lines between groups, and between the values of a numeric grouping of few.
  if (!is.null(groups) && (!numeric_groups || length(unique(groups)) <= 12L)) {
    change <- groups[-1L] != groups[-n_cols] | xor(is.na(groups[-1L]), is.na(groups[-n_cols]))
    graphics::abline(v = which(change %in% TRUE) + 0.5, col = "white", lwd = 1.5)
  }
  graphics::box(col = "grey40")
  graphics::axis(4L, at = rev(seq_len(n_rows)), labels = labels, las = 1L, tick = FALSE,
                 cex.axis = cex_rows, line = -0.6, col.axis = "grey10")
  if (show_profiles) {
    graphics::axis(1L, at = seq_len(n_cols), labels = profile_names, las = 2L, tick = FALSE,
                   cex.axis = cex_cols, line = -0.6, col.axis = "grey10")
  } else {
    graphics::mtext(sprintf("%d profiles", n_cols), side = 1L, line = 0.3, cex = 0.8,
                    col = "grey20")
  }

  # 2: the group bar.
  if (!is.null(groups)) {
    graphics::par(mai = c(0.03, 0, 0.02, right))
    graphics::plot.new()
    graphics::plot.window(xlim = c(0.5, n_cols + 0.5), ylim = c(0, 1))
    fill <- if (numeric_groups) scale_colours(groups) else group_colours(groups)[as.integer(groups)]
    graphics::rasterImage(grDevices::as.raster(matrix(fill, 1L)), 0.5, 0, n_cols + 0.5, 1,
                          interpolate = FALSE)
    graphics::mtext(group_title, side = 4L, las = 1L, line = 0.3, cex = cex_rows,
                    col = "grey10")
  }

  # 3: the dendrogram of the sets.
  graphics::par(mai = c(bottom, 0.05, if (is.null(groups)) 0.05 else 0, 0))
  if (is.null(tree)) {
    graphics::plot.new()
  } else {
    graphics::plot(stats::as.dendrogram(tree), horiz = TRUE, leaflab = "none", axes = FALSE,
                   yaxs = "i", edgePar = list(col = "grey35"))
  }

  # 4: the legends.
  graphics::par(mai = c(bottom, 0.1, 0.05, 0.1))
  graphics::plot.new()
  height <- graphics::par("pin")[2L]
  # Keep the colour bar of the scale about 2 inches tall, whatever the device.
  ramp <- min(0.45, 2 / height)
  graphics::plot.window(xlim = c(0, 1), ylim = c(0, 1))
  steps <- seq(1 - ramp, 1 - 0.06, length.out = 101L)
  graphics::rect(0.05, steps[-101L], 0.3, steps[-1L], col = score_palette(), border = NA)
  graphics::rect(0.05, steps[1L], 0.3, steps[101L], border = "grey40")
  ticks <- c(-1, -0.5, 0, 0.5, 1) * limit
  graphics::text(0.33, steps[1L] + (ticks + limit) / (2 * limit) * (steps[101L] - steps[1L]),
                 labels = format(ticks, drop0trailing = TRUE), adj = 0, cex = legend_cex)
  graphics::text(0.05, 1 - 0.02, title, adj = c(0, 0.5), cex = legend_cex, font = 2L)
  if (!is.null(groups) && numeric_groups) {
    draw_scale_legend(groups, group_title, top = 1 - ramp - 0.1, height = min(0.3, 1.2 / height),
                      cex = legend_cex)
  } else if (!is.null(groups)) {
    graphics::legend(0, 1 - ramp - 0.08, legend = ifelse(is.na(levels(groups)), "NA",
                                                         levels(groups)),
                     fill = group_colours(groups), border = NA, bty = "n",
                     title = group_title, title.adj = 0, title.font = 2L,
                     cex = legend_cex, xpd = NA)
  }
  if (nzchar(main)) graphics::mtext(main, side = 3L, outer = TRUE, line = 0.5, font = 2L)
}

# The colour scale of a numeric grouping, under the score's: its title, a
# bar from the lowest value (bottom) to the highest, and a grey key for
# missing values.
draw_scale_legend <- function(groups, title, top, height, cex) {
  graphics::text(0.05, top, title, adj = c(0, 0.5), cex = cex, font = 2L)
  bottom <- top - 0.04 - height
  steps <- seq(bottom, top - 0.04, length.out = 101L)
  graphics::rect(0.05, steps[-101L], 0.3, steps[-1L], col = grDevices::hcl.colors(100L, "viridis"),
                 border = NA)
  graphics::rect(0.05, steps[1L], 0.3, steps[101L], border = "grey40")
  ticks <- pretty(groups, n = 4L)
  range <- range(groups, na.rm = TRUE)
  ticks <- ticks[ticks >= range[1L] & ticks <= range[2L]]
  if (range[1L] == range[2L]) ticks <- range[1L]
  at <- if (range[1L] == range[2L]) (steps[1L] + steps[101L]) / 2 else
    steps[1L] + (ticks - range[1L]) / (range[2L] - range[1L]) * (steps[101L] - steps[1L])
  graphics::text(0.33, at, labels = format(ticks, drop0trailing = TRUE), adj = 0, cex = cex)
  if (anyNA(groups)) {
    graphics::rect(0.05, bottom - 0.06, 0.3, bottom - 0.03, col = "grey60", border = NA)
    graphics::text(0.33, bottom - 0.045, "NA", adj = 0, cex = cex)
  }
}

# One profile: horizontal bars, highest score at the top.
score_bars <- function(x, ...) {
  extra <- list(...)
  allowed <- c("sets", "max_sets", "max_overlap", "labels", "limit", "main", "label_width")
  unknown <- setdiff(names(extra), allowed)
  if (length(unknown) || length(extra) && is.null(names(extra)) ||
      any(!nzchar(names(extra)))) {
    abort("For the scores of a single profile, `plot()` takes only ",
          paste0("`", allowed, "`", collapse = ", "), "; not ",
          show_values(if (length(unknown)) unknown else "unnamed arguments"), ".",
          class = "varnolitex_plot_error")
  }
  do.call(draw_bars, c(list(x), extra))
}

draw_bars <- function(x, sets = NULL, max_sets = 40, max_overlap = 0.5,
                      labels = c("description", "name"), limit = 1, main = NULL,
                      label_width = 40) {
  check_plot_arguments(max_sets, limit, main, label_width, max_overlap)
  if (is.null(limit)) limit <- 1
  values <- strip_scores(x)
  if (length(values) == 0L) abort("`x` has no sets to draw.", class = "varnolitex_x_error")
  column <- matrix(values, ncol = 1L, dimnames = list(names(values), NULL))
  descriptions <- attr(x, "description")
  if (!is.null(names(descriptions))) descriptions <- descriptions[names(values)]
  known <- list(values = column, names = names(values), sizes = attr(x, "set_size"),
                descriptions = descriptions, members = attr(x, "members"))
  known[c("sizes", "descriptions", "members")] <- lapply(
    known[c("sizes", "descriptions", "members")],
    function(v) if (length(v) == length(values)) v
  )
  rows <- pick_sets(column, sets, max_sets, known$sizes, known$members, max_overlap)
  rows <- rows[order(values[rows], decreasing = TRUE)]
  labels <- set_labels(known, rows, label_width, choose_labels(labels))
  if (is.null(main)) {
    main <- count_sets(length(rows), length(values), is.null(sets), "largest in absolute value")
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  cex <- max(0.3, min(0.8, 0.8 * ((graphics::par("din")[2L] - 1) / length(rows)) /
                        graphics::par("cin")[2L]))
  line <- graphics::par("csi")
  left <- min(0.5 * graphics::par("din")[1L],
              line + max(graphics::strwidth(labels, "inches", cex = cex)))
  graphics::par(mai = c(3.5 * line, left, (if (nzchar(main)) 2.5 else 0.5) * line, line))
  shown <- values[rows]
  graphics::barplot(rev(pmax(pmin(shown, limit), -limit)), horiz = TRUE,
                    names.arg = rev(labels), las = 1L, cex.names = cex,
                    col = rev(score_colours(shown, limit)), border = NA, space = 0.15,
                    xlim = c(-limit, limit), xlab = "Score", main = main, cex.main = 1,
                    mgp = c(2.2, 0.7, 0))
  graphics::abline(v = 0, col = "grey40")
  invisible(shown)
}
