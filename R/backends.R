# Where blocks of profiles are scored: in this process under the sequential
# plan; in forked processes that share this one's memory under the
# `multicore` plan or a MulticoreParam; otherwise in futures, or through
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

# Forked workers, where the platform has them: they see the scoring plan and
# `x` in place, so nothing but the scores travels.
use_forks <- function(BPPARAM, plan) {
  if (.Platform$OS.type == "windows") return(FALSE)
  if (is.null(BPPARAM)) inherits(plan, "multicore") && future::supportsMulticore()
  else methods::is(BPPARAM, "MulticoreParam")
}

# Scores all profiles against `n_sets` sets with the scoring plan `scoring`:
# a list of the scores and of each profile's largest share of tied features.
# With `out`, the scores are written to that HDF5 file (see score_store()).
score_blocks <- function(profiles, n_sets, block_size, BPPARAM, progress, scoring,
                         out = NULL) {
  plan <- if (is.null(BPPARAM)) future::plan()
  sequential <- is.null(BPPARAM) && inherits(plan, "sequential")
  cluster <- if (!sequential) cluster_backend(BPPARAM)
  # Under a plan of processes, work that takes less time than starting them
  # stays here; batch jobs and a BPPARAM are taken as asked for.
  if (!sequential && is.null(cluster) && is.null(BPPARAM) && is.null(block_size) &&
      small_work(profiles$n_profiles, profiles$n_features, scoring$positions)) {
    sequential <- TRUE
  }
  workers <- if (sequential) 1L else n_workers(BPPARAM)
  # A block's scores take memory too: count their rows with its values'.
  # Workers that take the next block when done get narrower blocks towards
  # the end, so that a slow core does not hold the call up with a wide one.
  blocks <- column_blocks(profiles$n_profiles, profiles$n_features + n_sets, block_size,
                          profiles$block_values, workers, profiles$block_step,
                          taper = is.null(cluster))
  labels <- vapply(seq_len(profiles$n_profiles), function(j) profile_label(profiles, j), "")
  store <- score_store(n_sets, profiles$n_profiles, out)
  on.exit(store$abandon(), add = TRUE)
  # What score_part() returns for block k, put in place.
  keep <- function(k, part) store$put(blocks[[k]], part)
  if (sequential) {
    for (k in seq_along(blocks)) {
      keep(k, score_part(local_part(profiles, blocks[[k]]), labels[blocks[[k]]], scoring,
                         progress))
    }
  } else if (!is.null(cluster)) {
    part_of <- function(block) list(data = profiles$block(block), labels = labels[block])
    score_cluster(cluster, blocks, part_of, profiles$n_profiles, profiles$n_features, n_sets,
                  scoring, progress, store)
  } else if (use_forks(BPPARAM, plan)) {
    score_forked(blocks, labels, profiles, scoring, progress, workers, keep)
  } else {
    scored <- if (is.null(BPPARAM)) {
      score_futures(blocks, labels, profiles, scoring, progress)
    } else {
      score_bioc(blocks, labels, profiles, scoring, progress, BPPARAM)
    }
    for (k in seq_along(blocks)) {
      if (inherits(scored[[k]], "error")) stop(scored[[k]])
      keep(k, scored[[k]])
    }
  }
  store$finish()
}

# A pool of forked workers, started once per call after the sets are
# matched: each sees the scoring plan and `x` in this process's memory, is
# sent only the number of a block, and asks for the next when it returns the
# last one's scores, so that a slow worker holds up no other. Both ways go
# through the pipes that parallel opens to each child it forks, as mclapply's
# do: nothing listens, and nothing else on the machine can reach the
# workers. Any way out of here, an interrupt included, ends the workers at
# once, and a watcher ends them if this process dies.
score_forked <- function(blocks, labels, profiles, scoring, progress, workers, keep) {
  quiet <- function(...) invisible()
  task <- function(k) {
    tryCatch(score_part(local_part(profiles, blocks[[k]]), labels[blocks[[k]]], scoring,
                        quiet),
             error = function(e) e)
  }
  if (!length(blocks)) return(invisible())
  # One block is scored here: a fork would only add its cost.
  if (length(blocks) == 1L) {
    value <- task(1L)
    if (inherits(value, "error")) stop(value)
    keep(1L, value)
    progress(amount = length(blocks[[1L]]))
    return(invisible())
  }
  pool <- start_pool(min(workers, length(blocks)), task)
  on.exit(end_pool(pool))
  pids <- names(pool$jobs)
  held <- integer(length(pids))
  next_block <- 1L
  send <- function(i) {
    if (next_block > length(blocks)) return()
    parallel:::sendChildStdin(pool$jobs[[i]], paste0(next_block, "\n"))
    held[i] <<- next_block
    next_block <<- next_block + 1L
  }
  for (i in seq_along(pids)) send(i)
  while (any(held > 0L)) {
    # A timeout, so that an interrupt is seen between waits.
    ready <- parallel:::selectChildren(pool$jobs[held > 0L], 0.5)
    if (isTRUE(ready)) next
    # FALSE: the workers that held blocks are gone.
    if (isFALSE(ready)) ready <- as.integer(pids[held > 0L][1L])
    for (pid in as.character(ready)) {
      i <- match(pid, pids)
      if (is.na(i) || held[i] == 0L) next
      got <- tryCatch(parallel:::readChild(as.integer(pid)), error = function(e) NULL)
      value <- if (is.raw(got)) unserialize(got)
      if (!is.list(value) || !identical(value$k, held[i])) {
        backend_failure(labels, blocks, held[i],
                        c(held[-i][held[-i] > 0L], seq_along(blocks)[-seq_len(next_block - 1L)]),
                        paste0("forked worker ", pid, " ended without returning its scores",
                               if (inherits(value, "try-error")) paste0(" (", trimws(value), ")"),
                               "."))
      }
      if (inherits(value$value, "error")) stop(value$value)
      keep(value$k, value$value)
      progress(amount = length(blocks[[value$k]]))
      held[i] <- 0L
      send(i)
    }
  }
}

# Forks `workers` processes that run task(k) for each block number k sent to
# them, and then the watcher: a shell that holds the only copy of a pipe
# from this process, and kills the workers when it closes, as it does when
# this process ends in any way, SIGKILL included. (Started after the forks,
# so that no worker holds the pipe open.)
start_pool <- function(workers, task) {
  pool <- list(jobs = list())
  ok <- FALSE
  on.exit(if (!ok) end_pool(pool))
  for (i in seq_len(workers)) {
    # mc.set.seed = FALSE: the session's random numbers are left as they were.
    job <- parallel::mcparallel(pool_worker(task), mc.set.seed = FALSE, silent = TRUE)
    pool$jobs[[as.character(job$pid)]] <- job
  }
  pool$watcher <- pipe(paste("exec /bin/sh -c",
                             shQuote(paste("while read -r line; do",
                                           "[ \"$line\" = done ] && exit 0; done; kill -9",
                                           paste(names(pool$jobs), collapse = " "),
                                           "2>/dev/null; exit 0"))),
                       open = "w")
  ok <- TRUE
  pool
}

# In a worker: block numbers come a line at a time on its standard input,
# and each block's scores go back through the pipe it returns its value by.
# The pipe's end (the caller gone) ends the worker.
pool_worker <- function(task) {
  input <- file("stdin", open = "r")
  repeat {
    line <- readLines(input, n = 1L)
    if (!length(line)) break
    k <- as.integer(line)
    parallel:::sendMaster(list(k = k, value = task(k)), raw.asis = FALSE)
  }
  NULL
}

end_pool <- function(pool) {
  pids <- vapply(pool$jobs, `[[`, 0L, "pid")
  if (length(pids)) tools::pskill(pids, tools::SIGKILL)
  # Their pipes closed; parallel reaps them as they end, so none is left a
  # zombie, and this process need not wait for them.
  for (pid in pids) try(parallel:::rmChild(pid), silent = TRUE)
  # The watcher is told that the workers are gone, and not to kill numbers
  # that may no longer be theirs.
  if (!is.null(pool$watcher)) {
    try(suppressWarnings({
      writeLines("done", pool$watcher)
      close(pool$watcher)
    }), silent = TRUE)
  }
  invisible()
}

# The scoring plan, serialised once per call, with a key that names it. A
# worker decodes it once and keeps it until a later call's plan replaces
# it, so only the first block sent to each worker carries the bytes; a
# worker that gets a later block without having seen the plan says so, and
# that block is sent again with it.
shipped_plan <- function(scoring) {
  plan_cache$calls <- plan_cache$calls + 1
  list(key = paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), plan_cache$calls),
       bytes = serialize(scoring, NULL, xdr = FALSE))
}

plan_cache <- new.env(parent = emptyenv())
plan_cache$calls <- 0
plan_cache$key <- NULL

# `shipped` for block k of a call, whose first `workers` blocks carry the plan.
plan_for <- function(shipped, k, workers) {
  if (k <= workers) shipped else list(key = shipped$key, bytes = NULL)
}

cached_plan <- function(shipped) {
  if (!identical(plan_cache$key, shipped$key)) {
    if (is.null(shipped$bytes)) return(NULL)
    plan_cache$plan <- unserialize(shipped$bytes)
    plan_cache$key <- shipped$key
  }
  plan_cache$plan
}

plan_missing <- function(x) inherits(x, "varnolitex_plan_missing")

# A top-level function, so that shipping it to a worker carries no frame. Our
# own errors come back as values, since not every backend keeps their class.
score_shipped_part <- function(part, progress) {
  scoring <- cached_plan(part$shipped)
  if (is.null(scoring)) return(structure(list(), class = "varnolitex_plan_missing"))
  tryCatch(score_part(part$data, part$labels, scoring, progress),
           varnolitex_error = function(e) e)
}

shipped_part <- function(profiles, blocks, labels, k, shipped, workers) {
  list(data = profiles$block(blocks[[k]]), labels = labels[blocks[[k]]],
       shipped = plan_for(shipped, k, workers))
}

# One future per block, each with its own block of `x`. A future waits for a
# free worker before it starts, so blocks go to workers as they finish the
# last. The globals are named: no search for them in the code.
score_futures <- function(blocks, labels, profiles, scoring, progress) {
  shipped <- shipped_plan(scoring)
  workers <- future::nbrOfWorkers()
  launch <- function(part) {
    # Quoted: the names in the expression are the future's own globals.
    future::future(quote(score(part, progress)), substitute = FALSE, packages = "Varnolitex",
                   globals = list(score = score_shipped_part, part = part,
                                  progress = progress))
  }
  futures <- vector("list", length(blocks))
  collected <- vector("list", length(blocks))
  k <- 0L
  tryCatch({
    for (k in seq_along(blocks)) {
      futures[[k]] <- launch(shipped_part(profiles, blocks, labels, k, shipped, workers))
    }
    for (k in seq_along(blocks)) {
      value <- future::value(futures[[k]])
      if (plan_missing(value)) {
        value <- future::value(launch(shipped_part(profiles, blocks, labels, k, shipped, Inf)))
      }
      collected[[k]] <- value
    }
  }, FutureError = function(e) {
    unscored <- which(vapply(collected, is.null, logical(1)))
    backend_failure(labels, blocks, k, unscored, conditionMessage(e))
  })
  collected
}

# Through BiocParallel, one block per task so that a worker takes the next
# block when it finishes one.
score_bioc <- function(blocks, labels, profiles, scoring, progress, BPPARAM) {
  shipped <- shipped_plan(scoring)
  workers <- BiocParallel::bpnworkers(BPPARAM)
  parts <- lapply(seq_along(blocks), shipped_part, profiles = profiles, blocks = blocks,
                  labels = labels, shipped = shipped, workers = workers)
  # Set on the user's parameter for this call only: bpoptions(tasks = ) fails
  # unless BiocParallel is attached.
  tasks <- BiocParallel::bptasks(BPPARAM)
  on.exit(BiocParallel::bptasks(BPPARAM) <- tasks)
  run <- function(parts) {
    BiocParallel::bptasks(BPPARAM) <- length(parts)
    BiocParallel::bplapply(parts, score_shipped_part, progress = progress, BPPARAM = BPPARAM)
  }
  tryCatch({
    scored <- run(parts)
    again <- which(vapply(scored, plan_missing, logical(1)))
    if (length(again)) {
      scored[again] <- run(lapply(again, shipped_part, profiles = profiles, blocks = blocks,
                                  labels = labels, shipped = shipped, workers = Inf))
    }
    scored
  }, varnolitex_error = function(e) stop(e), error = function(e) {
    backend_failure(labels, blocks, seq_along(blocks), said = conditionMessage(e))
  })
}

# The one error for a backend that failed: which profiles the failure lost,
# which others went unscored with them, and what the backend said. `failed`
# and `unscored` number blocks; the condition's fields `profiles` and
# `unscored` number the profiles.
backend_failure <- function(labels, blocks, failed, unscored = failed, said) {
  profiles <- function(k) sort(unique(unlist(blocks[k], use.names = FALSE)))
  lost <- profiles(failed)
  unscored <- profiles(c(failed, unscored))
  condition <- structure(
    class = c("varnolitex_backend_error", "varnolitex_error", "error", "condition"),
    list(message = paste0(
      "A worker failed while scoring ", length(lost),
      if (length(lost) == 1L) " profile: " else " profiles: ", some_labels(labels[lost]),
      ". Scoring stopped with ", length(unscored), " of ", length(labels),
      " profiles unscored, and no scores are returned. The backend said: ", trimws(said)),
      call = NULL, profiles = lost, unscored = unscored, backend_message = said)
  )
  stop(condition)
}

some_labels <- function(labels, limit = 3L) {
  more <- length(labels) - limit
  paste0(paste(labels[seq_len(min(limit, length(labels)))], collapse = ", "),
         if (more > 0L) sprintf(" and %d more", more))
}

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
