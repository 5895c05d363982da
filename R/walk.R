#' The walk behind one score
#'
#' `wks_walk()` retraces, for one profile and one set, the running sum that
#' [wks_score()] summarises: from the feature with the highest standardised
#' value down, each member raises the sum by its weight and each other
#' feature lowers it by a constant step. `plot()` draws it; `print()` sums
#' it up.
#'
#' @param x One profile: a named numeric vector, or a one-column matrix or
#'   data frame (as for [wks_score()]).
#' @param set The set: a character vector of feature names or an integer
#'   vector of positions (from 1), or a named list holding one such vector
#'   (its name is used in the title).
#' @inheritParams wks_score
#' @return An object of class `wks_walk`: a list with `set` (the set's name),
#'   `size` (its size after matching), `n_features`, `score` (identical to
#'   [wks_score()]'s), `highest` and `lowest` (place and value of the walk's
#'   extreme points, up to rounding summing to the score), and `walk`, a data
#'   frame with one row per place: `place`, `feature`, `member` and
#'   `running_sum`.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- read_gmt(system.file("extdata", "example-sets.gmt", package = "Varnolitex"))
#' walk <- wks_walk(profiles[, "treated_01", drop = FALSE], sets["PLANTED_UP_A"])
#' walk
#' plot(walk)
wks_walk <- function(x, set, center = 0, scale = 1) {
  profiles <- as_profiles(x)
  if (profiles$n_profiles != 1L) {
    abort("`x` must hold one profile; it has ", profiles$n_profiles, ".",
          class = "varnolitex_x_error")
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
  matched <- match_sets(check_set_list(set, "set"), profiles$features, n, "set")
  values <- part_columns(profiles$block(1L))[[1L]]
  centers <- per_feature(center, "center", profiles$features, n)
  scales <- per_feature(scale, "scale", profiles$features, n)
  score <- score_profile(values, unname(matched), centers, scales, profile_label(profiles, 1L))

  z <- (as.double(values) - centers) / scales
  ascending <- order(z, seq_len(n), method = "radix")
  rank <- integer(n)
  rank[ascending] <- n %/% 2L - n + seq_len(n)
  from_top <- rev(ascending)
  member <- logical(n)
  member[matched[[1L]] + 1L] <- TRUE
  w <- sum(member)
  step <- if (w < n) 1 / (n - w) else 0
  rise <- abs(rank) / sum(abs(rank[member]))
  running <- cumsum(ifelse(member[from_top], rise[from_top], -step))

  features <- if (is.null(profiles$features)) as.character(from_top) else
    profiles$features[from_top]
  extreme <- function(pick) {
    at <- pick(c(0, running))
    list(place = at - 1L, value = c(0, running)[at])
  }
  structure(list(
    set = names(set), size = w, n_features = n, score = score,
    highest = extreme(function(v) which.max(replace(v, is.na(v), -Inf))),
    lowest = extreme(function(v) which.min(replace(v, is.na(v), Inf))),
    walk = data.frame(place = seq_len(n), feature = features, member = member[from_top],
                      running_sum = running, stringsAsFactors = FALSE)
  ), class = "wks_walk")
}

#' @rdname wks_walk
#' @param ... Passed on to [plot.default()] for `plot()`; ignored by `print()`.
#' @export
print.wks_walk <- function(x, ...) {
  cat(sprintf("<wks_walk> set \"%s\": %d of %d features\n", x$set, x$size, x$n_features))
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
  range_y <- range(sums, na.rm = TRUE)
  graphics::plot(c(0, walk$place), sums, type = "l", lwd = 1.5, col = "grey20",
                 ylim = range_y + c(-0.08, 0.04) * max(diff(range_y), 0.1),
                 xlab = "Place in the ordering (highest standardised value first)",
                 ylab = "Running sum",
                 main = sprintf("%s (score %s)", x$set, format(x$score, digits = 3)), ...)
  graphics::abline(h = 0, lty = 2, col = "grey55")
  graphics::rug(walk$place[walk$member], side = 1, ticksize = 0.05, lwd = 1.5, col = "steelblue4")
  graphics::points(c(x$highest$place, x$lowest$place), c(x$highest$value, x$lowest$value),
                   pch = 19, col = c("firebrick", "navy"))
  graphics::text(c(x$highest$place, x$lowest$place), c(x$highest$value, x$lowest$value),
                 labels = sprintf(c("highest %.3f", "lowest %.3f"),
                                  c(x$highest$value, x$lowest$value)),
                 pos = c(4, 4), cex = 0.8, col = c("firebrick", "navy"))
  invisible(x)
}
