# What a column block (of profiles) gives, the call's result record gathered
# from the column blocks, and the results built from it. The record holds the scores (sets
# by profiles, a matrix in memory or a DelayedMatrix on disk), a table of
# facts per set, the matrices of values per score (the null's p, z and fdr)
# and how the scores were made. Each kind of result (a matrix of scores, an
# experiment, a Seurat object) is built from it by one builder, so that
# scores held on disk carry what scores in memory carry.

# The scores of the user's sets from one column block's scores of every
# entry: a signed set's halves are combined, and with a null each set's z, p
# and fdr follow as three more stacks of rows.
finish_block <- function(out, finish) {
  if (is.null(finish)) return(out)
  scores <- out[finish$up, , drop = FALSE]
  signed <- which(finish$signed)
  if (length(signed)) {
    scores[signed, ] <- (scores[signed, , drop = FALSE] -
                           out[finish$down[signed], , drop = FALSE]) / 2
  }
  if (is.null(finish$null)) return(scores)
  null_block(out, scores, finish$null)
}

# What finish_block() needs, or NULL when the entries are the user's sets.
finish_layout <- function(kept, null) {
  if (!any(kept$signed) && is.null(null)) return(NULL)
  list(up = kept$up, down = kept$down, signed = kept$signed, null = null$terms)
}

finished_rows <- function(kept, null) length(kept$names) * (if (is.null(null)) 1L else 4L)

# The record of one wks_score() call from the finished scores of all its
# profiles (`scores`: the sets' rows, then with a null z, p and fdr).
score_result <- function(scores, prepared, center, scale) {
  kept <- prepared$kept
  profiles <- prepared$profiles
  n <- length(kept$names)
  rows <- function(k) {
    part <- if (k == 0L && nrow(scores) == n) scores else scores[k * n + seq_len(n), , drop = FALSE]
    dimnames(part) <- list(kept$names, profiles$profile_names)
    part
  }
  size <- kept$size
  names(size) <- NULL
  sets <- list(set_size = size)
  if (any(kept$signed)) {
    sets$size_up <- unname(kept$size_up)
    sets$size_down <- unname(kept$size_down)
  }
  description <- set_descriptions(prepared$set_list)
  if (!is.null(description)) {
    description <- description[kept$names]
    sets$description <- unname(description)
  }
  sets$members <- set_members(kept_members(kept), profiles$features)
  list(scores = rows(0L), sets = sets, names = kept$names, description = description,
       per_score = if (!is.null(prepared$null)) list(p = rows(2L), z = rows(1L), fdr = rows(3L)),
       record = score_record(prepared$ties, center, scale, prepared$sizes, prepared$n_sets, n,
                             profiles$assay),
       single = profiles$single)
}

# Each kept set's members as positions: both halves of a signed set.
kept_members <- function(kept) {
  if (!any(kept$signed)) return(kept$positions)
  members <- kept$positions[kept$up]
  signed <- which(kept$signed)
  if (length(signed)) members[signed] <- Map(c, members[signed], kept$positions[kept$down[signed]])
  members
}

# Each kept set's members after matching, as feature names (row numbers when
# `x` has none), so that a result can tell sets apart by what they hold.
set_members <- function(kept, features) .Call(k_members$address, kept, features)

# The package's version, read once per session: reading it from the installed
# package takes longer than scoring a small call.
package_version_string <- function() {
  if (is.null(per_session$version)) {
    per_session$version <- as.character(utils::packageVersion("Varnolitex"))
  }
  per_session$version
}

per_session <- new.env(parent = emptyenv())

# How a call of wks_score() made its scores, for results that keep it.
score_record <- function(ties, center, scale, sizes, n_sets, n_kept, assay = NULL) {
  given <- function(v) if (is.character(v)) v else "given"
  c(list(version = package_version_string()), if (!is.null(assay)) list(assay = assay),
    list(ties = ties,
       center = given(center), scale = given(scale), min_size = sizes[1L],
       max_size = sizes[2L], sets = n_sets, sets_dropped = n_sets - n_kept))
}

# The scores in the kind of object `x` is, built from the call's result
# record; input kinds whose results differ from a plain matrix's have methods
# in their own files.
as_result <- function(x, result, ...) UseMethod("as_result")

#' @export
as_result.default <- function(x, result, ...) result_scores(result)

# The scores of plain inputs: a matrix of class "wks_scores" (a named vector
# for one profile) whose attributes hold the facts per set and the values
# per score. Scores held on disk stay the DelayedMatrix they are.
result_scores <- function(result) {
  if (!is.matrix(result$scores)) return(result$scores)
  set_names <- result$names
  single <- result$single
  # One profile: a vector named by set.
  shape <- function(m) {
    if (!single) return(m)
    v <- as.vector(m)
    names(v) <- set_names
    v
  }
  out <- shape(result$scores)
  sets <- result$sets
  # As structure() would set them, in its order, at a fraction of its cost.
  size <- sets$set_size
  names(size) <- set_names
  extra <- list(set_size = size)
  if (!is.null(sets$size_up)) {
    extra$size_up <- stats::setNames(sets$size_up, set_names)
    extra$size_down <- stats::setNames(sets$size_down, set_names)
  }
  extra$description <- result$description
  if (!is.null(result$per_score)) {
    extra[c("p", "z", "fdr")] <- lapply(result$per_score[c("p", "z", "fdr")], shape)
  }
  extra$class <- c("wks_scores", class(out))
  members <- sets$members
  names(members) <- set_names
  extra$members <- members
  attributes(out) <- c(attributes(out), extra)
  out
}

# The scores of an experiment's profiles as an experiment of sets: the scores
# are its assay "score" and every matrix of values per score an assay of its
# name; the profiles keep their colData; each set's facts (its size after
# matching, its description when the sets carry one, its members) are its
# rowData; how the scores were made is its metadata()$varnolitex.
experiment_scores <- function(result, col_data) {
  facts <- result$sets
  members <- facts$members
  facts$members <- NULL
  sets <- S4Vectors::DataFrame(facts, row.names = result$names, check.names = FALSE)
  sets$members <- if (is.character(unlist(members, use.names = FALSE))) {
    IRanges::CharacterList(unname(members))
  } else IRanges::IntegerList(unname(members))
  SummarizedExperiment::SummarizedExperiment(
    assays = c(list(score = result$scores), result$per_score), rowData = sets,
    colData = col_data, metadata = list(varnolitex = result$record)
  )
}
