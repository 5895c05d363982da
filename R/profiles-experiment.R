# SummarizedExperiment (and SingleCellExperiment) and ExpressionSet inputs:
# one assay is scored as the matrix it holds, and the scores come back as a
# SummarizedExperiment of sets by profiles that keeps the profiles' colData.

#' @export
as_profiles.SummarizedExperiment <- function(x, assay = NULL, ...) {
  need_package("SummarizedExperiment", "Scoring a SummarizedExperiment")
  if (is.null(assay)) assay <- 1L
  available <- SummarizedExperiment::assayNames(x)
  n_assays <- length(SummarizedExperiment::assays(x))
  ok <- length(assay) == 1L && !is.na(assay) &&
    (is.character(assay) && assay %in% available ||
       is.numeric(assay) && assay >= 1 && assay <= n_assays && assay == trunc(assay))
  if (!ok) {
    abort("`assay` must name or number one of the ", n_assays, " assays of `x`",
          if (length(available)) paste0(" (", show_values(available), ")"), ".",
          class = "varnolitex_x_error")
  }
  values <- SummarizedExperiment::assay(x, assay, withDimnames = TRUE)
  check_two_dimensions(values, if (is.character(assay)) sprintf("its assay \"%s\"", assay) else
    sprintf("its assay %d", as.integer(assay)))
  if (!is.matrix(values) && !inherits(values, c("Matrix", "DelayedArray"))) {
    values <- as.matrix(values)
  }
  as_profiles(values)
}

#' @export
as_result.SummarizedExperiment <- function(x, result, ...) {
  experiment_scores(result, SummarizedExperiment::colData(x))
}

#' @export
as_profiles.ExpressionSet <- function(x, assay = NULL, ...) {
  need_package("Biobase", "Scoring an ExpressionSet")
  as_profiles(Biobase::exprs(x))
}

#' @export
as_result.ExpressionSet <- function(x, result, ...) {
  need_package("SummarizedExperiment", "Returning the scores of an ExpressionSet")
  experiment_scores(result, Biobase::pData(x))
}
