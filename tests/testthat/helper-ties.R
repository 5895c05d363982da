# The walk through tied runs written plainly in R, all sets at once: the
# reference the kernel of src/kernels/ties.cpp (k_tie_walk) is tested
# against, bit for bit. Its functions live in `ref_ties`, an environment
# inside the package's namespace, so that they call the package's own
# tie_runs(), full_block_walk() and the rest as they did when they were
# the package's code.
ref_ties <- new.env(parent = asNamespace("Varnolitex"))

local(envir = ref_ties, {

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

# Entries (set, member) in a piece. Smaller pieces cost more calls and
# bound the extremes less tightly; this size measured fastest.
piece_entries <- 131072L

# The scores of all sets against one tied profile, under "expected" ties
# (the mean walk over all orders of tied features) or "average" ties (tied
# features share one place: the walk is taken at block ends only).
block_scores <- function(blocks, members, ties, piece = piece_entries) {
  out <- rep(-1, members$n_sets)
  out[members$size == blocks$n] <- 1
  if (!length(members$walked)) return(out)
  walk <- walk_blocks(blocks, members, ties, piece = piece)
  sets <- walk$sets
  if (ties == "expected") {
    score <- pmax(0, walk$highest) + pmin(0, walk$lowest, walk$tail)
  } else {
    score <- pmax(0, walk$highest) - pmax(0, -walk$lowest, -walk$tail)
  }
  # A set whose only member has weight 0 (the feature of rank 0, untied):
  # its walk turns NaN at that member, so its lowest point is just before it.
  zero <- which(walk$total == 0)
  if (length(zero)) score[zero] <- (0 - walk$first_misses[zero] * walk$step[zero]) + 0
  out[sets] <- score
  out
}

# Each walked set's highest and lowest points (before the start and the
# tail are counted), its tail, total weight and step. Weights are half whole
# numbers, summed exactly, but for the block whose ranks run from below 0 to
# above it (`straddle`): its members' weight counts from that block on.
walk_blocks <- function(blocks, members, ties, record = FALSE, piece = piece_entries) {
  n <- blocks$n
  sets <- members$walked
  n_sets <- members$n_sets
  largest <- which.max(blocks$size)
  # Features from the top of the walk down, but those of the largest block.
  from_top <- blocks$order[seq.int(n, 1L)]
  feature_block <- blocks$block[from_top]
  from_top <- from_top[feature_block != largest]
  feature_block <- blocks$block[from_top]
  count <- members$count[from_top]
  pieces <- walk_pieces(feature_block, count, largest, piece)

  # First pass: each piece's groups, and the sets' hits and weights outside
  # the largest block, which give their totals before the walk starts.
  twice_sum <- numeric(n_sets)
  hits <- numeric(n_sets)
  groups <- vector("list", length(pieces$from))
  for (i in seq_along(pieces$from)) {
    if (pieces$largest[i]) next
    at <- seq.int(pieces$from[i], pieces$to[i])
    # Under "average" the places between a set's members in one block are
    # not block ends, but the walk there lies below the block's end and
    # above the place before it: its members can stay entries of their own.
    g <- piece_groups(members, from_top[at], feature_block[at], count[at], blocks$twice,
                      ties == "expected" && any(blocks$size[feature_block[at]] > 1L))
    groups[[i]] <- g
    if (!length(g$set)) next
    last <- g$runs + g$len - 1L
    s <- g$set[last]
    twice_sum[s] <- twice_sum[s] + diff(c(0, g$twice_before[last] + g$twice[last]))
    hits[s] <- hits[s] + diff(c(0, g$hits_before[last] + g$hits[last]))
  }
  in_big <- members$size - hits
  in_big[-sets] <- 0
  twice_sum <- twice_sum + in_big * blocks$twice[largest]
  straddle <- blocks$straddle
  straddle_weight <- numeric(n_sets)
  if (length(straddle)) {
    held <- if (straddle == largest) in_big else straddle_hits(groups, straddle, n_sets)
    s <- which(held > 0)
    straddle_weight[s] <- held[s] * blocks$straddle_sum / blocks$size[straddle]
  } else {
    straddle <- n + 1L
  }
  total <- twice_sum / 2 + straddle_weight
  step <- 1 / (n - members$size)
  # Sets of weight 0 are scored by their rule (only the block of their one
  # member counts); any total keeps their walk from turning NaN meanwhile.
  zero <- sets[total[sets] == 0]
  first_misses <- numeric(n_sets)
  for (g in groups) {
    at <- match(zero, g$set)
    found <- !is.na(at)
    b <- g$block[at[found]]
    first_misses[zero[found]] <- blocks$end[b] - blocks$size[b]
  }
  walk_total <- total
  walk_total[zero] <- 1

  # Second pass, in walk order: the candidates for each set's extremes.
  state <- list(twice = numeric(n_sets), hits = integer(n_sets),
                highest = rep(-Inf, n_sets), lowest = rep(Inf, n_sets),
                highest_at = numeric(n_sets), lowest_at = numeric(n_sets), groups = list())
  ctx <- list(blocks = blocks, ties = ties, total = walk_total, step = step, straddle = straddle,
              straddled = any(straddle_weight > 0), straddle_weight = straddle_weight,
              block_sum = up_to(blocks$high) - up_to(blocks$high - blocks$size),
              block_start = blocks$end - blocks$size, half_inverse = 0.5 / walk_total,
              twice_straddle = 2 * straddle_weight, record = record)
  for (i in seq_along(pieces$from)) {
    g <- if (pieces$largest[i]) {
      u <- which(in_big > 0)
      hits <- as.integer(in_big[u])
      twice <- hits * blocks$twice[largest]
      list(set = u, block = rep.int(largest, length(u)), hits = hits, runs = seq_along(u),
           len = rep.int(1L, length(u)), twice = twice, twice_before = cumsum(twice) - twice,
           hits_before = cumsum(hits) - hits, tied = TRUE)
    } else {
      groups[[i]]
    }
    groups[i] <- list(NULL)
    if (length(g$set)) state <- walk_piece(state, g, ctx)
  }
  list(sets = sets, highest = state$highest[sets], lowest = state$lowest[sets],
       highest_at = state$highest_at[sets], lowest_at = state$lowest_at[sets],
       tail = walk_value(total[sets], total[sets], n - members$size[sets], step[sets]),
       total = total[sets], step = step[sets], first_misses = first_misses[sets],
       groups = state$groups)
}

# Where the pieces of the walk start and end among the features listed from
# the top (the largest block left out): cut at block ends, after about
# `piece_entries` entries each, and at the largest block, a piece of its own.
walk_pieces <- function(feature_block, count, largest, piece) {
  m <- length(feature_block)
  above <- sum(feature_block < largest)
  cut <- c(above, m)
  if (m) {
    # The last feature of each block, and the entries up to it.
    ends <- which(c(feature_block[-1L] != feature_block[-m], TRUE))
    upto <- cumsum(as.double(count))[ends]
    wanted <- seq_len(floor(upto[length(upto)] / piece)) * piece
    cut <- c(cut, ends[findInterval(wanted, upto, left.open = TRUE) + 1L])
  }
  cut <- sort(unique(cut[!is.na(cut) & cut > 0L]))
  from <- c(1L, cut[-length(cut)] + 1L)[seq_along(cut)]
  is_largest <- logical(length(cut))
  # An empty piece for the largest block, after the features above it.
  at <- if (above == 0L) 0L else match(above, cut)
  list(from = append(from, 0L, at), to = append(cut, -1L, at),
       largest = append(is_largest, TRUE, at))
}

# The groups of a piece: one per set and block holding its members (one per
# member when `tied` is FALSE), sets in order and blocks in walk order within
# each set, with their hits.
piece_groups <- function(members, features, feature_block, count, twice, tied) {
  set <- members$set[sequence(count, from = members$from[features])]
  r <- length(set)
  if (!r) return(list(set = integer()))
  # Entries are in walk order, so a stable sort by set keeps the blocks in it.
  o <- order(set, method = "radix")
  set <- set[o]
  block <- rep.int(feature_block, count)[o]
  if (tied) {
    # A group's entries have one set and one block: one key compares both.
    # Blocks in a piece are numbered from its first.
    base <- feature_block[1L] - 1L
    span <- feature_block[length(feature_block)] - base
    if ((members$n_sets + 1) * span >= .Machine$integer.max) span <- as.double(span)
    key <- set * span + (block - base)
    # Positive ranges: a negative subscript costs a mask as well.
    first <- c(1L, which(key[seq.int(2L, length.out = r - 1L)] != key[seq_len(r - 1L)]) + 1L)
    hits <- c(first[seq.int(2L, length.out = length(first) - 1L)], r + 1L) - first
    set <- set[first]
    block <- block[first]
    twice <- hits * twice[block]
    hits_before <- first - 1L
  } else {
    # Every entry is a group of its own.
    hits <- rep.int(1L, r)
    twice <- twice[block]
    hits_before <- seq.int(0L, length.out = r)
  }
  # Each set's run of groups (sets are in order, so counting them is
  # enough), and the sums before each group: the walk's whole numbers, exact.
  len <- tabulate(set, members$n_sets)
  len <- len[len > 0L]
  list(set = set, block = block, hits = hits, runs = cumsum(c(1L, len[-length(len)])), len = len,
       twice = twice, twice_before = cumsum(twice) - twice, hits_before = hits_before,
       tied = tied)
}

straddle_hits <- function(groups, straddle, n_sets) {
  held <- numeric(n_sets)
  for (g in groups) {
    at <- which(g$block == straddle)
    if (!length(at)) next
    sums <- rowsum(as.double(g$hits[at]), g$set[at])
    s <- as.integer(rownames(sums))
    held[s] <- held[s] + sums[, 1L]
  }
  held
}

# One piece of the walk: each group's start (the walk just before its
# block), its share of a hit and of a miss per place, and from them the
# candidates for its set's highest and lowest points. Under "expected",
# rounded bounds first leave out the groups that cannot hold their set's
# extreme; the few left are walked exactly, in tied runs at the places
# where the walk turns.
walk_piece <- function(state, g, ctx) {
  blocks <- ctx$blocks
  set <- g$set
  block <- g$block
  hits <- g$hits
  runs <- g$runs
  len <- g$len
  r <- length(set)
  run_set <- set[runs]
  expected <- ctx$ties == "expected"
  # Under "expected", a piece without tied runs holds one member per group
  # and one place per block.
  one_place <- expected && !g$tied
  # What the set has walked before each group: from earlier pieces, then
  # from its earlier groups in this one.
  before_twice <- g$twice_before - rep.int(g$twice_before[runs] - state$twice[run_set], len)
  before_hits <- g$hits_before - rep.int(g$hits_before[runs] - state$hits[run_set], len)
  misses <- ctx$block_start[block] - before_hits
  t <- if (!one_place || ctx$record) blocks$size[block]
  # The walk before each group's block, exactly: the scores and wks_walk()
  # take it from here.
  exact_start <- function(i) {
    s <- set[i]
    before <- before_twice[i] / 2
    if (ctx$straddled) {
      past <- block[i] > ctx$straddle
      before[past] <- before[past] + ctx$straddle_weight[s[past]]
    }
    before / ctx$total[s] - misses[i] * ctx$step[s]
  }
  exact_hit <- function(i) {
    if (one_place) 1 / ctx$total[set[i]] else hits[i] / t[i] / ctx$total[set[i]]
  }
  # What group_extremes() needs of the tied groups `i`.
  exact_group <- function(i) {
    high <- blocks$high[block[i]]
    list(start = exact_start(i), hit = exact_hit(i),
         miss = (t[i] - hits[i]) / t[i] * ctx$step[set[i]], t = t[i], high = high,
         top_sum = up_to(high))
  }
  # Values are offset by their run, so that one running maximum restarts at
  # each run (walk values lie in -2..2); the lows are taken as the highs of
  # their negatives. `top` bounds each group's highest point from above and
  # `floor` is a point of its walk; `low` is a point and `low_bound` bounds
  # its lowest point from below, both negated. The slack covers the
  # rounding of the offsets and of the bounds.
  run_offset <- 5 * seq_along(runs)
  offset <- rep.int(run_offset, len)
  if (expected) {
    step <- ctx$step[set]
    half <- ctx$half_inverse[set]
    start <- before_twice * half - misses * step
    rise <- g$twice * half
    if (ctx$straddled) {
      on <- which(block >= ctx$straddle)
      past <- on[block[on] > ctx$straddle]
      on <- on[block[on] == ctx$straddle]
      start[past] <- start[past] + ctx$twice_straddle[set[past]] * half[past]
      rise[on] <- rise[on] + ctx$twice_straddle[set[on]] * half[on]
    }
    low <- offset - start
    start <- start + offset
    top <- start + rise
    if (one_place) {
      # The walk rises at the member: highest after it, lowest before it.
      floor <- top
      low_bound <- low
    } else {
      # In a tied run, all its misses first, or all its hits first, bound
      # the walk; its end is a point of it.
      spread <- (t - hits) * step
      floor <- top - spread
      low_bound <- low + spread
    }
  } else {
    total <- ctx$total[set]
    step <- ctx$step[set]
    before <- before_twice / 2
    weight <- (before_twice + g$twice) / 2
    if (ctx$straddled) {
      past <- which(block > ctx$straddle)
      before[past] <- before[past] + ctx$straddle_weight[set[past]]
      weight <- weight + (block >= ctx$straddle) * ctx$straddle_weight[set]
    }
    # Tied features share one place: the walk's points are block ends.
    top_value <- walk_value(weight, total, misses + (t - hits), step)
    bottom_value <- walk_value(before, total, misses, step)
    top <- floor <- top_value + offset
    low <- low_bound <- offset - bottom_value
  }
  last <- runs + len - 1L
  slack <- 1e-9 + 40 * length(runs) * .Machine$double.eps
  high_floor <- pmax(state$highest[run_set] + run_offset, cummax(floor)[last]) - slack
  low_floor <- pmax(run_offset - state$lowest[run_set], cummax(low)[last]) - slack
  up <- which(top >= rep.int(high_floor, len))
  down <- which(low_bound >= rep.int(low_floor, len))
  if (expected) {
    top_at <- ctx$block_start[block[up]] + 1
    bottom_at <- ctx$block_start[block[down]]
    top_value <- exact_start(up)
    top_value <- top_value + exact_hit(up) * ctx$block_sum[block[up]]
    bottom_value <- exact_start(down)
    if (!one_place) {
      # Tied groups: the exact extremes inside their blocks, and their places.
      i <- which(t[up] > 1L)
      j <- which(t[down] > 1L)
      if (length(i) || length(j)) {
        # Often the same groups (the largest block's): walked once.
        both <- sort(unique(c(up[i], down[j])), method = "radix")
        e <- group_extremes(exact_group(both))
        at <- match(up[i], both)
        top_value[i] <- e$top[at]
        top_at[i] <- top_at[i] - 1 + e$rise[at]
        at <- match(down[j], both)
        bottom_value[j] <- e$bottom[at]
        bottom_at[j] <- bottom_at[j] + e$fall[at]
      }
    }
  } else {
    top_at <- blocks$end[block[up]]
    bottom_at <- ctx$block_start[block[down]]
    top_value <- top_value[up]
    bottom_value <- bottom_value[down]
  }
  highest <- keep_extreme(state$highest, state$highest_at, set[up], top_value, top_at, TRUE)
  lowest <- keep_extreme(state$lowest, state$lowest_at, set[down], bottom_value, bottom_at, FALSE)
  state$highest <- highest$value
  state$highest_at <- highest$at
  state$lowest <- lowest$value
  state$lowest_at <- lowest$at
  if (ctx$record) {
    # Everything the walk at each place of the group's block needs.
    all <- seq_len(r)
    state$groups[[length(state$groups) + 1L]] <- list(
      block = block, hits = hits, t = t, at = ctx$block_start[block],
      after_hits = before_hits + hits,
      weight = if (!expected) weight,
      start = if (expected) exact_start(all), hit = if (expected) exact_hit(all),
      miss = if (expected) (t - hits) / t * ctx$step[set])
  }
  state$twice[run_set] <- before_twice[last] + g$twice[last]
  state$hits[run_set] <- before_hits[last] + hits[last]
  state
}

# The highest (or lowest) of the current values and the candidates of each
# set, taken exactly, with its place: the first in walk order among equals.
keep_extreme <- function(value, at, set, candidate, place, highest) {
  if (length(set)) {
    o <- order(set, if (highest) -candidate else candidate, method = "radix")
    first <- o[c(TRUE, set[o][-1L] != set[o][-length(o)])]
    s <- set[first]
    better <- if (highest) candidate[first] > value[s] else candidate[first] < value[s]
    value[s[better]] <- candidate[first][better]
    at[s[better]] <- place[first][better]
  }
  list(value = value, at = at)
}

# The leading edges of all sets against one tied profile (`sets` hold
# positions from 0), read off the same walk as the scores: for a score of 0
# or more the members of the blocks the walk has entered by its highest
# point, for a negative one those of the blocks it leaves below its lowest,
# each with the share of its block walked there (or still to come); under
# "average" the extremes lie at block ends, so the shares are 0 or 1. A
# tied member's rank is its block's centre under "expected", its place

# The walk of one set, from walk_blocks(): the reference of tied_walk().
ref_tied_walk <- function(blocks, positions, ties) {
  n <- blocks$n
  if (!length(positions)) return(NULL)
  # The block's end for each place.
  end <- blocks$end[blocks$block[blocks$order[seq.int(n, length.out = n, by = -1L)]]]
  if (length(positions) >= n) {
    if (ties == "expected") return(NULL)
    return(full_block_walk(blocks, end))
  }
  walk <- walk_blocks(blocks, member_index(list(positions), n), ties, record = TRUE)
  if (walk$total == 0) {
    if (ties == "expected") return(NULL)
    # The only member has weight 0: the walk holds still from there.
    running <- 0 - end * walk$step
    from <- blocks$end[blocks$block[positions + 1L]] - blocks$size[blocks$block[positions + 1L]]
    if (from < n) running[seq.int(from + 1L, n)] <- if (from > 0) running[from] else 0
    return(list(running = running))
  }
  g <- do.call(Map, c(list(f = c), walk$groups))
  step <- walk$step
  place <- seq_len(n)
  # The group at or before each place, and whether the place is inside it.
  i <- findInterval(place, g$at + 1)
  inside <- i > 0L
  inside[inside] <- place[inside] <= g$at[i[inside]] + g$t[i[inside]]
  hit <- numeric(n)
  hit[inside] <- g$hits[i[inside]] / g$t[i[inside]]
  if (ties == "average") {
    # Tied features share one place: the walk at a block's end, from the
    # weight and hits after the last group up to it.
    j <- findInterval(end, g$at + g$t)
    weight <- numeric(n)
    hits <- numeric(n)
    past <- j > 0L
    weight[past] <- g$weight[j[past]]
    hits[past] <- g$after_hits[j[past]]
    running <- walk_value(weight, walk$total, end - hits, step)
  } else {
    total <- walk$total
    running <- 0 - place * step
    at <- i[inside]
    gi <- list(start = g$start[at], hit = g$hit[at], miss = g$miss[at],
               top_sum = up_to(blocks$high[g$block[at]]), high = blocks$high[g$block[at]])
    running[inside] <- group_walk(gi, place[inside] - g$at[at])
    after <- i > 0L & !inside
    at <- i[after]
    ga <- list(start = g$start[at], hit = g$hit[at], miss = g$miss[at],
               top_sum = up_to(blocks$high[g$block[at]]), high = blocks$high[g$block[at]])
    running[after] <- group_walk(ga, g$t[at]) - (place[after] - g$at[at] - g$t[at]) * step
  }
  extreme <- function(value, at, positive) {
    if (if (positive) value > 0 else value < 0) list(place = as.integer(at), value = value) else
      list(place = 0L, value = 0)
  }
  highest <- extreme(walk$highest, walk$highest_at, TRUE)
  lowest <- extreme(walk$lowest, walk$lowest_at, FALSE)
  if (walk$tail < lowest$value) lowest <- list(place = n, value = walk$tail)
  list(running = running, hit = hit, highest = highest, lowest = lowest)
}

# The full set's walk under "average" ties, at each place's block end: it

# The leading edges from walk_blocks(): the reference of tied_edges().
ref_tied_edges <- function(z, sets, blocks, ties) {
  n <- blocks$n
  size <- lengths(sets)
  full <- which(size >= n & size > 0L)
  if (length(full)) sets[full] <- list(integer())
  members <- member_index(sets, n)
  place <- integer(n)
  place[blocks$order[seq.int(n, length.out = n, by = -1L)]] <- seq_len(n)
  set_of <- rep.int(seq_along(sets), lengths(sets))
  member <- unlist(sets, use.names = FALSE)
  block <- blocks$block[member + 1L]
  t <- blocks$size[block]
  before <- blocks$end[block] - t
  share <- rep(1, length(member))
  rank <- place[member + 1L]
  if (ties == "expected") {
    tied <- t > 1L
    rank[tied] <- as.integer(before + (t + 1L) %/% 2L)[tied]
  }
  if (length(members$walked)) {
    walk <- walk_blocks(blocks, members, ties)
    highest <- pmax(0, walk$highest)
    lowest <- pmin(0, walk$lowest, walk$tail)
    cut <- ifelse(walk$highest > 0, walk$highest_at, 0)
    low_cut <- walk$lowest_at
    low_cut[walk$tail < 0 & walk$tail < walk$lowest] <- n
    low_cut[lowest == 0] <- 0
    up <- highest + lowest >= 0
    # A set whose only member has weight 0 is walked down to that member,
    # where its lowest point is: the member is its edge.
    zero <- walk$total == 0
    up[zero] <- FALSE
    low_cut[zero] <- 0
    at <- match(set_of, walk$sets)
    walked <- which(!is.na(at))
    at <- at[walked]
    b <- before[walked]
    tw <- t[walked]
    share[walked] <- ifelse(up[at], pmin(1, pmax(0, (cut[at] - b) / tw)),
                            pmin(1, pmax(0, (b + tw - low_cut[at]) / tw)))
  }
  keep <- share > 0
  out <- list(set = set_of[keep], rank = rank[keep], member = member[keep], share = share[keep])
  if (length(full)) {
    # A set of every feature: under "expected" every place is a hit, the
    # routine's own walk; under "average" its walk rises a block at a time.
    # Either way it ends at its highest point, but members of weight 0 at
    # the bottom come after it.
    edge <- if (ties == "expected") {
      profile_edges(z, rep(list(seq_len(n) - 1L), length(full)))
    } else {
      full_block_edges(blocks, place, length(full))
    }
    out <- list(set = c(out$set, full[edge$set]), rank = c(out$rank, edge$rank),
                member = c(out$member, edge$member), share = c(out$share, rep(1, length(edge$set))))
  }
  o <- order(out$set, out$rank, out$member, method = "radix")
  lapply(out, `[`, o)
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

})

# The kernel on standardised values `z` (centres 0, scales 1) and sets of
# positions from 0; NULL when `z` has no ties.
kernel_walk <- function(z, sets, ties, what = 0L) {
  ns <- asNamespace("Varnolitex")
  n <- length(z)
  ns$tie_walk(z, numeric(n), rep(1, n), ns$kernel_members(sets, n), ns$tie_mode(ties), what)
}

# Random tied profiles with their sets, of many shapes: zero-heavy, dense
# rounded, a few values, blocks straddling rank 0, the feature of rank 0
# alone (weights summing to 0), empty and full sets, and features shared
# by many sets.
tied_cases <- function(count, seed) {
  set.seed(seed)
  shapes <- c("few", "zeros", "rounded", "shifted", "two")
  lapply(seq_len(count), function(i) {
    n <- sample(c(2:12, 40, 200, 1001), 1)
    shape <- shapes[i %% length(shapes) + 1L]
    z <- switch(shape,
                few = sample(c(0, -0, round(rnorm(8), 1)), n, TRUE),
                zeros = ifelse(runif(n) < 0.8, 0, round(rexp(n), 3)),
                rounded = round(rnorm(n), 1),
                shifted = sample(c(0, 1, -1, 2), n, TRUE) - 0.05,
                two = sample(c(-1, 1), n, TRUE))
    sizes <- unique(pmin(n, pmax(1, c(1:3, n %/% 10, n %/% 2, n - 1))))
    sets <- c(list(integer(), seq_len(n) - 1L),
              lapply(sample(sizes, 6, TRUE), function(w) sample.int(n, w) - 1L))
    # The feature of centred rank 0: weight 0 when it is untied.
    sets[[length(sets) + 1L]] <- order(z)[(n - 1) %/% 2 + 1] - 1L
    list(case = sprintf("case %d (%s, n = %d)", i, shape, n), z = z, sets = sets)
  })
}

# The "orders" treatment written plainly from its definition: the features
# listed by the hash of their names from seed 0 (without names, of their row
# numbers), then by name; each profile ordered from the top by value, then
# in that list; the largest run of equal values (of equal sizes the lowest
# value) walked in four orders: as listed, turned so that the features whose
# keys are 2^31 or more come first, and both reversed. Each order's score is
# the routine's (ref_walk() of helper-reference.R) on that order, and the
# score is (((s1 + s2) + s3) + s4) / 4. With `draws`, the four scores, one
# row per set.
ref_orders <- function(z, sets, features = NULL, draws = FALSE) {
  n <- length(z)
  names <- if (is.null(features)) as.character(seq_len(n)) else features
  key <- Varnolitex:::name_hash(names, 0)
  listed <- integer(n)
  listed[order(key, names, method = "radix")] <- seq_len(n)
  top <- n %/% 2L
  one_order <- function(o) {
    rank <- integer(n)
    rank[o] <- top - seq_len(n) + 1L
    vapply(sets, function(s) ref_walk(rank, s), numeric(1))
  }
  o <- order(-z, listed, method = "radix")
  values <- unique(z)
  count <- tabulate(match(z, values), length(values))
  if (max(count) < 2L) {
    s <- vapply(sets, function(s) ref_walk(ref_ranks(z, 0, 1), s), numeric(1))
    return(if (draws) cbind(s, s, s, s, deparse.level = 0) else s)
  }
  run <- which(z[o] == min(values[count == max(count)]))
  m <- sum(key[o[run]] >= 2^31)
  t <- length(run)
  turned <- o
  turned[run] <- o[run][c(seq.int(t - m + 1L, length.out = m), seq_len(t - m))]
  reversed <- o
  reversed[run] <- rev(o[run])
  turned_reversed <- turned
  turned_reversed[run] <- rev(turned[run])
  s <- cbind(one_order(o), one_order(turned), one_order(reversed), one_order(turned_reversed))
  if (draws) return(unname(s))
  (((s[, 1] + s[, 2]) + s[, 3]) + s[, 4]) / 4
}

# The names' hash written plainly: FNV-1a over each name's UTF-8 bytes from a
# seeded start, then a final mix, in double arithmetic that is exact on every
# platform (every intermediate is an integer below 2^53).
ref_name_hash <- function(names, seed) {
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

# The features' listing written plainly: by key, then name bytes, then row.
ref_feature_listing <- function(features, n) {
  if (is.null(features)) features <- as.character(seq_len(n))
  key <- ref_name_hash(features, 0)
  list(listed = order(key, enc2utf8(as.character(features)), method = "radix") - 1L,
       upper = as.integer(sum(key < 2^31)))
}
