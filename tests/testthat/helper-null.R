# The null's p and z as defined, from random sets drawn as documented (K
# random orderings of the candidate features, the set of size g of draw k
# being the first g of ordering k) and scored as plain sets by wks_score().
ref_null <- function(x, sets, k, grid, seed, candidates = rownames(x)) {
  set.seed(seed)
  orderings <- lapply(seq_len(k), function(i) {
    candidates[sample.int(length(candidates), max(grid))]
  })
  nulls <- lapply(grid, function(g) {
    random <- stats::setNames(lapply(orderings, `[`, seq_len(g)), paste0("r", seq_len(k)))
    plain(quiet_ties(wks_score(x, random)))
  })
  half <- k %/% 2
  shift <- c(seq_len(k - half) + half, seq_len(half))
  null_of <- function(set, j) {
    if (!is.list(set)) return(list(sizes = length(set), draw = function(a) nulls[[a]][, j]))
    list(sizes = c(length(set$up), length(set$down)),
         draw = function(a, b) (nulls[[a]][, j] - nulls[[b]][shift, j]) / 2)
  }
  # A size's neighbours on the grid and their weights in log-size.
  around <- function(w) {
    if (w %in% grid) return(list(at = match(w, grid), weight = 1))
    lo <- max(which(grid < w))
    t <- (log(w) - log(grid[lo])) / (log(grid[lo + 1]) - log(grid[lo]))
    list(at = c(lo, lo + 1), weight = c(1 - t, t))
  }
  obs <- plain(quiet_ties(wks_score(x, sets)))
  p <- z <- obs
  for (s in rownames(obs)) for (j in seq_len(ncol(obs))) {
    info <- null_of(sets[[s]], j)
    places <- lapply(info$sizes, around)
    combos <- expand.grid(lapply(places, function(pl) seq_along(pl$at)))
    terms <- lapply(seq_len(nrow(combos)), function(r) {
      at <- vapply(seq_along(places), function(d) places[[d]]$at[combos[r, d]], 1)
      weight <- prod(vapply(seq_along(places), function(d) places[[d]]$weight[combos[r, d]], 1))
      list(v = do.call(info$draw, as.list(at)), weight = weight)
    })
    mu <- sum(vapply(terms, function(t) t$weight * mean(t$v), 1))
    sigma <- sum(vapply(terms, function(t) t$weight * sd(t$v), 1))
    z[s, j] <- (obs[s, j] - mu) / sigma
    p[s, j] <- sum(vapply(terms, function(t) {
      standard <- (t$v - mean(t$v)) / sd(t$v)
      middle <- median(standard)
      far <- if (length(terms) == 1L) abs(t$v - median(t$v)) >= abs(obs[s, j] - median(t$v))
             else abs(standard - middle) >= abs(z[s, j] - middle)
      t$weight * (1 + sum(far)) / (k + 1)
    }, 1))
  }
  list(p = p, z = z)
}

# Zero-heavy profiles, as of single cells: each feature is detected at its
# own rate, so features differ in how often they sit in the bottom tie.
zero_heavy_matrix <- function(n = 600, m = 30, seed = 1) {
  set.seed(seed)
  rate <- stats::runif(n, 0.02, 0.9)
  detected <- matrix(stats::runif(n * m) < rate, n, m)
  values <- ifelse(detected, round(stats::rexp(n * m) + 2 * rate, 2), 0)
  dimnames(values) <- list(paste0("g", seq_len(n)), paste0("c", seq_len(m)))
  values
}
