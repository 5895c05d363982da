# Where a call's scores go as blocks are scored: a matrix in memory, or, with
# `out`, an HDF5 file. With `out`, each block's scores are written where they
# are scored, as a part file of plain doubles (see write_part()), and one
# writer process of this call's copies each part into the file as it comes
# and reads it back, so that neither this process nor its memory waits on
# the writing. The file is written beside `out` under a name with a random
# token, locked while its call lives, and linked to `out` only once complete
# and only if nothing took that name meanwhile, so a failed call leaves
# nothing there.
#
# put(cols, part) stores what score_part() gave for the profiles `cols` (a
# run of consecutive columns), or what write_part() said of the part file it
# wrote; part_file(k) is where block k's scores go (NULL in memory); drain()
# waits until every part given is in the file; finish() gives the list of
# all scores and of each profile's share of tied features; abandon() drops
# what was written, unless finish() came first.
score_store <- function(n_sets, n_profiles, out = NULL) {
  tied <- numeric(n_profiles)
  if (is.null(out)) {
    scores <- matrix(0, n_sets, n_profiles)
    return(list(
      put = function(cols, part) {
        if (inherits(part, "error")) stop(part)
        scores[, cols] <<- part$scores
        tied[cols] <<- part$tied
      },
      part_file = function(k) NULL,
      drain = function() invisible(),
      finish = function() list(scores = scores, tied = tied),
      abandon = function() invisible()
    ))
  }
  dims <- c(as.integer(n_sets), as.integer(n_profiles))
  remove_stale_parts(out)
  # The lock is taken before the partial file exists and let go only after
  # it is gone, so a partial file whose lock nobody holds is a dead call's.
  names <- part_names(out, random_token())
  partial <- names$part
  lock <- lock_file(names$lock)
  if (is.null(lock)) {
    abort("The scores could not be written to `out` (\"", out, "\"): the lock file \"",
          names$lock, "\" could not be made. Is the folder writable?",
          class = "varnolitex_out_error")
  }
  writer <- NULL
  released <- FALSE
  release <- function(keep = FALSE) {
    if (released) return(invisible())
    if (!is.null(writer)) stop_writer(writer)
    unlink(names$parts, recursive = TRUE)
    if (!keep) unlink(partial)
    unlink(names$lock)
    unlock(lock)
    released <<- TRUE
    invisible()
  }
  failed <- function(what, why) {
    release()
    abort("The scores could not be written to `out` (\"", out, "\"): ", what, " failed (",
          why, "). Is the disk full or not writable? Nothing was left under that name.",
          class = "varnolitex_out_error")
  }
  chunks <- out_chunks(dims)
  made <- in_writer(function() {
    HDF5Array::HDF5RealizationSink(dims, type = "double", filepath = partial, name = "score",
                                   chunkdim = chunks, level = 0L)
    TRUE
  })
  if (inherits(made, "error")) failed("creating the file", conditionMessage(made))
  if (!dir.create(names$parts, mode = "0700")) {
    failed("creating the folder of its parts", paste0("\"", names$parts, "\""))
  }
  given <- 0L
  done <- FALSE
  if (all(dims > 0L)) writer <- start_writer(partial, dims, names$parts)
  # The writer's failure, as soon as it is known.
  check <- function(wait = FALSE) {
    got <- writer_result(writer, wait)
    if (is.null(got)) return(invisible())
    # Its result comes just before it ends: gone, it holds no file open.
    if (!is.null(writer$job)) {
      waited <- 0
      while (pid_alive(writer$job$pid) && waited < 2) {
        Sys.sleep(0.01)
        waited <- waited + 0.01
      }
    }
    writer <<- NULL
    if (!isTRUE(got)) failed(got$what, got$why)
    invisible()
  }
  list(
    put = function(cols, part) {
      if (inherits(part, "error")) failed(part$what, part$why)
      tied[cols] <<- part$tied
      if (is.null(part$file)) {
        # Scored in this process, or by a worker that could not reach the
        # parts' folder: written here, as a worker would.
        part <- write_part(part, file.path(names$parts, sprintf("here-%d.bin", cols[1L])),
                           cols)
        if (inherits(part, "error")) failed(part$what, part$why)
      }
      given <<- given + 1L
      ticket_part(names$parts, given, part$file, cols[1L], length(cols), dims[1L],
                  !isFALSE(part$owned))
      if (!is.null(writer)) check()
      invisible()
    },
    part_file = function(k) file.path(names$parts, sprintf("%d.bin", k)),
    drain = function() {
      if (!is.null(writer)) check(wait = TRUE)
      invisible()
    },
    finish = function() {
      if (!is.null(writer)) check(wait = TRUE)
      unlink(names$parts, recursive = TRUE)
      # Linked, never renamed: a file that took the name meanwhile is kept.
      why <- link_noreplace(partial, out)
      done <<- TRUE
      if (nzchar(why)) {
        release(keep = TRUE)
        if (why == "exists") {
          abort("`out` (\"", out, "\") appeared while the scores were written (another call or ",
                "program wrote it); it is left as it was, and this call's scores are in \"",
                partial, "\".", class = c("varnolitex_out_exists_error", "varnolitex_out_error"),
                out = out, partial = partial)
        }
        abort("The scores were written to \"", partial, "\" but could not be given the name ",
              "`out` (\"", out, "\"): ", why, ". That file is left in place.",
              class = "varnolitex_out_error", out = out, partial = partial)
      }
      release()
      list(scores = HDF5Array::HDF5Array(out, "score"), tied = tied)
    },
    abandon = function() {
      if (!done) release()
      invisible()
    }
  )
}

# Chunks of at most 256 sets by 512 profiles (1 MB), uncompressed: both a
# profile's scores and a set's across 200,000 profiles are read in a fraction
# of a second, and the writer copies 50,000 profiles a second. Scores are
# doubles whose low bits look random: gzip saves 4% of the file at level 1
# (12% with shuffling) and makes writing it 15 to 25 times slower.
out_chunks <- function(dims) {
  if (all(dims > 0L)) pmin(dims, c(256L, 512L))
}

# Block scores as a part file of `out`: plain little-endian doubles, the
# scores by column and then each profile's share of tied features (the form
# of a registry's scores files), written under a temporary name, read back
# and renamed into place. Gives what put() takes instead of the scores, or
# an error whose `what` and `why` say what failed for the profiles `cols`.
write_part <- function(part, path, cols = NULL) {
  bytes <- scores_bytes(part)
  partial <- paste0(path, ".part")
  wrote <- tryCatch(withCallingHandlers({
    con <- file(partial, "wb")
    tryCatch(writeBin(bytes, con), finally = close(con))
    if (!identical(file.size(partial), as.numeric(length(bytes))) ||
        !identical(readBin(partial, "raw", length(bytes) + 1L), bytes)) {
      stop("what was read back differs from what was written")
    }
    if (!file.rename(partial, path)) stop("it could not be renamed")
    TRUE
  }, warning = function(w) stop(conditionMessage(w), call. = FALSE)),
  error = function(e) e)
  if (!isTRUE(wrote)) {
    unlink(partial)
    what <- sprintf("writing the scores of %s to \"%s\"",
                    if (is.null(cols)) "a block" else sprintf("profiles %d to %d", min(cols), max(cols)),
                    path)
    return(structure(class = c("varnolitex_part_error", "varnolitex_out_error",
                               "varnolitex_error", "error", "condition"),
                     list(message = paste0(what, " failed (", conditionMessage(wrote), ")"),
                          call = NULL, what = what, why = conditionMessage(wrote))))
  }
  list(file = path, tied = part$tied)
}

# Tells the writer that profiles `first` on (`count` of them, `rows` scores
# each) are in `file`, which it removes once copied when `owned`. Tickets
# are numbered in the order given, and renamed whole into place.
ticket_part <- function(folder, n, file, first, count, rows, owned) {
  path <- file.path(folder, sprintf("ticket-%d", n))
  writeLines(c(file, first, count, rows, owned), paste0(path, ".part"))
  file.rename(paste0(path, ".part"), path)
}

# The writer: a process forked once per call that copies each ticketed part
# into the dataset "score" of `partial` as it comes, flushes it and reads it
# back, until all profiles are there. Forked because a write that fails (a
# full disk, above all) can leave the HDF5 library's state broken, and can go
# unreported by the call that made it; where there are no forks, parts are
# copied when the call waits for them.
start_writer <- function(partial, dims, folder) {
  run <- function() tryCatch(copy_parts(partial, dims, folder),
                             error = function(e) list(what = "writing the file",
                                                      why = conditionMessage(e)))
  if (.Platform$OS.type == "windows") return(list(run = run))
  list(job = writer_process(run))
}

# TRUE once the writer copied every part, a list(what, why) when it failed,
# NULL while it goes on (or, without `wait`, when it has not ended).
writer_result <- function(writer, wait) {
  if (is.null(writer)) return(NULL)
  if (is.null(writer$job)) return(if (wait) writer$run())
  got <- suppressWarnings(parallel::mccollect(writer$job, wait = wait))
  if (is.null(got)) return(NULL)
  got <- got[[1L]]
  if (isTRUE(got) || is.list(got) && !is.null(got$what)) return(got)
  list(what = "writing the file", why = paste("the process writing it ended without a result",
                                              if (inherits(got, "try-error")) paste0("(", trimws(got), ")")))
}

stop_writer <- function(writer) {
  if (is.null(writer$job)) return(invisible())
  tools::pskill(writer$job$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(writer$job, wait = TRUE))
  invisible()
}

copy_parts <- function(partial, dims, folder) {
  file <- rhdf5::H5Fopen(partial, flags = "H5F_ACC_RDWR")
  on.exit(rhdf5::H5Fclose(file))
  copied <- 0
  n <- 0L
  pause <- 0.002
  while (copied < dims[2L]) {
    ticket <- file.path(folder, sprintf("ticket-%d", n + 1L))
    if (!file.exists(ticket)) {
      if (!dir.exists(folder)) return(list(what = "waiting for the scores", why = "their folder is gone"))
      Sys.sleep(pause)
      pause <- min(0.05, pause * 1.5)
      next
    }
    pause <- 0.002
    n <- n + 1L
    says <- readLines(ticket)
    first <- as.integer(says[2L])
    count <- as.integer(says[3L])
    rows <- as.integer(says[4L])
    what <- sprintf("writing the scores of profiles %d to %d of %d", first, first + count - 1L,
                    dims[2L])
    if (!identical(file.size(says[1L]), 8 * (rows * count + count))) {
      return(list(what = what, why = paste0("their part file \"", says[1L], "\" is not whole")))
    }
    scores <- readBin(says[1L], "double", rows * count, endian = "little")
    dim(scores) <- c(rows, count)
    wrote <- tryCatch({
      rhdf5::h5write(scores, file, "score", start = c(1L, first), count = c(rows, count))
      rhdf5::H5Fflush(file)
      back <- rhdf5::h5read(file, "score", start = c(1L, first), count = c(rows, count))
      if (!identical(back, scores)) stop("what was read back differs from what was written")
      TRUE
    }, error = function(e) e)
    if (!isTRUE(wrote)) return(list(what = what, why = conditionMessage(wrote)))
    if (identical(says[5L], "TRUE")) unlink(says[1L])
    unlink(ticket)
    copied <- copied + count
  }
  TRUE
}

# `run()` in a forked process that lives not a moment longer than the caller,
# even one killed outright, and whose messages (the HDF5 library prints its
# own trace of a failure) go nowhere.
writer_process <- function(run) {
  caller <- Sys.getpid()
  parallel::mcparallel({
    die_with_parent(caller)
    sink(file(nullfile(), "w"), type = "message")
    run()
  }, mc.set.seed = FALSE, silent = TRUE)
}

# Runs `write()` in a forked process where forks exist, giving its value or
# the error it raised. A write that fails (a full disk, above all) can leave
# the HDF5 library's state broken beyond repair, and the next call in the
# same process then crashes: a process of its own takes that state with it.
in_writer <- function(write) {
  run <- function() tryCatch(write(), error = function(e) e)
  if (.Platform$OS.type == "windows") return(run())
  job <- writer_process(run)
  collected <- FALSE
  on.exit(if (!collected) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
  })
  got <- suppressWarnings(parallel::mccollect(job, wait = TRUE))
  collected <- TRUE
  got <- if (length(got)) got[[1L]]
  if (inherits(got, "try-error")) got <- attr(got, "condition")
  if (is.null(got)) got <- simpleError("the process writing it ended without a result")
  got
}

# The partial file of `out` of a call with random `token`, and its lock.
part_names <- function(out, token) {
  stem <- file.path(dirname(out), sprintf(".%s.%s", basename(out), token))
  list(part = paste0(stem, ".part"), lock = paste0(stem, ".lock"), parts = paste0(stem, ".parts"))
}

# Partial files of `out` that calls killed outright left behind, on any
# machine sharing the folder: removed, with a message, when nobody holds
# their lock. One without a lock file was kept on purpose and is left.
remove_stale_parts <- function(out) {
  if (.Platform$OS.type == "windows") return(invisible())
  prefix <- sprintf(".%s.", basename(out))
  found <- list.files(dirname(out), all.files = TRUE)
  found <- found[startsWith(found, prefix) & endsWith(found, ".part")]
  tokens <- substr(found, nchar(prefix) + 1L, nchar(found) - 5L)
  tokens <- tokens[grepl("^[0-9a-f]{32}$", tokens)]
  removed <- character()
  for (token in tokens) {
    names <- part_names(out, token)
    if (path_kinds(names$lock)$kind != "regular file") next
    fd <- lock_file(names$lock, create = FALSE)
    if (is.null(fd)) next
    unlink(names$part)
    unlink(names$parts, recursive = TRUE)
    unlink(names$lock)
    unlock(fd)
    if (!file.exists(names$part)) removed <- c(removed, names$part)
  }
  if (length(removed)) {
    message(sprintf("Removed %d partial %s of `out` left by %s no longer running: %s.",
                    length(removed), if (length(removed) == 1L) "file" else "files",
                    if (length(removed) == 1L) "a call" else "calls",
                    show_values(basename(removed))))
  }
  invisible()
}

# `out` as the path of a new file in an existing folder.
check_out <- function(out, profiles) {
  if (is.null(out)) return(NULL)
  if (!is.character(out) || length(out) != 1L || is.na(out) || !nzchar(out)) {
    abort("`out` must be the path of an HDF5 file to write, such as \"scores.h5\", or NULL; not ",
          if (is.character(out)) show_values(out) else describe(out), ".",
          class = "varnolitex_out_error")
  }
  need_package("HDF5Array", "Writing scores to `out`", class = "varnolitex_out_error")
  if (profiles$single) {
    abort("`out` writes a matrix of scores; `x` is a single profile, whose scores are a ",
          "vector in memory.", class = "varnolitex_out_error")
  }
  out <- path.expand(out)
  # "x.h5/" names a folder: dirname() and basename() would quietly drop the
  # slash, and the finished file could not be renamed to it.
  ends <- if (.Platform$OS.type == "windows") "[/\\\\]$" else "/$"
  if (grepl(ends, out) || basename(out) %in% c(".", "..")) {
    abort("`out` (\"", out, "\") names a folder, not a file; give the path of a file to ",
          "write, such as \"scores.h5\".", class = "varnolitex_out_error")
  }
  if (dir.exists(out)) {
    abort("`out` (\"", out, "\") is a folder; give the path of a file in it, such as \"",
          file.path(out, "scores.h5"), "\".", class = "varnolitex_out_error")
  }
  if (file.exists(out)) {
    abort("`out` (\"", out, "\") already exists; remove it or choose another name.",
          class = "varnolitex_out_error")
  }
  folder <- dirname(out)
  if (!dir.exists(folder)) {
    abort("`out` (\"", out, "\") is in a folder that does not exist",
          if (file.exists(folder)) paste0(" (\"", folder, "\" is a file)"), ".",
          class = "varnolitex_out_error")
  }
  if (file.access(folder, 2L) != 0L) {
    abort("`out` (\"", out, "\") cannot be written: its folder is not writable (read-only ",
          "or permission denied).", class = "varnolitex_out_error")
  }
  normalizePath(out, mustWork = FALSE)
}

# The scores written to `out`, as a DelayedMatrix of sets by profiles, or for
# an experiment `x` the experiment an in-memory call gives, with that
# DelayedMatrix as its assay "score".
out_scores <- function(x, result) {
  if (inherits(x, c("SummarizedExperiment", "ExpressionSet"))) return(as_result(x, result))
  result$scores
}
