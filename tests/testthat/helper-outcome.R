# What the routine must do with any four arguments: its scores, or the first
# class and the message of the error it raises. Follows the routine's order:
# values, sets, centers, scales; then lengths, NaN, and each set in turn.

numeric_types <- c("logical", "integer", "double", "complex", "raw")

not_compatible <- function(x, target) {
  failure("Rcpp::not_compatible",
          sprintf("Not compatible with requested type: [type=%s; target=%s].", typeof(x), target))
}

failure <- function(class, message) structure(list(class = class, message = message),
                                              class = "failure")

ref_outcome <- function(values, sets, centers, scales) {
  as_column <- function(x) {
    if (!typeof(x) %in% numeric_types) return(not_compatible(x, "double"))
    suppressWarnings(as.double(unclass(x)))
  }
  values <- as_column(values)
  if (inherits(values, "failure")) return(values)
  if (!is.list(sets)) sets <- as.list(sets)
  centers <- as_column(centers)
  if (inherits(centers, "failure")) return(centers)
  scales <- as_column(scales)
  if (inherits(scales, "failure")) return(scales)

  dims <- function(op, a, b) {
    failure("std::logic_error",
            sprintf("%s: incompatible matrix dimensions: %dx1 and %dx1", op, a, b))
  }
  n <- length(values)
  if (length(centers) != n) return(dims("subtraction", n, length(centers)))
  if (length(scales) != n) return(dims("element-wise division", n, length(scales)))
  if (anyNA((values - centers) / scales)) {
    return(failure("std::logic_error", "sort_index(): detected NaN"))
  }
  rank <- ref_ranks(values, centers, scales)

  scores <- numeric(length(sets))
  for (i in seq_along(sets)) {
    set <- sets[[i]]
    if (!typeof(set) %in% numeric_types) return(not_compatible(set, "integer"))
    set <- suppressWarnings(as.integer(unclass(set)))
    w <- length(set)
    if (w != 0 && w != n) {
      bad <- which(is.na(set) | set < 0 | set >= n)
      if (length(bad)) {
        p <- set[bad[1]]
        return(failure("std::out_of_range", sprintf(
          "set %d of `sets` holds position %s, outside the 0-based range 0 <= p < %d",
          i, if (is.na(p)) "NA" else as.character(p), n)))
      }
    }
    scores[i] <- ref_walk(rank, set)
  }
  scores
}

# The routine's outcome in the same form.
native_outcome <- function(values, sets, centers, scales) {
  tryCatch(
    suppressWarnings(Varnolitex:::wks_native(values, sets, centers, scales)),
    error = function(e) failure(class(e)[1], conditionMessage(e))
  )
}
