#' The members that drive each score
#'
#' `wks_leading_edge()` takes the same arguments as [wks_score()] and returns,
#' for every kept set and profile, the members that drive the score, the
#' leading edge of its walk (see [wks_walk()]): for a score of 0 or more, the
#' top edge, the members ranked at or above the walk's highest point; for a
#' negative score, the bottom edge, those below its lowest point. The column
#' `edge` says which. Under `ties = "orders"` (the default) a tied profile's
#' edge is taken in each of the four orders its score averages (see the Ties
#' section of [wks_score()]), at the end the score's sign says: every member
#' in the edge of at least one order is listed, `block_share` gives the
#' share of the four orders whose edge holds it, and a member of the largest
#' tie run takes the run's centre as its `rank`. These edges are the orders'
#' own, so they need not match the extremes of the mean walk that
#' [wks_walk()] draws. Under `ties = "expected"` the
#' highest point may lie inside a run of tied features: the edge then holds
#' the members of the runs the walk has entered by its highest point, and
#' a column `block_share` gives, for each, the share of its run that the
#' walk has passed there (below the lowest point, the share still to come);
#' 1 for the members walked whole, and the column appears only when some
#' member's share is below 1. A tied member's `rank` is then its run's
#' centre. Under `"average"` the walk's extremes lie at the ends of runs,
#' so a tied run is in or out of the edge whole. On tied profiles the
#' edges come from the same walk as the scores, for all sets at once. A
#' signed set gives the leading edge of
#' each half, each by the sign of its own score: the up half's members near
#' the top when it scores positive, the down half's near the bottom when it
#' scores negative.
#'
#' With `groups`, only the members that are in the edge at one end of at
#' least `share` of a group's profiles are kept, the members shared by the
#' group: a member's top and bottom edges are counted apart, each against all
#' of the group's profiles, so that a member at the bottom of most of a
#' group's profiles is in its shared bottom edge and not in its top edge. A
#' group whose profiles score on both sides of 0 may share members at both
#' ends; filter on `edge` to keep one.
#'
#' Leading edges are computed in this process, a block of profiles at a time;
#' they agree with [wks_walk()] on every profile and set, but under
#' `"orders"` on tied profiles (above).
#'
#' @inheritParams wks_score
#' @param groups `NULL`, or one group per profile of `x` (a vector or factor,
#'   such as a column of its `colData`), to keep the members shared by each
#'   group's leading edges.
#' @param share With `groups`, the smallest share of a group's profiles in
#'   whose leading edge a member must be, a number in (0, 1].
#' @return A data frame with one row per member in a leading edge: `set`,
#'   `profile` (as in [as.data.frame.wks_scores()]), `member` (the feature's
#'   name, or its row number when `x` has no feature names) and `rank` (its
#'   place in the walk, 1 being the highest standardised value), `edge`
#'   (`"top"` or `"bottom"`, by the sign of the score), with
#'   `block_share` (see above), `direction` (`"up"`, `"down"` or `NA` for
#'   plain sets) when any set is
#'   signed and `group` with `groups`. Rows are ordered by profile, set and
#'   rank.
#' @seealso [wks_walk()] to see one walk and its extremes; [wks_score()]
#'   for the scores and their arguments; [wks_p()] for their significance.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' edges <- wks_leading_edge(profiles, sets, min_size = 5)
#' head(edges)
#' # Members in the edge at one end of at least 80% of the treated profiles.
#' group <- sub("_.*", "", colnames(profiles))
#' shared <- wks_leading_edge(profiles, sets, min_size = 5, groups = group, share = 0.8)
#' unique(shared[shared$group == "treated", c("set", "edge", "member")])
wks_leading_edge <- function(x, sets, center = 0, scale = 1, min_size = 1, max_size = Inf,
                             ties = c("orders", "expected", "average", "stable", "random"), positions = FALSE,
                             block_size = NULL, assay = NULL, groups = NULL, share = 0.5) {
  prepared <- prepare_call(x, sets, center, scale, min_size, max_size, ties, positions, assay,
                           check = function(profiles) {
                             list(groups = check_groups(groups, share, profiles$n_profiles))
                           })
  profiles <- prepared$profiles
  ties <- prepared$ties
  groups <- prepared$checked$groups
  n <- profiles$n_features
  kept <- prepared$kept
  scoring <- prepared$scoring
  blocks <- column_blocks(profiles$n_profiles, n, block_size, profiles$block_values, 1L,
                          profiles$block_step)
  edges <- vector("list", profiles$n_profiles)
  cache <- new.env(parent = emptyenv())
  for (block in blocks) {
    part <- part_reader(read_part(local_part(profiles, block)))
    for (k in seq_along(block)) {
      values <- part$column(k)
      if (!is.null(scoring$order)) values <- values[scoring$order]
      z <- (as.double(values) - scoring$centers) / scoring$scales
      if (anyNA(z)) {
        score_profile(values, list(), scoring$centers, scoring$scales,
                      profile_label(profiles, block[k]), profiles$features, scoring$order)
      }
      runs <- if (ties %in% c("expected", "average")) tie_runs(z)
      draws <- if (ties == "orders") orders_places(z, scoring$listing)
      cuts <- if (!is.null(draws)) {
        orders_kernel(values, scoring, 2L, profile_label(profiles, block[k]))
      }
      scores <- if (is.null(cuts)) {
        profile_scores(values, scoring, profile_label(profiles, block[k]), cache)
      } else {
        s <- cuts$score
        (((s[1L, ] + s[2L, ]) + s[3L, ]) + s[4L, ]) / 4
      }
      edge <- if (!is.null(draws)) orders_edges(scoring$positions, draws, scores >= 0, cuts) else
        if (is.null(runs)) profile_edges(z, scoring$positions) else
        tied_edges(z, scoring$positions, runs, ties)
      # Which end each edge is at follows the sign of its entry's score.
      edge$top <- scores[edge$set] >= 0
      edges[[block[k]]] <- edge
    }
  }
  edge_frame(edges, kept, profiles, scoring$order, groups)
}

check_groups <- function(groups, share, n_profiles) {
  # Checked even without `groups`, so that a mistyped call is not taken quietly.
  if (!is.numeric(share) || length(share) != 1L || is.na(share) || share <= 0 || share > 1) {
    abort("`share` must be a number in (0, 1], the share of a group's profiles whose ",
          "leading edge holds a member; not ",
          if (is.numeric(share)) show_values(share) else describe(share), ".",
          class = "varnolitex_groups_error")
  }
  if (is.null(groups)) return(NULL)
  if (is.factor(groups)) groups <- as.character(groups)
  if (!is.atomic(groups) || !is.null(dim(groups)) || length(groups) != n_profiles ||
      anyNA(groups)) {
    abort("`groups` must give one group, not missing, for each of the ", n_profiles,
          " profiles of `x`; it is ", if (!is.atomic(groups)) describe(groups) else
            paste0(length(groups), " values", if (anyNA(groups)) ", some missing"), ".",
          class = "varnolitex_groups_error")
  }
  list(group = as.character(groups), share = share)
}

# All profiles' edges as one data frame, members named as in `x`.
edge_frame <- function(edges, kept, profiles, order, groups) {
  len <- vapply(edges, function(e) length(e$set), integer(1))
  entry <- unlist(lapply(edges, `[[`, "set"), use.names = FALSE)
  member <- unlist(lapply(edges, `[[`, "member"), use.names = FALSE) + 1L
  if (!is.null(order)) member <- order[member]
  # Each entry's set and direction.
  set_of_entry <- integer(length(kept$positions))
  set_of_entry[kept$up] <- seq_along(kept$names)
  set_of_entry[kept$down[kept$signed]] <- which(kept$signed)
  direction <- rep(NA_character_, length(kept$positions))
  direction[kept$up[kept$signed]] <- "up"
  direction[kept$down[kept$signed]] <- "down"
  profile_names <- if (profiles$single) NA_character_ else if (is.null(profiles$profile_names))
    as.character(seq_len(profiles$n_profiles)) else profiles$profile_names
  profile <- rep.int(seq_len(profiles$n_profiles), len)
  rank <- unlist(lapply(edges, `[[`, "rank"), use.names = FALSE)
  share <- unlist(lapply(edges, `[[`, "share"), use.names = FALSE)
  if (length(share) != length(rank)) share <- NULL
  top <- unlist(lapply(edges, `[[`, "top"), use.names = FALSE)
  if (!is.null(groups)) {
    # Members in the edges at one end of at least `share` of their group's
    # profiles, counted by one whole number per (entry, member, end, group),
    # exact in a double.
    group_of <- match(groups$group, unique(groups$group))
    group <- group_of[profile]
    key <- (((entry - 1) * as.double(profiles$n_features) + (member - 1)) * 2 + top) *
      max(group_of) + group
    key <- match(key, unique(key))
    keep <- which(tabulate(key)[key] >= groups$share * tabulate(group_of)[group])
    entry <- entry[keep]
    member <- member[keep]
    profile <- profile[keep]
    rank <- rank[keep]
    share <- share[keep]
    top <- top[keep]
  }
  out <- data.frame(
    set = kept$names[set_of_entry[entry]],
    profile = profile_names[profile],
    member = if (is.null(profiles$features)) member else profiles$features[member],
    rank = rank,
    edge = c("bottom", "top")[top + 1L],
    stringsAsFactors = FALSE
  )
  if (!is.null(share) && any(share < 1)) out$block_share <- share
  if (any(kept$signed)) out$direction <- direction[entry]
  if (!is.null(groups)) out$group <- groups$group[profile]
  row.names(out) <- NULL
  out
}
