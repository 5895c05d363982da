# The runners of this machine's backends (see run_blocks()): the calling
# process itself, a pool of forked workers, futures, and BiocParallel.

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

# The simplest runner: each block is scored here, when it is received.
sequential_runner <- function() {
  call <- NULL
  held <- integer()
  shipped <- NULL
  list(
    remote = FALSE, workers = 0, reports = TRUE,
    start = function(call) call <<- call,
    free = function() 1L - length(held),
    send = function(k, plan) {
      held <<- k
      shipped <<- plan
    },
    receive = function() {
      k <- held
      held <<- integer()
      list(list(k = k, value = call$task(call$part(k), shipped, call$progress)))
    },
    stop = function(outcome) invisible()
  )
}

# A pool of forked workers, started once per call after the sets are
# matched: each sees the scoring plan and `x` in this process's memory and
# is sent only the numbers of blocks, and this process scores blocks too, so
# that `workers` processes score with one fork fewer. Each forked worker
# holds up to two blocks, the next queued in its pipe, so that it never
# waits for this process to finish a block of its own; a worker that gets
# ahead takes more blocks, so a slow one holds up no other. Both ways go
# through the pipes that parallel opens to each child it forks, as
# mclapply's do: nothing listens, and nothing else on the machine can reach
# the workers. A block's scores are often larger than a pipe holds, and a
# worker writing them there would wait until this process, busy with a
# block of its own, read them: a worker writes such scores to a file in a
# folder of this call's (inside the session's own temporary folder), and the
# pipe carries only its name. Any way out of the call, an interrupt
# included, ends the workers at once and removes the folder, and a watcher
# ends them if this process dies.
fork_runner <- function(workers) {
  call <- NULL
  pool <- NULL
  pids <- character()
  held <- list()
  own <- 0L
  depth <- 2L
  task <- function(k) {
    tryCatch(call$task(call$part(k), list(key = plan_cache$key), call$progress),
             error = function(e) e)
  }
  # What came back from the workers, waiting up to `wait` seconds.
  collect <- function(wait) {
    busy <- lengths(held) > 0L
    if (!any(busy)) return(list())
    ready <- parallel:::selectChildren(pool$jobs[busy], wait)
    if (isTRUE(ready)) return(list())
    # FALSE: the workers that held blocks are gone.
    if (isFALSE(ready)) ready <- as.integer(pids[busy][1L])
    events <- list()
    for (pid in as.character(ready)) {
      i <- match(pid, pids)
      if (is.na(i) || !length(held[[i]])) next
      got <- tryCatch(parallel:::readChild(as.integer(pid)), error = function(e) NULL)
      value <- if (is.raw(got)) unserialize(got)
      if (is.character(value) && length(value) == 1L) value <- read_block_file(value)
      if (!is.list(value) || !identical(value$k, held[[i]][1L])) {
        return(list(list(failed = held[[i]][1L], said = paste0(
          "forked worker ", pid, " ended without returning its scores",
          if (inherits(value, "try-error")) paste0(" (", trimws(value), ")"), "."))))
      }
      events[[length(events) + 1L]] <- list(k = value$k, value = value$value)
      held[[i]] <<- held[[i]][-1L]
    }
    events
  }
  list(
    remote = FALSE, workers = 0, reports = FALSE,
    start = function(call) {
      call <<- call
      forks <- min(workers, length(call$blocks)) - 1L
      if (forks < 1L) return(invisible())
      pool <<- start_pool(forks, task)
      pids <<- names(pool$jobs)
      held <<- rep(list(integer()), length(pids))
    },
    free = function() sum(depth - lengths(held)) + (own == 0L),
    # An idle worker first, then this process, then a second block queued.
    send = function(k, plan) {
      idle <- which(lengths(held) == 0L)
      if (!length(idle) && own == 0L) {
        own <<- k
        return(invisible())
      }
      i <- if (length(idle)) idle[1L] else which(lengths(held) < depth)[1L]
      parallel:::sendChildStdin(pool$jobs[[i]], paste0(k, "\n"))
      held[[i]] <<- c(held[[i]], k)
    },
    receive = function() {
      if (own == 0L) return(collect(0.5))
      # The workers' scores first, so that they get their next blocks
      # before this process scores one of its own.
      events <- collect(0)
      if (length(events)) return(events)
      k <- own
      own <<- 0L
      list(list(k = k, value = task(k)))
    },
    stop = function(outcome) if (!is.null(pool)) end_pool(pool)
  )
}

# Forks `workers` processes that run task(k) for each block number k sent to
# them, and then the watcher: a shell that holds the only copy of a pipe
# from this process, and kills the workers when it closes, as it does when
# this process ends in any way, SIGKILL included. (Started after the forks,
# so that no worker holds the pipe open.)
start_pool <- function(workers, task) {
  pool <- list(jobs = list(), folder = tempfile("varnolitex-pool-"))
  ok <- FALSE
  on.exit(if (!ok) end_pool(pool))
  dir.create(pool$folder, mode = "0700")
  for (i in seq_len(workers)) {
    # mc.set.seed = FALSE: the session's random numbers are left as they were.
    job <- parallel::mcparallel(pool_worker(task, pool$folder), mc.set.seed = FALSE,
                                silent = TRUE)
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
# and each block's scores go back through the pipe it returns its value by,
# or, when they would not fit in the pipe at once, to a file of `folder`
# whose name goes back instead. The pipe's end (the caller gone) ends the
# worker.
pool_worker <- function(task, folder) {
  input <- file("stdin", open = "r")
  repeat {
    line <- readLines(input, n = 1L)
    if (!length(line)) break
    k <- as.integer(line)
    bytes <- serialize(list(k = k, value = task(k)), NULL, xdr = FALSE)
    # Two such messages fit in the pipe while the caller is busy.
    if (length(bytes) > 16384L) {
      path <- file.path(folder, paste0(k, ".bin"))
      writeBin(bytes, path)
      bytes <- serialize(path, NULL, xdr = FALSE)
    }
    parallel:::sendMaster(bytes, raw.asis = TRUE)
  }
  NULL
}

# A block's scores as a worker wrote them, or NULL (a failure) when the file
# is not there whole.
read_block_file <- function(path) {
  on.exit(unlink(path))
  tryCatch(unserialize(readBin(path, "raw", file.size(path))), error = function(e) NULL)
}

end_pool <- function(pool) {
  pids <- vapply(pool$jobs, `[[`, 0L, "pid")
  if (length(pids)) tools::pskill(pids, tools::SIGKILL)
  # Their pipes closed; parallel reaps them as they end, so none is left a
  # zombie, and this process need not wait for them.
  for (pid in pids) try(parallel:::rmChild(pid), silent = TRUE)
  if (!is.null(pool$folder)) unlink(pool$folder, recursive = TRUE)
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

# One future per block, each with its own block of `x`. A future waits for a
# free worker before it starts, so blocks go to workers as they finish the
# last. The globals are named: no search for them in the code.
future_runner <- function(workers) {
  call <- NULL
  futures <- list()
  list(
    remote = TRUE, workers = workers, reports = TRUE,
    start = function(call) call <<- call,
    free = function() Inf,
    send = function(k, plan) {
      # Quoted: the names in the expression are the future's own globals.
      future <- tryCatch(
        future::future(quote(task(part, plan, progress)), substitute = FALSE,
                       packages = "Varnolitex",
                       globals = list(task = call$task, part = call$part(k), plan = plan,
                                      progress = call$progress)),
        FutureError = function(e) e)
      futures[[length(futures) + 1L]] <<- list(k = k, future = future)
    },
    receive = function() {
      if (!length(futures)) return(list())
      first <- futures[[1L]]
      futures <<- futures[-1L]
      value <- if (inherits(first$future, "FutureError")) first$future
               else tryCatch(future::value(first$future), FutureError = function(e) e)
      if (inherits(value, "FutureError")) {
        return(list(list(failed = first$k, said = conditionMessage(value))))
      }
      list(list(k = first$k, value = value))
    },
    stop = function(outcome) invisible()
  )
}

# Through BiocParallel, one block per task so that a worker takes the next
# block when it finishes one; what was sent is scored in one bplapply().
bioc_runner <- function(BPPARAM) {
  call <- NULL
  sent <- list()
  tasks <- NULL
  list(
    remote = TRUE, workers = BiocParallel::bpnworkers(BPPARAM), reports = TRUE,
    # Set on the user's parameter for this call only: bpoptions(tasks = )
    # fails unless BiocParallel is attached.
    start = function(call) {
      call <<- call
      tasks <<- BiocParallel::bptasks(BPPARAM)
    },
    free = function() Inf,
    send = function(k, plan) {
      sent[[length(sent) + 1L]] <<- list(k = k, part = call$part(k), plan = plan)
    },
    receive = function() {
      batch <- sent
      sent <<- list()
      ks <- vapply(batch, `[[`, 0L, "k")
      BiocParallel::bptasks(BPPARAM) <- length(batch)
      scored <- tryCatch(
        BiocParallel::bplapply(batch, bioc_task, task = call$task, progress = call$progress,
                               BPPARAM = BPPARAM),
        varnolitex_error = function(e) stop(e),
        error = function(e) e)
      if (inherits(scored, "error")) return(list(list(failed = ks, said = conditionMessage(scored))))
      Map(function(k, value) list(k = k, value = value), ks, scored)
    },
    stop = function(outcome) if (!is.null(tasks)) BiocParallel::bptasks(BPPARAM) <- tasks
  )
}

# A top-level function, so that shipping it to a worker carries no frame.
bioc_task <- function(item, task, progress) task(item$part, item$plan, progress)
