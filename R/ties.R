# Tied standardised values: the four ways of walking them, the check for
# many ties under "stable", and its warning.

choose_ties <- function(ties) {
  choices <- c("expected", "average", "stable", "random")
  if (identical(ties, choices)) return("expected")
  if (!is.character(ties) || length(ties) != 1L || !ties %in% choices) {
    abort("`ties` must be \"expected\", \"average\", \"stable\" or \"random\"; not ",
          if (is.character(ties)) show_values(ties) else describe(ties), ".",
          class = "varnolitex_ties_error")
  }
  ties
}

# What every block needs to score, built once per call and passed unchanged
# to wherever the blocks are scored. Under "random" ties the features are
# permuted once, the same way for every profile: members' positions, centers
# and scales here, each profile's values as it is scored.
scoring_plan <- function(positions, centers, scales, ties, features) {
  n <- length(centers)
  plan <- list(positions = positions, centers = centers, scales = scales, order = NULL,
               features = features, tie_sample = NULL, ties = ties)
  if (ties == "random") {
    order <- random_order(features, n)
    moved <- integer(n)
    moved[order] <- seq_len(n)
    size <- lengths(positions)
    flat <- moved[unlist(positions, use.names = FALSE) + 1L] - 1L
    plan$positions <- unname(split(flat, set_factor(rep.int(seq_along(size), size),
                                                    length(size))))
    plan$order <- order
    plan$centers <- centers[order]
    plan$scales <- scales[order]
  } else if (ties == "stable") {
    # Ties are looked for in an evenly spread sample of features, then
    # counted exactly over the whole profile for the few frequent values.
    plan$tie_sample <- unique(round(seq(1, n, length.out = min(n, 300))))
    # With one center and one scale, standardised ties are the values' ties.
    plan$uniform <- n > 0L && all(centers == centers[1L]) && all(scales == scales[1L])
  }
  plan
}

# Scores of one profile (already permuted under "random") against all sets
# of the plan. `cache` is an environment that keeps, across the profiles of a
# block, what "average" builds from the sets alone.
profile_scores <- function(values, scoring, label, cache) {
  if (scoring$ties %in% c("expected", "average")) {
    z <- (as.double(values) - scoring$centers) / scoring$scales
    # One hashing pass tells most untied profiles from tied ones, before any
    # block is built; NaN goes to the routine, which says where it is.
    blocks <- if (anyNA(z) || !anyDuplicated(z)) NULL else tie_blocks(z)
    if (!is.null(blocks)) {
      if (is.null(cache$members)) cache$members <- member_index(scoring$positions, length(z))
      if (scoring$ties == "expected") return(expected_scores(blocks, cache$members))
      return(average_scores(blocks, cache$members))
    }
  }
  score_profile(values, scoring$positions, scoring$centers, scoring$scales, label,
                scoring$features, scoring$order)
}

# ---- "random": one order of the features, from their names ----

# The order that breaks ties under "random": by a seeded hash of the
# feature names, so that it follows the features wherever their rows are,
# or by a permutation of the rows when there are no names. One number is
# drawn from R's generator either way, and then the seed is that number.
random_order <- function(features, n) {
  if (is.null(features)) return(sample.int(n))
  seed <- floor(stats::runif(1L) * 2^32)
  # Equal hashes (rare) fall back on the names, in byte order.
  order(name_hash(features, seed), features, method = "radix")
}

# A 32-bit hash of each name's UTF-8 bytes (FNV-1a from a seeded start, then
# a final mix), in double arithmetic that is exact on every platform: every
# intermediate is an integer below 2^53.
name_hash <- function(names, seed) {
  names <- enc2utf8(as.character(names))
  names[is.na(names)] <- ""
  len <- nchar(names, type = "bytes")
  bytes <- as.integer(charToRaw(paste(names, collapse = "")))
  at <- cumsum(c(0, len))[seq_along(len)]
  h <- rep(mix32(xor32(2166136261, seed)), length(names))
  for (j in seq_len(max(0L, len))) {
    a <- which(len >= j)
    h[a] <- mul32(xor32(h[a], bytes[at[a] + j]), 16777619)
  }
  mix32(xor32(h, len))
}

xor32 <- function(a, b) {
  bitwXor(as.integer(a %/% 65536), as.integer(b %/% 65536)) * 65536 +
    bitwXor(as.integer(a %% 65536), as.integer(b %% 65536))
}

# a * k modulo 2^32, with k split in 16-bit halves so that no product
# reaches 2^53.
mul32 <- function(a, k) {
  (a * (k %% 65536) + (a * (k %/% 65536)) %% 65536 * 65536) %% 4294967296
}

mix32 <- function(h) {
  h <- mul32(xor32(h, h %/% 65536), 2246822507)
  h <- mul32(xor32(h, h %/% 8192), 3266489909)
  xor32(h, h %/% 65536)
}

# ---- "average": tied features share one place ----

# The blocks of equal standardised values of one profile, numbered from the
# top of the walk, or NULL when no two values are equal. The routine's
# ranking gives block d the consecutive centred ranks low[d]..high[d]; each
# member in it weighs their mean absolute value. `twice` holds twice that
# mean, a whole number, for every block but the one (if any) whose ranks run
# from below 0 to above it; that one's weight is `straddle_sum / size`.
tie_blocks <- function(z) {
  n <- length(z)
  o <- order(z, method = "radix")
  sorted <- z[o]
  first <- c(TRUE, sorted[-1L] != sorted[-n])
  if (all(first)) return(NULL)
  start <- which(first)
  size <- diff(c(start, n + 1L))
  k <- length(start)
  # Ascending block i holds the ranks low..high; reverse to walk from the top.
  low <- rev(start - 1 - (n - 1) %/% 2)
  size <- rev(size)
  high <- low + size - 1
  twice <- abs(low + high)
  straddle <- which(low < 0 & high > 0)
  straddle_sum <- 0
  if (length(straddle)) {
    straddle_sum <- (-low[straddle]) * (1 - low[straddle]) / 2 +
      high[straddle] * (high[straddle] + 1) / 2
    twice[straddle] <- 0
  }
  block <- integer(n)
  block[o] <- rep.int(k:1, rev(size))
  list(n = n, order = o, block = block, size = size, end = cumsum(size), twice = twice,
       high = high, straddle = straddle, straddle_sum = straddle_sum)
}

# The sets' members grouped by feature, built once per block of profiles:
# for feature p, the sets holding it are `set[from[p] + 0:(count[p] - 1)]`.
# Sets that are empty or hold every feature are scored without a walk.
member_index <- function(positions, n) {
  size <- lengths(positions)
  walked <- which(size > 0L & size < n)
  flat <- unlist(positions[walked], use.names = FALSE) + 1L
  set <- rep.int(walked, size[walked])
  o <- order(flat, method = "radix")
  count <- tabulate(flat, n)
  list(n_sets = length(positions), size = size, walked = walked, set = set[o],
       count = count, from = cumsum(c(1L, count))[seq_len(n)])
}

# The running sum at a place of the walk: `weight` is the weight of the
# members walked so far (half a whole number, plus the straddling block's
# weight once it is passed), `total` that of all members, and `misses` the
# non-members walked so far. The score and the walk both reach it from the
# same whole numbers, so they agree bit for bit, and no order of the rows or
# of the sets enters it.
walk_value <- function(weight, total, misses, step) weight / total - misses * step

# Scores of all sets against one tied profile, a block at a time. Each set's
# walk is evaluated only at the ends of the blocks holding its members and of
# the blocks just before them: in between it only falls.
average_scores <- function(blocks, members) {
  out <- rep(-1, members$n_sets)
  out[members$size == blocks$n] <- 1
  if (!length(members$walked)) return(out)
  entries <- walk_entries(blocks, members)
  # Members of one set in one smaller tied block stay separate entries: the
  # places between them are not block ends, but the walk there lies below
  # the block's end and above the place before the block, so they change
  # neither extreme.
  runs <- tabulate(entries$set, members$n_sets)
  sets <- which(runs > 0L)
  runs <- runs[sets]
  out[sets] <- run_scores(blocks, runs, entries$block, entries$hits, members$size[sets])
  out
}

# Every walked set's members as entries in walk order, sets one after the
# other: the block of each entry and its hits, one per member, but one entry
# for all of a set's members in the largest block (the zeros, on single-cell
# data), which is never listed member by member: its members in a set are
# the set's size less those elsewhere.
walk_entries <- function(blocks, members) {
  big <- which.max(blocks$size)
  n <- blocks$n
  # Features from the top of the walk down, above and below the largest block.
  above <- blocks$order[seq.int(n, length.out = blocks$end[big] - blocks$size[big], by = -1)]
  below <- blocks$order[seq.int(n - blocks$end[big], length.out = n - blocks$end[big], by = -1)]
  features <- c(above, below)
  at <- sequence(members$count[features], from = members$from[features])
  set <- members$set[at]
  block <- rep.int(blocks$block[features], members$count[features])
  in_big <- members$size - tabulate(set, members$n_sets)
  # Walk order within a set: members above the largest block, then the
  # block, then those below; a stable sort by set keeps it.
  n_up <- sum(members$count[above])
  key <- 2L * set
  later <- seq.int(n_up + 1L, length.out = length(key) - n_up)
  key[later] <- key[later] + 1L
  big_sets <- which(in_big > 0L & members$size < n)
  o <- order(c(key, 2L * big_sets), method = "radix")
  list(set = c(set, big_sets)[o], block = c(block, rep.int(big, length(big_sets)))[o],
       hits = c(rep.int(1L, length(key)), in_big[big_sets])[o])
}

# ---- "expected": the mean walk over all orders of the tied features ----

# Within a block of t tied places holding h members of a set, each place
# carries h / t of a hit, weighing its own |centred rank|, and 1 - h / t of
# a miss. The walk inside a block is then V-shaped at most (its steps follow
# |rank|), so it is evaluated, per set and block holding members, at the
# block's two ends and on either side of the places where its steps change
# sign: a few values per block, however long the block.
expected_scores <- function(blocks, members) {
  out <- rep(-1, members$n_sets)
  out[members$size == blocks$n] <- 1
  if (!length(members$walked)) return(out)
  g <- expected_groups(blocks, members)
  e <- group_extremes(g)
  top <- e$top
  bottom <- e$bottom
  id <- rep.int(seq_along(g$runs), g$runs)
  highest <- top[order(id, top, method = "radix")][g$lasts]
  lowest <- bottom[order(id, bottom, method = "radix")][g$firsts]
  total <- g$total[g$lasts]
  step <- g$step[g$lasts]
  size <- g$size
  tail <- walk_value(total, total, blocks$n - size, step)
  score <- pmax(0, highest) + pmin(0, lowest, tail)
  # A set whose only member has weight 0 (the feature of rank 0, untied):
  # its walk turns NaN at that member, so its lowest point is just before it.
  zero <- which(total == 0)
  if (length(zero)) score[zero] <- (0 - g$misses[g$firsts[zero]] * step[zero]) + 0
  out[g$sets] <- score
  out
}

# The groups of an expected walk: one per set and block holding its members,
# sets one after the other and blocks in walk order, with the hits `hits` of
# the block, its size `t` and top rank `high`, and what the walk holds just
# before it: the members' weight `before` and the misses `misses`; `total`
# and `step` are the set's. Weights are half whole numbers, summed exactly,
# but for the block whose ranks run from below 0 to above it.
expected_groups <- function(blocks, members) {
  e <- walk_entries(blocks, members)
  set <- e$set
  block <- e$block
  hits <- e$hits
  r <- length(set)
  # Only tied blocks but the largest can hold several entries of one set.
  others <- sum(blocks$size > 1L) > 1L
  same <- others && r > 1L
  if (same) same <- c(FALSE, set[-1L] == set[-r] & block[-1L] == block[-r])
  if (any(same)) {
    keep <- which(!same)
    hits <- diff(c(0, cumsum(hits)[c(keep[-1L] - 1L, r)]))
    set <- set[keep]
    block <- block[keep]
  }
  runs <- tabulate(set, members$n_sets)
  sets <- which(runs > 0L)
  runs <- runs[sets]
  firsts <- cumsum(c(1L, runs))[seq_along(runs)]
  lasts <- firsts + runs - 1L
  within <- function(v) {
    total <- cumsum(v)
    total - rep.int(total[firsts] - v[firsts], runs)
  }
  t <- blocks$size[block]
  twice <- hits * blocks$twice[block]
  summed <- within(twice)
  before <- (summed - twice) / 2
  end <- summed / 2
  s <- which(block == blocks$straddle[1L])
  if (length(s)) {
    # Each set has at most one group in the straddling block; its weight
    # counts from that group on.
    len <- lasts[findInterval(s, firsts)] - s + 1L
    weight <- hits[s] * blocks$straddle_sum / t[s]
    at <- sequence(len, from = s)
    end[at] <- end[at] + rep.int(weight, len)
    later <- sequence(len - 1L, from = s + 1L)
    before[later] <- before[later] + rep.int(weight, len - 1L)
  }
  size <- members$size[sets]
  misses <- blocks$end[block] - t - (within(hits) - hits)
  total <- rep.int(end[lasts], runs)
  step <- rep.int(1 / (blocks$n - size), runs)
  high <- blocks$high[block]
  # The walk k places into a group's block is start + hit * (sum of the top
  # k |ranks|) - miss * k.
  list(sets = sets, runs = runs, firsts = firsts, lasts = lasts, size = size,
       block = block, hits = hits, t = t, high = high, misses = misses, total = total,
       step = step, start = before / total - misses * step, hit = hits / t / total,
       miss = (t - hits) / t * step, top_sum = up_to(high))
}

# Each group's candidates for the highest and the lowest point of its set's
# walk: their values and their places inside the block.
group_extremes <- function(g) {
  # A member with a place of its own (most, outside the zeros): its walk
  # rises at it, so the highest point is after it and the lowest before it.
  top <- group_walk(g, 1)
  bottom <- g$start
  rise <- rep.int(1, length(top))
  fall <- numeric(length(top))
  tied <- which(g$t > 1L)
  if (!length(tied)) return(list(top = top, bottom = bottom, rise = rise, fall = fall))
  t <- g$t[tied]
  high <- g$high[tied]
  # Steps rise while |rank| > turn and fall below it, so in a block above
  # the middle of the ranking the walk peaks where |rank| passes turn and is
  # lowest at the block's start; below the middle it is lowest where |rank|
  # passes turn and highest at the end; across it, both. Other places are
  # below the highest or above the lowest point of the places before or after.
  turn <- g$miss[tied] / g$hit[tied]
  low <- high - t + 1
  up <- high - floor(turn)
  up[up < 0] <- 0
  down <- high + floor(turn) + 1
  down[down < 0] <- 0
  beyond <- up > t
  up[beyond] <- t[beyond]
  beyond <- down > t
  down[beyond] <- t[beyond]
  below <- high <= 0
  up[below] <- t[below]
  down[low >= 0] <- 0
  top[tied] <- group_walk(g, up, tied)
  bottom[tied] <- group_walk(g, down, tied)
  rise[tied] <- up
  fall[tied] <- down
  across <- tied[low < 0 & high > 0]
  if (length(across)) {
    end <- group_walk(g, g$t[across], across)
    higher <- end > top[across]
    top[across[higher]] <- end[higher]
    rise[across[higher]] <- g$t[across[higher]]
    lower <- g$start[across] < bottom[across]
    bottom[across[lower]] <- g$start[across[lower]]
    fall[across[lower]] <- 0
  }
  list(top = top, bottom = bottom, rise = rise, fall = fall)
}

# The expected walk k places into each group's block (0 before it, t at its
# end); the scores and wks_walk() both take it from here.
group_walk <- function(g, k, i = NULL) {
  if (!is.null(i)) return(g$start[i] + g$hit[i] * (g$top_sum[i] - up_to(g$high[i] - k)) - g$miss[i] * k)
  g$start + g$hit * (g$top_sum - up_to(g$high - k)) - g$miss * k
}

# The sum of |rank| over the ranks 0..x (x >= 0) or, negated, over x + 1..0
# (x < 0): the sum over a..b is up_to(b) - up_to(a - 1), in whole numbers.
up_to <- function(x) x * (x + 1) / 2 * (2 * (x >= 0) - 1)

# The scores of sets whose entries, in walk order, are `block` and `hits`,
# `runs` per set: one entry per member, but one for all of a set's members in
# the largest block. Sums within a set are differences of one cumulative sum
# over all sets; its terms are whole numbers, so they are exact (to 2^53).
run_scores <- function(blocks, runs, block, hits, size) {
  n <- blocks$n
  r <- length(block)
  firsts <- cumsum(c(1L, runs))[seq_along(runs)]
  lasts <- firsts + runs - 1L
  within <- function(v) {
    total <- cumsum(v)
    total - rep.int(total[firsts] - v[firsts], runs)
  }
  twice <- within(hits * blocks$twice[block])
  walked <- within(hits)
  weight <- twice / 2
  s <- which(block == blocks$straddle)
  if (length(s)) {
    # The straddling block's members weigh (hits * straddle_sum) / size
    # together, counted from the set's first entry there on.
    set_of <- findInterval(s, firsts)
    h <- rowsum(hits[s], set_of, reorder = FALSE)[, 1L]
    s <- s[!duplicated(set_of)]
    set_of <- set_of[!duplicated(set_of)]
    passed <- sequence(lasts[set_of] - s + 1L, from = s)
    straddle <- (h * blocks$straddle_sum) / blocks$size[blocks$straddle]
    weight[passed] <- weight[passed] + rep.int(straddle, lasts[set_of] - s + 1L)
  }
  step <- 1 / (n - size)
  total <- weight[lasts]
  share <- weight / rep.int(total, runs)
  step_r <- rep.int(step, runs)
  end <- blocks$end[block]
  after <- share - (end - walked) * step_r
  # Just before an entry's block: the share of the entry before it in the set
  # (none for the first), and the misses up to that block.
  before_share <- c(0, share[-r])
  before_share[firsts] <- 0
  before_walked <- c(0L, walked[-r])
  before_walked[firsts] <- 0L
  before <- before_share - (end - blocks$size[block] - before_walked) * step_r
  # Between member blocks the walk only falls, so its highest point is 0 or
  # the end of a member block, and its lowest 0, the place just before a
  # member block, or its end (the tail, which counts for the lowest only).
  tail <- walk_value(total, total, n - size, step)
  index <- group_index(runs)
  score <- pmax(0, group_max(after, index)) - pmax(0, group_max(-before, index), -tail)
  # A set whose only member has weight 0 (the feature of rank 0): its walk
  # turns NaN at that member, so its lowest point is just before it.
  zero <- which(total == 0)
  if (length(zero)) {
    pre <- end[firsts[zero]] - blocks$size[block[firsts[zero]]]
    score[zero] <- (0 - pre * step[zero]) + 0
  }
  score
}

# Where each set's values go in padded matrices, one per power-of-two
# width, for group_max(); `runs` values per set, in order.
group_index <- function(runs) {
  k <- length(runs)
  width <- 2L^as.integer(ceiling(log2(runs)))
  from <- cumsum(c(0L, runs))[seq_len(k)]
  lapply(unique(width), function(w) {
    g <- if (all(width == w)) seq_len(k) else which(width == w)
    rows <- length(g)
    size <- runs[g]
    # Cell (i, j) reads the i-th set's j-th value, or its first past its end.
    fill <- rep.int(from[g] + 1L, w)
    place <- sequence(size)
    fill[(place - 1L) * rows + rep.int(seq_len(rows), size)] <- rep.int(from[g], size) + place
    list(g = g, fill = fill, rows = rows, width = w)
  })
}

group_max <- function(v, index) {
  out <- numeric(sum(vapply(index, function(p) length(p$g), 0L)))
  for (p in index) {
    m <- v[p$fill]
    dim(m) <- c(p$rows, p$width)
    out[p$g] <- m[(max.col(m, "first") - 1L) * p$rows + seq_len(p$rows)]
  }
  out
}

# ---- the tie check and warning under "stable" ----

# The largest share of a profile's features that share one standardised
# value: exact for the values frequent in the sample `at`, below 5% for the
# others. Counting the few frequent values over the whole profile costs a
# comparison each, far less than ranking it.
tied_share <- function(values, centers, scales, at, uniform = FALSE) {
  if (length(at) < 2L) return(0)
  z <- if (uniform) values[at] else (as.double(values[at]) - centers[at]) / scales[at]
  counts <- tabulate(match(z, z), length(z))
  frequent <- z[counts >= max(2, 0.05 * length(z))]
  if (!length(frequent)) return(if (max(counts) < 2) 0 else max(counts) / length(z))
  if (!uniform) values <- (as.double(values) - centers) / scales
  max(vapply(frequent, function(v) sum(values == v, na.rm = TRUE), numeric(1))) / length(values)
}

warn_ties <- function(tied, limit = 0.1) {
  heavy <- tied > limit
  if (!any(heavy)) return(invisible())
  warn(sum(heavy), " of ", length(tied), if (length(tied) == 1L) " profile" else " profiles",
       " of `x` ", if (sum(heavy) == 1L) "has" else "have", " more than ", percent(limit),
       " of their features tied at one value (at most ", percent(max(tied)), "). Under ",
       "`ties = \"stable\"` tied features are walked from the last row to the first, so ",
       "members in earlier rows come after the tied non-members and their sets' scores are ",
       "pulled down (sorted ids put annotated genes first); `ties = \"expected\"` (the ",
       "default) walks tied features in the mean of all their orders and does not depend ",
       "on the order of the rows.",
       class = "varnolitex_ties_warning")
}
