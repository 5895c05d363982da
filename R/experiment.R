# The scores of an experiment's profiles as an experiment of sets: the scores
# are its plain assay "score", and every other matrix the scores carry (as an
# attribute of their shape) an assay of that name; the profiles keep their
# colData; each set's facts (its size after matching, its description when
# the sets carry one, its members) are its rowData; how the scores were made
# is its metadata()$varnolitex.
experiment_scores <- function(scores, col_data, record) {
  values <- strip_scores(scores)
  parts <- score_parts(scores)
  sets <- S4Vectors::DataFrame(parts$per_set, row.names = rownames(values), check.names = FALSE)
  if (!is.null(parts$members)) {
    sets$members <- if (is.character(unlist(parts$members, use.names = FALSE))) {
      IRanges::CharacterList(unname(parts$members))
    } else IRanges::IntegerList(unname(parts$members))
  }
  SummarizedExperiment::SummarizedExperiment(
    assays = c(list(score = values), parts$per_score), rowData = sets,
    colData = col_data, metadata = list(varnolitex = record)
  )
}

# The attributes of scores by what they describe: matrices of the scores'
# shape (one value per score), atomic vectors with one value per set, and the
# sets' members.
score_parts <- function(scores) {
  values <- strip_scores(scores)
  n_sets <- if (is.matrix(values)) nrow(values) else length(values)
  extra <- attributes(scores)
  extra <- extra[setdiff(names(extra), c("dim", "dimnames", "names", "class", "members"))]
  per_score <- vapply(extra, function(a) is.matrix(a) && identical(dim(a), dim(values)),
                      logical(1))
  per_set <- !per_score & vapply(extra, function(a) {
    is.atomic(a) && is.null(dim(a)) && length(a) == n_sets
  }, logical(1))
  per_set_values <- lapply(extra[per_set], unname)
  # Descriptions named by set may come in any order.
  description <- extra$description
  if (!is.null(description) && !is.null(names(description))) {
    per_set_values$description <- unname(description[if (is.matrix(values)) rownames(values)
                                                      else names(values)])
  }
  list(per_score = lapply(extra[per_score], function(a) {
    dimnames(a) <- dimnames(values)
    a
  }), per_set = per_set_values, members = attr(scores, "members"))
}

# The package's version, read once per session: reading it from the installed
# package takes longer than scoring a small call.
package_version_string <- function() {
  if (is.null(per_session$version)) {
    per_session$version <- as.character(utils::packageVersion("Varnolitex"))
  }
  per_session$version
}

per_session <- new.env(parent = emptyenv())

# How a call of wks_score() made its scores, for results that keep it.
score_record <- function(ties, center, scale, sizes, n_sets, n_kept, ...) {
  given <- function(v) if (is.character(v)) v else "given"
  list(version = package_version_string(), ties = ties,
       center = given(center), scale = given(scale), min_size = sizes[1L],
       max_size = sizes[2L], sets = n_sets, sets_dropped = n_sets - n_kept, ...)
}

#' Scores of an experiment in long form, and drawn
#'
#' For a `SummarizedExperiment` `x`, [wks_score()] returns a
#' `SummarizedExperiment` of sets by profiles. `as.data.frame()` turns it
#' into a data frame with one row per set and profile, and `plot()` draws it
#' with [wks_heatmap()]. Other experiments are left to their own methods.
#'
#' @param x A `SummarizedExperiment` with an assay named `"score"`, such as
#'   [wks_score()] returns.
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
