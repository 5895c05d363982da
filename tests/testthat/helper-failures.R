# The bad-input table: arguments, and the first class and exact message of
# the error each must raise.
failure_cases <- function() {
  ok <- c(1, 2, 3)
  nc <- function(type, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  list(
    list(args = list("a", list(), ok, ok), class = "Rcpp::not_compatible",
         message = nc("character", "double")),
    list(args = list(NULL, list(), ok, ok), class = "Rcpp::not_compatible",
         message = nc("NULL", "double")),
    list(args = list(list(1), list(), ok, ok), class = "Rcpp::not_compatible",
         message = nc("list", "double")),
    list(args = list(ok, list(), ok, sum), class = "Rcpp::not_compatible",
         message = nc("builtin", "double")),
    list(args = list("a", list(), ok, "b"), class = "Rcpp::not_compatible",
         message = nc("character", "double")),
    list(args = list(ok, list(), c(1, 2), ok), class = "std::logic_error",
         message = "subtraction: incompatible matrix dimensions: 3x1 and 2x1"),
    list(args = list(c(1, 2), list(), 0, 1:7), class = "std::logic_error",
         message = "subtraction: incompatible matrix dimensions: 2x1 and 1x1"),
    list(args = list(c(1, 2), list(), c(1, 2), 1:3), class = "std::logic_error",
         message = "element-wise division: incompatible matrix dimensions: 2x1 and 3x1"),
    list(args = list(c(1L, NA), list(), c(0, 0), c(1, 1)), class = "std::logic_error",
         message = "sort_index(): detected NaN"),
    list(args = list(0, list(), 0, 0), class = "std::logic_error",
         message = "sort_index(): detected NaN"),
    list(args = list(c(Inf, 1), list(), c(Inf, 0), c(1, 1)), class = "std::logic_error",
         message = "sort_index(): detected NaN"),
    list(args = list(ok, list(0L, NULL), ok, ok), class = "Rcpp::not_compatible",
         message = nc("NULL", "integer")),
    list(args = list(ok, list(character()), ok, ok), class = "Rcpp::not_compatible",
         message = nc("character", "integer")),
    list(args = list(ok, list(list(1)), ok, ok), class = "Rcpp::not_compatible",
         message = nc("list", "integer")),
    list(args = list(ok, list(0L, 3L), ok, ok), class = "std::out_of_range",
         message = "set 2 of `sets` holds position 3, outside the 0-based range 0 <= p < 3"),
    list(args = list(ok, list(c(0L, -1L)), ok, ok), class = "std::out_of_range",
         message = "set 1 of `sets` holds position -1, outside the 0-based range 0 <= p < 3"),
    list(args = list(ok, list(NA), ok, ok), class = "std::out_of_range",
         message = "set 1 of `sets` holds position NA, outside the 0-based range 0 <= p < 3"),
    list(args = list(numeric(0), list(0L), numeric(0), numeric(0)),
         class = "std::out_of_range",
         message = "set 1 of `sets` holds position 0, outside the 0-based range 0 <= p < 0"),
    list(args = list(1:2^31, list(), 0, 0), class = "std::length_error",
         message = "`values` has 2147483648 elements; at most 2147483647 features are supported")
  )
}

# Each case's outcome: first class, message and call of the condition raised.
failure_outcomes <- function(cases = failure_cases()) {
  lapply(cases, function(case) {
    err <- tryCatch(do.call(Varnolitex:::wks_native, case$args), error = identity)
    list(class = class(err), message = conditionMessage(err), call = conditionCall(err))
  })
}

expected_outcomes <- function(cases = failure_cases()) {
  lapply(cases, function(case) {
    list(class = c(case$class, "C++Error", "error", "condition"), message = case$message,
         call = NULL)
  })
}

# A process of its own holding an flock() on `path` until killed: its PID.
hold_lock <- function(path) {
  pid_file <- tempfile("holder")
  # The lock is taken on the shell's own descriptor, which sleep inherits:
  # the process whose number is written holds it, and killing it frees it.
  system2("sh", c("-c", shQuote(sprintf("exec 9>>%s; flock 9; echo $$ > %s; exec sleep 120",
                                        shQuote(path), shQuote(pid_file)))),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  for (i in 1:100) {
    held <- file.exists(pid_file) &&
      system2("flock", c("-n", shQuote(path), "true"), stdout = FALSE, stderr = FALSE) != 0L
    if (held) break
    Sys.sleep(0.05)
  }
  as.integer(readLines(pid_file))
}
