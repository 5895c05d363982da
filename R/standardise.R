# Centers and scales: given as numbers, or computed per feature across the
# profiles by name.

# `center` or `scale` as one finite value per feature (positive for `scale`):
# given, or computed across the profiles by name.
standardiser <- function(value, arg, profiles) {
  features <- profiles$features
  if (!is.character(value)) return(per_feature(value, arg, features, profiles$n_features))
  choices <- if (arg == "center") c("mean", "median") else c("sd", "mad")
  if (length(value) != 1L || !value %in% choices) {
    abort("`", arg, "` must be a number, one value per feature, or one of ",
          show_values(choices), "; not ", show_values(value), ".",
          class = "varnolitex_standardise_error")
  }
  if (profiles$n_profiles < 2L) {
    abort("`", arg, " = \"", value, "\"` is computed per feature across the profiles of `x`, ",
          "so it needs at least 2 profiles; `x` has ", profiles$n_profiles, ". Give `", arg,
          "` as a number or one value per feature.", class = "varnolitex_standardise_error")
  }
  stat <- feature_stats(profiles, value)
  # Missing or infinite values make the statistic NA, NaN or infinite; a
  # spread of exactly 0 is a constant feature.
  bad <- !is.finite(stat)
  if (any(bad)) {
    first <- which(bad)[1L]
    abort("`", arg, " = \"", value, "\"` is ", format(stat[first]), " for ",
          feature_label(features, first), ": `x` has missing or infinite values there.",
          class = "varnolitex_standardise_error")
  }
  if (arg == "scale") {
    flat <- stat == 0
    if (any(flat)) {
      message(sprintf("`scale = \"%s\"`: %s of %s features have no spread across the profiles; they are scaled by 1.",
                      value, big(sum(flat)),
                      big(length(stat))))
      stat[flat] <- 1
    }
  }
  stat
}

# Both standardisers; a median center and a MAD scale come from one pass.
standardisers <- function(center, scale, profiles) {
  # The defaults, nearly always given, need no checking.
  if (identical(center, 0) && identical(scale, 1)) {
    return(list(centers = rep(0, profiles$n_features), scales = rep(1, profiles$n_features)))
  }
  both <- identical(center, "median") && identical(scale, "mad") && profiles$n_profiles >= 2L
  if (both) profiles$stats <- feature_stats(profiles, c("median", "mad"))
  list(centers = standardiser(center, "center", profiles),
       scales = standardiser(scale, "scale", profiles))
}

# One statistic per feature across all profiles (or a list of several, for
# `stat` of two), from blocks of rows of about `block_values` values, so that
# no more than one block is held at a time.
feature_stats <- function(profiles, stat, block_values = 2^19) {
  if (length(stat) == 1L && !is.null(profiles$stats[[stat]])) return(profiles$stats[[stat]])
  f <- switch(paste(stat, collapse = "+"), mean = rowMeans, median = row_medians,
              mad = function(rows) row_median_mad(rows)$mad, "median+mad" = row_median_mad,
              sd = function(rows) apply(rows, 1L, stats::sd))
  if (!is.null(profiles$values)) return(kernel_stats(profiles, stat, f, block_values))
  n <- profiles$n_features
  size <- max(1, floor(block_values / max(1, profiles$n_profiles)))
  out <- lapply(stat, function(s) numeric(n))
  names(out) <- stat
  for (start in seq.int(1, by = size, length.out = ceiling(n / size))) {
    i <- seq.int(start, min(n, start + size - 1))
    got <- f(profiles$rows(i))
    if (length(stat) == 1L) got <- list(got)
    for (k in seq_along(stat)) out[[k]][i] <- got[[k]]
  }
  if (length(stat) == 1L) out[[1L]] else out
}

# feature_stats() by the kernel, which reads a dense or dgCMatrix `x` where
# it is; rows holding missing, infinite or huge values, which the kernel
# leaves, are computed by `f` in R.
kernel_stats <- function(profiles, stat, f, block_values) {
  values <- profiles$values
  got <- .Call(k_feature_stats$address, values$x, values$sparse,
               c(as.integer(profiles$n_features), as.integer(profiles$n_profiles)),
               match(stat, c("mean", "median", "sd", "mad")), as.double(block_values))
  bad <- which(got[[length(got)]])
  out <- got[seq_along(stat)]
  names(out) <- stat
  # In blocks of rows as in R alone: such rows may be many.
  size <- max(1, floor(block_values / max(1, profiles$n_profiles)))
  for (i in split(bad, ceiling(seq_along(bad) / size))) {
    slow <- f(profiles$rows(i))
    if (length(stat) == 1L) slow <- list(slow)
    for (k in seq_along(stat)) out[[k]][i] <- slow[[k]]
  }
  if (length(stat) == 1L) out[[1L]] else out
}

# Each row of `rows` sorted, as one vector row after row, from one radix
# ordering of the whole block rather than one sort per row.
sorted_rows <- function(rows) {
  rows[order(rep.int(seq_len(nrow(rows)), ncol(rows)), rows, method = "radix")]
}

# stats::median() of each row. The two middle values of an even row are
# averaged as (a + b) / 2, which is what median() gives whenever a + b is
# exact; rows where it may not be, or holding NA, NaN or infinite values, go
# to median() itself.
row_medians <- function(rows, sorted = sorted_rows(rows)) {
  r <- nrow(rows)
  m <- ncol(rows)
  if (!r) return(numeric())
  half <- (m + 1L) %/% 2L
  at <- (seq_len(r) - 1) * m + half
  out <- middle(sorted[at], if (m %% 2L == 0L) sorted[at + 1])
  slow <- is.na(out) | is.na(rowSums(rows))
  if (any(slow)) out[slow] <- apply(rows[slow, , drop = FALSE], 1L, stats::median)
  out
}

# The median of two middle values, or NA where (a + b) / 2 might not be
# median()'s value: the sum is inexact or not finite. An exact sum passes
# both tests (the difference from the larger addend is exact).
middle <- function(low, high = NULL) {
  if (is.null(high)) return(ifelse(is.finite(low), low, NA))
  total <- low + high
  out <- total / 2
  out[!is.finite(total) | total - low != high | total - high != low] <- NA
  out
}

# stats::median() and stats::mad() (around the median, times 1.4826) of each
# row, from one sort. A sorted row's absolute deviations from its median are
# two sorted runs, those below it read backwards and those above it, so their
# middle values are found by a binary search over rows together.
row_median_mad <- function(rows) {
  r <- nrow(rows)
  m <- ncol(rows)
  sorted <- sorted_rows(rows)
  center <- row_medians(rows, sorted)
  if (!r) return(list(median = center, mad = numeric()))
  base <- (seq_len(r) - 1) * m
  bad <- is.na(center) | !is.finite(rowSums(rows))
  below <- rowSums(rows < center)
  below[bad] <- 0
  above <- m - below
  # The k-th smallest deviation: the larger of the i-th below and the
  # (k - i)-th above, for the i the search settles on.
  low_dev <- function(i) ifelse(i < 1, -Inf, ifelse(i > below, Inf, center - sorted[base + pmax(1, pmin(below, below + 1 - i))]))
  high_dev <- function(j) ifelse(j < 1, -Inf, ifelse(j > above, Inf, sorted[base + pmax(1, pmin(m, below + j))] - center))
  kth <- function(k) {
    lo <- pmax(0, k - above)
    hi <- pmin(k, below)
    lo[bad] <- hi[bad] <- 0
    while (any(lo < hi)) {
      mid <- (lo + hi) %/% 2
      up <- lo < hi & low_dev(mid + 1) < high_dev(k - mid)
      down <- lo < hi & !up
      lo[up] <- mid[up] + 1
      hi[down] <- mid[down]
    }
    pmax(low_dev(lo), high_dev(k - lo))
  }
  half <- (m + 1L) %/% 2L
  deviation <- middle(kth(half), if (m %% 2L == 0L) kth(half + 1L))
  mad <- 1.4826 * deviation
  slow <- is.na(mad) | bad
  if (any(slow)) mad[slow] <- apply(rows[slow, , drop = FALSE], 1L, stats::mad)
  list(median = center, mad = mad)
}

# `center` or `scale` given as one value or one value per feature, finite
# (and positive for `scale`) so that no score is silently reversed or tied.
per_feature <- function(value, arg, features, n) {
  if (!(is.numeric(value) || is.logical(value)) || is.object(value) || !length(value)) {
    abort("`", arg, "` must be a number, a numeric vector with one value per feature, or ",
          show_values(if (arg == "center") c("mean", "median") else c("sd", "mad")), ".",
          class = "varnolitex_standardise_error")
  }
  given <- names(value)
  if (!is.null(given)) {
    if (is.null(features)) {
      abort("`", arg, "` is named, but `x` has no feature names to match it to.",
            class = "varnolitex_standardise_error")
    }
    at <- match(features, given)
    if (anyNA(at)) {
      abort("`", arg, "` has no value for ", sum(is.na(at)), " features of `x`: ",
            show_values(features[is.na(at)]), ".", class = "varnolitex_standardise_error")
    }
    value <- value[at]
  } else if (length(value) != 1L && length(value) != n) {
    abort("`", arg, "` has ", length(value), " values; it needs 1 or one per feature (",
          n, ").", class = "varnolitex_standardise_error")
  }
  value <- as.double(value)
  bad <- if (arg == "scale") !is.finite(value) | value <= 0 else !is.finite(value)
  if (any(bad)) {
    first <- which(bad)[1L]
    abort("`", arg, "` must be ", if (arg == "scale") "positive and finite" else "finite",
          "; it is ", format(value[first]), " for ", feature_label(features, first), ".",
          class = "varnolitex_standardise_error")
  }
  if (length(value) == 1L) rep(value, n) else value
}
