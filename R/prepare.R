# The set-up that wks_score(), wks_walk() and wks_leading_edge() share, so
# that all three read the same assay and profiles, check their arguments
# alike and score the same entries: the profiles of `x`, the checks, the sets
# (signed ones split into halves, listed, matched, kept by size), the
# centers and scales, and the scorer.
#
# `check(profiles)`, when given, runs the caller's own checks once the
# common ones have passed and before the sets are read; what it returns is
# kept as `checked`. With `one_set`, `sets` is wks_walk()'s single set: it is
# matched quietly, refused when nothing matches, and kept whatever its size.
prepare_call <- function(x, sets, center = 0, scale = 1, min_size = 1, max_size = Inf,
                         ties = "orders", positions = FALSE, assay = NULL,
                         new_assay = NULL, check = NULL, null = NULL, null_sizes = NULL,
                         one_set = FALSE) {
  profiles <- as_profiles(x, assay, new_assay = new_assay)
  sizes <- check_sizes(min_size, max_size)
  ties <- choose_ties(ties)
  if (!isTRUE(positions) && !isFALSE(positions)) {
    abort("`positions` must be TRUE or FALSE; not ", describe(positions), ".",
          class = "varnolitex_set_error")
  }
  checked <- if (!is.null(check)) check(profiles)
  if (!is.null(checked$progress)) checked$progress(message = "matching sets", amount = 0)
  n <- profiles$n_features
  if (one_set) {
    signed <- list(layout = NULL)
    set_list <- check_set_list(one_set_list(sets), "set")
    matched <- withCallingHandlers(
      match_sets(set_list, profiles$features, n, "set", positions),
      varnolitex_match_warning = function(w) invokeRestart("muffleWarning")
    )
    if (length(matched[[1L]]) == 0L) no_walk(set_list, profiles)
    kept <- NULL
    entries <- unname(matched)
  } else {
    # Sets of names alone, nearly always what is given: none is signed, and
    # each has been seen to hold names.
    plain <- is.list(sets) && !is.object(sets) && plain_set_list(sets)
    if (plain) {
      signed <- list(layout = NULL)
      set_list <- sets
    } else {
      signed <- signed_sets(sets)
      set_list <- as_set_list(signed$sets)
    }
    matched <- match_sets(set_list, profiles$features, n, positions = positions,
                          by_name = if (plain) rep.int(TRUE, length(sets)))
    kept <- keep_sets(matched, signed$layout, sizes[1L], sizes[2L])
    entries <- kept$positions
    names(entries) <- NULL
  }
  standard <- standardisers(center, scale, profiles)
  # Random sets of the null and halves of signed sets are entries like any.
  null <- draw_null(null, null_sizes, kept, null_candidates(profiles, set_list), n, profiles)
  scoring <- make_scorer(c(entries, null$sets), standard$centers, standard$scales, ties,
                          profiles$features)
  if (!one_set) scoring$finish <- finish_layout(kept, null)
  list(profiles = profiles, sizes = sizes, ties = ties, checked = checked,
       set_list = set_list, matched = matched, kept = kept, null = null, scoring = scoring,
       n_sets = if (is.null(signed$layout)) length(matched) else length(signed$layout$names))
}

# wks_walk()'s `set` as a list of one named set.
one_set_list <- function(set) {
  if (!is.list(set) || is.data.frame(set)) return(list(set = set))
  if (length(set) != 1L) {
    abort("`set` must be one set; it is a list of ", length(set), ".",
          class = "varnolitex_set_error")
  }
  if (is.null(names(set)) || !nzchar(names(set))) names(set) <- "set"
  set
}

no_walk <- function(set, profiles) {
  members <- unique(set[[1L]])
  abort("set \"", names(set), "\" of `set` has no member among the features of `x`",
        if (length(members) && !is.null(profiles$features)) {
          paste0(" (members such as ", show_values(members, 3L), " beside features such as ",
                 show_values(profiles$features, 3L), ")")
        },
        ", so there is no walk to draw; `wks_score()` leaves such a set out.",
        class = "varnolitex_set_error")
}

# The size limits as two doubles.
check_sizes <- function(min_size, max_size) {
  # The defaults, nearly always given, need no checking.
  if (identical(min_size, 1) && identical(max_size, Inf)) return(c(1, Inf))
  min_size <- plain_doubles(min_size, "`min_size`", "varnolitex_size_error")
  max_size <- plain_doubles(max_size, "`max_size`", "varnolitex_size_error")
  is_size <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0
  if (!is_size(min_size)) {
    abort("`min_size` must be a single number of at least 0.", class = "varnolitex_size_error")
  }
  if (!is_size(max_size)) {
    abort("`max_size` must be a single number of at least 0.", class = "varnolitex_size_error")
  }
  if (min_size > max_size) {
    abort("`min_size` (", min_size, ") is larger than `max_size` (", max_size, ").",
          class = "varnolitex_size_error")
  }
  c(as.double(min_size), as.double(max_size))
}
