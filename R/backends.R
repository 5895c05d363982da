# Where blocks of profiles are scored: in this process under the sequential
# plan, in one future per worker under any other plan, or through
# BiocParallel when a BPPARAM is given. Every block goes through score_part()
# with the same arguments, so the results are identical, bit for bit,
# everywhere.

check_bpparam <- function(BPPARAM) {
  if (is.null(BPPARAM)) return(invisible())
  need_package("BiocParallel", "`BPPARAM`", class = "varnolitex_backend_error")
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    abort("`BPPARAM` must be a BiocParallelParam, such as BiocParallel::MulticoreParam(4), ",
          "or NULL to use the future plan; not ", describe(BPPARAM), ".",
          class = "varnolitex_backend_error")
  }
}

n_workers <- function(BPPARAM) {
  if (is.null(BPPARAM)) future::nbrOfWorkers() else BiocParallel::bpnworkers(BPPARAM)
}

# Scores all profiles against `n_sets` sets with the scoring plan `scoring`:
# a list of the scores and of each profile's largest share of tied features.
score_blocks <- function(profiles, n_sets, block_size, BPPARAM, progress, scoring) {
  blocks <- column_blocks(profiles$n_profiles, profiles$n_features, block_size,
                          profiles$block_values, n_workers(BPPARAM), profiles$block_step)
  labels <- vapply(seq_len(profiles$n_profiles), function(j) profile_label(profiles, j), "")
  # A block to ship, or to read in a process that shares this one's memory.
  part_of <- function(block, local = FALSE) {
    list(data = if (local) local_part(profiles, block) else profiles$block(block),
         labels = labels[block])
  }
  scores <- matrix(0, n_sets, profiles$n_profiles)
  tied <- numeric(profiles$n_profiles)
  # What score_part() returns for the profiles `block`, put in place.
  store <- function(block, part) {
    scores[, block] <<- part$scores
    tied[block] <<- part$tied
  }
  if (is.null(BPPARAM) && inherits(future::plan(), "sequential")) {
    for (block in blocks) {
      store(block, score_part(local_part(profiles, block), labels[block], scoring, progress))
    }
    return(list(scores = scores, tied = tied))
  }
  scored <- if (is.null(BPPARAM)) {
    score_futures(blocks, part_of, scoring, progress)
  } else {
    BiocParallel::bplapply(lapply(blocks, part_of), score_shipped_part, scoring = scoring,
                           progress = progress, BPPARAM = BPPARAM)
  }
  for (k in seq_along(blocks)) {
    if (inherits(scored[[k]], "error")) stop(scored[[k]])
    store(blocks[[k]], scored[[k]])
  }
  list(scores = scores, tied = tied)
}

# One future per worker, each scoring a contiguous run of blocks, so that the
# scoring plan is shipped once per worker. The globals are named: no search
# for them in the code, and no measuring of the scoring plan per future,
# which made the last of four workers start twice as late. A forked worker
# shares this process's memory, so it is given parts that read `x` in place
# and `x` is never copied here; any other worker is sent its blocks.
score_futures <- function(blocks, part_of, scoring, progress) {
  k <- min(length(blocks), future::nbrOfWorkers())
  runs <- split(blocks, ceiling(seq_along(blocks) * k / length(blocks)))
  forked <- inherits(future::plan(), "multicore")
  futures <- lapply(runs, function(run) {
    # Quoted: the names in the expression are the future's own globals.
    future::future(quote(lapply(parts, score, scoring, progress)), substitute = FALSE,
                   packages = "Varnolitex",
                   globals = list(score = score_shipped_part,
                                  parts = lapply(run, part_of, local = forked),
                                  scoring = scoring, progress = progress))
  })
  do.call(c, unname(future::value(futures)))
}

# A top-level function, so that shipping it to a worker carries no frame. Our
# own errors come back as values, since not every backend keeps their class.
score_shipped_part <- function(part, scoring, progress) {
  tryCatch(score_part(part$data, part$labels, scoring, progress),
           varnolitex_error = function(e) e)
}

# Blocks of columns: small enough (`block_values` values) that a sparse or
# on-disk matrix is never densified whole, at least one per worker, and a
# multiple of `step` columns wide where that leaves at least one column.
column_blocks <- function(n_profiles, n_features, block_size = NULL, block_values = 2^22,
                          workers = future::nbrOfWorkers(), step = 1L) {
  if (is.null(block_size)) {
    block_size <- min(floor(block_values / max(1, n_features)), ceiling(n_profiles / workers))
    if (block_size >= step) block_size <- block_size %/% step * step
  } else if (!is.numeric(block_size) || length(block_size) != 1L || is.na(block_size) ||
             block_size < 1 || block_size != trunc(block_size)) {
    abort("`block_size` must be a whole number of at least 1.", class = "varnolitex_size_error")
  }
  if (n_profiles == 0L) return(list())
  size <- max(1, block_size)
  unname(split(seq_len(n_profiles), ceiling(seq_len(n_profiles) / size)))
}
