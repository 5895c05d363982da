#' Significance of scores against random sets of the same size
#'
#' With `null = K`, [wks_score()] also scores, in every profile, K random sets
#' at each size of a grid, and compares each set's score with the scores of
#' random sets of its size in the same profile. `wks_p()`, `wks_fdr()` and
#' `wks_z()` read the results.
#'
#' @section The null:
#' The grid holds at most 6 sizes (set another count with
#' `options(Varnolitex.null_grid = )`), taken from the sizes of the kept sets
#' (and halves of signed sets) and spread evenly in log-size from the
#' smallest to the largest: each point of an even log-size spacing is the kept
#' size nearest it, so the sets of those sizes have a null of their exact
#' size. When the sets have no more distinct sizes than that, every size is
#' on the grid. `null_sizes` gives other sizes, which must span the kept
#' sizes (the kept sizes themselves give every set a null of its exact size).
#' A size that holds every feature of `x` scores 1 whatever it draws: it
#' serves the sets of its own size, and the largest kept size below it joins
#' the grid, so that no set is placed between it and the others. Likewise, a
#' size whose null does not vary in a profile is not used there for the sets
#' around it, which take their null from the other size alone.
#'
#' The random sets are drawn from the features that a set can hold: every
#' feature of `x`, less those without a name when the sets are given by name.
#' They are drawn once per call from R's random number generator, in the
#' calling process, as K random orderings of those features, the random set
#' of size g of draw k being the first g features of ordering k. The same
#' random sets serve every profile, and are scored exactly as the user's sets
#' are (the same standardisation, ties and routine), so [set.seed()]
#' reproduces every result under every plan, backend and block size.
#'
#' A set whose size is a grid size is compared with that size's K null
#' scores. For a set of another size, the null's mean and SD are interpolated
#' linearly in log-size between the two grid sizes around it; `z` is the
#' score standardised by them, and `p` is the two grid sizes' p-values of
#' that standardised score, each against its own null standardised by its own
#' mean and SD, weighted by the same interpolation. A signed set's null
#' scores are `(up - down) / 2` of random up and down halves of its halves'
#' sizes (from different draws), interpolated in both sizes.
#'
#' @section What is reported:
#' Per set and profile:
#' * `p`, the two-sided empirical p-value: (1 + the number of null scores at
#'   least as far from the null's median as the score) / (K + 1). It is never
#'   below 1 / (K + 1), so K bounds the smallest p-value that can be seen.
#' * `z`, the score minus the null's mean, over the null's SD (`NA` where the
#'   null does not vary, as for an empty set). Raw scores of sets of
#'   different sizes are not comparable, since small sets spread more; their
#'   `z` are.
#' * `fdr`, the Benjamini-Hochberg adjustment ([stats::p.adjust()]) of `p`
#'   across the sets of each profile.
#'
#' `p` is an estimate from K draws: its standard error is that of a
#' binomial share, `sqrt(p * (1 - p) / K)`, so with K = 1000 a p-value near
#' 0.5 moves by about 0.016 from one seed to another and one near 0.01 by
#' about 0.003; the sets of a profile share one draw. Sets between two grid
#' sizes add the error of the interpolation; `bench/null.R` prints how far
#' the grid's p and z lie from those of nulls of each set's exact size,
#' beside how far two seeds lie apart.
#'
#' @section What the null assumes:
#' The null asks whether the set's members sit higher or lower in this
#' profile than random features do: it takes the members as exchangeable
#' with random features of the profile. It does not account for correlation
#' between genes: co-regulated members move together, so a set of correlated
#' genes reaches extreme scores more often than random sets of its size, and
#' its p-values are too small for a claim about the set as a whole. Read them
#' as a ranking of sets within a profile, or compare `z` between groups of
#' profiles. When `x` holds many features that no set could hold (for
#' example non-coding genes outside every set), random sets come partly from
#' them; subset `x` to the features the sets are drawn from first.
#'
#' @section Cost:
#' The null adds K times the number of grid sizes random sets to every
#' profile, so with K = 1000 and 6 sizes, 6,000 sets of the kept sizes'
#' range, the largest of them always among them: the fewer the sets scored,
#' the larger its share of the time (`bench/null.R` prints it). Fewer sizes
#' cost less and interpolate more. The scores of a block's random sets are
#' summarised where the block is scored, so memory grows with K and the
#' block, not with the number of profiles.
#'
#' @param x Scores from [wks_score()] called with `null =`: a `wks_scores`
#'   result, a `SummarizedExperiment` of scores, or a `Seurat` object with
#'   scores (read from the assays `<new_assay>_p`, `_z` and `_fdr` beside
#'   the last scores added with a null).
#' @return `wks_p()`, `wks_fdr()` and `wks_z()`: a matrix of the same shape
#'   as the scores (a named vector for one profile), sets by profiles.
#' @seealso [wks_score()], whose [as.data.frame()][as.data.frame.wks_scores]
#'   result has `p`, `z` and `fdr` columns, and whose experiment result has
#'   `p`, `z` and `fdr` assays; [wks_leading_edge()] for the members behind a
#'   significant score.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' set.seed(1)
#' scores <- wks_score(profiles, sets, min_size = 5, null = 200)
#' wks_p(scores)[1:3, 1:4]
#' wks_z(scores)[1:3, 1:4]
#' head(as.data.frame(scores))
wks_p <- function(x) null_result(x, "p")

#' @rdname wks_p
#' @export
wks_fdr <- function(x) null_result(x, "fdr")

#' @rdname wks_p
#' @export
wks_z <- function(x) null_result(x, "z")

null_result <- function(x, what) {
  if (inherits(x, "Seurat")) return(seurat_null(x, what))
  if (inherits(x, "SummarizedExperiment")) {
    if (what %in% SummarizedExperiment::assayNames(x)) {
      return(SummarizedExperiment::assay(x, what, withDimnames = TRUE))
    }
  } else if (!inherits(x, "wks_scores")) {
    abort("`x` must be scores from wks_score(); not ", describe(x), ".",
          class = "varnolitex_scores_error")
  } else if (!is.null(attr(x, what))) {
    return(attr(x, what))
  }
  abort("`x` was scored without a null, so it has no `", what, "`; score again with ",
        "`null =`, for example `wks_score(x, sets, null = 1000)`.",
        class = "varnolitex_null_error")
}

# The random sets of the null as extra entries of the scoring plan, and the
# plan that turns their scores into each set's z and p. NULL without a null.
draw_null <- function(null, null_sizes, kept, candidates, n_features = length(candidates)) {
  if (is.null(null)) {
    if (!is.null(null_sizes)) {
      abort("`null_sizes` is given but `null` is not; give `null = K` random sets per ",
            "size, such as `null = 1000`.", class = "varnolitex_null_error")
    }
    return(NULL)
  }
  if (!is.numeric(null) || length(null) != 1L || is.na(null) || null < 2 ||
      null != trunc(null) || null > 1e6) {
    abort("`null` must be the number of random sets per size, a whole number from 2 to ",
          "1,000,000 (such as 1000), or NULL for none; not ",
          if (is.numeric(null)) show_values(null) else describe(null), ".",
          class = "varnolitex_null_error")
  }
  k <- as.integer(null)
  entry_size <- lengths(kept$positions)
  grid <- null_grid(entry_size[entry_size > 0L], null_sizes, length(candidates), n_features)
  longest <- if (length(grid)) max(grid) else 0L
  orderings <- lapply(seq_len(k), function(i) {
    candidates[sample.int(length(candidates), longest)]
  })
  sets <- unlist(lapply(grid, function(g) {
    lapply(orderings, function(o) o[seq_len(g)])
  }), recursive = FALSE)
  list(sets = sets, plan = null_terms(kept, entry_size, grid, k))
}

# The grid of sizes: at most `count` of the kept sizes, spread evenly in
# log-size from the smallest to the largest (all of them when there are no
# more), or the sizes given, which must span them. A size holding every
# feature scores 1 whatever it holds, which says nothing of the sizes below
# it: the largest kept size under it joins the grid, so that no set is
# placed between it and the rest.
null_grid <- function(size, given, n_candidates, n_features = n_candidates,
                      count = null_grid_count()) {
  if (is.null(given)) {
    if (!length(size)) return(integer())
    kept <- sort(unique(as.integer(size)))
    grid <- if (length(kept) <= count) kept else {
      target <- seq(log(kept[1L]), log(kept[length(kept)]), length.out = count)
      below <- findInterval(target, log(kept), all.inside = TRUE)
      nearer <- log(kept[below + 1L]) - target < target - log(kept[below])
      unique(kept[below + nearer])
    }
  } else {
    if (!is.numeric(given) || !length(given) || anyNA(given) || any(given < 1) ||
        any(given != trunc(given)) || any(given > n_candidates)) {
      abort("`null_sizes` must be whole numbers from 1 to the number of features a set can ",
            "hold (", n_candidates, "); not ",
            if (is.numeric(given)) show_values(given) else describe(given), ".",
            class = "varnolitex_null_error")
    }
    grid <- sort(unique(as.integer(given)))
    if (length(size) && (min(size) < grid[1L] || max(size) > grid[length(grid)])) {
      abort("`null_sizes` spans ", grid[1L], " to ", grid[length(grid)], ", but the kept sets ",
            "have ", min(size), " to ", max(size), " members after matching; give sizes ",
            "that span them, or leave `null_sizes` out.", class = "varnolitex_null_error")
    }
  }
  inside <- size[size < n_features]
  if (n_features %in% grid && length(inside) && !max(inside) %in% grid) {
    grid <- sort(c(grid, as.integer(max(inside))))
  }
  grid
}

# How many sizes the null's grid holds at most, unless `null_sizes` says:
# options(Varnolitex.null_grid = ).
null_grid_count <- function() {
  count <- getOption("Varnolitex.null_grid", 6L)
  if (!is.numeric(count) || length(count) != 1L || is.na(count) || count < 2 ||
      count != trunc(count)) {
    abort("The option `Varnolitex.null_grid` must be a whole number of at least 2 (the ",
          "number of sizes in the null's grid); not ",
          if (is.numeric(count)) show_values(count) else describe(count), ".",
          class = "varnolitex_null_error")
  }
  as.integer(min(count, 1e6))
}

# Where each size sits on the grid: the grid columns around it (0 for the
# empty set, whose null is constant) and the weight of the upper one.
grid_place <- function(w, grid) {
  j <- findInterval(w, grid)
  exact <- w == 0L | grid[pmax(j, 1L)] == w
  upper <- ifelse(exact, j, j + 1L)
  t <- ifelse(exact, 0, (log(w) - log(grid[j])) / (log(grid[upper]) - log(grid[j])))
  list(lower = j, upper = upper, t = t, exact = exact)
}

# Each set's terms, as matrices of one row per set: a null family (a grid
# size, or a pair of sizes for a signed set, up then down) and its weight.
# A set on the grid has one term of weight 1; the others are padding of
# weight 0.
null_terms <- function(kept, entry_size, grid, k) {
  n_grid <- length(grid)
  if (!length(kept$names)) return(list(k = k, grid = grid))
  up <- grid_place(entry_size[kept$up], grid)
  down <- grid_place(entry_size[ifelse(kept$signed, kept$down, kept$up)], grid)
  signed <- kept$signed
  # Family keys: a plain size a is a, a pair (a, b) comes after all sizes.
  key <- function(a, b) ifelse(signed, (n_grid + 1L) * (a + 1L) + b, a)
  corners <- if (any(signed)) {
    list(c("lower", "lower"), c("upper", "lower"), c("lower", "upper"), c("upper", "upper"))
  } else {
    list(c("lower", "lower"), c("upper", "lower"))
  }
  weight_of <- function(side, place) if (side == "lower") 1 - place$t else place$t
  keys <- unlist(lapply(corners, function(c) key(up[[c[1L]]], down[[c[2L]]])))
  weights <- unlist(lapply(corners, function(c) {
    weight_of(c[1L], up) * ifelse(signed, weight_of(c[2L], down), c[2L] == "lower")
  }))
  keys <- matrix(keys, nrow = length(signed))
  weights <- matrix(weights, nrow = length(signed))
  exact <- up$exact & (down$exact | !signed)
  # Padding repeats the first term, so that every value it reads is finite.
  pad <- weights == 0
  pad[, 1L] <- FALSE
  keys[pad] <- keys[row(keys)[pad], 1L]
  families <- sort(unique(as.vector(keys)))
  family <- matrix(match(keys, families), nrow = nrow(keys))
  pairs <- families > n_grid
  a <- ifelse(pairs, families %/% (n_grid + 1L) - 1L, families)
  b <- ifelse(pairs, families %% (n_grid + 1L), NA_integer_)
  used <- which(!pad & weights > 0 | col(weights) == 1L)
  half <- k %/% 2L
  list(k = k, grid = grid, a = a, b = b, family = family, weight = weights, exact = exact,
       by_family = split(used, factor(family[used], seq_along(families))),
       rows = length(kept$positions) + seq_len(n_grid * k),
       shift = c(seq_len(k - half) + half, seq_len(half)))
}

# One block's finished scores with each set's z, p and fdr, from its random
# sets' scores.
null_block <- function(out, scores, plan) {
  n <- nrow(scores)
  # The scores with z, p and fdr below them, filled in place: a block's
  # rows are copied once, not stacked from pieces.
  finished <- matrix(NA_real_, 4L * n, ncol(scores))
  if (!n) return(finished)
  finished[seq_len(n), ] <- scores
  z_rows <- n + seq_len(n)
  p_rows <- z_rows + n
  fdr_rows <- p_rows + n
  k <- plan$k
  half <- k %/% 2L
  pairs <- which(!is.na(plan$b))
  family_of <- rep(seq_along(plan$a), each = k)
  used <- unlist(plan$by_family, use.names = FALSE)
  count <- lengths(plan$by_family, use.names = FALSE)
  used_family <- rep.int(seq_along(count), count)
  family_key <- used_family * 4096L
  from <- cumsum(c(1L, count))[seq_along(count)]
  for (col in seq_len(ncol(scores))) {
    nulls <- cbind(-1, matrix(out[plan$rows, col], k, length(plan$grid)))
    v <- nulls[, plan$a + 1L, drop = FALSE]
    if (length(pairs)) {
      v[, pairs] <- (nulls[, plan$a[pairs] + 1L, drop = FALSE] -
                       nulls[plan$shift, plan$b[pairs] + 1L, drop = FALSE]) / 2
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
    term_mu <- mu[plan$family]
    term_sigma <- sigma[plan$family]
    dim(term_mu) <- dim(term_sigma) <- dim(plan$family)
    weight <- if (all(sigma > 0)) plan$weight else
      informative_weights(plan$weight, term_sigma, plan$exact)
    set_mean <- rowSums(weight * term_mu)
    set_sd <- rowSums(weight * term_sigma)
    zc <- (observed - set_mean) / set_sd
    zc[!(set_sd > 0)] <- NA_real_
    # The score on each grid size's own scale; the score itself on the grid.
    on_scale <- term_mu + zc * term_sigma
    same <- plan$exact | is.na(zc)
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
    for (f in seq_along(plan$by_family)) {
      at <- seq.int(from[f], length.out = count[f])
      below[at] <- findInterval(d[at], far[, f], left.open = TRUE)
    }
    p_term <- numeric(length(on_scale))
    p_term[i] <- (1 + k - below) / (k + 1)
    finished[z_rows, col] <- zc
    p_col <- rowSums(weight * p_term)
    finished[p_rows, col] <- p_col
    finished[fdr_rows, col] <- adjust_bh(p_col)
  }
  finished
}

# The terms' weights with those of constant nulls (a size holding every
# feature, or weights that are all 0 in this profile) given to the other
# terms of their set: a null that does not vary tells nothing of the sizes
# around it. A set whose size is on the grid keeps its own null.
informative_weights <- function(weight, term_sigma, exact) {
  flat <- !(term_sigma > 0) & weight > 0
  flat[exact, ] <- FALSE
  if (!any(flat)) return(weight)
  live <- weight * !flat
  total <- rowSums(live)
  fix <- rowSums(flat) > 0 & total > 0
  weight[fix, ] <- live[fix, , drop = FALSE] / total[fix]
  weight
}

# stats::p.adjust(p, "BH") for p-values without NA, with the same arithmetic
# in a tenth of the time (one radix ordering, no checks): tied p-values get
# the same value in any order of the ties.
adjust_bh <- function(p) {
  n <- length(p)
  if (n <= 1L) return(p)
  o <- order(p, decreasing = TRUE, method = "radix")
  out <- numeric(n)
  out[o] <- pmin(1, cummin(n / (n:1) * p[o]))
  out
}

# Features that a random set may hold, as 0-based positions.
null_candidates <- function(profiles, set_list) {
  n <- profiles$n_features
  by_name <- any(vapply(set_list, is.character, logical(1), USE.NAMES = FALSE))
  if (!by_name || is.null(profiles$features)) return(seq_len(n) - 1L)
  which(!is.na(profiles$features) & nzchar(profiles$features)) - 1L
}
