# The walk through the runs of a tied profile, for all sets at once.
#
# The places of a profile are cut into runs of equal standardised values;
# an untied stretch is a run of one-place runs. Per set, only the runs
# holding its members need walking: in between, the walk only falls. The
# kernel k_tie_walk (src/kernels/ties.cpp) does the walk per profile: it
# numbers the runs from the top, gathers each set's members by run (the
# largest run, the zeros on single-cell data, counted rather than listed),
# and takes each group's extremes in closed form. Here are what R builds
# around it: the runs of one profile for wks_walk() and the leading edges,
# the call of the kernel with its failures said in the user's terms, and the
# walks of the routine's special sets.
#
# Untied profiles are walked by the routine for their scores; their walk
# and leading edges replay its arithmetic member by member (at the end of
# this file), so that their extremes add up to its scores bit for bit.
#
# Under "orders" the kernel k_tie_orders scores a tied profile in four
# orders of its largest tie run; R builds the same orders for wks_walk()
# and the leading edges (at the very end of this file).

# The runs of equal standardised values of one profile, numbered from the
# top of the walk, or NULL when no two values are equal. The routine's
# ranking gives run d the consecutive centred ranks low[d]..high[d]; each
# member in it weighs their mean absolute value. `twice` holds twice that
# mean, a whole number, for every run but the one (if any) whose ranks run
# from below 0 to above it; that one's weight is `straddle_sum / size`.
tie_runs <- function(z) {
  n <- length(z)
  o <- order(z, method = "radix")
  sorted <- z[o]
  first <- c(TRUE, sorted[seq.int(2L, length.out = n - 1L)] != sorted[seq_len(n - 1L)])
  if (all(first)) return(NULL)
  start <- which(first)
  size <- diff(c(start, n + 1L))
  k <- length(start)
  # Ascending run i holds the ranks low..high; reverse to walk from the top.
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


# The sets' members for the kernel, built once per call: positions from 0,
# set after set, with where each set starts; and the same grouped by feature
# (the sets, from 0, holding feature p are `by_feature[feature_from[p] + 1:k]`).
kernel_members <- function(positions, n) {
  if (!all(vapply(positions, is.integer, logical(1)))) positions <- lapply(positions, as.integer)
  .Call(k_set_index$address, positions, as.integer(n))
}

# The kernel on one profile: the scores (`what` 0), also each set's walk
# summed up (1), or also the walk of the one set at every place (2). NULL
# when the profile has no ties or a NaN. Running out of memory is said as the
# routine's glue says it, naming the profile by `label`.
tie_walk <- function(values, centers, scales, members, mode, what = 0L, label = "a profile") {
  if (length(values) < 2L) return(NULL)
  values <- as.double(values)
  withCallingHandlers(tie_kernel(values, centers, scales, members, mode$kernel, what),
    error = function(e) {
      if (startsWith(conditionMessage(e), "cannot allocate")) {
        n <- length(values)
        widest <- max(0, diff(members$start))
        n_sets <- length(members$start) - 1L
        need <- 80 * n + 16 * widest + 8 * n_sets
        abort("Ran out of memory while scoring ", label, " against ", n_sets, " sets: ",
              "scoring one profile needs about ", megabytes(need), " beyond the profiles and ",
              "the scores. Free memory, or use a smaller `block_size`.",
              class = "varnolitex_memory_error")
      }
    })
}

tie_kernel <- function(values, centers, scales, members, mode, what) {
  .Call(k_tie_walk$address, values, as.double(centers), as.double(scales), members, mode, what)
}

# The leading edges of all sets against one tied profile (`sets` hold
# positions from 0), read off the same walk as the scores: for a score of 0
# or more the members of the runs the walk has entered by its highest
# point, for a negative one those of the runs it leaves below its lowest,
# each with the share of its run walked there (or still to come); under
# "average" the extremes lie at run ends, so the shares are 0 or 1. A
# tied member's rank is its run's centre under "expected", its place
# under "average".
tied_edges <- function(z, sets, runs, ties) {
  mode <- tie_mode(ties)
  n <- runs$n
  size <- lengths(sets)
  full <- which(size >= n & size > 0L)
  if (length(full)) sets[full] <- list(integer())
  place <- integer(n)
  place[runs$order[seq.int(n, length.out = n, by = -1L)]] <- seq_len(n)
  set_of <- rep.int(seq_along(sets), lengths(sets))
  member <- unlist(sets, use.names = FALSE)
  block <- runs$block[member + 1L]
  t <- runs$size[block]
  before <- runs$end[block] - t
  share <- rep(1, length(member))
  rank <- place[member + 1L]
  if (mode$mean_walk) {
    tied <- t > 1L
    rank[tied] <- as.integer(before + (t + 1L) %/% 2L)[tied]
  }
  walk <- tie_walk(z, numeric(n), rep(1, n), kernel_members(sets, n), mode, 1L)
  walked_sets <- which(walk$walked)
  if (length(walked_sets)) {
    walk <- lapply(walk[c("highest", "highest_at", "lowest", "lowest_at", "tail", "total")],
                   `[`, walked_sets)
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
    at <- match(set_of, walked_sets)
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
    # routine's own walk; under "average" its walk rises a run at a time.
    # Either way it ends at its highest point, but members of weight 0 at
    # the bottom come after it.
    edge <- if (mode$mean_walk) {
      profile_edges(z, rep(list(seq_len(n) - 1L), length(full)))
    } else {
      full_block_edges(runs, place, length(full))
    }
    out <- list(set = c(out$set, full[edge$set]), rank = c(out$rank, edge$rank),
                member = c(out$member, edge$member), share = c(out$share, rep(1, length(edge$set))))
  }
  o <- order(out$set, out$rank, out$member, method = "radix")
  lapply(out, `[`, o)
}

# The leading edge of `k` sets of every feature under "average" ties: the
# members of the runs up to the first where the walk reaches its top.
full_block_edges <- function(runs, place, k) {
  sums <- c(0, full_block_walk(runs, runs$end)$running)
  cut <- c(0L, runs$end)[which.max(sums)]
  member <- which(place <= cut) - 1L
  rank <- place[member + 1L]
  list(set = rep(seq_len(k), each = length(member)), rank = rep.int(rank, k),
       member = rep.int(member, k))
}

# The walk of one set (positions from 0) through a tied profile of
# standardised values `z` at every place from the top, from the same kernel
# as the scores, so that its highest and lowest points add up to the score
# bit for bit. `hit` is the share of a hit each place carries. NULL for the
# sets the routine's rules walk (empty, full, or of weight 0).
tied_walk <- function(z, runs, positions, ties) {
  mode <- tie_mode(ties)
  n <- runs$n
  if (!length(positions)) return(NULL)
  # The run's end for each place.
  end <- runs$end[runs$block[runs$order[seq.int(n, length.out = n, by = -1L)]]]
  if (length(positions) >= n) {
    if (mode$mean_walk) return(NULL)
    return(full_block_walk(runs, end))
  }
  walk <- tie_walk(z, numeric(n), rep(1, n), kernel_members(list(positions), n), mode, 2L)
  if (walk$total == 0) {
    if (mode$mean_walk) return(NULL)
    # The only member has weight 0: the walk holds still from there.
    running <- 0 - end * walk$step
    from <- runs$end[runs$block[positions + 1L]] - runs$size[runs$block[positions + 1L]]
    if (from < n) running[seq.int(from + 1L, n)] <- if (from > 0) running[from] else 0
    return(list(running = running))
  }
  extreme <- function(value, at, positive) {
    if (if (positive) value > 0 else value < 0) list(place = as.integer(at), value = value) else
      list(place = 0L, value = 0)
  }
  highest <- extreme(walk$highest, walk$highest_at, TRUE)
  lowest <- extreme(walk$lowest, walk$lowest_at, FALSE)
  if (walk$tail < lowest$value) lowest <- list(place = n, value = walk$tail)
  list(running = walk$running, hit = walk$hit, highest = highest, lowest = lowest)
}

# The full set's walk under "average" ties, at each place's run end: it
# rises to 1 with the weight of every run.
full_block_walk <- function(runs, end) {
  weight <- cumsum(runs$size * runs$twice) / 2
  s <- runs$straddle
  if (length(s)) {
    later <- seq.int(s, length(runs$size))
    weight[later] <- weight[later] + (runs$size[s] * runs$straddle_sum) / runs$size[s]
  }
  list(running = (weight / weight[length(weight)])[match(end, runs$end)])
}


# The running sum at each place, given which places (from the top) hold
# members. It repeats the routine's arithmetic and its rules for the empty
# set, the full set and a weight sum of 0, so that the walk's extremes add up
# to the score exactly.
running_sum <- function(hit) {
  n <- length(hit)
  w <- sum(hit)
  if (w == 0L) return(-seq_len(n) / n)
  weight <- as.double(abs(n %/% 2L + 1L - seq_len(n)))
  if (w == n) {
    total <- sum(weight)
    return(if (total > 0) cumsum(weight) / total else rep(1, n))
  }
  places <- which(hit)
  total <- sum(weight[places])
  step <- 1 / (n - w)
  if (total > 0) {
    at_hit <- member_walk(places, w, n)$after
  } else {
    # The only member weighs 0/0: the routine's walk turns NaN there.
    at_hit <- 0 - (places[1L] - 1L) * step
  }
  last <- cumsum(hit) + 1L
  running <- c(0, at_hit)[last] - (seq_len(n) - c(0L, places)[last]) * step
  # The score's walk turns NaN at a member of weight 0/0 and its extremes stop
  # there; this one holds still instead.
  if (total == 0) running[places[1L]:n] <- at_hit[1L]
  running
}

# One profile's leading edges: for each set (positions from 0 into the
# standardised values `z`), the places of its members in the edge and the
# positions of those members, read off the routine's walk as wks_walk()
# draws it, so that the extremes, and the members on either side of them,
# are the walk's own. `at_top`, when given, says per set which end to take.
profile_edges <- function(z, sets, at_top = NULL) {
  n <- length(z)
  from_top <- rev(order(z, seq_len(n), method = "radix"))
  place <- integer(n)
  place[from_top] <- seq_len(n)
  size <- lengths(sets)
  member <- unlist(sets, use.names = FALSE)
  set_of <- rep.int(seq_along(sets), size)
  at <- place[member + 1L]
  o <- order(set_of, at, method = "radix")
  at <- at[o]
  member <- member[o]
  set_of <- set_of[o]
  start <- cumsum(size) - size
  walk <- member_walk(at, size, n)
  # How many of each set's members, from the top, are in the edge; or, for a
  # negative score, how many are above it. The first of equal extremes counts.
  h <- seq_along(at) - start[set_of]
  high <- low <- numeric(length(sets))
  high_h <- low_h <- integer(length(sets))
  first <- function(i, value, highest) {
    i <- i[order(set_of[i], if (highest) -value[i] else value[i], method = "radix")]
    i[!duplicated(set_of[i])]
  }
  regular <- walk$regular[set_of]
  top <- first(which(regular & walk$after > 0), walk$after, TRUE)
  high[set_of[top]] <- walk$after[top]
  high_h[set_of[top]] <- h[top]
  bottom <- first(which(regular & walk$misses > 0L & walk$before < 0), walk$before, FALSE)
  low[set_of[bottom]] <- walk$before[bottom]
  low_h[set_of[bottom]] <- h[bottom] - 1L
  s <- which(walk$regular)
  last <- at[start[s] + size[s]]
  end <- walk$after[start[s] + size[s]] - (n - last) * walk$step[s]
  lower <- last < n & end < low[s]
  low[s[lower]] <- end[lower]
  low_h[s[lower]] <- size[s[lower]]
  take_top <- if (is.null(at_top)) high + low >= 0 else at_top
  count <- ifelse(take_top, high_h, low_h)
  # The full set and a set whose weights sum to 0 are walked as wks_walk()
  # walks them; they are rare.
  for (s in which(size > 0L & !walk$regular)) {
    hit <- logical(n)
    hit[at[start[s] + seq_len(size[s])]] <- TRUE
    sums <- c(0, running_sum(hit))
    highest <- which.max(sums)
    lowest <- which.min(sums)
    if (is.null(at_top)) take_top[s] <- sums[highest] + sums[lowest] >= 0
    places <- at[start[s] + seq_len(size[s])]
    count[s] <- if (take_top[s]) sum(places <= highest - 1L) else sum(places < lowest - 1L)
  }
  from <- ifelse(take_top, start + 1L, start + count + 1L)
  len <- ifelse(take_top, count, size - count)
  keep <- sequence(len, from)
  list(set = rep.int(seq_along(sets), len), rank = at[keep], member = member[keep])
}

# The routine's own walk through an untied profile, member by member, for
# all sets at once: `at` holds each set's member places from the top, in
# order, `size` of them per set. For every member, the walk just before it
# and just after it, and the misses before it since the member before; the
# same double operations as the routine's, so that the extremes are its
# own. `regular` marks the sets walked so (not empty, not full, weights
# summing above 0).
member_walk <- function(at, size, n) {
  start <- cumsum(size) - size
  set_of <- rep.int(seq_along(size), size)
  weight <- as.double(abs(n %/% 2L + 1L - at))
  total <- numeric(length(size))
  # Whole-number weights: the totals are exact however they are summed.
  total[size > 0L] <- rowsum(weight, set_of, reorder = TRUE)[, 1L]
  step <- 1 / (n - size)
  misses <- at - c(0L, at[-length(at)]) - 1L
  misses[start[size > 0L] + 1L] <- at[start[size > 0L] + 1L] - 1L
  before <- after <- numeric(length(at))
  regular <- size > 0L & size < n & total > 0
  walked <- which(regular)
  walked <- walked[order(size[walked], decreasing = TRUE)]
  f <- numeric(length(walked))
  w <- size[walked]
  for (h in seq_len(if (length(w)) w[1L] else 0L)) {
    active <- seq_len(sum(w >= h))
    i <- start[walked[active]] + h
    before[i] <- f[active] - misses[i] * step[walked[active]]
    f[active] <- before[i] + weight[i] / total[walked[active]]
    after[i] <- f[active]
  }
  list(before = before, after = after, misses = misses, step = step, regular = regular)
}

# ---- "orders": four orders of the largest tie run ----

# The scores of all sets against one profile under "orders" ties: the mean
# of the routine's scores on four orders of the profile's largest tie run
# (k_tie_orders, src/kernels/ties.cpp); a profile without ties, or with a
# NaN (which the routine says where it is), is scored by the routine.
# `draws` gives the four orders' scores instead, a matrix of 4 rows.
orders_scores <- function(values, scorer, label, draws = FALSE) {
  if (!draws && scorer$short_plain && !anyDuplicated(values)) {
    return(routine_scores(values, scorer, label))
  }
  scores <- orders_kernel(values, scorer, as.integer(draws), label)
  if (is.null(scores)) {
    scores <- routine_scores(values, scorer, label)
    if (draws) scores <- matrix(scores, 4L, length(scores), byrow = TRUE)
  }
  scores
}

# `what` 0 gives the scores, 1 the four orders' scores, 2 also the orders'
# cuts for the leading edges.
orders_kernel <- function(values, scorer, what = 0L, label = "a profile") {
  n <- length(values)
  if (n < 2L) return(NULL)
  if (n > 2^27) {
    abort("`ties = \"orders\"` scores profiles of at most 2^27 features; ", label, " has ", n,
          ". Use `ties = \"expected\"`.", class = "varnolitex_ties_error")
  }
  l <- scorer$listing
  withCallingHandlers(
    .Call(k_tie_orders$address, as.double(values), as.double(scorer$centers),
          as.double(scorer$scales), l$listed, l$upper, l$flat, l$start, as.integer(what)),
    error = function(e) {
      if (startsWith(conditionMessage(e), "cannot allocate")) {
        need <- 28 * n + 20 * max(0, diff(l$start)) + 8 * (length(l$start) - 1L)
        abort("Ran out of memory while scoring ", label, " against ", length(l$start) - 1L,
              " sets: scoring one profile needs about ", megabytes(need), " beyond the ",
              "profiles and the scores. Free memory, or use a smaller `block_size`.",
              class = "varnolitex_memory_error")
      }
    })
}

# The four orders of one profile's features under "orders", each the
# features from the top (from 1), with the places of the largest tie run
# (`run`); NULL when no two standardised values are equal. The same orders
# as the kernel's: by value, then the call's feature list; the run turned so
# that its features with keys in the upper half come first; both reversed.
orders_places <- function(z, listing) {
  n <- length(z)
  rank <- integer(n)
  rank[listing$listed + 1L] <- seq_len(n)
  o <- order(-z, rank, method = "radix")
  sorted <- z[o]
  first <- c(TRUE, sorted[-1L] != sorted[-n])
  if (all(first)) return(NULL)
  start <- which(first)
  size <- diff(c(start, n + 1L))
  # Of equal sizes the lowest value: the last from the top.
  at <- max(which(size == max(size)))
  run <- seq.int(start[at], length.out = size[at])
  t <- length(run)
  m <- sum(rank[o[run]] > listing$upper)
  turned <- o
  turned[run] <- o[run][c(seq.int(t - m + 1L, length.out = m), seq_len(t - m))]
  reversed <- o
  reversed[run] <- rev(o[run])
  turned_reversed <- turned
  turned_reversed[run] <- rev(turned[run])
  list(orders = list(o, turned, reversed, turned_reversed), run = run)
}

# The leading edges of all sets (positions from 0) under "orders": each of
# the four orders' edges at the end `top` says (per set, by the sign of its
# score), with the share of the orders whose edge holds each member. The
# kernel gives where each order's extremes lie (`cuts`); the sets the
# routine's own rules walk are read off each order's walk here. A member of
# the largest tie run takes the run's centre as its rank.
orders_edges <- function(sets, draws, top, cuts) {
  n <- length(draws$orders[[1L]])
  size <- lengths(sets)
  set <- rep.int(seq_along(sets), size)
  member <- unlist(sets, use.names = FALSE)
  special <- which(is.na(cuts$high[1L, ]) & size > 0L)
  inside <- integer(length(member))
  places <- lapply(draws$orders, function(o) {
    place <- integer(n)
    place[o] <- seq_len(n)
    place
  })
  side <- top[set]
  for (k in 1:4) {
    at <- places[[k]][member + 1L]
    inside <- inside + (if (length(at)) ifelse(side, at <= cuts$high[k, set], at > cuts$low[k, set])
                        else logical())
  }
  inside[is.na(inside)] <- 0L
  if (length(special)) {
    # Their members' counts, from each order's own walk.
    ranked <- numeric(n)
    for (k in 1:4) {
      ranked[draws$orders[[k]]] <- n:1
      edge <- profile_edges(ranked, sets[special], top[special])
      key <- (special[edge$set] - 1) * as.double(n) + edge$member
      hit <- match((set - 1) * as.double(n) + member, key)
      inside <- inside + !is.na(hit)
    }
  }
  keep <- inside > 0L
  set <- set[keep]
  member <- member[keep]
  rank <- places[[1L]][member + 1L]
  run <- draws$run
  in_run <- rank >= run[1L] & rank <= run[length(run)]
  rank[in_run] <- run[1L] + (length(run) - 1L) %/% 2L
  o <- order(set, rank, member, method = "radix")
  list(set = set[o], rank = rank[o], member = member[o], share = (inside[keep] / 4)[o])
}

# The walk of one set (positions from 0) under "orders": the mean of the
# four orders' walks at each place, and the share of the orders holding a
# member there.
orders_walk <- function(positions, draws) {
  n <- length(draws$orders[[1L]])
  hits <- lapply(draws$orders, function(o) {
    member <- logical(n)
    member[positions + 1L] <- TRUE
    member[o]
  })
  walks <- lapply(hits, running_sum)
  list(running = (((walks[[1L]] + walks[[2L]]) + walks[[3L]]) + walks[[4L]]) / 4,
       hit = (((hits[[1L]] + hits[[2L]]) + hits[[3L]]) + hits[[4L]]) / 4)
}
