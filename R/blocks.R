# How a call's profiles are cut into blocks of columns, each scored as one
# piece by whichever process scores it.

# Blocks of columns: small enough (`block_values` values) that a sparse or
# on-disk matrix is never densified whole, and, for several workers, at
# least `per_worker` blocks each, their number a multiple of the workers
# where the profiles allow, so that the load balances as workers take the
# next block. Blocks are a multiple of `step` columns wide where that leaves
# at least one column.
column_blocks <- function(n_profiles, n_features, block_size = NULL, block_values = 2^22,
                          workers = future::nbrOfWorkers(), step = 1L, per_worker = 4L,
                          taper = FALSE) {
  if (!is.null(block_size) && (!is.numeric(block_size) || length(block_size) != 1L ||
                                 is.na(block_size) || block_size < 1 ||
                                 block_size != trunc(block_size))) {
    abort("`block_size` must be a whole number of at least 1.", class = "varnolitex_size_error")
  }
  if (n_profiles == 0L) return(list())
  if (is.null(block_size)) {
    widest <- max(1, floor(block_values / max(1, n_features)))
    count <- ceiling(n_profiles / widest)
    if (workers > 1L) {
      count <- ceiling(max(count, per_worker * workers) / workers) * workers
      count <- min(count, n_profiles)
    }
    block_size <- ceiling(n_profiles / count)
    if (count == 1) return(list(seq_len(n_profiles)))
    if (taper && workers > 1L && step == 1L && 1.5 * n_profiles / count <= widest) {
      tapered <- tapered_blocks(n_profiles, count)
      if (!is.null(tapered)) return(tapered)
    }
    if (step > 1L && block_size >= step) {
      block_size <- block_size %/% step * step
    } else if (workers > 1L) {
      # Equal blocks, within one column.
      return(unname(split(seq_len(n_profiles), ceiling(seq_len(n_profiles) * count / n_profiles))))
    }
  }
  unname(split(seq_len(n_profiles), ceiling(seq_len(n_profiles) / block_size)))
}

# `count` blocks for workers that each take the next one when done, as many
# as equal blocks would be (each block costs a round trip) but narrowing
# steadily from 1.5 to 0.5 times the equal width, so that the last ones,
# which the slowest worker may be left holding, are a third as wide as the
# first. NULL when the profiles are too few for that.
tapered_blocks <- function(n_profiles, count) {
  share <- 1.5 - (seq_len(count) - 1) / max(1, count - 1)
  widths <- diff(c(0, round(cumsum(share) / sum(share) * n_profiles)))
  if (any(widths < 1)) return(NULL)
  unname(split(seq_len(n_profiles), rep.int(seq_len(count), widths)))
}

# Whether scoring takes less than starting a worker: a few hundred thousand
# features and members in all.
small_work <- function(n_profiles, n_features, positions, limit = 2^18) {
  as.double(n_profiles) * (n_features + sum(lengths(positions))) <= limit
}
