# A small profile matrix with ties, named features and named profiles.
example_matrix <- function(n = 60, m = 5, seed = 1) {
  set.seed(seed)
  x <- matrix(round(rnorm(n * m), 1), n, m,
              dimnames = list(sprintf("f%02d", seq_len(n)), sprintf("p%d", seq_len(m))))
  x
}

example_sets <- function(features) {
  list(first = features[1:8], spread = features[seq(2, length(features), by = 5)],
       last = rev(features)[1:6])
}

# What wks_score must equal: the routine on each column with 0-based positions.
by_column <- function(x, positions, centers, scales) {
  vapply(seq_len(ncol(x)), function(j) {
    Varnolitex:::wks_native(as.double(x[, j]), unname(positions), centers, scales)
  }, numeric(length(positions)))
}

# Scores without their class and set sizes, to compare with plain numbers.
plain <- function(scores) Varnolitex:::strip_scores(scores)

# Scores of fixtures with many tied values, which warn by design.
quiet_ties <- function(expr) suppressWarnings(expr, classes = "varnolitex_ties_warning")
