# A column block of profiles scored wherever a runner put it: each profile
# read in turn and scored the way its tie mode chose (ties.R): by the
# routine or, when it is tied, by the kernels of walk-ties.R (four orders of
# its largest tie run under "orders", the walk through its tie runs under
# "expected" and "average"); and the glue around the
# routine, with its failures said in the user's terms. Everything a profile
# passes through is here, so that scoring one does not go back and forth
# between files.

# A column block's result: its profiles scored on whichever process the
# future plan or backend chose, as the finished scores of the user's sets and each
# profile's largest share of tied features (0 unless ties are checked).
score_part <- function(part, labels, scoring, progress) {
  part <- part_reader(read_part(part))
  out <- matrix(0, length(scoring$positions), part$width)
  tied <- numeric(ncol(out))
  for (k in seq_len(ncol(out))) {
    values <- part$column(k)
    if (!is.null(scoring$order)) values <- values[scoring$order]
    out[, k] <- profile_scores(values, scoring, labels[k])
    if (!is.null(scoring$tie_sample)) {
      tied[k] <- tied_share(values, scoring$centers, scoring$scales, scoring$tie_sample,
                            scoring$uniform)
    }
    progress()
  }
  list(scores = finish_block(out, scoring$finish), tied = tied)
}

# Scores of one profile (already permuted under "random") against all sets
# of the scorer, the way its tie mode chose. `cache`, which callers may still
# pass, is not needed: the kernel keeps nothing between profiles.
profile_scores <- function(values, scoring, label, cache = NULL) {
  scoring$mode$score(values, scoring, label)
}

routine_scores <- function(values, scoring, label) {
  score_profile(values, scoring$positions, scoring$centers, scoring$scales, label,
                scoring$features, scoring$order)
}

# A tied profile walked by the kernel through its tie runs; an untied one,
# or one with NaN (which the routine says where it is), by the routine.
walk_scores <- function(values, scoring, label) {
  if (scoring$short_plain && !anyDuplicated(values)) return(routine_scores(values, scoring, label))
  scores <- tie_walk(values, scoring$centers, scoring$scales, scoring$members, scoring$mode,
                     label = label)
  if (is.null(scores)) scores <- routine_scores(values, scoring, label)
  scores
}

# The largest share of a profile's features that share one standardised
# value: exact for the values frequent in the sample `at`, below 5% for the
# others. Counting the few frequent values over the whole profile costs a
# comparison each, far less than ranking it.
tied_share <- function(values, centers, scales, at, uniform = FALSE) {
  if (length(at) < 2L) return(0)
  z <- if (uniform) values[at] else (as.double(values[at]) - centers[at]) / scales[at]
  counts <- tabulate(match(z, z), length(z))
  frequent <- z[counts >= max(2, 0.05 * length(z))]
  if (!length(frequent)) return(if (max(counts) < 2) 0 else max(counts) / length(z))
  if (!uniform) values <- (as.double(values) - centers) / scales
  max(vapply(frequent, function(v) sum(values == v, na.rm = TRUE), numeric(1))) / length(values)
}

# The native routine, unchanged: positions in `sets` count from 0, and
# `centers` and `scales` hold one value per feature.
wks_native <- function(values, sets, centers, scales) {
  .Call(`_Varnolitex_wks`, values, sets, centers, scales)
}

# One profile's scores, with the routine's failures said in the user's terms.
# `order`, when the features were permuted, maps back to rows of `x`.
score_profile <- function(values, positions, centers, scales, label, features = NULL,
                          order = NULL) {
  # One calling handler, the cheapest kind: each costs a small call more
  # than the routine does. Errors it does not name pass on as they are.
  withCallingHandlers(wks_native(values, positions, centers, scales), error = function(e) {
    if (inherits(e, "std::logic_error") &&
        identical(conditionMessage(e), "sort_index(): detected NaN")) {
      first <- which(is.na((as.double(values) - centers) / scales))[1L]
      if (!is.null(order)) first <- order[first]
      abort(label, " has standardised values that are NaN, first at ",
            feature_label(features, first), ": missing values in `x`.",
            class = "varnolitex_nan_error")
    }
    if (inherits(e, "std::bad_alloc")) {
      need <- 24 * length(values) + 8 * (length(positions) + max(0, lengths(positions)))
      abort("Ran out of memory while scoring ", label, " against ", length(positions),
            " sets: scoring one profile needs about ", megabytes(need), " beyond the ",
            "profiles and the scores. Free memory, or use a smaller `block_size`.",
            class = "varnolitex_memory_error")
    }
  })
}

megabytes <- function(bytes) sprintf("%s MB", format(signif(bytes / 2^20, 2)))
