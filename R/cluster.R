#' Job script templates for batch schedulers
#'
#' The path of a job script template shipped with Varnolitex, for
#' [future.batchtools::batchtools_slurm()] and `BiocParallel::BatchtoolsParam()`.
#' The templates understand the resources `cpus`, `memory` (megabytes, or a
#' size such as `"4G"`), `walltime` (seconds, or `"HH:MM:SS"`), `partition`
#' and `account` (Slurm), `queue`, `pe` and `memory_complex` (SGE: the
#' complex that `memory` sets, `"h_vmem"` by default, to which 512 MB are
#' added for the virtual memory R maps beyond what it uses) and `rscript`;
#' each is optional, and values that are not plain words or numbers are
#' refused rather than written into the job script. Paths go into the
#' script as bash words of plain characters, so no folder name runs there
#' as a command.
#'
#' @param scheduler `"slurm"` or `"sge"`.
#' @return The path of the template file.
#' @seealso The sections "Parallel and distributed scoring" and "Batch
#'   schedulers" of [wks_score()].
#' @export
#' @examples
#' wks_cluster_template("slurm")
#' head(readLines(wks_cluster_template("sge")), 5)
#' # On a Slurm cluster, with future.batchtools installed:
#' # future::plan(future.batchtools::batchtools_slurm,
#' #              template = wks_cluster_template("slurm"),
#' #              resources = list(cpus = 1, walltime = 3600), workers = 8)
#' # scores <- wks_score(x, sets)
wks_cluster_template <- function(scheduler = c("slurm", "sge")) {
  choices <- c("slurm", "sge")
  if (!is.character(scheduler) || !length(scheduler) || !scheduler[1L] %in% choices ||
      length(scheduler) > 1L && !identical(scheduler, choices)) {
    abort("`scheduler` must be one of ", show_values(choices), "; not ",
          if (is.character(scheduler)) show_values(scheduler) else describe(scheduler), ".",
          class = "varnolitex_backend_error")
  }
  system.file("templates", paste0(scheduler[1L], ".tmpl"), package = "Varnolitex",
              mustWork = TRUE)
}

# A batch scheduler reached through batchtools, by a future.batchtools plan or
# a BatchtoolsParam, or NULL for any other backend. Jobs on it are submitted
# here, through batchtools itself, so that the call can ship the scoring plan
# once, submit every job before waiting, and cancel what it started.
cluster_backend <- function(BPPARAM) {
  if (is.null(BPPARAM)) {
    if (!inherits(future::plan("next"), "batchtools")) return(NULL)
    backend <- tryCatch(future::plan("backend"), error = function(e) NULL)
    functions <- if (is.environment(backend)) backend$cluster.functions
    if (is.null(functions)) return(NULL)
    registry <- backend$registry
    parent <- if (!is.null(registry$file.dir)) dirname(registry$file.dir)
              else getOption("future.cache.path", file.path(getwd(), ".future"))
    return(list(functions = functions, resources = as.list(backend$resources),
                workers = as.numeric(backend$workers)[1L], parent = parent,
                work_dir = if (is.null(registry$work.dir)) getwd() else registry$work.dir))
  }
  if (!methods::is(BPPARAM, "BatchtoolsParam")) return(NULL)
  template <- BPPARAM$template
  workers <- BiocParallel::bpnworkers(BPPARAM)
  functions <- switch(BPPARAM$cluster,
    slurm = batchtools::makeClusterFunctionsSlurm(template),
    sge = batchtools::makeClusterFunctionsSGE(template),
    lsf = batchtools::makeClusterFunctionsLSF(template),
    openlava = batchtools::makeClusterFunctionsOpenLava(template),
    torque = batchtools::makeClusterFunctionsTORQUE(template),
    multicore = batchtools::makeClusterFunctionsMulticore(workers),
    socket = batchtools::makeClusterFunctionsSocket(workers),
    interactive = batchtools::makeClusterFunctionsInteractive(),
    NULL)
  if (is.null(functions)) return(NULL)
  registry <- BPPARAM$registryargs
  work_dir <- registry$work.dir
  list(functions = functions, resources = as.list(BPPARAM$resources), workers = workers,
       parent = dirname(registry$file.dir),
       work_dir = if (is.character(work_dir)) work_dir else getwd())
}

# Profiles per job, at least: a job takes seconds to start, so fewer, larger
# jobs finish sooner than many small ones.
job_profiles <- function() {
  n <- getOption("Varnolitex.job_profiles", 250)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    abort("Option `Varnolitex.job_profiles` must be a number of at least 1.",
          class = "varnolitex_backend_error")
  }
  n
}

# The blocks grouped into contiguous runs, one per job: no more jobs than
# workers, and none of fewer than job_profiles() profiles unless there is
# only one.
cluster_runs <- function(blocks, n_profiles, workers) {
  n_jobs <- max(1, min(length(blocks), workers, floor(n_profiles / job_profiles())))
  unname(split(blocks, ceiling(seq_along(blocks) * n_jobs / length(blocks))))
}

# Memory for one job, in megabytes, when the user's resources do not say: R
# with the packages a job loads, a block of values read three times over
# (the block, a column and its ranks), what was shipped with the job, a
# block's scores twice (as scored and as saved) and the scoring plan twice
# (as read and as used). R with Varnolitex and batchtools is 80 MB resident,
# and 445 MB once HDF5Array is loaded to read an on-disk `x` (R 4.2, Linux):
# the bases leave room for R's collector above those.
job_memory <- function(n_features, block_width, shipped_bytes, n_sets, plan_bytes,
                       on_disk = FALSE) {
  base <- if (on_disk) 640 else 160
  bytes <- base * 2^20 + 3 * 8 * n_features * block_width + shipped_bytes +
    2 * 8 * n_sets * block_width + 2 * plan_bytes
  100 * ceiling(bytes / 2^20 / 100)
}

# Scores the blocks as jobs on a batch scheduler. The scoring plan is written
# once to the call's registry, each job's data to a file of its own (an
# on-disk block is only where to read it), all jobs are submitted before any
# is waited for, and each job's scores are handed to `store` as they come.
# An error, a job that ends without scores or an interrupt cancels the
# call's jobs; the registry is removed whatever happens.
score_cluster <- function(backend, blocks, part_of, n_profiles, n_features, n_sets,
                          scoring, progress, store) {
  need_package("batchtools", "Scoring on a batch scheduler", class = "varnolitex_backend_error")
  local_user()
  runs <- cluster_runs(blocks, n_profiles, backend$workers)
  widths <- vapply(runs, function(run) sum(lengths(run)), numeric(1))
  dir.create(backend$parent, recursive = TRUE, showWarnings = FALSE)
  clean_before_call(backend$parent)
  file_dir <- tempfile("varnolitex-", tmpdir = backend$parent)
  # batchtools' own messages say what this call's one message says.
  reg <- suppressMessages(batchtools::makeRegistry(file.dir = file_dir,
                                                   work.dir = backend$work_dir, conf.file = NA,
                                                   make.default = FALSE,
                                                   packages = character(), seed = 1L))
  finished <- FALSE
  on.exit(cluster_cleanup(reg, finished), add = TRUE)
  reg$cluster.functions <- backend$functions
  # Scores are read back at once; compressing them costs more than it saves.
  reg$compress <- FALSE
  plan_file <- file.path(file_dir, "scoring.rds")
  saveRDS(scoring, plan_file, compress = FALSE)
  heartbeat <- list(file = write_caller(file_dir), stale = heartbeat_stale())
  shipped <- numeric(length(runs))
  files <- character(length(runs))
  on_disk <- FALSE
  for (k in seq_along(runs)) {
    parts <- lapply(runs[[k]], part_of)
    on_disk <- on_disk || inherits(parts[[1L]]$data, "varnolitex_delayed_block")
    shipped[k] <- as.numeric(utils::object.size(parts))
    files[k] <- file.path(file_dir, sprintf("parts-%d.rds", k))
    saveRDS(parts, files[k], compress = FALSE)
  }
  suppressMessages(batchtools::batchMap(cluster_job, parts = files,
                                        more.args = list(plan_file = plan_file,
                                                         caller = package_build(),
                                                         heartbeat = heartbeat),
                                        reg = reg))
  resources <- backend$resources
  if (is.null(resources$memory)) {
    resources$memory <- job_memory(n_features, max(lengths(unlist(runs, recursive = FALSE))),
                                   max(shipped), n_sets,
                                   as.numeric(utils::object.size(scoring)), on_disk)
  }
  name <- backend$functions$name
  memory <- resources$memory
  if (is.numeric(memory)) memory <- paste(format(memory, big.mark = ",", scientific = FALSE), "MB")
  message(sprintf("Scoring %s profiles in %d %s job%s of about %s profiles each (%s each).",
                  format(n_profiles, big.mark = ","), length(runs), name,
                  if (length(runs) == 1L) "" else "s",
                  format(round(mean(widths)), big.mark = ","), memory))
  submit_jobs(reg, resources, name)
  cluster_wait(reg, runs, n_profiles, name, progress, store, memory)
  finished <- TRUE
  invisible()
}

# batchtools lists a scheduler's jobs by $USER, which cron and containers
# may leave unset or set to someone else: for the caller's call, it is the
# user that this process runs as, and the jobs belong to.
local_user <- function(envir = parent.frame()) {
  user <- Sys.info()[["effective_user"]]
  old <- Sys.getenv("USER", unset = NA)
  if (!nzchar(user) || identical(old, user)) return(invisible())
  Sys.setenv(USER = user)
  do.call(on.exit, list(substitute(if (is.na(old)) Sys.unsetenv("USER") else Sys.setenv(USER = old),
                                   list(old = old)), add = TRUE), envir = envir)
  invisible()
}

# Submits every job, with the scheduler's own words when it refuses one.
submit_jobs <- function(reg, resources, name) {
  said <- character()
  tryCatch(
    withCallingHandlers(
      suppressMessages(batchtools::submitJobs(resources = resources, reg = reg)),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    ),
    error = function(e) {
      abort("Submitting the jobs to ", name, " failed: ",
            paste(c(said, conditionMessage(e)), collapse = "\n"),
            class = "varnolitex_backend_error")
    }
  )
}

# Waits for the jobs, handing each one's scores to `store` as it finishes, and
# stops, naming the job and the profiles it held, at the first that fails,
# vanishes or waits for what its scheduler can never give it.
cluster_wait <- function(reg, runs, n_profiles, name, progress, store, memory = NULL) {
  ids <- seq_along(runs)
  collected <- logical(length(ids))
  lost <- integer()
  relayed <- integer(length(ids))
  said <- ""
  checked <- Sys.time()
  beat <- Sys.time()
  pause <- 0.2
  while (!all(collected)) {
    # The sign that this session is alive, which jobs check between blocks.
    if (difftime(Sys.time(), beat, units = "secs") > heartbeat_stale() / 6) {
      Sys.setFileTime(caller_file(reg$file.dir), Sys.time())
      beat <- Sys.time()
    }
    batchtools::syncRegistry(reg = reg)
    for (id in ids[!collected]) {
      relayed[id] <- relay_blocks(runs[[id]], relayed[id],
                                  scored_blocks(reg$file.dir, id, length(runs[[id]])), progress)
    }
    done <- intersect(batchtools::findDone(reg = reg)$job.id, ids[!collected])
    for (id in done) {
      result <- batchtools::loadResult(id, reg = reg)
      cluster_result(result, id, runs, name)
      for (k in seq_along(runs[[id]])) {
        store$put(runs[[id]][[k]], list(scores = readRDS(result$files[k]),
                                        tied = result$tied[[k]]))
        unlink(result$files[k])
      }
      relayed[id] <- relay_blocks(runs[[id]], relayed[id], length(runs[[id]]), progress)
      collected[id] <- TRUE
    }
    failed <- batchtools::findErrors(reg = reg)$job.id
    if (length(failed)) {
      id <- failed[1L]
      message <- batchtools::getErrorMessages(id, reg = reg)$message
      cluster_abort(id, runs, name, paste0("failed: ", message))
    }
    # A job seen gone twice, with no result, is lost: once may be a result
    # not yet visible on the file system.
    expired <- batchtools::findExpired(reg = reg)$job.id
    if (length(intersect(expired, lost))) {
      id <- intersect(expired, lost)[1L]
      log <- cluster_log(reg, id)
      # Slurm's and SGE's words for a job over its memory.
      if (grepl("oom[-_ ]kill|exceeded (job )?memory limit|h_vmem|h_rss|out of memory", log,
                ignore.case = TRUE)) {
        cluster_abort(id, runs, name, "was killed for using more memory than the ",
                      memory, " it asked for. Ask for more with `memory` in the plan's ",
                      "resources. Its log: ", log,
                      class = "varnolitex_memory_error")
      }
      cluster_abort(id, runs, name,
                    "ended without a result: it was cancelled, or killed by the scheduler ",
                    "(for its time or memory limit, for example; it asked for ", memory,
                    "). Its log: ", log)
    }
    lost <- expired
    if (difftime(Sys.time(), checked, units = "secs") > 3) {
      check_pending(reg, runs, name)
      said <- say_jobs(reg, name, said, progress)
      checked <- Sys.time()
    }
    if (!all(collected)) Sys.sleep(pause)
    pause <- min(2, pause * 1.5)
  }
}

# How many of job `id`'s blocks it has scored: it writes each block's scores
# to a file of their own, in order, as it goes.
scored_blocks <- function(file_dir, id, n_blocks) {
  seen <- file.exists(file.path(file_dir, sprintf("parts-%d-scores-%d.rds", id, seq_len(n_blocks))))
  if (all(seen)) n_blocks else which(!seen)[1L] - 1L
}

# Moves the progress bar by the profiles of a job's blocks scored since
# `relayed` of them were, and returns how many now are.
relay_blocks <- function(run, relayed, scored, progress) {
  for (k in seq_len(max(0L, scored - relayed))) progress(amount = length(run[[relayed + k]]))
  max(relayed, scored)
}

# The bar's message: how many of the call's jobs are queued and running,
# when that changes.
say_jobs <- function(reg, name, said, progress) {
  counts <- tryCatch(c(queued = nrow(batchtools::findQueued(reg = reg)),
                       running = nrow(batchtools::findRunning(reg = reg))),
                     error = function(e) NULL)
  if (is.null(counts)) return(said)
  now <- sprintf("%s jobs: %d queued, %d running", name, counts[["queued"]], counts[["running"]])
  if (!identical(now, said)) progress(message = now, amount = 0)
  now
}

# A job's value: its scores, a package it could not find or a copy of it
# other than this session's, or one of our own errors, re-signalled here
# with its class.
cluster_result <- function(result, id, runs, name) {
  if (!is.null(result$error)) stop(result$error)
  if (!is.null(result$missing)) {
    there <- result$missing
    abort("Varnolitex is not installed for the R that jobs run: ", name, " job ", id, " of ",
          length(runs), " ran ", there$r, " (", there$version, ") with the libraries ",
          paste(there$libraries, collapse = ", "), ". Install Varnolitex for that R, or make ",
          "the jobs use this session's library (", dirname(find.package("Varnolitex")),
          "), for example by setting R_LIBS where they are submitted.",
          class = c("varnolitex_not_installed_error", "varnolitex_backend_error"))
  }
  if (isTRUE(result$orphaned)) {
    cluster_abort(id, runs, name, "stopped: for ", heartbeat_stale(), " s it saw no sign that ",
                  "this session was alive (the registry's file `caller.dcf` was not touched). ",
                  "Was this session suspended?")
  }
  if (!is.null(result$mismatch)) {
    here <- package_build()
    there <- result$mismatch
    cluster_abort(id, runs, name,
                  "loaded another copy of Varnolitex than this session: version ",
                  there$version, " (code ", substr(there$code, 1L, 12L), ") from ", there$path,
                  ", where this session has version ", here$version, " (code ",
                  substr(here$code, 1L, 12L), ") from ", here$path, ". Make the jobs load ",
                  "the same version, for example by setting R_LIBS where they are submitted.",
                  class = "varnolitex_version_error")
  }
}

cluster_abort <- function(id, runs, name, ..., class = NULL) {
  cols <- unlist(runs[[id]])
  abort(sprintf("%s job %d of %d (profiles %s to %s of `x`) ", name, id, length(runs),
                format(min(cols), big.mark = ","), format(max(cols), big.mark = ",")),
        ..., class = c(class, "varnolitex_backend_error"))
}

cluster_log <- function(reg, id) {
  file <- tryCatch(batchtools::getLog(id, reg = reg), error = function(e) NULL)
  if (!length(file)) return("none was written.")
  paste(utils::tail(file, 5L), collapse = "\n")
}

# Reasons Slurm gives for a pending job that waiting never cures.
never_reasons <- c("PartitionTimeLimit", "PartitionNodeLimit", "BadConstraints",
                   "DependencyNeverSatisfied", "InvalidAccount", "InvalidQOS",
                   "MaxWallDurationPerJobLimit", "MaxCpuPerJobLimit", "MaxMemoryPerJobLimit",
                   "MaxNodePerJobLimit")

# Stops when one of the call's Slurm jobs pends for a reason that can never
# be met, such as a time limit above its partition's.
check_pending <- function(reg, runs, name) {
  if (identical(name, "SGE")) return(check_pending_sge(reg, runs, name))
  if (!identical(name, "Slurm") || !nzchar(Sys.which("squeue"))) return(invisible())
  table <- batchtools::getJobTable(reg = reg)
  pending <- table[is.na(table$started) & !is.na(table$batch.id), ]
  batch <- pending$batch.id
  keep <- grepl("^[0-9]+(_[0-9]+)?$", batch)
  if (!any(keep)) return(invisible())
  lines <- suppressWarnings(system2("squeue", c("-h", "-o", shQuote("%i|%T|%r"), "-j",
                                                paste(batch[keep], collapse = ",")),
                                    stdout = TRUE, stderr = FALSE))
  fields <- strsplit(lines, "|", fixed = TRUE)
  for (f in fields) {
    if (length(f) == 3L && f[2L] == "PENDING" &&
        any(vapply(never_reasons, grepl, logical(1), x = f[3L], fixed = TRUE))) {
      id <- pending$job.id[match(f[1L], batch)]
      if (is.na(id)) next
      cluster_abort(id, runs, name, "can never start: Slurm holds it (job ", f[1L], ") ",
                    "pending for \"", f[3L], "\". Ask for resources its partition allows ",
                    "(`walltime`, `memory`, `cpus` in the plan's resources).")
    }
  }
  invisible()
}

# The same for SGE, whose scheduler says why a job waits in `qstat -j`
# (where the cluster keeps that information): a request above what a
# queue or host has as a fixed value ("offers only qf:h_rt=01:00:00", or
# "because of cluster queue" for the queue's own limits) waiting never cures.
check_pending_sge <- function(reg, runs, name) {
  if (!nzchar(Sys.which("qstat"))) return(invisible())
  table <- batchtools::getJobTable(reg = reg)
  pending <- table[is.na(table$started) & !is.na(table$batch.id), ]
  for (k in seq_len(nrow(pending))) {
    batch <- pending$batch.id[k]
    if (!grepl("^[0-9]+([.][0-9]+)?$", batch)) next
    lines <- suppressWarnings(system2("qstat", c("-j", sub("[.].*", "", batch)), stdout = TRUE,
                                      stderr = FALSE))
    never <- grep("offers only [qh]f:|because of cluster queue", lines, value = TRUE)
    if (length(never)) {
      cluster_abort(pending$job.id[k], runs, name, "can never start: SGE holds it (job ", batch,
                    ") waiting, because \"", trimws(sub("^scheduling info:", "", never[1L])),
                    "\". Ask for resources its queue allows (`walltime`, `memory`, `cpus` in ",
                    "the plan's resources).")
    }
  }
  invisible()
}

# Cancels what is still queued or running, unless the call finished, and
# removes the registry. Both are tried even when the other fails.
cluster_cleanup <- function(reg, finished) {
  if (!finished) {
    tryCatch({
      batchtools::syncRegistry(reg = reg)
      on <- batchtools::findOnSystem(reg = reg)
      if (nrow(on)) suppressMessages(batchtools::killJobs(on, reg = reg))
    }, error = function(e) NULL, interrupt = function(e) NULL)
  }
  tryCatch(suppressMessages(batchtools::removeRegistry(wait = 0, reg = reg)),
           error = function(e) unlink(reg$file.dir, recursive = TRUE),
           interrupt = function(e) unlink(reg$file.dir, recursive = TRUE))
  invisible()
}

# Which copy of the package this is: jobs must load the same version and
# code. The code is a hash of the package's functions as R prints them and
# of its native library, so that the same source installed into another
# library, at another time, passes. Worked out once per session.
package_build <- function() {
  if (is.null(build_cache$build)) {
    ns <- asNamespace("Varnolitex")
    names <- sort(ls(ns, all.names = TRUE))
    text <- unlist(lapply(names, function(name) {
      value <- get(name, envir = ns)
      if (is.function(value)) c(name, deparse(value))
    }))
    file <- tempfile("varnolitex-code-")
    on.exit(unlink(file))
    writeLines(text, file, useBytes = TRUE)
    path <- find.package("Varnolitex")
    native <- file.path(path, "libs", paste0("Varnolitex", .Platform$dynlib.ext))
    build_cache$build <- list(
      version = as.character(utils::packageVersion("Varnolitex")),
      code = paste(tools::md5sum(c(file, native[file.exists(native)])), collapse = ""),
      path = path)
  }
  build_cache$build
}

build_cache <- new.env(parent = emptyenv())

# A job: checks first, with base R only, that the package is installed where
# it runs (the namespace of this function is then missing), then that it
# loaded the caller's version and code, then scores its blocks in turn. Our
# own errors come back as values, with their class, since batchtools keeps
# only an error's message.
cluster_job <- function(parts, plan_file, caller, heartbeat = NULL) {
  if (!nzchar(system.file(package = "Varnolitex"))) {
    return(list(missing = list(r = R.home(), version = R.version.string,
                               libraries = .libPaths())))
  }
  here <- package_build()
  if (!identical(here$version, caller$version) || !identical(here$code, caller$code)) {
    return(list(mismatch = here))
  }
  scoring <- readRDS(plan_file)
  path <- parts
  parts <- readRDS(path)
  files <- paste0(sub("[.]rds$", "", path), sprintf("-scores-%d.rds", seq_along(parts)))
  tied <- vector("list", length(parts))
  # Each block's scores go to a file of their own, so that the caller reads
  # them a block at a time, however many a job scores.
  for (k in seq_along(parts)) {
    if (!is.null(heartbeat) && caller_gone(heartbeat$file, heartbeat$stale)) {
      message("Varnolitex: the R session that submitted this job is gone; the job stops.")
      return(list(orphaned = TRUE))
    }
    part <- tryCatch(score_part(parts[[k]]$data, parts[[k]]$labels, scoring,
                                function(...) invisible()),
                     varnolitex_error = function(e) e)
    if (inherits(part, "error")) return(list(error = part))
    tied[[k]] <- part$tied
    saveRDS(part$scores, files[k], compress = FALSE)
    parts[k] <- list(NULL)
  }
  list(files = files, tied = tied)
}

# A registry's record of the session that made it, whose time stamp that
# session renews while it waits. Seconds without renewal after which its
# jobs take the session as gone: option `Varnolitex.heartbeat_stale`.
caller_file <- function(file_dir) file.path(file_dir, "caller.dcf")

write_caller <- function(file_dir) {
  file <- caller_file(file_dir)
  write.dcf(data.frame(pid = Sys.getpid(), host = Sys.info()[["nodename"]]), file)
  file
}

heartbeat_stale <- function() {
  n <- getOption("Varnolitex.heartbeat_stale", 60)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    abort("Option `Varnolitex.heartbeat_stale` must be a number of seconds of at least 1.",
          class = "varnolitex_backend_error")
  }
  n
}

# Whether the session that wrote `file` is gone: the file removed (the call
# ended), not renewed for `stale` seconds, or, seen from its own machine,
# its process ended.
caller_gone <- function(file, stale) {
  info <- tryCatch(read.dcf(file), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(info) || !all(c("pid", "host") %in% colnames(info))) return(TRUE)
  age <- as.numeric(difftime(Sys.time(), file.mtime(file), units = "secs"))
  if (is.na(age) || age > stale) return(TRUE)
  identical(info[[1L, "host"]], Sys.info()[["nodename"]]) &&
    !pid_alive(as.integer(info[[1L, "pid"]]))
}

# A process that has ended but not been reaped (a zombie) is not alive.
pid_alive <- function(pid) {
  if (is.na(pid)) return(FALSE)
  if (!dir.exists("/proc/self")) return(isTRUE(tools::pskill(pid, 0L)))
  stat <- tryCatch(readLines(file.path("/proc", pid, "stat"), warn = FALSE),
                   error = function(e) character(), warning = function(w) character())
  length(stat) > 0L && !substr(sub("^.*\\) ", "", stat[1L]), 1L, 1L) %in% c("Z", "X")
}

#' Registries left by cluster calls whose R session is gone
#'
#' A call of [wks_score()] on a batch scheduler keeps its jobs' data and
#' scores in a registry folder (named `varnolitex-...`) under the plan's
#' cache folder, and removes it when it ends. A session killed outright
#' cannot: its jobs stop by themselves at their next block once they see
#' that the session is gone (no sign of it for
#' `getOption("Varnolitex.heartbeat_stale", 60)` seconds, or its process
#' ended, seen from its own machine), and the next call on a scheduler
#' removes such registries from its cache folder. `wks_cluster_clean()`
#' lists them, and removes them with `remove = TRUE`.
#'
#' @param path The folder that holds the registries: the cache folder of a
#'   future.batchtools plan (`getOption("future.cache.path")`, by default
#'   `.future` in the working folder), or the parent of a BatchtoolsParam's
#'   `file.dir`.
#' @param remove Whether to remove them, or only list them.
#' @return A data frame with a row per registry whose session is gone: its
#'   `registry` path, the `host` and `pid` of that session, when it was
#'   `last_seen`, its size in `megabytes`, and whether it was `removed`;
#'   invisibly when `remove = TRUE`.
#' @export
#' @examples
#' wks_cluster_clean(tempdir())
wks_cluster_clean <- function(path = getOption("future.cache.path", file.path(getwd(), ".future")),
                              remove = FALSE) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    abort("`path` must be the path of a folder; not ",
          if (is.character(path)) show_values(path) else describe(path), ".",
          class = "varnolitex_backend_error")
  }
  if (!identical(remove, TRUE) && !identical(remove, FALSE)) {
    abort("`remove` must be TRUE or FALSE; not ", describe(remove), ".",
          class = "varnolitex_backend_error")
  }
  stale <- heartbeat_stale()
  dirs <- list.files(path, "^varnolitex-", full.names = TRUE)
  dirs <- dirs[dir.exists(dirs)]
  gone <- vapply(dirs, function(dir) {
    file <- caller_file(dir)
    if (file.exists(file)) caller_gone(file, stale)
    else as.numeric(difftime(Sys.time(), file.mtime(dir), units = "secs")) > stale
  }, logical(1))
  dirs <- dirs[gone]
  field <- function(dir, name) {
    info <- tryCatch(read.dcf(caller_file(dir)), error = function(e) NULL,
                     warning = function(w) NULL)
    if (is.null(info) || !name %in% colnames(info)) NA_character_ else info[[1L, name]]
  }
  found <- data.frame(
    registry = unname(dirs),
    host = vapply(dirs, field, "", name = "host", USE.NAMES = FALSE),
    pid = as.integer(vapply(dirs, field, "", name = "pid", USE.NAMES = FALSE)),
    last_seen = as.POSIXct(vapply(dirs, function(dir) {
      file <- caller_file(dir)
      as.numeric(file.mtime(if (file.exists(file)) file else dir))
    }, numeric(1), USE.NAMES = FALSE), origin = "1970-01-01"),
    megabytes = vapply(dirs, function(dir) {
      files <- list.files(dir, recursive = TRUE, full.names = TRUE, all.files = TRUE)
      round(sum(file.size(files), na.rm = TRUE) / 2^20, 1)
    }, numeric(1), USE.NAMES = FALSE),
    removed = logical(length(dirs)),
    stringsAsFactors = FALSE)
  if (!remove) return(found)
  for (k in seq_along(dirs)) found$removed[k] <- unlink(dirs[k], recursive = TRUE) == 0L &&
    !dir.exists(dirs[k])
  invisible(found)
}

# Before a call submits: what earlier calls whose session is gone left in
# the same folder goes, and the call says so.
clean_before_call <- function(parent) {
  found <- tryCatch(wks_cluster_clean(parent, remove = TRUE), error = function(e) NULL)
  if (is.null(found) || !any(found$removed)) return(invisible())
  message(sprintf("Removed %d registr%s of earlier calls whose R session is gone (%s MB) from %s.",
                  sum(found$removed), if (sum(found$removed) == 1L) "y" else "ies",
                  format(sum(found$megabytes[found$removed]), big.mark = ","), parent))
  invisible()
}

# With `scratch`, an `x` held in memory is written once, uncompressed, to an
# HDF5 file in that folder, and read from there by whichever process scores
# each block, as an on-disk DelayedMatrix is: jobs are then sent only where
# to read. The file is removed when the call ends (`profiles$scratch`).
scratch_profiles <- function(profiles, scratch) {
  if (is.null(scratch)) return(profiles)
  if (!is.character(scratch) || length(scratch) != 1L || is.na(scratch) ||
      !dir.exists(scratch)) {
    abort("`scratch` must be the path of an existing folder that the workers can read, or ",
          "NULL; not ", if (is.character(scratch)) show_values(scratch) else describe(scratch),
          ".", class = "varnolitex_backend_error")
  }
  if (profiles$n_profiles == 0L ||
      inherits(profiles$block(1L), "varnolitex_delayed_block")) {
    return(profiles)
  }
  need_package("HDF5Array", "Writing `x` to `scratch`", class = "varnolitex_backend_error")
  dims <- c(as.integer(profiles$n_features), as.integer(profiles$n_profiles))
  file <- tempfile("varnolitex-x-", tmpdir = normalizePath(scratch), fileext = ".h5")
  written <- FALSE
  on.exit(if (!written) unlink(file), add = TRUE)
  width <- max(1L, min(dims[2L], 2^20 %/% max(1L, dims[1L])))
  sink <- HDF5Array::HDF5RealizationSink(dims, type = "double", filepath = file, name = "x",
                                         chunkdim = if (dims[1L] > 0L) c(dims[1L], width),
                                         level = 0L)
  for (j in column_blocks(dims[2L], dims[1L], workers = 1L, step = width)) {
    block <- profiles$block(j)
    if (!is.matrix(block)) {
      block <- matrix(unlist(part_columns(block), use.names = FALSE), nrow = dims[1L])
    }
    storage.mode(block) <- "double"
    dimnames(block) <- NULL
    viewport <- DelayedArray::ArrayViewport(dims, IRanges::IRanges(c(1L, j[1L]),
                                                                   c(dims[1L], j[length(j)])))
    DelayedArray::write_block(sink, viewport, block)
  }
  DelayedArray::close(sink)
  on_disk <- as_profiles(HDF5Array::HDF5Array(file, "x"))
  on_disk[c("features", "profile_names", "single")] <- profiles[c("features", "profile_names",
                                                                  "single")]
  on_disk$scratch <- file
  written <- TRUE
  on_disk
}
