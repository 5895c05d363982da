# Errors raised for bad input carry the class "varnolitex_error" (and a more
# specific one where it helps) so that callers can catch them. Messages name
# the argument, so no call is attached.
abort <- function(..., class = NULL) {
  condition <- structure(class = c(class, "varnolitex_error", "error", "condition"),
                         list(message = paste0(...), call = NULL))
  stop(condition)
}

# A few offending values, quoted, for a message.
show_values <- function(x, limit = 5L) {
  n <- length(x)
  x <- as.character(x[seq_len(min(n, limit))])
  x <- ifelse(is.na(x), "NA", paste0("\"", x, "\""))
  if (n > limit) x <- c(x, sprintf("and %d more", n - limit))
  paste(x, collapse = ", ")
}

# What an unexpected object is, for a message.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  cls <- class(x)
  sprintf("an object of class \"%s\"", paste(cls, collapse = "/"))
}

# A classed warning, for results that are probably not what the user meant.
warn <- function(..., class = NULL) {
  condition <- structure(class = c(class, "varnolitex_warning", "warning", "condition"),
                         list(message = paste0(...), call = NULL))
  warning(condition)
}

# A share as a percentage for a message, rounded down so that 100% means all.
percent <- function(share) sprintf("%s%%", format(floor(1000 * share) / 10))

# Stops when a suggested package that `what` needs is not installed.
need_package <- function(package, what, class = "varnolitex_x_error") {
  if (!is_installed(package)) {
    abort(what, " needs the ", package, " package, which is not installed.", class = class)
  }
}

is_installed <- function(package) requireNamespace(package, quietly = TRUE)
