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
                      value, format(sum(flat), big.mark = ","),
                      format(length(stat), big.mark = ",")))
      stat[flat] <- 1
    }
  }
  stat
}

# One statistic per feature across all profiles, from blocks of rows of about
# `block_values` values, so that no more than one block is held at a time.
feature_stats <- function(profiles, stat, block_values = 2^20) {
  f <- switch(stat, mean = rowMeans, median = row_medians, mad = row_mads,
              sd = function(rows) apply(rows, 1L, stats::sd))
  n <- profiles$n_features
  size <- max(1, floor(block_values / max(1, profiles$n_profiles)))
  out <- numeric(n)
  for (start in seq.int(1, by = size, length.out = ceiling(n / size))) {
    i <- seq.int(start, min(n, start + size - 1))
    out[i] <- f(profiles$rows(i))
  }
  out
}

# stats::median() of each row, from one radix ordering of the whole block
# rather than one call per row. The two middle values of an even row are
# averaged as (a + b) / 2, which is what median() gives whenever a + b is
# exact; rows where it may not be, or holding NA, NaN or infinite values, go
# to median() itself.
row_medians <- function(rows) {
  r <- nrow(rows)
  m <- ncol(rows)
  if (!r) return(numeric())
  sorted <- rows[order(rep.int(seq_len(r), m), rows, method = "radix")]
  half <- (m + 1L) %/% 2L
  at <- (seq_len(r) - 1) * m + half
  out <- sorted[at]
  if (m %% 2L == 0L) {
    low <- out
    high <- sorted[at + 1]
    total <- low + high
    out <- total / 2
    # Exact sums pass both tests (the larger addend's difference is exact).
    slow <- !is.finite(total) | total - low != high | total - high != low
  } else {
    slow <- !is.finite(out)
  }
  slow <- slow | is.na(rowSums(rows))
  if (any(slow)) out[slow] <- apply(rows[slow, , drop = FALSE], 1L, stats::median)
  out
}

# stats::mad() of each row with its defaults: around the median, times 1.4826.
row_mads <- function(rows) 1.4826 * row_medians(abs(rows - row_medians(rows)))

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
