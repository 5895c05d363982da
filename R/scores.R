#' Scores in long form
#'
#' Turns the result of [wks_score()] into a data frame with one row per set
#' and profile.
#'
#' @param x Scores from [wks_score()].
#' @param row.names,optional Ignored; present for the generic.
#' @param ... Ignored.
#' @return A data frame with the columns `set`, `profile` (the profile's name,
#'   its column number when the profiles have no names, or `NA` for a single
#'   profile), `score`, `set_size`, the set's size after matching, and
#'   `description` when the sets have descriptions.
#' @export
#' @examples
#' x <- matrix(rnorm(40), 10, 4, dimnames = list(letters[1:10], paste0("p", 1:4)))
#' scores <- wks_score(x, list(first = letters[1:3], last = letters[8:10]))
#' as.data.frame(scores)
as.data.frame.wks_scores <- function(x, row.names = NULL, optional = FALSE, ...) {
  size <- attr(x, "set_size")
  values <- strip_scores(x)
  out <- if (is.matrix(values)) {
    profiles <- colnames(values)
    if (is.null(profiles)) profiles <- as.character(seq_len(ncol(values)))
    sets <- rownames(values)
    if (is.null(sets)) sets <- character(0)
    data.frame(set = rep(sets, times = ncol(values)),
               profile = rep(profiles, each = nrow(values)),
               score = as.vector(values),
               set_size = rep(unname(size), times = ncol(values)),
               stringsAsFactors = FALSE)
  } else {
    data.frame(set = as.character(names(values)), profile = rep(NA_character_, length(values)),
               score = unname(values), set_size = unname(size), stringsAsFactors = FALSE)
  }
  description <- attr(x, "description")
  if (!is.null(description)) out$description <- unname(description[out$set])
  out
}

#' @export
print.wks_scores <- function(x, ...) {
  print(strip_scores(x), ...)
  invisible(x)
}

strip_scores <- function(x) {
  attr(x, "set_size") <- NULL
  attr(x, "description") <- NULL
  unclass(x)
}
