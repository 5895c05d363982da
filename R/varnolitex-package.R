#' Varnolitex: rank-based weighted running-sum scores of feature sets
#'
#' For every feature set and profile, Varnolitex returns a weighted
#' Kolmogorov-Smirnov-type running-sum score in \[-1, 1\]: near 1 when the
#' set's members sit at the top of the profile, near -1 at the bottom.
#'
#' @section Sets longer than the profile:
#' A set may list a feature more than once, and each occurrence counts.
#' When such a set has more entries than the profile has features, the miss
#' step (one over the number of features minus the set size) is computed
#' from an unsigned 64-bit difference, which wraps: misses then weigh about
#' 2^-64 each and the score is essentially the highest point of the hits.
#' This is deliberate and kept stable; remove duplicates to avoid it.
#'
#' @keywords internal
#' @useDynLib Varnolitex, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  when_loaded("SummarizedExperiment", register_experiment_methods)
}

# Runs `f` once the namespace `package` is loaded: now, or when it loads.
when_loaded <- function(package, f) {
  if (isNamespaceLoaded(package)) f()
  setHook(packageEvent(package, "onLoad"), function(...) f())
}
