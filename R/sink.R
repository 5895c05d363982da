# Where a call's scores go as blocks are scored: a matrix in memory, or, with
# `out`, an HDF5 file written a chunk at a time through HDF5Array's own sink.
# The file is written beside `out` under a name with a random token, locked
# while its call lives, and linked to `out` only once complete and only if
# nothing took that name meanwhile, so a failed call leaves nothing there.
#
# put(cols, part) stores what score_part() gave for the profiles `cols` (a
# run of consecutive columns); finish() gives the list of all scores and of
# each profile's share of tied features; abandon() drops what was written,
# unless finish() came first.
score_store <- function(n_sets, n_profiles, out = NULL) {
  tied <- numeric(n_profiles)
  if (is.null(out)) {
    scores <- matrix(0, n_sets, n_profiles)
    return(list(
      put = function(cols, part) {
        scores[, cols] <<- part$scores
        tied[cols] <<- part$tied
      },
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
  released <- FALSE
  release <- function(keep = FALSE) {
    if (released) return(invisible())
    if (!keep) unlink(partial)
    unlink(names$lock)
    unlock(lock)
    released <<- TRUE
    invisible()
  }
  # Chunks of whole columns of about 8 MB: blocks of profiles are written
  # whole, and a profile's scores are read in one piece.
  chunks <- if (all(dims > 0L)) c(dims[1L], max(1L, min(dims[2L], 2^20 %/% dims[1L])))
  done <- FALSE
  failed <- function(what, why) {
    abort("The scores could not be written to `out` (\"", out, "\"): ", what, " failed (",
          why, "). Is the disk full or not writable? Nothing was left under that name.",
          class = "varnolitex_out_error")
  }
  sink <- in_writer(function() {
    HDF5Array::HDF5RealizationSink(dims, type = "double", filepath = partial, name = "score",
                                   chunkdim = chunks)
  })
  if (inherits(sink, "error")) {
    release()
    failed("creating the file", conditionMessage(sink))
  }
  pending <- new.env(parent = emptyenv())
  # Writes the columns from `first` on, then reads them back in a process of
  # its own: once the HDF5 library has been used in this session, a full
  # disk can go unreported, leaving holes in the file that read as zeros,
  # even in the process that wrote it.
  write_chunk <- function(first, scores) {
    cols <- first - 1L + seq_len(ncol(scores))
    viewport <- DelayedArray::ArrayViewport(dims, IRanges::IRanges(c(1L, first),
                                                                   c(dims[1L], max(cols))))
    wrote <- in_writer(function() {
      DelayedArray::write_block(sink, viewport, scores)
      TRUE
    })
    if (!inherits(wrote, "error")) {
      wrote <- in_writer(function() {
        back <- rhdf5::h5read(partial, "score", start = c(1L, first),
                              count = c(dims[1L], length(cols)))
        if (!identical(unname(back), unname(scores))) {
          stop("what was read back differs from what was written")
        }
        TRUE
      })
    }
    if (inherits(wrote, "error")) {
      failed(sprintf("writing the scores of profiles %d to %d of %d", first, max(cols),
                     dims[2L]), conditionMessage(wrote))
    }
  }
  list(
    put = function(cols, part) {
      tied[cols] <<- part$tied
      if (is.null(chunks)) return(invisible())
      # Blocks are gathered into whole chunks, each written once: a block
      # smaller than a chunk would otherwise rewrite the chunk every time.
      of <- (cols - 1L) %/% chunks[2L] + 1L
      for (k in unique(of)) {
        first <- (k - 1L) * chunks[2L] + 1L
        width <- min(chunks[2L], dims[2L] - first + 1L)
        key <- as.character(k)
        if (is.null(pending[[key]])) {
          pending[[key]] <- list(scores = matrix(0, dims[1L], width), left = width)
        }
        at <- cols[of == k]
        pending[[key]]$scores[, at - first + 1L] <- part$scores[, match(at, cols), drop = FALSE]
        pending[[key]]$left <- pending[[key]]$left - length(at)
        if (pending[[key]]$left == 0L) {
          write_chunk(first, pending[[key]]$scores)
          rm(list = key, envir = pending)
        }
      }
      invisible()
    },
    finish = function() {
      if (length(ls(pending))) stop("internal error: scores of some profiles were never written")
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

# Runs `write()` in a forked process where forks exist, giving its value or
# the error it raised. A write that fails (a full disk, above all) can leave
# the HDF5 library's state broken beyond repair, and the next call in the
# same process then crashes: a process of its own takes that state with it.
in_writer <- function(write) {
  run <- function() tryCatch(write(), error = function(e) e)
  if (.Platform$OS.type == "windows") return(run())
  caller <- Sys.getpid()
  job <- parallel::mcparallel({
    # Not a moment longer than the caller, even one killed outright.
    die_with_parent(caller)
    # The HDF5 library prints its own trace of a failure as well.
    sink(file(nullfile(), "w"), type = "message")
    run()
  }, mc.set.seed = FALSE, silent = TRUE)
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
  list(part = paste0(stem, ".part"), lock = paste0(stem, ".lock"))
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
