#' Scores in long form
#'
#' Turns the result of [wks_score()] into a data frame with one row per set
#' and profile.
#'
#' Printing a result with more than 20 sets or 10 profiles shows its
#' dimensions and its top-left corner. `t()` gives the scores as a plain
#' matrix, profiles in rows, as subsetting gives plain numbers.
#'
#' @param x Scores from [wks_score()].
#' @param row.names,optional Ignored; present for the generic.
#' @param ... Ignored by `as.data.frame()`; passed on to [print()] by
#'   `print()`.
#' @return A data frame with the columns `set`, `profile` (the profile's name,
#'   its column number when the profiles have no names, or `NA` for a single
#'   profile), `score`, `set_size`, the set's size after matching, and
#'   `description` when the sets have descriptions. Any other matrix of
#'   values per score that the scores carry becomes a column too.
#' @seealso [wks_score()], which returns such scores;
#'   [as.data.frame.SummarizedExperiment()] for an experiment of scores;
#'   [plot()][plot.wks_scores] to draw them.
#' @export
#' @examples
#' x <- matrix(rnorm(40), 10, 4, dimnames = list(letters[1:10], paste0("p", 1:4)))
#' scores <- wks_score(x, list(first = letters[1:3], last = letters[8:10]))
#' as.data.frame(scores)
as.data.frame.wks_scores <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_scores(x)
  values <- strip_scores(x)
  single <- !is.matrix(values)
  sets <- if (single) names(values) else rownames(values)
  if (is.null(sets)) sets <- character(0)
  n_profiles <- if (single) 1L else ncol(values)
  profiles <- if (single) NA_character_ else colnames(values)
  if (is.null(profiles)) profiles <- as.character(seq_len(n_profiles))
  out <- data.frame(set = rep(as.character(sets), times = n_profiles),
                    profile = rep(profiles, each = length(sets)),
                    score = as.vector(values), stringsAsFactors = FALSE)
  # Every other value per score, then every fact per set, as a column.
  parts <- score_parts(x)
  for (name in names(parts$per_score)) out[[name]] <- as.vector(parts$per_score[[name]])
  for (name in names(parts$per_set)) {
    out[[name]] <- rep(parts$per_set[[name]], times = n_profiles)
  }
  out
}

#' @rdname as.data.frame.wks_scores
#' @export
print.wks_scores <- function(x, ...) {
  values <- strip_scores(x)
  single <- is.null(dim(values))
  size <- if (single) c(length(values), 1L) else dim(values)
  shown <- ifelse(size > c(20L, 10L), c(10L, 6L), size)
  if (all(shown == size)) {
    print(values, ...)
    return(invisible(x))
  }
  cat("<wks_scores> ", if (single) sprintf("%d sets, one profile", size[1L]) else
        sprintf("%d sets x %d profiles", size[1L], size[2L]),
      if (size[1L]) sprintf("; the first %s:", paste(shown[seq_len(2L - single)], collapse = " x ")),
      "\n", sep = "")
  if (size[1L]) {
    print(if (single) cbind(score = values[seq_len(shown[1L])]) else
      values[seq_len(shown[1L]), seq_len(shown[2L]), drop = FALSE], ...)
    cat("... and ", paste(sprintf(c("%d more sets", "%d more profiles"), size - shown)[shown < size],
                          collapse = " and "),
        "; as.data.frame() gives them all.\n", sep = "")
  }
  invisible(x)
}

#' @rdname as.data.frame.wks_scores
#' @export
t.wks_scores <- function(x) t(strip_scores(x))

# The numbers alone: every attribute but the shape and the names dropped.
strip_scores <- function(x) {
  kept <- attributes(x)[c("dim", "dimnames", "names")]
  attributes(x) <- kept[!vapply(kept, is.null, logical(1))]
  x
}

# Scores as wks_score() makes them: sets by row (or by name for one profile),
# with one size each.
check_scores <- function(x) {
  values <- strip_scores(x)
  shape <- dim(values)
  n_sets <- if (is.null(shape)) length(values) else shape[1L]
  sets <- if (is.null(shape)) names(values) else rownames(values)
  size <- attr(x, "set_size")
  problem <- if (!is.numeric(values) || length(shape) > 2L) {
    paste0("its scores are ", describe(values), ", not a numeric vector or matrix")
  } else if (!is.numeric(size) || length(size) != n_sets) {
    sprintf("it has %d sets (%s) but %d set sizes", n_sets,
            if (is.null(shape)) "names" else "rows", length(size))
  } else if (n_sets && (is.null(sets) || anyNA(sets))) {
    "its sets have no names"
  }
  if (!is.null(problem)) {
    abort("`x` is not scores as wks_score() returns them: ", problem, ". ",
          "Score again, or turn it into a plain matrix with unclass().",
          class = "varnolitex_scores_error")
  }
}

# The attributes of scores by what they describe: matrices of the scores'
# shape (one value per score), atomic vectors with one value per set, and the
# sets' members. Read from scores the user holds, which may carry matrices of
# their own.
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
