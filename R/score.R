#' Score feature sets against profiles
#'
#' For every set and profile, `wks_score()` standardises the profile as
#' `(x - center) / scale`, orders its features from the highest standardised
#' value down (ties keep feature order), and walks that ordering: each member
#' of the set raises a running sum by a weight proportional to the absolute
#' value of its centred rank, each other feature lowers it by a constant step.
#' The score is the sum of the highest and the lowest points of the walk: near
#' 1 when the set's members sit at the top of the profile, near -1 at the
#' bottom, near 0 when they are spread out or split between both ends.
#'
#' Set members are matched to the features once per call. Names that are not
#' among the features are dropped, and so are repeated members; positions
#' outside `1..nrow(x)` are an error. Sets that keep fewer than `min_size` or
#' more than `max_size` members are left out, with a message saying how many
#' (silence it with [suppressMessages()]).
#'
#' @param x Profiles of numeric feature values: a named numeric vector (one
#'   profile), or a numeric matrix, data frame of numeric columns, sparse
#'   `dgCMatrix` or `SummarizedExperiment` (such as a `SingleCellExperiment`)
#'   with features in rows and profiles in columns, row names being feature
#'   names. Logical and integer values count as numbers. Sparse matrices are
#'   densified a block of columns at a time, never whole.
#' @param sets The feature sets: a named list of character vectors of feature
#'   names or integer vectors of feature positions (counted from 1); a data
#'   frame with one row per (set, feature) pair, set name in the first column
#'   and feature name in the second; the path of a GMT file (see
#'   [read_gmt()]); or a `GeneSetCollection` from \pkg{GSEABase}.
#' @param center,scale A number, or one value per feature (matched by name
#'   when named).
#' @param min_size,max_size The smallest and largest set size, after
#'   matching, that is scored.
#' @param block_size The number of profiles (columns) scored together, which
#'   bounds the memory a block takes once densified. By default a block holds
#'   about 32 MB of values, and there are at least as many blocks as the
#'   current [future::plan()] has workers.
#' @param assay For a `SummarizedExperiment` `x`, the assay to score, by name
#'   or number.
#' @return Scores of class `wks_scores`: for a vector `x`, a numeric vector
#'   with one score per kept set, named by set; otherwise a numeric matrix with
#'   one row per kept set and one column per profile. The attribute `set_size`
#'   holds each kept set's size after matching, the attribute `description`
#'   the kept sets' descriptions when `sets` has them (see [read_gmt()]), and
#'   [as.data.frame()] gives the scores in long form. Subsetting gives plain numbers.
#'
#' @section Parallel and distributed scoring:
#' Blocks of profiles are scored through \pkg{future.apply}, so the user's
#' [future::plan()] decides where they run: sequentially by default, in
#' several processes (`multisession`, `multicore`), or on other machines
#' (`cluster` and the batch-scheduler backends). Sets are matched once and
#' shipped once per worker; each worker receives only its blocks. Results are
#' identical, bit for bit, whatever the plan and the block size. Under the
#' sequential plan a block is extracted only when it is scored; under other
#' plans all blocks are extracted first, so a dense `x` is copied once.
#'
#' @section Progress:
#' Progress is signalled once per block through \pkg{progressr}; it is shown
#' only when the user asks, with [progressr::handlers()] or
#' [progressr::with_progress()].
#' @seealso [read_gmt()] to read sets from a file; [wks_walk()] to see the
#'   walk behind one score.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' scores <- wks_score(profiles, sets, min_size = 5)
#' scores[1:3, 1:4]
#'
#' # One profile, sets given by name and by position.
#' x <- c(a = 2.1, b = -0.3, c = 1.7, d = -1.2, e = 0.4)
#' wks_score(x, list(up = c("a", "c"), down = c(2, 4)))
wks_score <- function(x, sets, center = 0, scale = 1, min_size = 1, max_size = Inf,
                      block_size = NULL, assay = 1L) {
  profiles <- as_profiles(x, assay)
  check_sizes(min_size, max_size)
  n <- profiles$n_features
  set_list <- as_set_list(sets)
  matched <- match_sets(set_list, profiles$features, n)
  kept <- filter_sets(matched, min_size, max_size)
  centers <- per_feature(center, "center", profiles$features, n)
  scales <- per_feature(scale, "scale", profiles$features, n)
  blocks <- column_blocks(profiles$n_profiles, n, block_size)

  scores <- matrix(0, length(kept), profiles$n_profiles,
                   dimnames = list(names(kept), profiles$profile_names))
  labels <- vapply(seq_len(profiles$n_profiles), function(j) profile_label(profiles, j), "")
  positions <- unname(kept)
  progress <- progressr::progressor(steps = length(blocks))
  if (inherits(future::plan(), "sequential")) {
    # One block in memory at a time.
    for (block in blocks) {
      scores[, block] <- score_part(profiles$block(block), labels[block], positions,
                                    centers, scales, progress)
    }
  } else {
    parts <- lapply(blocks, function(block) list(data = profiles$block(block),
                                                  labels = labels[block]))
    scored <- future.apply::future_lapply(parts, score_shipped_part, positions = positions,
                                          centers = centers, scales = scales,
                                          progress = progress, future.packages = "Varnolitex")
    for (k in seq_along(blocks)) scores[, blocks[[k]]] <- scored[[k]]
  }
  if (profiles$single) {
    scores <- scores[, 1L]
    names(scores) <- names(kept)
  }
  structure(scores, set_size = lengths(kept), description = set_descriptions(set_list)[names(kept)],
            class = c("wks_scores", class(scores)))
}

# A top-level function, so that shipping it to a worker carries no frame.
score_shipped_part <- function(part, positions, centers, scales, progress) {
  score_part(part$data, part$labels, positions, centers, scales, progress)
}

# Scores one block of profiles, on whichever process the plan chose.
score_part <- function(part, labels, positions, centers, scales, progress) {
  columns <- part_columns(part)
  out <- matrix(0, length(positions), length(columns))
  for (k in seq_along(columns)) {
    out[, k] <- score_profile(columns[[k]], positions, centers, scales, labels[k])
  }
  progress()
  out
}

# The native routine, unchanged: positions in `sets` count from 0, and
# `centers` and `scales` hold one value per feature.
wks_native <- function(values, sets, centers, scales) {
  .Call(`_Varnolitex_wks`, values, sets, centers, scales)
}

score_profile <- function(values, positions, centers, scales, label) {
  tryCatch(
    wks_native(values, positions, centers, scales),
    "std::logic_error" = function(e) {
      if (!identical(conditionMessage(e), "sort_index(): detected NaN")) stop(e)
      abort(label, " has standardised values that are NaN: missing values in `x`, ",
            "or 0/0 or Inf/Inf from `center` and `scale`.", class = "varnolitex_nan_error")
    }
  )
}

profile_label <- function(profiles, j) {
  if (profiles$single) return("`x`")
  name <- profiles$profile_names[j]
  if (is.null(name) || is.na(name) || !nzchar(name)) {
    sprintf("profile %d of `x`", j)
  } else {
    sprintf("profile \"%s\" (column %d) of `x`", name, j)
  }
}

# Blocks of columns: small enough (about 32 MB of doubles) that a sparse
# matrix is never densified whole, and at least one per worker.
column_blocks <- function(n_profiles, n_features, block_size = NULL,
                          block_values = 2^22, workers = future::nbrOfWorkers()) {
  if (is.null(block_size)) {
    block_size <- min(floor(block_values / max(1, n_features)), ceiling(n_profiles / workers))
  } else if (!is.numeric(block_size) || length(block_size) != 1L || is.na(block_size) ||
             block_size < 1 || block_size != trunc(block_size)) {
    abort("`block_size` must be a whole number of at least 1.", class = "varnolitex_size_error")
  }
  if (n_profiles == 0L) return(list())
  size <- max(1, block_size)
  unname(split(seq_len(n_profiles), ceiling(seq_len(n_profiles) / size)))
}

# `center` or `scale` as one value per feature.
per_feature <- function(value, arg, features, n) {
  if (!(is.numeric(value) || is.logical(value)) || is.object(value) || !length(value)) {
    abort("`", arg, "` must be a number or a numeric vector with one value per feature.",
          class = "varnolitex_standardise_error")
  }
  if (anyNA(value)) {
    abort("`", arg, "` has missing values.", class = "varnolitex_standardise_error")
  }
  given <- names(value)
  if (length(value) == 1L && is.null(given)) return(rep(as.double(value), n))
  if (!is.null(given)) {
    if (is.null(features)) {
      abort("`", arg, "` is named, but `x` has no feature names to match it to.",
            class = "varnolitex_standardise_error")
    }
    at <- match(features, given)
    if (anyNA(at)) {
      abort("`", arg, "` has no value for ", sum(is.na(at)), " features of `x`: ",
            show_values(features[is.na(at)]), ".", class = "varnolitex_standardise_error")
    }
    return(as.double(value)[at])
  }
  if (length(value) != n) {
    abort("`", arg, "` has ", length(value), " values; it needs 1 or one per feature (",
          n, ").", class = "varnolitex_standardise_error")
  }
  as.double(value)
}

check_sizes <- function(min_size, max_size) {
  is_size <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 0
  if (!is_size(min_size)) {
    abort("`min_size` must be a single number of at least 0.", class = "varnolitex_size_error")
  }
  if (!is_size(max_size)) {
    abort("`max_size` must be a single number of at least 0.", class = "varnolitex_size_error")
  }
  if (min_size > max_size) {
    abort("`min_size` (", min_size, ") is larger than `max_size` (", max_size, ").",
          class = "varnolitex_size_error")
  }
}
