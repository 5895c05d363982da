#' The walk behind one score
#'
#' `wks_walk()` retraces, for one profile and one set, the running sum that
#' [wks_score()] summarises: from the feature with the highest standardised
#' value down, each member raises the sum by its weight and each other
#' feature lowers it by a constant step. Features with equal standardised
#' values are walked from the last to the first in feature order, as the
#' score walks them: `wks_walk(c(a = 0, b = 0, c = 0), "a")` walks c, b, a.
#' `plot()` draws the walk; `print()` sums it up.
#'
#' The walk always agrees with the score. An empty set walks straight down
#' to -1 and a set of every feature up to 1, the scores such sets get. A set
#' whose only member has centred rank 0 has weights that sum to 0: its walk
#' stops at that member and keeps its value to the end, and the score is that
#' value.
#'
#' @param x One profile: a named numeric vector, or a one-column matrix or
#'   data frame (as for [wks_score()]).
#' @param set The set: a character vector of feature names or an integer
#'   vector of positions (from 1), or a named list holding one such vector
#'   (its name is used in the title).
#' @inheritParams wks_score
#' @return An object of class `wks_walk`: a list with `set` (the set's name),
#'   `profile` (the profile's column name or, for a vector, the expression
#'   given as `x`), `size` (the set's size after matching), `n_features`,
#'   `score` (identical to [wks_score()]'s), `highest` and `lowest` (place and
#'   value of the walk's extreme points, place 0 being the start; their values
#'   sum exactly to the score), and `walk`, a data frame with one row per
#'   place: `place`, `feature`, `member` and `running_sum`.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- read_gmt(system.file("extdata", "example-sets.gmt", package = "Varnolitex"))
#' walk <- wks_walk(profiles[, "treated_01", drop = FALSE], sets["PLANTED_UP_A"])
#' walk
#' plot(walk)
#' plot(walk, main = "Planted set A", col = "darkgreen", lwd = 3)
wks_walk <- function(x, set, center = 0, scale = 1, positions = FALSE) {
  halves <- signed_walk_halves(set)
  if (!is.null(halves)) return(walk_signed(match.call(), parent.frame(), halves))
  profiles <- as_profiles(x)
  if (profiles$n_profiles != 1L) {
    abort("`x` must hold one profile; it has ", profiles$n_profiles, ".",
          class = "varnolitex_x_error")
  }
  if (profiles$n_features == 0L) {
    abort("`x` has no features, so there is no walk.", class = "varnolitex_x_error")
  }
  profile <- profiles$profile_names[1L]
  if (is.null(profile) || is.na(profile) || !nzchar(profile)) {
    profile <- deparse1(substitute(x))
    if (nchar(profile) > 40L) profile <- paste0(substr(profile, 1L, 37L), "...")
  }
  if (is.list(set) && !is.data.frame(set)) {
    if (length(set) != 1L) {
      abort("`set` must be one set; it is a list of ", length(set), ".",
            class = "varnolitex_set_error")
    }
    if (is.null(names(set)) || !nzchar(names(set))) names(set) <- "set"
  } else {
    set <- list(set = set)
  }
  n <- profiles$n_features
  matched <- match_sets(check_set_list(set, "set"), profiles$features, n, "set", positions)
  values <- part_columns(profiles$block(1L))[[1L]]
  centers <- per_feature(center, "center", profiles$features, n)
  scales <- per_feature(scale, "scale", profiles$features, n)
  score <- score_profile(values, unname(matched), centers, scales, profile_label(profiles, 1L))

  z <- (as.double(values) - centers) / scales
  from_top <- rev(order(z, seq_len(n), method = "radix"))
  member <- logical(n)
  member[matched[[1L]] + 1L] <- TRUE
  member <- member[from_top]
  running <- running_sum(member)

  features <- if (is.null(profiles$features)) as.character(from_top) else
    profiles$features[from_top]
  sums <- c(0, running)
  extreme <- function(at) list(place = at - 1L, value = sums[at])
  structure(list(
    set = names(set), profile = profile, size = sum(member), n_features = n, score = score,
    highest = extreme(which.max(sums)), lowest = extreme(which.min(sums)),
    walk = data.frame(place = seq_len(n), feature = features, member = member,
                      running_sum = running, stringsAsFactors = FALSE)
  ), class = "wks_walk")
}

# The running sum at each place, given which places (from the top) hold
# members. It repeats the routine's arithmetic and its rules for the empty
# set, the full set and a weight sum of 0, so that the walk's extremes add up
# to the score exactly.
running_sum <- function(hit) {
  n <- length(hit)
  w <- sum(hit)
  if (w == 0L) return(-seq_len(n) / n)
  weight <- as.double(abs(n %/% 2L + 1L - seq_len(n)))
  if (w == n) {
    total <- sum(weight)
    return(if (total > 0) cumsum(weight) / total else rep(1, n))
  }
  places <- which(hit)
  total <- sum(weight[places])
  step <- 1 / (n - w)
  misses <- diff(c(0L, places)) - 1L
  at_hit <- numeric(w)
  f <- 0
  for (h in seq_len(w)) {
    f <- f - misses[h] * step
    if (total > 0) f <- f + weight[places[h]] / total
    at_hit[h] <- f
  }
  last <- cumsum(hit) + 1L
  running <- c(0, at_hit)[last] - (seq_len(n) - c(0L, places)[last]) * step
  # The score's walk turns NaN at a member of weight 0/0 and its extremes stop
  # there; this one holds still instead.
  if (total == 0) running[places[1L]:n] <- at_hit[1L]
  running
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
  sums <- c(0, walk$running_sum)
  range_y <- range(sums)
  defaults <- list(
    type = "l", lwd = 1.5, col = "grey20",
    ylim = range_y + c(-0.08, 0.04) * max(diff(range_y), 0.1),
    xlab = "Place in the ordering (highest standardised value first)",
    ylab = "Running sum",
    main = sprintf("%s\nin %s, score %s", x$set, x$profile, format(x$score, digits = 3))
  )
  given <- list(...)
  defaults <- defaults[setdiff(names(defaults), names(given))]
  do.call(graphics::plot.default, c(list(c(0, walk$place), sums), given, defaults))
  graphics::abline(h = 0, lty = 2, col = "grey55")
  graphics::rug(walk$place[walk$member], side = 1, ticksize = 0.05, lwd = 1.5, col = "steelblue4")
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
