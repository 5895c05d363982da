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

# Forked workers, where the platform has them: they see the scorer and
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
    send = function(k, scorer) {
      held <<- k
      shipped <<- scorer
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
# matched: each sees the scorer and `x` in this process's memory, and
# this process scores blocks too, so that `workers` processes score with one
# fork fewer. Workers, and this process, take blocks themselves, in order,
# each claimed by a symbolic link made in a folder of this call's (inside
# the session's own temporary folder) whose target names the claimant:
# making one is atomic, so no block is taken twice, and one that gets ahead
# takes more, so a slow one holds up no other and none waits on this
# process. A block's scores go to a file of that folder, renamed whole into
# place. Workers are forked and collected through parallel's mcparallel()
# and mccollect(), which also tell this process at once when one ends;
# nothing listens, and nothing else on the machine can reach them. Any way
# out of the call, an interrupt included, ends the workers at once and
# removes the folder; they end with this process even when it is killed
# outright.
fork_runner <- function(workers) {
  call <- NULL
  pool <- NULL
  sent <- integer()
  done <- integer()
  claimed <- 0L
  pause <- 0.001
  task <- function(k) {
    tryCatch(call$task(call$part(k), list(key = scorer_cache$key), call$progress),
             error = function(e) e)
  }
  # A worker that ended: the blocks it claimed and never finished are lost.
  lost <- function(pid, said) {
    owners <- claimants(pool$folder, seq_along(call$blocks))
    mine <- setdiff(which(owners == pid), c(done, finished_blocks(pool$folder)))
    # One that ended with all it claimed finished lost nothing.
    if (!length(mine)) return(list())
    list(list(failed = mine, said = said))
  }
  # Scores the workers finished, and workers that ended, waiting up to
  # `wait` seconds for one to end.
  collect <- function(wait) {
    events <- list()
    for (k in setdiff(finished_blocks(pool$folder), done)) {
      value <- read_block_file(block_file(pool$folder, k))
      if (is.null(value)) return(lost(claimants(pool$folder, k), "its scores file was not whole"))
      done <<- c(done, k)
      events[[length(events) + 1L]] <- list(k = k, value = value)
    }
    if (length(events) || !length(pool$jobs)) return(events)
    ended <- suppressWarnings(parallel::mccollect(pool$jobs, wait = FALSE, timeout = wait))
    for (pid in names(ended)) {
      pool$jobs[[pid]] <<- NULL
      value <- ended[[pid]]
      if (identical(value, "done")) next
      if (is.list(value) && !is.null(value$said)) return(list(value))
      return(lost(pid, paste0("forked worker ", pid, " ended without returning its scores",
                              if (inherits(value, "try-error")) paste0(" (", trimws(value), ")"),
                              ".")))
    }
    # Scores finished as it ended.
    if (length(ended)) return(collect(0))
    events
  }
  list(
    remote = FALSE, workers = 0, reports = FALSE,
    start = function(call) {
      call <<- call
      forks <- min(workers, length(call$blocks)) - 1L
      if (forks < 1L) return(invisible())
      pool <<- start_pool(forks, task, length(call$blocks))
    },
    free = function() Inf,
    send = function(k, scorer) sent <<- c(sent, k),
    receive = function() {
      if (is.null(pool)) {
        k <- setdiff(sent, done)[1L]
        done <<- c(done, k)
        return(list(list(k = k, value = task(k))))
      }
      events <- collect(0)
      if (length(events)) return(events)
      # A block of this process's own while any is left; the workers' scores
      # wait in their files meanwhile.
      k <- claim_block(pool$folder, length(call$blocks), Sys.getpid(), claimed + 1L)
      if (!is.na(k)) {
        claimed <<- k
        done <<- c(done, k)
        return(list(list(k = k, value = task(k))))
      }
      claimed <<- length(call$blocks)
      # A file that appears wakes nothing: look again after a pause that
      # grows while nothing comes (a worker that ends wakes it at once).
      events <- collect(pause)
      pause <<- if (length(events)) 0.001 else min(0.02, pause * 1.5)
      events
    },
    stop = function(outcome) if (!is.null(pool)) end_pool(pool)
  )
}

block_file <- function(folder, k) file.path(folder, paste0(k, ".bin"))

# The first block of `n` from `from` on that nobody has claimed, now claimed
# for `pid`; NA when all are taken. Blocks are claimed in order, so those
# before a worker's last are taken already.
claim_block <- function(folder, n, pid, from = 1L) {
  for (k in seq.int(from, length.out = max(0L, n - from + 1L))) {
    if (suppressWarnings(file.symlink(as.character(pid), file.path(folder, paste0("claim-", k))))) {
      return(k)
    }
  }
  NA_integer_
}

# Who claimed blocks `ks`, by process number ("" for none).
claimants <- function(folder, ks) {
  who <- Sys.readlink(file.path(folder, paste0("claim-", ks)))
  ifelse(is.na(who), "", who)
}

finished_blocks <- function(folder) {
  found <- list.files(folder, "^[0-9]+[.]bin$")
  as.integer(sub("[.]bin$", "", found))
}

# Forks `workers` processes that claim and score blocks until none is left,
# and then the watcher: a shell that holds the only copy of a pipe from this
# process, and kills the workers when it closes, as it does when this
# process ends in any way, SIGKILL included (started after the forks, so
# that no worker holds the pipe open), where the system does not end them.
start_pool <- function(workers, task, n_blocks) {
  pool <- list(jobs = list(), folder = tempfile("varnolitex-pool-"))
  ok <- FALSE
  on.exit(if (!ok) end_pool(pool))
  dir.create(pool$folder, mode = "0700")
  caller <- Sys.getpid()
  for (i in seq_len(workers)) {
    # mc.set.seed = FALSE: the session's random numbers are left as they were.
    job <- parallel::mcparallel(pool_worker(task, pool$folder, n_blocks, caller),
                                mc.set.seed = FALSE, silent = TRUE)
    pool$jobs[[as.character(job$pid)]] <- job
  }
  pool$pids <- names(pool$jobs)
  # Linux ends them by itself (die_with_parent()).
  if (!identical(Sys.info()[["sysname"]], "Linux")) pool$watcher <- pipe(paste("exec /bin/sh -c",
                             shQuote(paste("while read -r line; do",
                                           "[ \"$line\" = done ] && exit 0; done; kill -9",
                                           paste(pool$pids, collapse = " "),
                                           "2>/dev/null; exit 0"))),
                       open = "w")
  ok <- TRUE
  pool
}

# In a worker: claims blocks in turn and writes each one's scores to a file
# of `folder`, until none is left. A write that fails (a full temporary
# folder, above all) ends the worker with words that say so.
pool_worker <- function(task, folder, n_blocks, caller) {
  die_with_parent(caller)
  k <- 0L
  repeat {
    k <- claim_block(folder, n_blocks, Sys.getpid(), k + 1L)
    if (is.na(k)) return("done")
    path <- block_file(folder, k)
    partial <- paste0(path, ".part")
    wrote <- tryCatch(withCallingHandlers({
      con <- file(partial, "wb")
      writeBin(serialize(list(k = k, value = task(k)), NULL, xdr = FALSE), con)
      close(con)
      file.rename(partial, path)
    }, warning = function(w) stop(conditionMessage(w), call. = FALSE)),
    error = function(e) e)
    if (!isTRUE(wrote)) {
      why <- if (inherits(wrote, "error")) conditionMessage(wrote) else "it could not be renamed"
      return(list(failed = k, said = sprintf(paste0(
        "forked worker %d could not write its scores to the temporary folder \"%s\" (%s). ",
        "Is it full? R's temporary folder is set by TMPDIR (here \"%s\") when R starts."),
        Sys.getpid(), folder, trimws(why), Sys.getenv("TMPDIR", "unset"))))
    }
  }
}

# A block's scores as a worker wrote them, or NULL (a failure) when the file
# is not there whole.
read_block_file <- function(path) {
  on.exit(unlink(path))
  got <- tryCatch(unserialize(readBin(path, "raw", file.size(path))), error = function(e) NULL)
  if (is.list(got)) got$value
}

end_pool <- function(pool) {
  # Those that ended are collected first; only those left are killed, since
  # a number collected may be another process's now. Then they are
  # collected too, so that none is left a zombie.
  jobs <- pool$jobs
  if (length(jobs)) {
    ended <- suppressWarnings(parallel::mccollect(jobs, wait = FALSE, timeout = 0))
    jobs <- jobs[setdiff(names(jobs), names(ended))]
  }
  if (length(jobs)) {
    tools::pskill(as.integer(names(jobs)), tools::SIGKILL)
    try(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)), silent = TRUE)
  }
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
    send = function(k, scorer) {
      # Quoted: the names in the expression are the future's own globals.
      future <- tryCatch(
        future::future(quote(task(part, scorer, progress)), substitute = FALSE,
                       packages = "Varnolitex",
                       globals = list(task = call$task, part = call$part(k), scorer = scorer,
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
    send = function(k, scorer) {
      sent[[length(sent) + 1L]] <<- list(k = k, part = call$part(k), scorer = scorer)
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
bioc_task <- function(item, task, progress) task(item$part, item$scorer, progress)
