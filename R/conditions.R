# Errors raised for bad input carry the class "varnolitex_error" (and a more
# specific one where it helps) so that callers can catch them. Messages name
# the argument, so no call is attached. Unnamed arguments make the message;
# named ones become fields of the condition, for callers that need more than
# the text (the profiles a failure left unscored, say).
abort <- function(..., class = NULL) {
  stop(classed_condition(list(...), c(class, "varnolitex_error", "error", "condition")))
}

classed_condition <- function(args, class) {
  named <- if (is.null(names(args))) logical(length(args)) else nzchar(names(args))
  structure(class = class,
            c(list(message = do.call(paste0, args[!named]), call = NULL), args[named]))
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
  warning(classed_condition(list(...), c(class, "varnolitex_warning", "warning", "condition")))
}

# A count for a message, with thousands marked.
big <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

# A share as a percentage for a message, rounded down so that 100% means all.
percent <- function(share) sprintf("%s%%", format(floor(1000 * share) / 10))

# Stops when a suggested package that `what` needs is not installed.
need_package <- function(package, what, class = "varnolitex_x_error") {
  if (!is_installed(package)) {
    abort(what, " needs the ", package, " package, which is not installed.", class = class)
  }
}

is_installed <- function(package) requireNamespace(package, quietly = TRUE)

# Labels for messages, in the user's terms: a row of `x` by feature name
# where it has one, a profile by column name where it has one.
feature_label <- function(features, i) {
  name <- if (is.null(features)) NA else features[i]
  if (is.na(name) || !nzchar(name)) sprintf("row %d", i) else sprintf("feature \"%s\" (row %d)", name, i)
}

profile_labels <- function(profiles, j = seq_len(profiles$n_profiles)) {
  vapply(j, function(j) profile_label(profiles, j), "")
}

profile_label <- function(profiles, j) {
  if (profiles$single) return("`x`")
  name <- profiles$profile_names[j]
  if (is.null(name) || is.na(name) || !nzchar(name)) {
    sprintf("profile %d of `x`", j)
  } else {
    sprintf("profile \"%s\" (column %d) of `x`", name, j)
  }
}
