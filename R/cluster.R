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
# here, through batchtools itself, so that the call can ship the scorer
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
  functions <- switch(BPPARAM$field("cluster"),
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
# (the block, a column and its ranks), the block files it holds at once, a
# block's scores twice (as scored and as saved) and the scorer twice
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

# The runner of a batch scheduler (see run_blocks()). Each block's data goes
# to a file of its own in the call's registry (an on-disk block is only where
# to read it), the scorer once to another, and the jobs, each a run of
# blocks, are submitted together, as one array where the scheduler has
# them. Each block's scores come back as a file that its job writes when it
# has scored it, so that they are taken, and the bar moves, as they appear.
# When a job fails, its others are cancelled and the registry is kept with
# the scores that were written, for a call with `resume` to finish; on any
# other way out the registry is removed.
cluster_runner <- function(backend, n_sets, resume = NULL) {
  need_package("batchtools", "Scoring on a batch scheduler", class = "varnolitex_backend_error")
  earlier <- if (!is.null(resume)) kept_registry(resume)
  if (!is.null(earlier)) resume <- sub("/+$", "", path.expand(resume))
  name <- backend$functions$name
  call <- NULL
  reg <- NULL
  sent <- integer()
  jobs <- list()
  taken <- integer()
  # Each taken block's scores file digest, for the manifest of a kept registry.
  digests <- character()
  # Blocks of `resume` that this call used: only a call that used all of
  # them removes it.
  used <- integer()
  this <- NULL
  scorer <- NULL
  memory <- NULL
  said <- ""
  expired <- integer()
  checked <- Sys.time()
  beat <- Sys.time()
  pause <- 0.2
  files <- function(k) file.path(reg$file.dir, sprintf("block-%d.rds", k))
  scores_file <- function(k) file.path(reg$file.dir, scores_name(k))
  # A failure event for job `id`, in this scheduler's words: "<name> job 2
  # of 4 (profiles ...) " and `...`, or `...` alone when it names the job.
  failure <- function(id, ..., class = NULL, named = FALSE) {
    cols <- unlist(call$blocks[jobs[[id]]])
    job <- sprintf("%s job %d of %d (profiles %s to %s of `x`) ", name, id, length(jobs),
                   big(min(cols)), big(max(cols)))
    said <- paste0(...)
    message <- paste0(
      if (!named) job, said,
      sprintf(" The scores of %d of %d blocks are kept: the same call with `resume = %s` scores only the others.",
              length(taken), length(call$blocks), encodeString(reg$file.dir, quote = "\"")))
    list(failed = setdiff(jobs[[id]], taken), said = said, message = message, class = class)
  }
  submit <- function() {
    blocks <- call$blocks
    written <- character(length(sent))
    on_disk <- FALSE
    for (i in seq_along(sent)) {
      part <- call$part(sent[i])
      on_disk <- on_disk || inherits(part$data, "varnolitex_delayed_block")
      saveRDS(part, files(sent[i]), compress = FALSE)
      written[i] <- block_print(files(sent[i]), part)
    }
    rm(part)
    this <<- call_record(call, blocks, sent, written, n_sets)
    events <- list()
    if (!is.null(earlier)) {
      # Every difference is refused before anything is submitted or removed.
      compare_registry(earlier, this, resume)
      for (i in seq_along(sent)) {
        k <- sent[i]
        at <- match(k, earlier$blocks$block)
        if (is.na(at)) next
        value <- kept_scores(resume, earlier$blocks[at, ], length(blocks[[k]]), n_sets)
        # A block whose scores file the user removed is scored again.
        if (is.null(value)) {
          used <<- c(used, k)
          next
        }
        # Linked where the file system allows: the scores stay written once.
        if (!file.exists(scores_file(k)) &&
            !suppressWarnings(file.link(file.path(resume, scores_name(k)), scores_file(k)))) {
          write_bytes(value$bytes, scores_file(k))
        }
        digests[[as.character(k)]] <<- value$digest
        events[[length(events) + 1L]] <- list(
          k = k, value = if (call$files) list(file = scores_file(k), tied = value$part$tied,
                                              owned = FALSE) else value$part)
        taken <<- c(taken, k)
        used <<- c(used, k)
      }
      # Blocks it holds no scores for count as used.
      used <<- c(used, earlier$blocks$block[is.na(earlier$blocks$digest)])
    }
    left <- setdiff(sent, taken)
    if (!length(left)) return(events)
    runs <- cluster_runs(blocks[left], sum(lengths(blocks[left])), backend$workers)
    ends <- cumsum(lengths(runs))
    jobs <<- lapply(seq_along(runs), function(j) left[(ends[j] - length(runs[[j]]) + 1L):ends[j]])
    suppressMessages(batchtools::batchMap(
      cluster_job, blocks = lapply(jobs, files),
      more.args = list(scorer = list(key = scorer$key, file = scorer$file), caller = package_build(),
                       heartbeat = list(file = caller_file(reg$file.dir),
                                        stale = heartbeat_stale()),
                       task = call$task),
      reg = reg))
    resources <- backend$resources
    if (is.null(resources$memory)) {
      # A job reads its blocks one at a time, but the last may not be freed
      # yet: the largest file is counted twice.
      resources$memory <- job_memory(call$profiles$n_features, max(lengths(blocks[left])),
                                     2 * max(file.size(files(left))), n_sets,
                                     file.size(scorer$file), on_disk)
    }
    memory <<- resources$memory
    if (is.numeric(memory)) {
      memory <<- paste(big(memory), "MB")
    }
    widths <- vapply(jobs, function(job) sum(lengths(blocks[job])), numeric(1))
    message(sprintf("Scoring %s profiles in %d %s job%s of about %s profiles each (%s each)%s.",
                    big(sum(widths)), length(jobs), name,
                    if (length(jobs) == 1L) "" else "s",
                    big(round(mean(widths))), memory,
                    if (length(taken)) sprintf("; %s profiles were scored before",
                                               big(sum(lengths(blocks[taken])))) else ""))
    submit_jobs(reg, resources, name)
    events
  }
  # Block k's scores, once its job has written them: with `out`, only where
  # they are and each profile's share of tied features, so that the writer
  # copies them from there (their digest is taken if the registry is kept).
  take <- function(k) {
    taken <<- c(taken, k)
    if (call$files) {
      return(list(k = k, value = scores_part(scores_file(k), k, length(call$blocks[[k]]),
                                             n_sets)))
    }
    got <- read_scores(scores_file(k), k, length(call$blocks[[k]]), n_sets)
    digests[[as.character(k)]] <<- got$digest
    list(k = k, value = got$part)
  }
  # Taking scores waits for nothing, but each block taken is held until the
  # loop stores it: at most `per_poll` of them at once, the others taken at
  # the next polls.
  per_poll <- 4L
  ready <- function(ks) {
    ks <- ks[file.exists(scores_file(ks))]
    backlog <<- length(ks)
    ks[seq_len(min(per_poll, length(ks)))]
  }
  backlog <- 0L
  poll <- function() {
    events <- list()
    # The sign that this session is alive, which jobs check between blocks.
    if (difftime(Sys.time(), beat, units = "secs") > heartbeat_stale() / 6) {
      Sys.setFileTime(caller_file(reg$file.dir), Sys.time())
      beat <<- Sys.time()
    }
    if (backlog <= per_poll) batchtools::syncRegistry(reg = reg)
    for (k in ready(setdiff(unlist(jobs), taken))) events[[length(events) + 1L]] <- take(k)
    if (length(events) && backlog > per_poll) {
      if (difftime(Sys.time(), checked, units = "secs") > 3) {
        said <<- say_jobs(reg, name, said, call$bar, backlog - length(events))
        checked <<- Sys.time()
      }
      return(events)
    }
    done <- batchtools::findDone(reg = reg)$job.id
    for (id in done) {
      left <- setdiff(jobs[[id]], taken)
      if (!length(left)) next
      if (length(events)) break
      result <- batchtools::loadResult(id, reg = reg)
      failed <- job_failure(result, id, length(jobs), name, failure, memory)
      if (!is.null(failed)) return(c(events, list(failed)))
      if (!is.null(result$error)) return(c(events, list(list(k = left[1L], value = result$error))))
      # Scores on a file system that shows them late.
      for (k in ready(left)) events[[length(events) + 1L]] <- take(k)
    }
    errors <- batchtools::findErrors(reg = reg)$job.id
    if (length(errors)) {
      id <- errors[1L]
      said <- batchtools::getErrorMessages(id, reg = reg)$message
      return(c(events, list(if (memory_said(said)) memory_failure(id, said, name, memory, failure)
                            else failure(id, "failed: ", said))))
    }
    # A job seen gone twice, with no result, is lost: once may be a result
    # not yet visible on the file system.
    gone <- batchtools::findExpired(reg = reg)$job.id
    lost <- intersect(gone, expired)
    expired <<- gone
    if (length(lost)) {
      id <- lost[1L]
      log <- cluster_log(reg, id)
      # Slurm's and SGE's words for a job over its memory.
      if (memory_said(log) ||
          grepl("oom[-_ ]kill|exceeded (job )?memory limit|h_vmem|h_rss", log, ignore.case = TRUE)) {
        return(c(events, list(failure(id, "was killed for using more memory than the ", memory,
                                      " it asked for. Ask for more with `memory` in the plan's ",
                                      "resources. Its log: ", log,
                                      class = "varnolitex_memory_error"))))
      }
      return(c(events, list(failure(id, "ended without a result: it was cancelled, or killed ",
                                    "by the scheduler (for its time or memory limit, for ",
                                    "example; it asked for ", memory, "). Its log: ", log))))
    }
    if (difftime(Sys.time(), checked, units = "secs") > 3) {
      never <- check_pending(reg, name, failure)
      if (!is.null(never)) return(c(events, list(never)))
      said <<- say_jobs(reg, name, said, call$bar, backlog - length(events))
      checked <<- Sys.time()
    }
    if (!length(events)) {
      Sys.sleep(pause)
      pause <<- min(2, pause * 1.5)
    }
    events
  }
  list(
    remote = TRUE, workers = Inf, reports = FALSE, files = TRUE,
    start = function(call) {
      call <<- call
      dir.create(backend$parent, recursive = TRUE, showWarnings = FALSE)
      clean_before_call(backend$parent)
      file_dir <- tempfile("varnolitex-", tmpdir = backend$parent)
      # batchtools' own messages say what this call's one message says.
      reg <<- suppressMessages(batchtools::makeRegistry(
        file.dir = file_dir, work.dir = backend$work_dir, conf.file = NA, make.default = FALSE,
        packages = character(), seed = 1L))
      reg$cluster.functions <<- user_functions(backend$functions)
      # Only its owner may change what a resumed call will read back.
      Sys.chmod(file_dir, "0755", use_umask = FALSE)
      # Scores are read back at once; compressing them costs more than it saves.
      reg$compress <<- FALSE
      write_caller(file_dir)
    },
    free = function() if (is.null(scorer) || !length(jobs) && !length(taken)) Inf else 0,
    send = function(k, shipped) {
      if (is.null(scorer)) {
        scorer <<- list(key = shipped$key, file = file.path(reg$file.dir, "scoring.rds"))
        writeBin(shipped$bytes, scorer$file)
      }
      sent <<- c(sent, k)
    },
    receive = function() {
      if (!length(jobs) && !length(taken)) {
        events <- submit()
        if (length(events)) return(events)
      }
      poll()
    },
    stop = function(outcome) {
      if (is.null(reg)) return(invisible())
      if (outcome != "done") cancel_jobs(reg)
      if (outcome == "failed") {
        unlink(caller_file(reg$file.dir))
        keep_registry(reg$file.dir, this, sent, digests, n_sets, call$blocks)
      } else {
        remove_registry(reg)
      }
      # What was kept goes only once this call holds all of it.
      if (!is.null(earlier) && outcome != "error" && all(earlier$blocks$block %in% used)) {
        unlink(resume, recursive = TRUE)
      }
      invisible()
    }
  )
}

# What identifies a block's data: its file's hash and, for a block read from
# files of its own (HDF5), their paths, sizes and times.
block_print <- function(file, part) {
  on <- if (inherits(part$data, "varnolitex_delayed_block")) part$data$files
  info <- if (length(on)) file.info(on)
  sha256(charToRaw(paste(c(unname(tools::md5sum(file)),
                           if (length(on)) paste(on, info$size, as.numeric(info$mtime))),
                         collapse = "\n")))
}

sha256 <- function(bytes) digest::digest(bytes, algo = "sha256", serialize = FALSE)

# A registry holds data, never code: its manifest is text, and each block's
# scores are plain little-endian doubles (the scores by column, then each
# profile's share of tied features), their shape in the manifest.
scores_name <- function(k) sprintf("block-%d-scores.bin", k)

scores_bytes <- function(part) {
  writeBin(c(as.double(part$scores), as.double(part$tied)), raw(), endian = "little")
}

# Block k's scores from `bytes`, which must hold `rows` by `cols` of them.
parse_scores <- function(bytes, rows, cols) {
  n <- rows * cols
  values <- readBin(bytes, "double", n + cols, endian = "little")
  list(scores = matrix(values[seq_len(n)], rows, cols), tied = values[n + seq_len(cols)])
}

registry_error <- function(..., file = NULL, block = NULL) {
  abort(..., class = c("varnolitex_registry_error", "varnolitex_backend_error"), file = file,
        block = block)
}

# The scores a job wrote for block k, read as plain numbers and checked for
# their shape, with their digest.
read_scores <- function(path, k, cols, rows) {
  bytes <- read_regular(path, class = "varnolitex_registry_error")
  if (length(bytes) != 8 * (rows * cols + cols)) {
    registry_error("The scores file of block ", k, " (\"", path, "\") holds ",
                   big(length(bytes)), " bytes, not the ",
                   big(8 * (rows * cols + cols)), " of ", rows, " sets by ",
                   cols, " profiles.", file = path, block = k)
  }
  list(part = parse_scores(bytes, rows, cols), digest = sha256(bytes), bytes = bytes)
}

# A job's scores file of block k as a part of `out`, checked for its size,
# with only each profile's share of tied features read.
scores_part <- function(path, k, cols, rows) {
  size <- 8 * (rows * cols + cols)
  if (path_kinds(path)$kind != "regular file" || !identical(file.size(path), size)) {
    registry_error("The scores file of block ", k, " (\"", path, "\") holds ",
                   format(file.size(path), big.mark = ",", scientific = FALSE),
                   " bytes, not the ", format(size, big.mark = ",", scientific = FALSE),
                   " of ", rows, " sets by ", cols, " profiles.", file = path, block = k)
  }
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, 8 * rows * cols)
  list(file = path, tied = readBin(con, "double", cols, endian = "little"), owned = FALSE)
}

write_bytes <- function(bytes, path) {
  partial <- paste0(path, ".part")
  writeBin(bytes, partial)
  file.rename(partial, path)
}

# A block's columns as the manifest writes them: "first-last" for a run.
format_columns <- function(cols) {
  if (length(cols) && identical(as.integer(cols), seq.int(cols[1L], cols[length(cols)]))) {
    paste0(cols[1L], "-", cols[length(cols)])
  } else {
    paste(cols, collapse = ",")
  }
}

# What a call is, as a registry records it and a resumed call compares:
# the shape and names of `x`, how it was cut into blocks, the sets, the
# scoring arguments and each block's data.
call_record <- function(call, blocks, sent, written, n_sets) {
  scoring <- scorer_cache$scorer
  profiles <- call$profiles
  list(
    features = as.character(profiles$n_features), profiles = as.character(profiles$n_profiles),
    rows = as.character(n_sets),
    dimnames = digest::digest(list(profiles$features, profiles$profile_names), algo = "sha256"),
    blocks = paste(vapply(blocks, format_columns, ""), collapse = " "),
    sets = digest::digest(scoring$positions, algo = "sha256"),
    scoring = digest::digest(scoring[setdiff(names(scoring), "positions")], algo = "sha256"),
    data = stats::setNames(written, sent))
}

manifest_file <- function(dir) file.path(dir, "manifest.dcf")

# The manifest of a kept registry: the call's record, then one record per
# block with the digest of its scores file where its scores were written.
write_manifest <- function(dir, record, digests, blocks) {
  ks <- as.integer(names(record$data))
  head <- data.frame(Registry = "Varnolitex scores 1", Features = record$features,
                     Profiles = record$profiles, Rows = record$rows,
                     Dimnames = record$dimnames, Sets = record$sets, Scoring = record$scoring,
                     Blocks = record$blocks, stringsAsFactors = FALSE)
  body <- data.frame(Block = as.character(ks),
                     Columns = vapply(blocks[ks], format_columns, ""),
                     Data = unname(record$data),
                     Digest = unname(digests[as.character(ks)]), stringsAsFactors = FALSE)
  lines <- c(utils::capture.output(write.dcf(head, width = Inf)), "",
             utils::capture.output(write.dcf(body, width = Inf)))
  file <- manifest_file(dir)
  write_bytes(charToRaw(paste0(paste(lines, collapse = "\n"), "\n")), file)
  invisible(file)
}

# A registry kept by a call whose job failed: the scores its jobs wrote, each
# checked for its shape and digested, recorded in its manifest.
keep_registry <- function(file_dir, record, sent, digests, n_sets, blocks) {
  if (is.null(record)) return(invisible())
  for (k in sent) {
    key <- as.character(k)
    file <- file.path(file_dir, scores_name(k))
    if (!is.null(digests[key]) && !is.na(digests[key])) next
    if (path_kinds(file)$kind != "regular file") next
    got <- tryCatch(read_scores(file, k, length(blocks[[k]]), n_sets), error = function(e) NULL)
    if (!is.null(got)) digests[[key]] <- got$digest
  }
  write_manifest(file_dir, record, digests, blocks)
  write.dcf(data.frame(kept = format(Sys.time(), "%Y-%m-%d %H:%M:%S")),
            file.path(file_dir, "kept.dcf"))
  # None but its owner may write there.
  entries <- list.files(file_dir, recursive = TRUE, all.files = TRUE, include.dirs = TRUE,
                        full.names = TRUE, no.. = TRUE)
  for (path in c(file_dir, entries)) {
    mode <- file.mode(path)
    if (!is.na(mode)) Sys.chmod(path, as.octmode(bitwAnd(as.integer(mode), bitwNot(18L))),
                                use_umask = FALSE)
  }
  invisible()
}

# The kept registry `resume`, after checking that only this user can have
# written it: the folder and its files owned by this user and not writable
# by others, nothing in it but regular files and folders. Its manifest is
# read as text; no file of it is ever deserialised.
kept_registry <- function(resume) {
  if (!is.character(resume) || length(resume) != 1L || is.na(resume) || !nzchar(resume)) {
    abort("`resume` must be the folder that a failed call on a batch scheduler kept, as its ",
          "error named it, or NULL; not ",
          if (is.character(resume)) show_values(resume) else describe(resume), ".",
          class = "varnolitex_backend_error")
  }
  resume <- sub("/+$", "", path.expand(resume))
  me <- effective_uid()
  refuse <- function(path, why) {
    registry_error("`resume` (\"", resume, "\") is not read: \"", path, "\" ", why,
                   ". A registry is read only when this user alone can have written it.",
                   file = path)
  }
  top <- path_kinds(resume)
  if (top$kind != "folder" || !file.exists(file.path(resume, "kept.dcf"))) {
    if (top$kind %in% c("folder", "missing")) {
      abort("`resume` must be the folder that a failed call on a batch scheduler kept, as its ",
            "error named it, or NULL; not ", show_values(resume), ".",
            class = "varnolitex_backend_error")
    }
    refuse(resume, paste("is a", top$kind, "not a folder"))
  }
  entries <- list.files(resume, recursive = TRUE, all.files = TRUE, include.dirs = TRUE,
                        full.names = TRUE, no.. = TRUE)
  paths <- c(resume, entries)
  kinds <- path_kinds(paths)
  odd <- which(!kinds$kind %in% c("regular file", "folder"))
  if (length(odd)) refuse(paths[odd[1L]], paste("is a", kinds$kind[odd[1L]]))
  foreign <- which(kinds$uid != me)
  if (length(foreign)) {
    refuse(paths[foreign[1L]], paste("belongs to user id", kinds$uid[foreign[1L]], "not to this one"))
  }
  open <- which(bitwAnd(kinds$mode, 18L) != 0L)
  if (length(open)) refuse(paths[open[1L]], "can be written by its group or by others")
  if (!file.path(resume, "manifest.dcf") %in% paths) {
    registry_error("`resume` (\"", resume, "\") holds no manifest.dcf: it was kept by an older ",
                   "version of Varnolitex, or by none. Score without `resume`.",
                   file = manifest_file(resume))
  }
  parse_manifest(read_regular(manifest_file(resume), "varnolitex_registry_error"), resume)
}

parse_manifest <- function(bytes, resume) {
  bad <- function(why) {
    registry_error("The manifest of `resume` (\"", manifest_file(resume), "\") ", why, ".",
                   file = manifest_file(resume))
  }
  text <- tryCatch(rawToChar(bytes), error = function(e) NULL)
  if (is.null(text) || !validUTF8(text)) bad("is not text")
  records <- tryCatch(read.dcf(textConnection(text)), error = function(e) NULL,
                      warning = function(w) NULL)
  head <- c("Registry", "Features", "Profiles", "Rows", "Dimnames", "Sets", "Scoring", "Blocks")
  if (!is.null(records) && !"Digest" %in% colnames(records)) {
    records <- cbind(records, Digest = NA_character_)
  }
  if (is.null(records) || nrow(records) < 2L ||
      !all(c(head, "Block", "Columns", "Data", "Digest") %in% colnames(records)) ||
      !identical(unname(records[1L, "Registry"]), "Varnolitex scores 1")) {
    bad("is not one that Varnolitex wrote")
  }
  body <- records[-1L, , drop = FALSE]
  blocks <- data.frame(block = suppressWarnings(as.integer(body[, "Block"])),
                       columns = body[, "Columns"], data = body[, "Data"],
                       digest = body[, "Digest"], stringsAsFactors = FALSE)
  if (anyNA(blocks$block) || anyDuplicated(blocks$block) ||
      !all(is.na(blocks$digest) | grepl("^[0-9a-f]{64}$", blocks$digest))) {
    bad("has a block record that is not one Varnolitex wrote")
  }
  record <- as.list(records[1L, head])
  names(record) <- tolower(names(record))
  record$data <- stats::setNames(blocks$data, blocks$block)
  list(record = record, blocks = blocks)
}

# Every way the registry's call differs from this one, refused at once
# before anything is changed, each named.
compare_registry <- function(earlier, this, resume) {
  there <- earlier$record
  differs <- character()
  if (!identical(there$features, this$features) || !identical(there$profiles, this$profiles)) {
    differs <- c(differs, sprintf("`x` has %s features by %s profiles here, %s by %s there",
                                  this$features, this$profiles, there$features, there$profiles))
  } else {
    if (!identical(there$dimnames, this$dimnames)) {
      differs <- c(differs, "the names of `x`'s features or profiles differ")
    }
    if (!identical(there$blocks, this$blocks)) {
      differs <- c(differs, sprintf("`block_size` differs: `x` was cut into %d blocks there, %d here",
                                    length(strsplit(there$blocks, " ")[[1L]]),
                                    length(strsplit(this$blocks, " ")[[1L]])))
    } else {
      ks <- intersect(names(there$data), names(this$data))
      if (!identical(unname(there$data[ks]), unname(this$data[ks]))) {
        changed <- ks[there$data[ks] != this$data[ks]]
        differs <- c(differs, sprintf("the values of `x` differ (in %d of %d blocks)",
                                      length(changed), length(ks)))
      }
    }
  }
  if (!identical(there$rows, this$rows) || !identical(there$sets, this$sets)) {
    differs <- c(differs, "the sets differ")
  }
  if (!identical(there$scoring, this$scoring)) {
    differs <- c(differs, paste("the scoring arguments differ (ties, center, scale, the null",
                                "or its seed)"))
  }
  if (length(differs)) {
    abort("`resume` (\"", resume, "\") holds the scores of another call: ",
          paste(differs, collapse = "; "), ". Nothing there was changed. Repeat that call as ",
          "it was, or score without `resume`.",
          class = c("varnolitex_resume_error", "varnolitex_backend_error"), differs = differs)
  }
  invisible()
}

# The scores that `resume` kept for one block, checked against the digest
# its manifest recorded and their shape; NULL when it holds none, or when
# the user removed that block's file to have it scored again.
kept_scores <- function(resume, row, cols, rows) {
  if (is.na(row$digest)) return(NULL)
  path <- file.path(resume, scores_name(row$block))
  if (path_kinds(path)$kind == "missing") return(NULL)
  got <- tryCatch(read_scores(path, row$block, cols, rows),
                  varnolitex_registry_error = function(e) NULL)
  if (is.null(got) || !identical(got$digest, row$digest)) {
    registry_error("The kept scores of block ", row$block, " (profiles ", row$columns,
                   " of `x`) in \"", path, "\" are not what the call that kept them wrote: ",
                   if (is.null(got)) "their size or kind is wrong" else "their SHA-256 differs",
                   ". Nothing was scored. To score that block again, remove that file and ",
                   "repeat the call.", file = path, block = row$block)
  }
  got
}

# batchtools lists a scheduler's jobs by the shell's $USER, which cron and
# containers may leave unset or set to someone else: for Slurm and SGE the
# call lists them by the user this process runs as, spelled out, through
# cluster functions built on batchtools' own, and the environment is left
# alone.
user_functions <- function(functions) {
  # batchtools' own helper behind both listings; future.batchtools wraps the
  # queued one for its own single jobs, not for these.
  running <- functions$listJobsRunning
  list_jobs <- if (is.function(running)) get0("listJobs", environment(running), inherits = FALSE)
  states <- switch(functions$name,
                   Slurm = c(queued = "--states=PD,CF,RF,RH,RQ,SE",
                             running = "--states=R,S,CG,RS,SI,SO,ST"),
                   SGE = c(queued = "-s p", running = "-s rs"))
  user <- Sys.info()[["effective_user"]]
  if (is.null(states) || !is.function(list_jobs) || !nzchar(user)) return(functions)
  who <- if (functions$name == "Slurm") paste0("--user=", shQuote(user))
         else paste("-u", shQuote(user))
  batchtools::makeClusterFunctions(
    name = functions$name, submitJob = functions$submitJob, killJob = functions$killJob,
    listJobsQueued = function(reg) list_jobs(reg, c(who, states[["queued"]])),
    listJobsRunning = function(reg) list_jobs(reg, c(who, states[["running"]])),
    array.var = functions$array.var, store.job.collection = functions$store.job.collection,
    store.job.files = functions$store.job.files,
    scheduler.latency = functions$scheduler.latency, fs.latency = functions$fs.latency,
    hooks = functions$hooks)
}

# Submits every job, with the scheduler's own words when it refuses one: as
# one array where the scheduler has them.
submit_jobs <- function(reg, resources, name) {
  said <- character()
  ids <- batchtools::findJobs(reg = reg)
  if (!is.na(reg$cluster.functions$array.var) && nrow(ids) > 1L) {
    ids$chunk <- 1L
    resources$chunks.as.arrayjobs <- TRUE
  }
  tryCatch(
    withCallingHandlers(
      suppressMessages(batchtools::submitJobs(ids, resources = resources, reg = reg)),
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

# The bar's message: how many of the call's jobs are queued and running,
# when that changes.
say_jobs <- function(reg, name, said, progress, backlog = 0L) {
  counts <- tryCatch(c(queued = nrow(batchtools::findQueued(reg = reg)),
                       running = nrow(batchtools::findRunning(reg = reg))),
                     error = function(e) NULL)
  if (is.null(counts)) return(said)
  now <- sprintf("%s jobs: %d queued, %d running%s", name, counts[["queued"]],
                 counts[["running"]],
                 if (backlog > 0L) sprintf("; %d blocks of scores to read", backlog) else "")
  if (!identical(now, said)) progress(message = now, amount = 0)
  now
}

# What a job's value says went wrong: a package it could not find, a build
# of it other than this session's, a session that seemed gone, or memory
# it could not have; `failure` words it as the call's error.
job_failure <- function(result, id, n_jobs, name, failure, memory = NULL) {
  if (inherits(result$error, "varnolitex_memory_error")) {
    # Its advice is for a session's own memory: the job's follows.
    said <- sub(" Free memory, or use a smaller `block_size`[.]$", "",
                conditionMessage(result$error))
    return(memory_failure(id, said, name, memory, failure))
  }
  if (!is.null(result$missing)) {
    there <- result$missing
    return(failure(id, "Varnolitex is not installed for the R that jobs run: ", name, " job ", id,
                   " of ", n_jobs, " ran ", there$r, " (", there$version, ") with the libraries ",
                   paste(there$libraries, collapse = ", "), ". Install Varnolitex for that R, ",
                   "or make the jobs use this session's library (",
                   dirname(find.package("Varnolitex")), "), for example by setting R_LIBS ",
                   "where they are submitted.", class = "varnolitex_not_installed_error",
                   named = TRUE))
  }
  if (isTRUE(result$orphaned)) {
    return(failure(id, "stopped: for ", heartbeat_stale(), " s it saw no sign that ",
                   "this session was alive (the registry's file `caller.dcf` was not touched). ",
                   "Was this session suspended?"))
  }
  if (!is.null(result$mismatch)) {
    here <- package_build()
    there <- result$mismatch
    differs <- build_differences(there, here)
    return(failure(id, "loaded another build of Varnolitex than this session: ",
                   paste(differs, collapse = ", "), " differ", if (length(differs) == 1L) "s",
                   ". The jobs loaded it from ", there$path, ", this session from ", here$path,
                   ". Make the jobs load the same installation, for example by setting R_LIBS ",
                   "where they are submitted, or install the same tarball for both.",
                   class = "varnolitex_version_error"))
  }
  NULL
}

# Whether a job's error or log says that an allocation failed: R's own
# words, the core's, or C++'s. Under SGE's h_vmem, a limit on the address
# space, a job fails this way rather than being killed.
memory_said <- function(said) {
  any(grepl("cannot allocate|Ran out of memory|bad_alloc|out of memory", said,
            ignore.case = TRUE))
}

memory_failure <- function(id, said, name, memory, failure) {
  failure(id, "ran out of memory", if (!is.null(memory)) paste0(" (it asked for ", memory, ")"),
          ": ", trimws(said), " Ask for more with `memory` in the plan's resources",
          if (identical(name, "SGE")) {
            paste0(" (SGE's h_vmem limits the memory a job maps, which is more than it uses, ",
                   "and `memory_complex = \"h_rss\"` limits what it uses instead)")
          },
          ", or use a smaller `block_size`.", class = "varnolitex_memory_error")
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

# The failure of one of the call's Slurm jobs that pends for a reason that
# can never be met, such as a time limit above its partition's; NULL if none.
check_pending <- function(reg, name, failure) {
  if (identical(name, "SGE")) return(check_pending_sge(reg, name, failure))
  if (!identical(name, "Slurm") || !nzchar(Sys.which("squeue"))) return(NULL)
  table <- batchtools::getJobTable(reg = reg)
  pending <- table[is.na(table$started) & !is.na(table$batch.id), ]
  batch <- pending$batch.id
  keep <- grepl("^[0-9]+(_[0-9]+)?$", batch)
  if (!any(keep)) return(NULL)
  lines <- suppressWarnings(system2("squeue", c("-h", "-r", "-o", shQuote("%i|%T|%r"), "-j",
                                                paste(unique(sub("_.*", "", batch[keep])),
                                                      collapse = ",")),
                                    stdout = TRUE, stderr = FALSE))
  fields <- strsplit(lines, "|", fixed = TRUE)
  for (f in fields) {
    if (length(f) == 3L && f[2L] == "PENDING" &&
        any(vapply(never_reasons, grepl, logical(1), x = f[3L], fixed = TRUE))) {
      id <- pending$job.id[match(f[1L], batch)]
      if (is.na(id)) next
      return(failure(id, "can never start: Slurm holds it (job ", f[1L], ") ",
                     "pending for \"", f[3L], "\". Ask for resources its partition allows ",
                     "(`walltime`, `memory`, `cpus` in the plan's resources)."))
    }
  }
  NULL
}

# The same for SGE, whose scheduler says why a job waits in `qstat -j`
# (where the cluster keeps that information): a request above what a
# queue or host has as a fixed value ("offers only qf:h_rt=01:00:00", or
# "because of cluster queue" for the queue's own limits) waiting never cures.
check_pending_sge <- function(reg, name, failure) {
  if (!nzchar(Sys.which("qstat"))) return(NULL)
  table <- batchtools::getJobTable(reg = reg)
  pending <- table[is.na(table$started) & !is.na(table$batch.id), ]
  for (k in seq_len(nrow(pending))) {
    batch <- pending$batch.id[k]
    if (!grepl("^[0-9]+([.][0-9]+)?$", batch)) next
    lines <- suppressWarnings(system2("qstat", c("-j", sub("[.].*", "", batch)), stdout = TRUE,
                                      stderr = FALSE))
    never <- grep("offers only [qh]f:|because of cluster queue", lines, value = TRUE)
    if (length(never)) {
      return(failure(pending$job.id[k], "can never start: SGE holds it (job ", batch,
                     ") waiting, because \"", trimws(sub("^scheduling info:", "", never[1L])),
                     "\". Ask for resources its queue allows (`walltime`, `memory`, `cpus` in ",
                     "the plan's resources)."))
    }
  }
  NULL
}

# Cancels what is still queued or running; then, apart, removes the registry.
# Each is tried even when it fails or is interrupted.
cancel_jobs <- function(reg) {
  tryCatch({
    batchtools::syncRegistry(reg = reg)
    on <- batchtools::findOnSystem(reg = reg)
    if (nrow(on)) suppressMessages(batchtools::killJobs(on, reg = reg))
  }, error = function(e) NULL, interrupt = function(e) NULL)
  invisible()
}

remove_registry <- function(reg) {
  tryCatch(suppressMessages(batchtools::removeRegistry(wait = 0, reg = reg)),
           error = function(e) unlink(reg$file.dir, recursive = TRUE),
           interrupt = function(e) unlink(reg$file.dir, recursive = TRUE))
  invisible()
}

# Which build of the package this is: jobs must load the same version and
# code. The code is a hash of the package's functions as R prints them and
# one of each native library's code and data, without the debugging
# information, which holds the folder it was built in: the same tarball or
# source installed twice, into another library or at another time, passes.
# Worked out once per session.
package_build <- function() {
  if (is.null(build_cache$build)) {
    ns <- asNamespace("Varnolitex")
    names <- sort(ls(ns, all.names = TRUE))
    text <- unlist(lapply(names, function(name) {
      value <- get(name, envir = ns)
      if (is.function(value)) c(name, deparse(value))
    }))
    path <- find.package("Varnolitex")
    libraries <- c("Varnolitex", "Varnolitex_kernels")
    native <- file.path(path, "libs", paste0(libraries, .Platform$dynlib.ext))
    build_cache$build <- list(
      version = as.character(utils::packageVersion("Varnolitex")),
      r_code = bytes_md5(charToRaw(paste(text, collapse = "\n"))),
      native = stats::setNames(vapply(native, library_code_md5, ""), libraries),
      path = path)
  }
  build_cache$build
}

bytes_md5 <- function(bytes) {
  file <- tempfile("varnolitex-code-")
  on.exit(unlink(file))
  writeBin(bytes, file)
  unname(tools::md5sum(file))
}

# The hash of a shared library's loaded contents: for ELF (Linux), the
# sections that are loaded, but for notes such as the build ID, which
# hashes the debugging information too; the whole file elsewhere, or "" if
# there is none.
library_code_md5 <- function(file) {
  if (!file.exists(file)) return("")
  bytes <- readBin(file, "raw", file.size(file))
  sections <- elf_sections(bytes)
  if (is.null(sections)) return(unname(tools::md5sum(file)))
  # Loaded (SHF_ALLOC), with bytes in the file (not NOBITS) and not a note.
  keep <- bitwAnd(sections$flags, 2L) != 0L & !sections$type %in% c(7L, 8L)
  parts <- lapply(which(keep), function(k) {
    bytes[sections$offset[k] + seq_len(sections$size[k])]
  })
  bytes_md5(unlist(parts))
}

# The section table of a 64-bit little-endian ELF file, or NULL for any
# other file.
elf_sections <- function(bytes) {
  if (length(bytes) < 64L || !identical(bytes[1:6], as.raw(c(0x7f, 0x45, 0x4c, 0x46, 2, 1)))) {
    return(NULL)
  }
  number <- function(at, size) {
    sum(as.numeric(bytes[at + seq_len(size)]) * 256^(seq_len(size) - 1L))
  }
  table <- number(0x28, 8L)
  entry <- number(0x3A, 2L)
  count <- number(0x3C, 2L)
  if (entry < 64 || table + entry * count > length(bytes)) return(NULL)
  at <- table + entry * (seq_len(count) - 1L)
  sections <- data.frame(type = vapply(at, function(a) number(a + 4L, 4L), 0),
                         flags = vapply(at, function(a) number(a + 8L, 8L), 0) %% 2^31,
                         offset = vapply(at, function(a) number(a + 24L, 8L), 0),
                         size = vapply(at, function(a) number(a + 32L, 8L), 0))
  sections$flags <- as.integer(sections$flags)
  if (any(sections$type != 8 & sections$offset + sections$size > length(bytes))) return(NULL)
  sections
}

# What differs between the builds a job and its caller loaded, in words.
build_differences <- function(there, here) {
  native <- names(here$native)
  changed <- native[!vapply(native, function(name) {
    identical(there$native[[name]], here$native[[name]])
  }, logical(1))]
  c(if (!identical(there$version, here$version)) {
      sprintf("the version (%s there, %s here)",
              if (is.null(there$version)) "unknown" else there$version, here$version)
    },
    if (!identical(there$r_code, here$r_code)) "the R code",
    if (length(changed)) {
      sprintf("the compiled code of %s", paste(changed, collapse = " and "))
    })
}

build_cache <- new.env(parent = emptyenv())

# A job: checks first, with base R only, that the package is installed where
# it runs (the namespace of this function is then missing), then that it
# loaded the caller's version and code, then scores its blocks in turn with
# `task`, writing each block's scores to a file of their own as soon as they
# are done. Our own errors come back as values, with their class, since
# batchtools keeps only an error's message.
cluster_job <- function(blocks, scorer, caller, heartbeat, task) {
  if (!nzchar(system.file(package = "Varnolitex"))) {
    return(list(missing = list(r = R.home(), version = R.version.string,
                               libraries = .libPaths())))
  }
  here <- package_build()
  if (length(build_differences(here, caller))) return(list(mismatch = here))
  for (file in blocks) {
    scores <- sub("[.]rds$", "-scores.bin", file)
    if (file.exists(scores)) next
    if (caller_gone(heartbeat$file, heartbeat$stale)) {
      message("Varnolitex: the R session that submitted this job is gone; the job stops.")
      return(list(orphaned = TRUE))
    }
    part <- task(readRDS(file), scorer, function(...) invisible())
    if (inherits(part, "error")) return(list(error = part))
    # Plain numbers, read back and renamed whole into place, so that the
    # caller never reads half a file, nor anything but numbers.
    wrote <- write_part(part, scores)
    if (inherits(wrote, "error")) return(list(error = wrote))
  }
  list(done = TRUE)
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
#' removes such registries from its cache folder. A call whose job failed
#' keeps its registry, with the scores its jobs wrote, for a call with
#' `resume` to finish (see "Batch schedulers" in [wks_score()]); the next
#' calls leave it. `wks_cluster_clean()` lists both kinds, and removes them
#' with `remove = TRUE`.
#'
#' @section Kept registries and `resume`:
#' A kept registry holds data only: a text manifest (`manifest.dcf`) and each
#' block's scores as plain numbers (`block-K-scores.bin`, little-endian
#' doubles), with each scores file's SHA-256 recorded in the manifest when
#' the call that kept it read it. Nothing in it is ever deserialised by the
#' call that resumes it, so a registry on shared storage runs no one's code.
#' Before reading, that call checks that the folder and everything in it
#' belong to its user and cannot be written by group or others, and that
#' nothing in it is a symbolic link, named pipe, device or socket: otherwise
#' it stops with a `varnolitex_registry_error` that names the file and why.
#' A scores file whose digest or size is not the recorded one stops the call
#' with a `varnolitex_registry_error` naming the block and its profiles, and
#' nothing is scored; to have that block scored again, remove its file (the
#' error names it) and repeat the call, which then scores every block whose
#' file is missing.
#'
#' `resume` refuses, before it submits or changes anything, a call whose
#' `x` (its dimensions, feature and profile names, and values: for an HDF5
#' `x`, its files' paths, sizes and times and the dataset read), `block_size`,
#' sets or scoring arguments (ties, centring and scaling, the null) differ
#' from the kept call's, with a `varnolitex_resume_error` whose message and
#' field `differs` say what differs. A registry is removed only by a call
#' that used all of it and succeeded, or by `wks_cluster_clean(remove = TRUE)`.
#'
#' @param path The folder that holds the registries: the cache folder of a
#'   future.batchtools plan (`getOption("future.cache.path")`, by default
#'   `.future` in the working folder), or the parent of a BatchtoolsParam's
#'   `file.dir`.
#' @param remove Whether to remove them, or only list them.
#' @return A data frame with a row per registry whose session is gone: its
#'   `registry` path, the `host` and `pid` of that session, when it was
#'   `last_seen`, its size in `megabytes`, whether it was `kept` for
#'   `resume`, and whether it was `removed`;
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
  found <- left_registries(path)
  if (!remove) return(found)
  invisible(remove_registries(found))
}

# The registries under `path` whose session is gone, and those kept for
# `resume` by a call whose job failed.
left_registries <- function(path) {
  stale <- heartbeat_stale()
  dirs <- list.files(path, "^varnolitex-", full.names = TRUE)
  dirs <- dirs[dir.exists(dirs)]
  kept <- file.exists(file.path(dirs, "kept.dcf"))
  gone <- kept | vapply(dirs, function(dir) {
    file <- caller_file(dir)
    if (file.exists(file)) caller_gone(file, stale)
    else as.numeric(difftime(Sys.time(), file.mtime(dir), units = "secs")) > stale
  }, logical(1))
  dirs <- dirs[gone]
  kept <- kept[gone]
  field <- function(dir, name) {
    info <- tryCatch(read.dcf(caller_file(dir)), error = function(e) NULL,
                     warning = function(w) NULL)
    if (is.null(info) || !name %in% colnames(info)) NA_character_ else info[[1L, name]]
  }
  data.frame(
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
    kept = kept,
    removed = logical(length(dirs)),
    stringsAsFactors = FALSE)
}

remove_registries <- function(found) {
  for (k in seq_len(nrow(found))) {
    found$removed[k] <- unlink(found$registry[k], recursive = TRUE) == 0L &&
      !dir.exists(found$registry[k])
  }
  found
}

# Before a call submits: what earlier calls whose session is gone left in
# the same folder goes, and the call says so.
clean_before_call <- function(parent) {
  found <- tryCatch({
    found <- left_registries(parent)
    remove_registries(found[!found$kept, , drop = FALSE])
  }, error = function(e) NULL)
  if (is.null(found) || !any(found$removed)) return(invisible())
  message(sprintf("Removed %d registr%s of earlier calls whose R session is gone (%s MB) from %s.",
                  sum(found$removed), if (sum(found$removed) == 1L) "y" else "ies",
                  big(sum(found[["megabytes"]][found$removed])), parent))
  invisible()
}
