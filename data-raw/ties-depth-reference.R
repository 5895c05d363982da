# Plain-R reference of the tie treatments studied in data-raw/ties-depth.R:
# one profile's standardised values `z`, a list of member positions (from 1)
# and the features' names in, one score per set out. Slow and simple: each
# walk passes every place.

# The score of the walk whose members sit at `places` (1 = top) among n:
# a member at place p adds |n %/% 2 + 1 - p| / (the members' total), a
# non-member subtracts 1 / (n - members); the score is the highest point
# above 0 plus the lowest below it.
walk_score <- function(places, n) {
  hit <- logical(n)
  hit[places] <- TRUE
  w <- abs(n %/% 2 + 1 - seq_len(n))
  total <- sum(w[hit])
  run <- cumsum(ifelse(hit, w / total, -1 / (n - sum(hit))))
  max(0, run) + min(0, run)
}

# A 32-bit key per feature, from its name: the FNV-1a hash of R/ties.R
# (name_hash()) from seed 0, the same for every profile and every call.
feature_keys <- function(names, seed = 0) Varnolitex:::name_hash(names, seed)

# The largest block: the value most features hold (of equal counts, the
# lowest value).
largest_value <- function(z) {
  values <- unique(z)
  counts <- tabulate(match(z, values), length(values))
  min(values[counts == max(counts)])
}

# The order of draw d of K from the top: by value, then, within a block of
# equal values, by key (equal keys, rare, by name). In the largest block the
# keys are turned by d / K of the circle, in whole numbers, so that every
# draw orders the block uniformly at random when the keys are, and the K
# draws together spread each feature's place evenly around the block; with
# `reverse` the block is walked from its other end (the antithetic draws).
# Other blocks keep their order in every draw: only members of the largest
# block need new places.
draw_order <- function(z, key, names, d = 0, K = 1, reverse = FALSE) {
  big <- z == largest_value(z)
  key[big] <- (key[big] + floor(d * 2^32 / K)) %% 2^32
  o <- order(-z, key, names, method = "radix")
  if (reverse) {
    at <- which(big[o])
    o[at] <- rev(o[at])
  }
  o
}

# The mean score over the draws `d` (0..K-1), each with and, when
# `antithetic`, also without reversal.
rotated_scores <- function(z, positions, names, K, antithetic = FALSE, key = feature_keys(names)) {
  n <- length(z)
  draws <- expand.grid(d = seq_len(K) - 1L, reverse = if (antithetic) c(FALSE, TRUE) else FALSE)
  total <- numeric(length(positions))
  for (i in seq_len(nrow(draws))) {
    o <- draw_order(z, key, names, draws$d[i], K, draws$reverse[i])
    place <- integer(n)
    place[o] <- seq_len(n)
    total <- total + vapply(positions, function(p) walk_score(place[p], n), numeric(1))
  }
  total / nrow(draws)
}

# The exact mean over every order of the tied features, by enumeration
# (small profiles only).
all_orders_mean <- function(z, positions) {
  n <- length(z)
  o <- order(-z, method = "radix")
  blocks <- split(seq_len(n), factor(-z[o], levels = unique(-z[o])))
  perms <- function(v) {
    if (length(v) <= 1L) return(list(v))
    unlist(lapply(seq_along(v), function(i) lapply(perms(v[-i]), function(p) c(v[i], p))),
           recursive = FALSE)
  }
  orders <- list(integer())
  for (b in blocks) {
    ps <- perms(b)
    orders <- unlist(lapply(orders, function(a) lapply(ps, function(p) c(a, p))), recursive = FALSE)
  }
  s <- vapply(orders, function(ord) {
    place <- integer(n)
    place[o[ord]] <- seq_len(n)
    vapply(positions, function(p) walk_score(place[p], n), numeric(1))
  }, numeric(length(positions)))
  rowMeans(matrix(s, nrow = length(positions)))
}
