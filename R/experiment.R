#' Scores of an experiment in long form, and drawn
#'
#' For a `SummarizedExperiment` `x`, [wks_score()] returns a
#' `SummarizedExperiment` of sets by profiles. `as.data.frame()` turns it
#' into a data frame with one row per set and profile, and `plot()` draws it
#' with [wks_heatmap()]. Other experiments are left to their own methods.
#' Its `metadata()$varnolitex`, the record of how the scores were made (the
#' assay read among them), prints as one line per fact.
#'
#' @param x A `SummarizedExperiment` with an assay named `"score"`, such as
#'   [wks_score()] returns; for `print()`, its `metadata()$varnolitex`.
#' @param row.names,optional Ignored; present for the generic.
#' @param ... Ignored by `as.data.frame()`; passed on to [wks_heatmap()] by
#'   `plot()`.
#' @return For `as.data.frame()`, a data frame with the columns `set`,
#'   `profile`, one column per assay (`score` first), then the atomic columns
#'   of `rowData(x)` (such as `set_size` and `description`) and of
#'   `colData(x)`; a `colData()` column whose name is already taken gets a
#'   suffix.
#' @seealso [wks_score()], which returns such an experiment;
#'   [as.data.frame.wks_scores()] for the scores of a matrix; [wks_heatmap()].
#' @export
#' @examples
#' # Loading SummarizedExperiment alone takes several seconds.
#' \donttest{
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   x <- matrix(rnorm(60), 15, 4, dimnames = list(letters[1:15], paste0("s", 1:4)))
#'   experiment <- SummarizedExperiment::SummarizedExperiment(
#'     list(logcounts = x), colData = data.frame(treated = c(TRUE, TRUE, FALSE, FALSE))
#'   )
#'   scores <- wks_score(experiment, list(first = letters[1:5], last = letters[11:15]))
#'   print(as.data.frame(scores))
#'   S4Vectors::metadata(scores)$varnolitex
#'   plot(scores, groups = "treated")
#' }
#' }
as.data.frame.SummarizedExperiment <- function(x, row.names = NULL, optional = FALSE, ...) {
  if (!"score" %in% SummarizedExperiment::assayNames(x)) return(NextMethod())
  experiment_frame(x)
}

experiment_frame <- function(x) {
  assays <- SummarizedExperiment::assayNames(x)
  assays <- c("score", setdiff(assays[nzchar(assays)], "score"))
  sets <- rownames(x)
  if (is.null(sets)) sets <- as.character(seq_len(nrow(x)))
  profiles <- colnames(x)
  if (is.null(profiles)) profiles <- as.character(seq_len(ncol(x)))
  out <- data.frame(set = rep(sets, times = ncol(x)), profile = rep(profiles, each = nrow(x)),
                    stringsAsFactors = FALSE)
  for (name in assays) {
    out[[name]] <- as.vector(as.matrix(SummarizedExperiment::assay(x, name,
                                                                   withDimnames = FALSE)))
  }
  add <- function(out, columns, at) {
    for (name in names(columns)) {
      column <- columns[[name]]
      if (!is.atomic(column) && !is.factor(column) || !is.null(dim(column))) next
      out[[make.unique(c(names(out), name))[ncol(out) + 1L]]] <- column[at]
    }
    out
  }
  out <- add(out, SummarizedExperiment::rowData(x), rep(seq_len(nrow(x)), times = ncol(x)))
  add(out, SummarizedExperiment::colData(x), rep(seq_len(ncol(x)), each = nrow(x)))
}

#' @rdname as.data.frame.SummarizedExperiment
#' @export
plot.SummarizedExperiment <- function(x, ...) {
  if (!"score" %in% SummarizedExperiment::assayNames(x)) return(NextMethod())
  wks_heatmap(x, ...)
}

# An experiment is a Vector to S4Vectors, whose as.data.frame() method for
# Vectors would take it before the S3 method above: give the experiment a
# method of its own on that generic. Methods are kept in the generic's own
# table, so they need no namespace of ours to live in.
register_experiment_methods <- function() {
  if (!isNamespaceLoaded("BiocGenerics")) return(invisible())
  generic <- methods::getGeneric("as.data.frame", package = "BiocGenerics")
  # Other experiments keep the method they had.
  before <- methods::selectMethod(generic, "SummarizedExperiment")
  methods::setMethod(generic, "SummarizedExperiment", function(x, row.names = NULL,
                                                              optional = FALSE, ...) {
    if (!"score" %in% SummarizedExperiment::assayNames(x)) {
      return(before(x, row.names = row.names, optional = optional, ...))
    }
    experiment_frame(x)
  }, where = new.env())
  invisible()
}

# The record of how scores were made, as results keep it: a list that
# prints as a few lines.
scores_record <- function(record) structure(record, class = "wks_record")

#' @rdname as.data.frame.SummarizedExperiment
#' @export
print.wks_record <- function(x, ...) {
  show <- function(v) if (is.character(v)) sprintf("\"%s\"", v) else format(v)
  fields <- unclass(x)
  cat("<how Varnolitex ", fields$version, " made these scores>\n", sep = "")
  fields$version <- NULL
  if (!is.null(fields$assay)) {
    cat("assay read: ", show(fields$assay), "\n", sep = "")
    fields$assay <- NULL
  }
  for (name in names(fields)) {
    value <- fields[[name]]
    text <- if (is.atomic(value) && length(value) <= 6L) paste(show(value), collapse = ", ")
    else describe(value)
    cat(name, ": ", text, "\n", sep = "")
  }
  invisible(x)
}
