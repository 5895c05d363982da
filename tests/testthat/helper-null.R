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

# null_block() as it was written in R before its sorting and counting were
# compiled: the reference the kernels are held to, bit for bit.
ref_null_block <- function(out, scores, terms) {
  n <- nrow(scores)
  # The scores with z, p and fdr below them, filled in place: a block's
  # rows are copied once, not stacked from pieces.
  finished <- matrix(NA_real_, 4L * n, ncol(scores))
  if (!n) return(finished)
  finished[seq_len(n), ] <- scores
  z_rows <- n + seq_len(n)
  p_rows <- z_rows + n
  fdr_rows <- p_rows + n
  k <- terms$k
  half <- k %/% 2L
  pairs <- which(!is.na(terms$b))
  family_of <- rep(seq_along(terms$a), each = k)
  used <- unlist(terms$by_family, use.names = FALSE)
  count <- lengths(terms$by_family, use.names = FALSE)
  used_family <- rep.int(seq_along(count), count)
  family_key <- used_family * 4096L
  from <- cumsum(c(1L, count))[seq_along(count)]
  for (col in seq_len(ncol(scores))) {
    nulls <- cbind(-1, matrix(out[terms$rows, col], k, terms$columns))
    v <- nulls[, terms$a + 1L, drop = FALSE]
    if (length(pairs)) {
      v[, pairs] <- (nulls[, terms$a[pairs] + 1L, drop = FALSE] -
                       nulls[terms$shift, terms$b[pairs] + 1L, drop = FALSE]) / 2
    }
    mu <- colMeans(v)
    sigma <- sqrt(colSums((v - rep(mu, each = k))^2) / (k - 1))
    # The median as stats::median() takes it, and the distances from it that
    # the p-values are counted in, sorted: one ordering for all families.
    sorted <- v[order(family_of, v, method = "radix")]
    dim(sorted) <- dim(v)
    middle <- if (k %% 2L) sorted[half + 1L, ] else (sorted[half, ] + sorted[half + 1L, ]) / 2
    far <- abs(v - rep(middle, each = k))
    far <- far[order(family_of, far, method = "radix")]
    dim(far) <- dim(v)
    observed <- scores[, col]
    term_mu <- mu[terms$family]
    term_sigma <- sigma[terms$family]
    dim(term_mu) <- dim(term_sigma) <- dim(terms$family)
    weight <- if (all(sigma > 0)) terms$weight else
      Varnolitex:::informative_weights(terms$weight, term_sigma, terms$exact)
    set_mean <- rowSums(weight * term_mu)
    set_sd <- rowSums(weight * term_sigma)
    zc <- (observed - set_mean) / set_sd
    zc[!(set_sd > 0)] <- NA_real_
    # The score on each grid size's own scale; the score itself on the grid.
    on_scale <- term_mu + zc * term_sigma
    same <- terms$exact | is.na(zc)
    on_scale[same, ] <- observed[same]
    # Each term's distance is counted among its family's null distances.
    # Searching them in near order is several times cheaper than at random,
    # and an integer key of the family and the distance's leading bits
    # orders them in a fraction of what a search costs.
    d <- abs(on_scale[used] - middle[used_family])
    o <- order(family_key + as.integer(pmin(d, 2) * 1024), method = "radix")
    i <- used[o]
    d <- d[o]
    below <- integer(length(i))
    for (f in seq_along(terms$by_family)) {
      at <- seq.int(from[f], length.out = count[f])
      below[at] <- findInterval(d[at], far[, f], left.open = TRUE)
    }
    p_term <- numeric(length(on_scale))
    p_term[i] <- (1 + k - below) / (k + 1)
    finished[z_rows, col] <- zc
    p_col <- rowSums(weight * p_term)
    finished[p_rows, col] <- p_col
    finished[fdr_rows, col] <- Varnolitex:::adjust_bh(p_col)
  }
  finished
}
