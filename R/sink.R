# Where a call's scores go as blocks are scored: a matrix in memory, or, with
# `out`, an HDF5 file written block by block through HDF5Array's own sink.
# The file is written beside `out` under a temporary name and renamed to it
# only once complete, so a failed call leaves nothing under that name.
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
  partial <- file.path(dirname(out), sprintf(".%s.%d-%s.part", basename(out), Sys.getpid(),
                                             basename(tempfile(""))))
  # Chunks of whole columns of about 8 MB: blocks of profiles are written
  # whole, and a profile's scores are read in one piece.
  chunks <- if (all(dims > 0L)) c(dims[1L], max(1L, min(dims[2L], 2^20 %/% dims[1L])))
  sink <- HDF5Array::HDF5RealizationSink(dims, type = "double", filepath = partial,
                                         name = "score", chunkdim = chunks)
  done <- FALSE
  list(
    put = function(cols, part) {
      viewport <- DelayedArray::ArrayViewport(dims, IRanges::IRanges(c(1L, min(cols)),
                                                                     c(dims[1L], max(cols))))
      DelayedArray::write_block(sink, viewport, part$scores)
      tied[cols] <<- part$tied
    },
    finish = function() {
      DelayedArray::close(sink)
      if (!file.rename(partial, out)) {
        abort("The scores were written to \"", partial, "\" but could not be renamed to `out` (\"",
              out, "\").", class = "varnolitex_out_error")
      }
      done <<- TRUE
      list(scores = HDF5Array::HDF5Array(out, "score"), tied = tied)
    },
    abandon = function() {
      if (done) return(invisible())
      try(DelayedArray::close(sink), silent = TRUE)
      unlink(partial)
      invisible()
    }
  )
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
  if (file.exists(out)) {
    abort("`out` (\"", out, "\") already exists; remove it or choose another name.",
          class = "varnolitex_out_error")
  }
  if (!dir.exists(dirname(out))) {
    abort("`out` (\"", out, "\") is in a folder that does not exist.",
          class = "varnolitex_out_error")
  }
  normalizePath(out, mustWork = FALSE)
}

# The scores written to `out`, as a DelayedMatrix of sets by profiles, or an
# experiment whose assay "score" is one, for an experiment `x`.
out_scores <- function(scores, kept, descriptions, profile_names, x) {
  dimnames(scores) <- list(names(kept), profile_names)
  if (!inherits(x, "SummarizedExperiment")) return(scores)
  sets <- data.frame(set_size = lengths(kept), row.names = names(kept))
  if (!is.null(descriptions)) sets$description <- unname(descriptions)
  SummarizedExperiment::SummarizedExperiment(
    assays = list(score = scores), rowData = sets,
    colData = SummarizedExperiment::colData(x)
  )
}
