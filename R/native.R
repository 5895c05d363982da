# The glue around the native routine: the call itself, and its failures
# said in the user's terms.

# The native routine, unchanged: positions in `sets` count from 0, and
# `centers` and `scales` hold one value per feature.
wks_native <- function(values, sets, centers, scales) {
  .Call(`_Varnolitex_wks`, values, sets, centers, scales)
}

# One profile's scores, with the routine's failures said in the user's terms.
# `order`, when the features were permuted, maps back to rows of `x`.
score_profile <- function(values, positions, centers, scales, label, features = NULL,
                          order = NULL) {
  # One handler: each costs a small call more than the routine does.
  tryCatch(wks_native(values, positions, centers, scales), error = function(e) {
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
    stop(e)
  })
}

megabytes <- function(bytes) sprintf("%s MB", format(signif(bytes / 2^20, 2)))
