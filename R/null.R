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
#' of size g of draw k being the first g features of ordering k (each
#' ordering drawn as `sample.int()` draws it, in compiled code, so a seed
#' gives the sets that R code would). The same random sets serve every
#' profile, and are scored exactly as the user's sets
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
#' @section The null matched to expression:
#' On zero-heavy profiles, such as single cells, random features are mostly
#' features not detected in a profile, so a set of expressed genes beats
#' them in nearly every profile, whatever it does there. The null matched to
#' expression asks instead whether the members sit higher than random
#' features of their own expression. It is the default (`match = "auto"` of
#' [wks_null()]) where at least a quarter of the values of `x` are 0, and
#' `wks_null(K, match = "expression")` asks for it anywhere;
#' `match = "none"` on zero-heavy profiles gives the unmatched null with a
#' message saying what its p asks.
#'
#' Each candidate feature's number of profiles with a non-zero value and its
#' total across the profiles are read in one pass over `x`, in blocks of
#' columns as scoring reads them (for a sparse matrix from its non-zero
#' values alone; for an HDF5-backed matrix block by block from the file), so
#' it costs about one more read of `x`: on a million cells, one more pass
#' over the file, and two numbers per feature in memory. The candidates are
#' cut into `bins` (20) bins of equal count by detection, then total (fewer
#' bins where each could not hold the largest random set). A set's level is
#' its members' mean bin.
#'
#' The sets (each half of a signed set on its own) are then put in `groups`
#' (5) groups by how their members spread over the bins: k-means of each
#' set's cumulative shares of the bins, started from sets spread evenly over
#' the order of their mean bins, so that the same sets give the same
#' groups. At each group and grid size g, each of the K random sets copies
#' a set of that group with 0.75g to 2g members (more, or the largest, where
#' there is none), drawn at random, its members repeated where it has fewer
#' than g: g of its members drawn at random, each
#' replaced by a random candidate of the same bin. A set is compared with
#' the random sets of its own group, as above. Within a group, random sets
#' thus hold features of the expression its sets hold, and their make-up
#' varies as that of its sets of their size does; a set unlike the others
#' of its group (a lone set of random features among GO processes, say) is
#' matched only as closely as its group's sets are like it. Drawing is from
#' R's random number generator, in the calling process, so [set.seed()]
#' reproduces every result as for the unmatched null.
#'
#' `data-raw/null-hsmm.R` prints, on HSMMSingleCell's full and filtered
#' matrices, the share of cells in which random all-gene sets of 15, 50 and
#' 200 members have p < 0.05 under the matched and the unmatched null, alone
#' and among GO processes, and that of DNA replication by hour.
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
#' cost less and interpolate more. The null matched to expression scores
#' `groups` (5) times as many random sets, 30,000 at K = 1000, and costs
#' about that many times more, or more under ties `"expected"`, where its
#' random sets hold more of the expressed features than random features do
#' (`bench/null.R` prints both nulls' cost on HSMMSingleCell); `groups = 3`
#' costs less and follows sets unlike the rest less closely. Reading the
#' features' detection and totals is one more pass over `x`. The scores of
#' a block's random sets are summarised where the block is scored, so
#' memory grows with K and the block, not with the number of profiles.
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

#' Random sets of the null, matched to expression or not
#'
#' `null = wks_null(K)` in [wks_score()] chooses how the null's random sets are
#' drawn; `null = K` is `wks_null(K)`.
#'
#' @param k The number of random sets per size (and per expression level of
#'   a matched null), a whole number from 2 to 1,000,000, such as 1000.
#' @param match `"auto"` (the default) for a null matched to expression where
#'   the profiles are zero-heavy (at least a quarter of the values of `x` are
#'   0) and unmatched elsewhere; `"expression"` for a matched null; `"none"`
#'   for random features drawn alike whatever their expression.
#' @param bins The number of bins of expression that members are matched in
#'   (fewer when the features are too few for the largest random set to fit
#'   in each bin).
#' @param groups The number of groups of sets by expression, each with its
#'   own K random sets per size (see [wks_p()]).
#' @return A `wks_null` object, for the `null` argument of [wks_score()].
#' @seealso [wks_p()] for what each null asks and costs.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' # These profiles are not zero-heavy, so random features are drawn alike;
#' # on single-cell data the same call matches them to expression.
#' set.seed(1)
#' scores <- wks_score(profiles, sets, min_size = 5, null = wks_null(100))
#' wks_p(scores)[1:3, 1:4]
wks_null <- function(k = 1000, match = c("auto", "expression", "none"), bins = 20,
                     groups = 5) {
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 2 || k != trunc(k) || k > 1e6) {
    abort("`null` must be the number of random sets per size, a whole number from 2 to ",
          "1,000,000 (such as 1000), or NULL for none; not ",
          if (is.numeric(k)) show_values(k) else describe(k), ".",
          class = "varnolitex_null_error")
  }
  choices <- c("auto", "expression", "none")
  if (identical(match, choices)) match <- "auto"
  if (!(is.character(match) && length(match) == 1L && match %in% choices)) {
    abort("`match` must be \"auto\", \"expression\" or \"none\"; not ",
          if (is.character(match)) show_values(match) else describe(match), ".",
          class = "varnolitex_null_error")
  }
  whole <- function(v, arg) {
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 1 || v != trunc(v) || v > 1e4) {
      abort("`", arg, "` must be a whole number from 1 to 10,000; not ",
            if (is.numeric(v)) show_values(v) else describe(v), ".",
            class = "varnolitex_null_error")
    }
    as.integer(v)
  }
  structure(list(k = as.integer(k), match = match, bins = whole(bins, "bins"),
                 groups = whole(groups, "groups")), class = "wks_null")
}

#' @export
print.wks_null <- function(x, ...) {
  cat(sprintf("<wks_null> %s random sets per size, %s\n", big(x$k),
              switch(x$match, auto = "matched to expression where the profiles are zero-heavy",
                     expression = "matched to expression",
                     none = "unmatched")))
  if (x$match != "none") {
    cat(sprintf("  in %d bins of expression and %d groups of sets\n", x$bins, x$groups))
  }
  invisible(x)
}

# The share of zeros at and above which profiles count as zero-heavy.
zero_heavy_share <- 0.25

# The random sets of the null as extra entries of the scorer, and the
# terms that turn their scores into each set's z and p. NULL without a null.
draw_null <- function(null, null_sizes, kept, candidates, n_features = length(candidates),
                      profiles = NULL) {
  if (is.null(null)) {
    if (!is.null(null_sizes)) {
      abort("`null_sizes` is given but `null` is not; give `null = K` random sets per ",
            "size, such as `null = 1000`.", class = "varnolitex_null_error")
    }
    return(NULL)
  }
  if (!inherits(null, "wks_null")) null <- wks_null(null)
  k <- null$k
  entry_size <- lengths(kept$positions)
  grid <- null_grid(entry_size[entry_size > 0L], null_sizes, length(candidates), n_features)
  longest <- if (length(grid)) max(grid) else 0L
  match <- null$match
  levels <- if (!is.null(profiles) && length(grid)) feature_levels(profiles)
  zero_heavy <- !is.null(levels) && levels$zeros >= zero_heavy_share
  if (match == "auto") match <- if (zero_heavy) "expression" else "none"
  if (match == "none" && zero_heavy) unmatched_message(levels$zeros)
  if (match == "none" || !length(grid)) {
    return(list(sets = unmatched_sets(k, grid, candidates), match = "none",
                terms = null_terms(kept, entry_size, grid, k)))
  }
  drawn <- matched_sets(k, grid, kept$positions, candidates, levels, null$bins, null$groups,
                        n_features)
  list(sets = drawn$sets, match = "expression", bins = drawn$bins, groups = drawn$groups,
       terms = null_terms(kept, entry_size, grid, k, drawn$level))
}

unmatched_message <- function(zeros) {
  message(sprintf(paste(
    "The null is not matched to expression, and %s of the values of `x` are 0: each p",
    "then asks whether a set's members rank above random features, most of which are not",
    "detected in a profile, so nearly any set of expressed genes is significant. For p",
    "against random sets of the members' expression, give `null = wks_null(K)` (the default",
    "`match = \"auto\"`) or `match = \"expression\"`."), percent(zeros)))
}

# Each feature's total and number of non-zero values across the profiles,
# and the share of zeros: one pass over the profiles in blocks of columns,
# as they are scored, so that no more than one block is held at a time.
# Sparse blocks are summed from their non-zero entries alone.
feature_levels <- function(profiles) {
  n <- profiles$n_features
  m <- profiles$n_profiles
  step <- max(1L, profiles$block_step)
  width <- max(1, floor(profiles$block_values / max(1, n)))
  width <- max(step, width %/% step * step)
  total <- numeric(n)
  detected <- numeric(n)
  for (start in seq.int(1, m, by = width)) {
    part <- read_part(profiles$block(seq.int(start, min(m, start + width - 1))))
    if (inherits(part, "varnolitex_sparse_block")) {
      hit <- part$x != 0 & !is.na(part$x)
      detected <- detected + tabulate(part$i[hit] + 1L, n)
      sums <- rowsum(part$x[hit], part$i[hit] + 1L)
      at <- as.integer(rownames(sums))
      total[at] <- total[at] + sums[, 1L]
    } else if (is.matrix(part) && is.double(part) && nrow(part) == n) {
      got <- .Call(k_feature_levels$address, part)
      total <- total + got[[1L]]
      detected <- detected + got[[2L]]
    } else if (is.matrix(part)) {
      total <- total + rowSums(part, na.rm = TRUE)
      detected <- detected + rowSums(part != 0, na.rm = TRUE)
    } else {
      reader <- part_reader(part)
      for (j in seq_len(reader$width)) {
        v <- as.double(reader$column(j))
        total <- total + ifelse(is.na(v), 0, v)
        detected <- detected + (v != 0 & !is.na(v))
      }
    }
  }
  list(total = as.vector(total), detected = as.vector(detected),
       zeros = if (n * m > 0) 1 - sum(detected) / (as.double(n) * m) else 0)
}

# Random sets matched to expression. The candidates are cut into `bins`
# bins of equal count, by the number of profiles they are detected in and
# then their total. The sets (and halves) are grouped by how their members
# spread over the bins (k-means of their cumulative shares, `n_groups`
# groups, started from sets spread over the range of mean bins). A random
# set of size g of a group copies the bins of g members, drawn at random, of
# a set of that group with 0.75g to 2g members drawn at random (of more, or
# the largest, where there is none; its members repeated where too few), and takes for each member a random
# candidate of its bin: within a group, random sets hold features of the
# expression its sets hold, and their make-up varies as that of sets of
# their size does.
matched_sets <- function(k, grid, entries, candidates, levels, bins, n_groups, n_features) {
  nc <- length(candidates)
  longest <- max(grid)
  # Every bin holds at least the largest random set.
  b <- as.integer(max(1L, min(bins, nc %/% longest)))
  o <- order(levels$detected[candidates + 1L], levels$total[candidates + 1L],
             method = "radix")
  bin <- integer(nc)
  bin[o] <- as.integer(ceiling(seq_len(nc) * b / nc))
  bin_of <- rep.int(NA_integer_, n_features)
  bin_of[candidates + 1L] <- bin
  by_bin <- split(candidates, factor(bin, seq_len(b)))
  used <- which(lengths(entries) > 0L)
  entry_bins <- lapply(entries[used], function(at) {
    got <- bin_of[at + 1L]
    got[!is.na(got)]
  })
  keep <- lengths(entry_bins) > 0L
  used <- used[keep]
  entry_bins <- entry_bins[keep]
  size <- lengths(entry_bins)
  group <- bin_groups(entry_bins, b, n_groups)
  entry_group <- rep.int(1L, length(entries))
  entry_group[used] <- group
  n_drawn <- max(group, 1L)
  # Each group's sets that may serve each grid size, in drawing order.
  pools <- unlist(lapply(seq_len(n_drawn), function(cl) {
    members <- which(group == cl)
    lapply(grid, function(g) {
      pool <- members[size[members] >= 0.75 * g & size[members] <= 2 * g]
      if (!length(pool)) pool <- members[size[members] >= g]
      if (!length(pool)) pool <- members[size[members] == max(size[members])]
      pool
    })
  }), recursive = FALSE)
  pool_size <- rep(grid, n_drawn)
  sets <- if (nc <= sample_hash_from) {
    draw_matched(k, pools, pool_size, entry_bins, by_bin)
  } else {
    draw_matched_r(k, pools, pool_size, entry_bins, by_bin)
  }
  n <- length(entries)
  list(sets = sets, bins = b, groups = n_drawn,
       level = list(lower = entry_group, upper = entry_group, t = numeric(n),
                    exact = rep.int(TRUE, n), count = n_drawn))
}

# sample.int() draws from more than this many by hashing, which the kernels
# do not: beyond it the random sets are drawn in R.
sample_hash_from <- 1e7

# The unmatched null's random sets, K per grid size in turn: the first g
# candidates of K random orderings, drawn by k_null_orderings as
# unmatched_sets_r() draws them, with the same generator and seed.
unmatched_sets <- function(k, grid, candidates) {
  if (length(candidates) > sample_hash_from) return(unmatched_sets_r(k, grid, candidates))
  grid <- as.integer(grid)
  k <- as.integer(k)
  if (!(is.integer(candidates) && length(k) == 1L && isTRUE(k >= 1L) &&
        all(grid >= 1L & grid <= length(candidates)))) {
    abort("Internal error: the null's random sets were asked for what cannot be drawn; ",
          "please report it.", class = "varnolitex_null_error")
  }
  drawing_memory(.Call(k_null_orderings$address, candidates, k, grid),
                 k * as.double(length(grid)), sum(grid) * as.double(k))
}

# A draw of the null's random sets, with running out of memory said in the
# user's terms.
drawing_memory <- function(expr, n_sets, members) {
  withCallingHandlers(expr, error = function(e) {
    message <- conditionMessage(e)
    if (grepl("out of memory", message, fixed = TRUE) || startsWith(message, "cannot allocate")) {
      abort("Ran out of memory while drawing the null's ", big(n_sets), " random sets: they ",
            "hold about ", megabytes(4 * members + 56 * n_sets), ". Free memory, or give ",
            "fewer random sets per size (`null =`).", class = "varnolitex_memory_error")
    }
  })
}

unmatched_sets_r <- function(k, grid, candidates) {
  longest <- if (length(grid)) max(grid) else 0L
  orderings <- lapply(seq_len(k), function(i) {
    candidates[sample.int(length(candidates), longest)]
  })
  unlist(lapply(grid, function(g) lapply(orderings, function(o) o[seq_len(g)])),
         recursive = FALSE)
}

# The matched null's random sets, K per pool in turn (`pools` hold the sets,
# as indices into `entry_bins`, that a random set of size `pool_size` may
# copy), drawn by k_null_matched as draw_matched_r() draws them.
draw_matched <- function(k, pools, pool_size, entry_bins, by_bin) {
  k <- as.integer(k)
  n_bins <- length(by_bin)
  bin_size <- lengths(by_bin, use.names = FALSE)
  flat_bins <- as.integer(unlist(entry_bins, use.names = FALSE))
  flat_pools <- as.integer(unlist(pools, use.names = FALSE)) - 1L
  pool_size <- as.integer(pool_size)
  ok <- is.integer(k) && length(k) == 1L && k >= 1L && length(pools) == length(pool_size) &&
    all(lengths(pools) > 0L) && all(flat_pools >= 0L & flat_pools < length(entry_bins)) &&
    all(lengths(entry_bins) > 0L) && all(flat_bins >= 1L & flat_bins <= n_bins) &&
    all(pool_size >= 1L) && (!length(pool_size) || max(pool_size) <= min(bin_size))
  if (!isTRUE(ok)) {
    abort("Internal error: the matched null's random sets were asked for what cannot be ",
          "drawn; please report it.", class = "varnolitex_null_error")
  }
  drawing_memory(.Call(k_null_matched$address, flat_pools,
                       as.integer(c(0, cumsum(lengths(pools)))), pool_size, k, flat_bins,
                       as.integer(c(0, cumsum(lengths(entry_bins)))),
                       as.integer(unlist(by_bin, use.names = FALSE)),
                       as.integer(c(0, cumsum(bin_size)))),
                 k * as.double(length(pools)), sum(pool_size) * as.double(k))
}

draw_matched_r <- function(k, pools, pool_size, entry_bins, by_bin) {
  b <- length(by_bin)
  bin_size <- lengths(by_bin, use.names = FALSE)
  draw <- function(template, g) {
    tb <- entry_bins[[template]]
    slots <- if (length(tb) >= g) tb[sample.int(length(tb), g)] else {
      reps <- ceiling(g / length(tb))
      unlist(lapply(seq_len(reps), function(r) tb[sample.int(length(tb))]),
             use.names = FALSE)[seq_len(g)]
    }
    count <- tabulate(slots, b)
    filled <- which(count > 0L)
    picked <- unlist(lapply(filled, function(j) by_bin[[j]][sample.int(bin_size[j], count[j])]),
                     use.names = FALSE)
    out <- integer(g)
    out[order(slots, method = "radix")] <- picked
    out
  }
  unlist(lapply(seq_along(pools), function(i) {
    pool <- pools[[i]]
    lapply(seq_len(k), function(r) draw(pool[sample.int(length(pool), 1L)], pool_size[i]))
  }), recursive = FALSE)
}

# Groups of sets by their members' spread over the bins: k-means of the
# cumulative shares of the bins, from `n_groups` sets spread evenly over
# the order of their mean bins, so that the same sets give the same groups.
# Groups are numbered by their mean bin.
bin_groups <- function(entry_bins, b, n_groups) {
  n <- length(entry_bins)
  if (!n) return(integer())
  shares <- t(vapply(entry_bins, function(tb) cumsum(tabulate(tb, b)) / length(tb),
                     numeric(b)))
  if (b == 1L) shares <- matrix(shares, ncol = 1L)
  distinct <- !duplicated(shares)
  count <- min(n_groups, sum(distinct))
  if (count <= 1L) return(rep.int(1L, n))
  level <- vapply(entry_bins, mean, numeric(1))
  candidates <- which(distinct)[order(level[distinct], which(distinct), method = "radix")]
  start <- shares[candidates[round(seq(1, length(candidates), length.out = count))], ,
                  drop = FALSE]
  fit <- tryCatch(suppressWarnings(stats::kmeans(shares, start, iter.max = 50L)),
                  error = function(e) NULL)
  # A group left empty: groups by the order of mean bins instead.
  if (is.null(fit)) {
    fit <- list(cluster = integer(n))
    fit$cluster[order(level, seq_len(n), method = "radix")] <-
      as.integer(ceiling(seq_len(n) * count / n))
  }
  # Numbered by mean bin, so that numbers do not depend on the start.
  order_of <- order(tapply(level, fit$cluster, mean))
  match(fit$cluster, order_of)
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
null_terms <- function(kept, entry_size, grid, k, level = NULL) {
  n_levels <- if (is.null(level)) 1L else level$count
  # The random sets' columns: each level's grid sizes in turn.
  n_grid <- length(grid) * n_levels
  if (!length(kept$names)) return(list(k = k, grid = grid, columns = n_grid))
  # Each half's terms: the sizes around its size, and with levels the
  # levels around its level, with their weights.
  place <- function(entry) {
    at <- grid_place(entry_size[entry], grid)
    if (n_levels == 1L) {
      return(list(column = cbind(at$lower, at$upper), weight = cbind(1 - at$t, at$t),
                  exact = at$exact))
    }
    low <- level$lower[entry]
    high <- level$upper[entry]
    lt <- level$t[entry]
    column <- function(size, l) ifelse(size == 0L, 0L, size + (l - 1L) * length(grid))
    list(column = cbind(column(at$lower, low), column(at$upper, low), column(at$lower, high),
                        column(at$upper, high)),
         weight = cbind((1 - at$t) * (1 - lt), at$t * (1 - lt), (1 - at$t) * lt, at$t * lt),
         exact = at$exact & level$exact[entry])
  }
  signed <- kept$signed
  up <- place(kept$up)
  down <- place(ifelse(signed, kept$down, kept$up))
  # Family keys: a plain column a is a, a pair (a, b) comes after all columns.
  key <- function(a, b) ifelse(signed, (n_grid + 1L) * (a + 1L) + b, a)
  terms <- ncol(up$column)
  corners <- if (any(signed)) {
    expand.grid(i = seq_len(terms), j = seq_len(terms))
  } else data.frame(i = seq_len(terms), j = 1L)
  keys <- unlist(lapply(seq_len(nrow(corners)), function(r) {
    key(up$column[, corners$i[r]], down$column[, corners$j[r]])
  }))
  weights <- unlist(lapply(seq_len(nrow(corners)), function(r) {
    up$weight[, corners$i[r]] * ifelse(signed, down$weight[, corners$j[r]], corners$j[r] == 1L)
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
  list(k = k, grid = grid, columns = n_grid, a = a, b = b, family = family,
       weight = weights, exact = exact,
       by_family = split(used, factor(family[used], seq_along(families))),
       rows = length(kept$positions) + seq_len(n_grid * k),
       shift = c(seq_len(k - half) + half, seq_len(half)))
}

# One block's finished scores with each set's z, p and fdr, from its random
# sets' scores, summarised per profile by the kernel k_null_block (its
# plain-R reference is in the tests): each family's mean, SD, median and
# sorted distances from it, each set's terms weighted, p counted and fdr.
null_block <- function(out, scores, terms) {
  n <- nrow(scores)
  if (!n) return(matrix(NA_real_, 0L, ncol(scores)))
  used <- unlist(terms$by_family, use.names = FALSE)
  count <- lengths(terms$by_family, use.names = FALSE)
  args <- list(out = out, first = terms$rows[1L] - 1L, scores = scores, k = terms$k,
               columns = terms$columns, a = terms$a, b = terms$b, shift = terms$shift,
               family = terms$family, weight = terms$weight, exact = terms$exact,
               used = used, used_family = rep.int(seq_along(count), count))
  check_null_block(args)
  # The scores with z, p and fdr below them, written whole by the kernel.
  do.call(.Call, c(list(k_null_block$address), unname(args)))
}

# What k_null_block reads, checked so that it reads nothing out of bounds:
# its inputs are the scorer's own, so a failure here is a fault of
# this package, not of the call.
check_null_block <- function(args) {
  n <- nrow(args$scores)
  k <- args$k
  families <- length(args$a)
  ok <- is.double(args$out) && is.matrix(args$out) && is.double(args$scores) &&
    is.matrix(args$scores) && ncol(args$out) == ncol(args$scores) &&
    is.integer(args$k) && length(k) == 1L && k >= 2L &&
    is.integer(args$columns) && args$first >= 0L &&
    args$first + as.double(k) * args$columns <= nrow(args$out) &&
    is.integer(args$a) && is.integer(args$b) && length(args$b) == families &&
    all(args$a >= 0L & args$a <= args$columns) &&
    all(is.na(args$b) | args$b >= 0L & args$b <= args$columns) &&
    is.integer(args$shift) && length(args$shift) == k && all(args$shift >= 1L & args$shift <= k) &&
    is.integer(args$family) && is.double(args$weight) &&
    identical(dim(args$family), dim(args$weight)) && nrow(args$family) == n &&
    all(args$family >= 1L & args$family <= families) &&
    is.logical(args$exact) && length(args$exact) == n && !anyNA(args$exact) &&
    is.integer(args$used) && all(args$used >= 1L & args$used <= length(args$family)) &&
    is.integer(args$used_family) && length(args$used_family) == length(args$used) &&
    all(args$used_family >= 1L & args$used_family <= families) &&
    !random_na(args$out, args$first + seq_len(k * args$columns)) && !anyNA(args$scores)
  if (!isTRUE(ok)) {
    abort("Internal error: the null's summary was given terms it cannot read; please ",
          "report it.", class = "varnolitex_null_error")
  }
}

# Whether the random sets' rows hold NA, a column at a time: a block's rows
# at once would be copied whole, often tens of MB.
random_na <- function(out, rows) {
  for (j in seq_len(ncol(out))) if (anyNA(out[rows, j])) return(TRUE)
  FALSE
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
