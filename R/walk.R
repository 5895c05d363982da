#' The walk behind one score
#'
#' `wks_walk()` retraces, for one profile and one set, the running sum that
#' [wks_score()] summarises: from the feature with the highest standardised
#' value down, each member raises the sum by its weight and each other
#' feature lowers it by a constant step. It takes the same arguments as the
#' score, so it walks the features as the score does. Under `ties =
#' "orders"` (the default) a tied profile's score is the mean of four
#' orders' scores (see the Ties section of [wks_score()]), and the walk is
#' the mean of those four orders' walks at each place: `hit` is the share of
#' the orders that hold a member there, `feature` and `member` are those of
#' the first order, and `highest` and `lowest` are the mean walk's extreme
#' points, which add up to the score of the mean walk, near the score but
#' not the score itself (the mean of the four orders' extremes). Under
#' `"expected"` the walk is the mean over all orders of tied
#' features: it passes every place of a tied run, each carrying the
#' run's share of hits (`hit`, h/t for a run of t places holding h
#' members), and its highest and lowest points may lie inside a run; the
#' plot draws the tied members of a run as a band over it with their
#' count, not at places of their own. Under `"average"` tied features share
#' one place, and the walk and its plot take a run of them in one step
#' (`running_sum` holds the sum at the run's end for each of its features;
#' `block` numbers the runs of tied features from the top under both); under `"stable"` they are walked from the last row to the
#' first (`wks_walk(c(a = 0, b = 0, c = 0), "a", ties = "stable")` walks c,
#' b, a); under `"random"` in the order the score draws, so that the same seed
#' gives the same walk. `plot()` draws the walk; `print()` sums it up.
#'
#' The walk agrees with the score: its highest and lowest points add up to
#' it exactly, for every tie mode but `"orders"` on tied profiles (above),
#' computed centers and scales, and positions. A set of every feature walks up to 1, the score it gets; a set
#' with no member among the features is refused, since its walk would show
#' nothing (its score is -1 when `min_size = 0` keeps it). A set whose only member has
#' centred rank 0 has weights that sum to 0: its walk stops at that member and
#' keeps its value to the end, and the score is that value.
#'
#' @param x The profiles, as for [wks_score()]: a named numeric vector, a
#'   matrix, data frame, sparse or delayed matrix, or an experiment. Centers
#'   and scales given by name are computed across all its profiles.
#' @param set The set: a character vector of feature names or an integer
#'   vector of positions (from 1), or a named list holding one such vector
#'   (its name is used in the title).
#' @param profile The profile to walk, by column name or number; may be left
#'   out when `x` holds one profile.
#' @inheritParams wks_score
#' @return An object of class `wks_walk`: a list with `set` (the set's name),
#'   `profile` (the profile's column name or, for a vector, the expression
#'   given as `x`), `size` (the set's size after matching), `n_features`,
#'   `score` (identical to [wks_score()]'s), `highest` and `lowest` (place and
#'   value of the walk's extreme points, place 0 being the start; their values
#'   sum exactly to the score but under `"orders"`), `ties`, and `walk`, a
#'   data frame with one row
#'   per place: `place`, `feature`, `member`, `running_sum` and `block`, and
#'   under `"expected"` and `"orders"` ties `hit`, the share of a hit the
#'   place carries.
#' @param positions `TRUE` to read numbers in `set` as row positions of `x`
#'   even though `x` has feature names.
#' @seealso [wks_score()] for the scores and the Ties section;
#'   [wks_leading_edge()] for the members at the walk's extremes.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- read_gmt(system.file("extdata", "example-sets.gmt", package = "Varnolitex"))
#' walk <- wks_walk(profiles, sets["PLANTED_UP_A"], profile = "treated_01")
#' walk
#' plot(walk)
#' plot(walk, main = "Planted set A", col = "darkgreen", lwd = 3)
wks_walk <- function(x, set, center = 0, scale = 1, ties = c("orders", "expected", "average", "stable", "random"),
                     positions = FALSE, profile = NULL, assay = NULL) {
  halves <- signed_walk_halves(set)
  if (!is.null(halves)) return(walk_signed(match.call(), parent.frame(), halves))
  prepared <- prepare_call(x, set, center, scale, ties = ties, positions = positions,
                           assay = assay, one_set = TRUE, check = function(profiles) {
    j <- choose_profile(profile, profiles)
    if (profiles$n_features == 0L) {
      abort("`x` has no features, so there is no walk.", class = "varnolitex_x_error")
    }
    list(j = j)
  })
  profiles <- prepared$profiles
  ties <- prepared$ties
  j <- prepared$checked$j
  name <- profiles$profile_names[j]
  if (is.null(name) || is.na(name) || !nzchar(name)) {
    name <- deparse1(substitute(x))
    if (nchar(name) > 40L) name <- paste0(substr(name, 1L, 37L), "...")
    if (profiles$n_profiles > 1L) name <- sprintf("%s, profile %d", name, j)
  }
  n <- profiles$n_features
  set <- prepared$set_list
  matched <- prepared$matched
  scorer <- prepared$scoring
  values <- part_columns(profiles$block(j))[[1L]]
  if (!is.null(scorer$order)) values <- values[scorer$order]
  score <- profile_scores(values, scorer, profile_label(profiles, j))

  z <- (as.double(values) - scorer$centers) / scorer$scales
  from_top <- rev(order(z, seq_len(n), method = "radix"))
  runs <- if (scorer$mode$walks) tie_runs(z) else NULL
  member <- logical(n)
  member[scorer$positions[[1L]] + 1L] <- TRUE
  member <- member[from_top]
  w <- sum(member)
  hit <- as.double(member)
  tied <- if (!is.null(runs)) tied_walk(z, runs, scorer$positions[[1L]], ties)
  draws <- if (isTRUE(scorer$mode$orders)) orders_places(z, scorer$listing)
  if (!is.null(draws)) {
    # The mean of the four orders' walks, drawn along the first order.
    from_top <- draws$orders[[1L]]
    member <- logical(n)
    member[scorer$positions[[1L]] + 1L] <- TRUE
    member <- member[from_top]
    tied <- orders_walk(scorer$positions[[1L]], draws)
    # Its extremes, at any place (the first of equal ones).
    sums <- c(0, tied$running)
    tied$highest <- list(place = which.max(sums) - 1L, value = max(sums))
    tied$lowest <- list(place = which.min(sums) - 1L, value = min(sums))
    runs <- tie_runs(z)
  }
  if (is.null(runs)) {
    block <- seq_len(n)
  } else {
    block <- runs$block[from_top]
  }
  # Untied walks, and the routine's special sets, replay the routine's own
  # arithmetic, so that their extremes add up to its score bit for bit.
  running <- if (is.null(tied)) running_sum(member) else tied$running
  if (!is.null(tied$hit)) hit <- tied$hit
  rows <- if (is.null(scorer$order)) from_top else scorer$order[from_top]
  features <- if (is.null(profiles$features)) as.character(rows) else profiles$features[rows]
  if (is.null(tied$highest)) {
    # The extremes are taken at the ends of runs, where tied features end.
    ends <- c(0L, which(c(block[-1L] != block[-n], TRUE)))
    sums <- c(0, running[ends])
    highest <- list(place = ends[which.max(sums)], value = max(sums))
    lowest <- list(place = ends[which.min(sums)], value = min(sums))
  } else {
    highest <- tied$highest
    lowest <- tied$lowest
  }
  walk <- data.frame(place = seq_len(n), feature = features, member = member,
                     running_sum = running, block = block, stringsAsFactors = FALSE)
  if (scorer$mode$mean_walk || !is.null(draws)) walk$hit <- hit
  structure(list(
    set = names(set), profile = name, size = w, n_features = n, score = score,
    ties = ties, highest = highest, lowest = lowest, walk = walk
  ), class = "wks_walk")
}

# The profile of `x` that `profile` names or numbers; NULL for the only one.
choose_profile <- function(profile, profiles) {
  k <- profiles$n_profiles
  if (is.null(profile)) {
    if (k == 1L) return(1L)
    abort("`x` holds ", k, " profiles; choose the one to walk with `profile =`, by name ",
          "or number.", class = "varnolitex_x_error")
  }
  if (is.character(profile) && length(profile) == 1L && !is.na(profile)) {
    j <- match(profile, profiles$profile_names)
    if (is.na(j)) {
      abort("`profile` \"", profile, "\" is not among the profile (column) names of `x`.",
            class = "varnolitex_x_error")
    }
    return(j)
  }
  if (is.numeric(profile) && length(profile) == 1L && !is.na(profile) && profile >= 1 &&
      profile <= k && profile == trunc(profile)) {
    return(as.integer(profile))
  }
  abort("`profile` must be one profile name or a number in 1..", k, "; not ",
        if (is.atomic(profile)) show_values(profile) else describe(profile), ".",
        class = "varnolitex_x_error")
}

#' @rdname wks_walk
#' @param ... For `plot()`, graphical parameters passed on to
#'   [plot.default()] for the line, such as `main`, `xlab`, `ylab`, `col`,
#'   `lwd`, `type` or `ylim`; they replace the defaults. The default title
#'   names the set and the profile. Ignored by `print()`.
#' @export
print.wks_walk <- function(x, ...) {
  cat(sprintf("<wks_walk> set \"%s\" in profile \"%s\": %d of %d features\n", x$set,
              x$profile, x$size, x$n_features))
  cat(sprintf("score %s (highest %s at place %d, lowest %s at place %d)\n",
              format(x$score, digits = 4), format(x$highest$value, digits = 4),
              x$highest$place, format(x$lowest$value, digits = 4), x$lowest$place))
  invisible(x)
}

#' @rdname wks_walk
#' @export
plot.wks_walk <- function(x, ...) {
  walk <- x$walk
  # Under "average" tied features share one place: their block is drawn as
  # one step. The expected walk passes every place.
  block <- if (is.null(walk$block) || x$ties %in% c("expected", "orders")) walk$place else
    walk$block
  ends <- c(block[-1L] != block[-length(block)], TRUE)
  sums <- c(0, walk$running_sum[ends])
  range_y <- range(sums)
  # Bands of tied members carry a count above them: room below the walk keeps
  # it clear of the lowest point's label.
  banded <- !is.null(walk$hit) && any(walk$member & tabulate(walk$block)[walk$block] > 1L)
  defaults <- list(
    type = "l", lwd = 1.5, col = "grey20",
    ylim = range_y + c(if (banded) -0.2 else -0.08, 0.04) * max(diff(range_y), 0.1),
    xlab = "Place in the ordering (highest standardised value first)",
    ylab = "Running sum",
    main = sprintf("%s\nin %s, score %s", x$set, x$profile, format(x$score, digits = 3))
  )
  given <- list(...)
  defaults <- defaults[setdiff(names(defaults), names(given))]
  do.call(graphics::plot.default, c(list(c(0, walk$place[ends]), sums), given, defaults))
  graphics::abline(h = 0, lty = 2, col = "grey55")
  if (is.null(walk$hit)) {
    graphics::rug(walk$place[walk$member], side = 1, ticksize = 0.05, lwd = 1.5, col = "steelblue4")
  } else {
    # Members tied with other features hold no place of their own: their
    # block is drawn as a band with their count at its centre.
    size <- tabulate(walk$block)[walk$block]
    graphics::rug(walk$place[walk$member & size == 1L], side = 1, ticksize = 0.05, lwd = 1.5,
                  col = "steelblue4")
    tied <- which(tapply(walk$member & size > 1L, walk$block, any))
    if (length(tied)) {
      from <- tapply(walk$place, walk$block, min)[tied] - 1
      to <- tapply(walk$place, walk$block, max)[tied]
      count <- tapply(walk$member, walk$block, sum)[tied]
      usr <- graphics::par("usr")
      band <- usr[3L] + c(0, 0.035) * diff(usr[3:4])
      graphics::rect(from, band[1L], to, band[2L], col = grDevices::adjustcolor("steelblue", 0.35),
                     border = "steelblue4")
      graphics::text((from + to) / 2, band[2L], labels = paste(count, "tied"), pos = 3, cex = 0.7,
                     col = "steelblue4")
    }
  }
  places <- c(x$highest$place, x$lowest$place)
  graphics::points(places, c(x$highest$value, x$lowest$value),
                   pch = 19, col = c("firebrick", "navy"))
  graphics::text(places, c(x$highest$value, x$lowest$value),
                 labels = sprintf(c("highest %.3f", "lowest %.3f"),
                                  c(x$highest$value, x$lowest$value)),
                 pos = ifelse(places > 0.7 * x$n_features, 2, 4), cex = 0.8,
                 col = c("firebrick", "navy"))
  invisible(x)
}
