# Where blocks of profiles are scored: in this process under the sequential
# plan; in forked processes that share this one's memory under the
# `multicore` plan or a MulticoreParam; in futures or through BiocParallel
# otherwise; or as batch jobs. Each backend is a runner that one loop drives,
# and every block is scored by score_part() with the same arguments, so the
# results are identical, bit for bit, everywhere.
#
# A runner is a list of functions:
#   start(call)    gets ready for the call (its blocks, profiles and scorer);
#   send(k, scorer) hands over block k, with the shipped scorer;
#   receive()      waits a little for what came back: a list of events, each
#                  list(k, value) for block k's scores (or the error its
#                  scoring raised), or list(failed, said) for blocks the
#                  backend lost;
#   stop(outcome)  ends it, whatever the outcome ("done", "failed", "error");
# with `free()`, how many more blocks it can hold now; `remote`, whether its
# workers are other processes that need the scorer's bytes and their own copy
# of the data; `workers`, how many first blocks carry the bytes; and
# `reports`, whether its workers move the progress bar themselves.

# Scores all profiles against `n_sets` sets with the scorer `scoring`:
# a list of the scores and of each profile's largest share of tied features.
# With `out`, the scores are written to that HDF5 file (see score_store()).
# With `resume`, the registry of a failed batch call, blocks that it scored
# are taken from there.
score_blocks <- function(profiles, n_sets, block_size, BPPARAM, progress, scoring,
                         out = NULL, resume = NULL) {
  plan <- if (is.null(BPPARAM)) future::plan()
  sequential <- is.null(BPPARAM) && inherits(plan, "sequential")
  batch <- if (!sequential) cluster_backend(BPPARAM)
  if (!is.null(resume) && is.null(batch)) {
    abort("`resume` continues a call on a batch scheduler, under the plan or `BPPARAM` that ",
          "call used; this call has no batch scheduler.", class = "varnolitex_backend_error")
  }
  forks <- !sequential && is.null(batch) && use_forks(BPPARAM, plan)
  # Under a plan of processes or forked workers, work that takes less time
  # than starting them stays here; batch jobs and other BiocParallel
  # workers are taken as asked for.
  if (!sequential && is.null(batch) && (is.null(BPPARAM) || forks) && is.null(block_size) &&
      small_work(profiles$n_profiles, profiles$n_features, scoring$positions)) {
    sequential <- TRUE
  }
  workers <- if (sequential) 1L else n_workers(BPPARAM)
  # A block's scores take memory too: count their rows with its values'.
  # Workers that take the next block when done get narrower blocks towards
  # the end, so that a slow core does not hold the call up with a wide one.
  # A block sent to a future or a BiocParallel worker costs tens of
  # milliseconds of the worker's time, one to a forked worker almost none:
  # the first get fewer blocks each.
  blocks <- column_blocks(profiles$n_profiles, profiles$n_features + n_sets, block_size,
                          profiles$block_values, workers, profiles$block_step,
                          per_worker = if (sequential || forks) 4L else 2L,
                          taper = is.null(batch))
  # One block is scored here: a process of its own would only add its cost.
  runner <- if (sequential || forks && length(blocks) <= 1L) sequential_runner()
            else if (!is.null(batch)) cluster_runner(batch, n_sets, resume)
            else if (forks) fork_runner(workers)
            else if (is.null(BPPARAM)) future_runner(workers)
            else bioc_runner(BPPARAM)
  store <- score_store(n_sets, profiles$n_profiles, out)
  on.exit(store$abandon(), add = TRUE)
  run_blocks(runner, blocks, profiles, scoring, progress, store)
  store$finish()
}

# The one loop: blocks go out as the runner has room for them, come back in
# any order and are put in `store`; a block scored where the plan had not
# arrived is sent again with it, and blocks a backend lost end the call with
# backend_failure().
run_blocks <- function(runner, blocks, profiles, scoring, progress, store) {
  if (!length(blocks)) return(invisible())
  shipped <- ship_scorer(scoring, runner$remote)
  on.exit(drop_scorer(shipped), add = TRUE)
  # With `out`, a worker writes its block's scores to the part file the
  # store names, and sends back only where they are; a batch job's scores
  # file is a part file already.
  part <- function(k) {
    block <- blocks[[k]]
    list(data = if (runner$remote) profiles$block(block) else local_part(profiles, block),
         labels = profile_labels(profiles, block),
         out = if (!isTRUE(runner$files)) list(file = store$part_file(k), cols = range(block)))
  }
  outcome <- "error"
  runner$start(list(blocks = blocks, profiles = profiles, part = part,
                    task = run_block, progress = if (runner$reports) progress else quiet_progress,
                    bar = progress, files = !is.null(store$part_file(1L))))
  on.exit(runner$stop(outcome), add = TRUE)
  queue <- seq_along(blocks)
  carried <- 0
  done <- logical(length(blocks))
  while (!all(done)) {
    while (length(queue) && runner$free() > 0) {
      # The scorer's bytes go with each worker's first block, or again with a
      # block whose worker had not seen them.
      again <- queue[1L] < 0
      k <- abs(queue[1L])
      queue <- queue[-1L]
      carry <- again || carried < runner$workers
      if (carry) carried <- carried + 1
      runner$send(k, if (carry) shipped else list(key = shipped$key))
    }
    for (event in runner$receive()) {
      if (!is.null(event$failed)) {
        outcome <- "failed"
        backend_failure(profiles, blocks, event$failed, which(!done), event$said,
                        event$message, event$class)
      }
      k <- event$k
      value <- event$value
      if (scorer_missing(value)) {
        queue <- c(queue, -k)
        next
      }
      if (inherits(value, "error") && !inherits(value, "varnolitex_part_error")) stop(value)
      store$put(blocks[[k]], value)
      done[k] <- TRUE
      if (!runner$reports) progress(amount = length(blocks[[k]]))
    }
  }
  # Before the runner goes with what its workers wrote.
  store$drain()
  outcome <- "done"
  invisible()
}

# Progress where nobody is shown it: forked and in-process blocks, small calls.
quiet_progress <- function(...) invisible()

# The scorer of a call as it travels: a key that names it, and for
# workers in other processes its bytes, serialised once. Workers decode it
# once and keep it until a later call's scorer replaces it; this process keeps
# it for the call, so that it and its forks find it in place.
ship_scorer <- function(scoring, remote) {
  scorer_cache$calls <- scorer_cache$calls + 1
  key <- paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), scorer_cache$calls)
  scorer_cache$key <- key
  scorer_cache$scorer <- scoring
  list(key = key, bytes = if (remote) serialize(scoring, NULL, xdr = FALSE))
}

drop_scorer <- function(shipped) {
  if (identical(scorer_cache$key, shipped$key)) {
    scorer_cache$key <- NULL
    scorer_cache$scorer <- NULL
  }
}

scorer_cache <- new.env(parent = emptyenv())
scorer_cache$calls <- 0
scorer_cache$key <- NULL

# The scorer that `shipped` names: the one kept here, or decoded from its bytes
# or from the file they were written to; NULL when neither came.
cached_scorer <- function(shipped) {
  if (!identical(scorer_cache$key, shipped$key)) {
    bytes <- shipped$bytes
    if (is.null(bytes) && !is.null(shipped$file)) {
      bytes <- readBin(shipped$file, "raw", file.size(shipped$file))
    }
    if (is.null(bytes)) return(NULL)
    scorer_cache$scorer <- unserialize(bytes)
    scorer_cache$key <- shipped$key
  }
  scorer_cache$scorer
}

scorer_missing <- function(x) inherits(x, "varnolitex_scorer_missing")

# What every worker runs for a block: a top-level function, so that shipping
# it carries no frame. Our own errors come back as values, since not every
# backend keeps their class.
run_block <- function(part, shipped, progress) {
  scoring <- cached_scorer(shipped)
  if (is.null(scoring)) return(structure(list(), class = "varnolitex_scorer_missing"))
  scored <- tryCatch(score_part(part$data, part$labels, scoring, progress),
                     varnolitex_error = function(e) e)
  # A worker that cannot see the parts' folder (on another machine) sends
  # the scores themselves.
  out <- part$out$file
  if (is.null(out) || inherits(scored, "error") || !dir.exists(dirname(out))) return(scored)
  write_part(scored, out, part$out$cols)
}

# The one error for a backend that failed: which profiles the failure lost,
# which others went unscored with them, and what the backend said. `failed`
# and `unscored` number blocks; the condition's fields `profiles` and
# `unscored` number the profiles. A backend with words of its own for the
# failure gives them as `message`, with classes of its own.
backend_failure <- function(profiles, blocks, failed, unscored = failed, said, message = NULL,
                            class = NULL) {
  of_blocks <- function(k) sort(unique(unlist(blocks[k], use.names = FALSE)))
  lost <- of_blocks(failed)
  unscored <- of_blocks(c(failed, unscored))
  if (is.null(message)) {
    # Labels of the few profiles named only: all of them take memory in
    # proportion to the profiles.
    shown <- profile_labels(profiles, utils::head(lost, 3L))
    message <- paste0(
      "A worker failed while scoring ", length(lost),
      if (length(lost) == 1L) " profile: " else " profiles: ",
      some_labels(shown, total = length(lost)),
      ". Scoring stopped with ", length(unscored), " of ", profiles$n_profiles,
      " profiles unscored, and no scores are returned. The backend said: ", trimws(said))
  }
  abort(message, class = unique(c(class, "varnolitex_backend_error")), profiles = lost,
        unscored = unscored, backend_message = said)
}

some_labels <- function(labels, limit = 3L, total = length(labels)) {
  more <- total - limit
  paste0(paste(labels[seq_len(min(limit, length(labels)))], collapse = ", "),
         if (more > 0L) sprintf(" and %d more", more))
}
