# A slow, plainly correct scorer: a dense walk over every feature, from the
# highest standardised value down. Misses are counted as the walk passes them
# and charged at the next hit, so it performs the same double operations, in
# the same order, as the native code and can be compared with identical().

ref_ranks <- function(values, centers, scales) {
  z <- (as.double(values) - as.double(centers)) / as.double(scales)
  if (anyNA(z)) stop("sort_index(): detected NaN")
  n <- length(z)
  top <- n %/% 2L
  rank <- integer(n)
  # Ties (including -0 against +0) fall back on position.
  rank[order(z, seq_len(n), method = "radix")] <- top - n + seq_len(n)
  rank
}

ref_walk <- function(rank, set) {
  n <- length(rank)
  w <- length(set)
  if (w == 0) return(-1)
  if (w == n) return(1)
  if (anyNA(set) || any(set < 0 | set >= n)) stop("position out of range")
  # A set longer than the profile gets the wrapped unsigned difference.
  step <- 1 / if (w < n) n - w else 2^64 - (w - n)
  counts <- tabulate(set + 1L, n)
  weight_sum <- sum(abs(rank[set + 1L]))
  f <- g <- h <- 0
  misses <- 0
  for (j in order(rank, decreasing = TRUE)) {
    if (counts[j] == 0) {
      misses <- misses + 1
      next
    }
    for (i in seq_len(counts[j])) {
      f <- f - misses * step
      if (isTRUE(f < g)) g <- f
      f <- f + abs(rank[j]) / weight_sum
      if (isTRUE(f > h)) h <- f
      misses <- -1
    }
    misses <- 0
  }
  f <- f - misses * step
  (if (isTRUE(f < g)) f else g) + h
}

ref_wks <- function(values, sets, centers, scales) {
  ref_walk_all(ref_ranks(values, centers, scales), sets)
}

wks0 <- function(values, sets, centers = numeric(length(values)),
                 scales = rep(1, length(values))) {
  Varnolitex:::wks_native(values, sets, centers, scales)
}

# Every singleton set: its scores order the features exactly as their ranks
# do, so equal singleton scores mean equal rank tables.
singletons <- function(n) as.list(seq_len(n) - 1L)

# Resident memory of this process in kB, or NA off Linux. Memory checkers
# hold freed memory back, so under them (VARNOLITEX_MEMORY_TOOL set) resident
# size says nothing and leaks are theirs to find.
resident_kb <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status) || nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL"))) return(NA_real_)
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

vcells_used <- function() {
  gc()[2, 1]
}

ref_walk_all <- function(rank, sets) {
  vapply(sets, function(set) ref_walk(rank, as.integer(set)), numeric(1), USE.NAMES = FALSE)
}

# The expected walk over all orders of tied features, place by place: within
# a block of t equal standardised values holding h members, each place
# carries h / t of a hit, weighing its own |centred rank|, and 1 - h / t of a
# miss. `set` holds positions from 1.
ref_expected <- function(z, set) {
  n <- length(z)
  w <- length(set)
  if (w == 0) return(-1)
  if (w == n) return(1)
  rank <- integer(n)
  rank[order(z, seq_len(n))] <- seq_len(n) - 1L - (n - 1L) %/% 2L
  member <- seq_len(n) %in% set
  # unique() holds -0 and 0 for one value, as the ranking does.
  value <- match(z, unique(z))
  share <- (tabulate(value[member], max(value)) / tabulate(value))[value]
  total <- sum(share * abs(rank))
  if (total == 0) return(-sum(z > z[set]) / (n - w))
  f <- high <- low <- 0
  for (j in order(rank, decreasing = TRUE)) {
    f <- f + share[j] * abs(rank[j]) / total - (1 - share[j]) / (n - w)
    high <- max(high, f)
    low <- min(low, f)
  }
  high + low
}
