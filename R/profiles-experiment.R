# SummarizedExperiment (and SingleCellExperiment) and ExpressionSet inputs:
# one assay is scored as the matrix it holds, and the scores come back as a
# SummarizedExperiment of sets by profiles that keeps the profiles' colData.

#' @export
as_profiles.SummarizedExperiment <- function(x, assay = NULL, ...) {
  need_package("SummarizedExperiment", "Scoring a SummarizedExperiment")
  available <- SummarizedExperiment::assayNames(x)
  n_assays <- length(SummarizedExperiment::assays(x))
  if (is.null(assay)) assay <- default_assay(available, n_assays)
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
  profiles <- as_profiles(values)
  profiles$assay <- if (is.character(assay)) assay else assay_name(available, assay)
  profiles
}

# Users mean to score log-normalised values: "logcounts" unless told, else
# the first assay, named, so that counts are never scored unseen.
default_assay <- function(available, n_assays) {
  if ("logcounts" %in% available) return("logcounts")
  if (n_assays == 0L) return(1L)
  first <- assay_name(available, 1L)
  tell(sprintf(paste0("`x` has no assay \"logcounts\"; scoring its first assay, %s%s. ",
                      "Give `assay` to choose another."),
               if (is.character(first)) sprintf("\"%s\"", first) else "which has no name",
               if (n_assays > 1L) sprintf(", of %d (%s)", n_assays, show_values(available))
               else ""),
       class = "varnolitex_assay_message", assay = first)
  1L
}

# An assay's name, or its number when it has none.
assay_name <- function(available, assay) {
  name <- if (length(available) >= assay) available[assay] else ""
  if (!is.na(name) && nzchar(name)) name else as.integer(assay)
}

# A classed message, with fields a caller may read.
tell <- function(text, class, ...) {
  message(structure(class = c(class, "varnolitex_message", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL, ...)))
}

#' @export
as_result.SummarizedExperiment <- function(x, result, ...) {
  result$record <- scores_record(result$record)
  experiment_scores(result, SummarizedExperiment::colData(x))
}

#' @export
as_profiles.ExpressionSet <- function(x, assay = NULL, ...) {
  need_package("Biobase", "Scoring an ExpressionSet")
  profiles <- as_profiles(Biobase::exprs(x))
  profiles$assay <- "exprs"
  profiles
}

#' @export
as_result.ExpressionSet <- function(x, result, ...) {
  need_package("SummarizedExperiment", "Returning the scores of an ExpressionSet")
  result$record <- scores_record(result$record)
  experiment_scores(result, Biobase::pData(x))
}
