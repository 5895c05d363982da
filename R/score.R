#' Score feature sets against profiles
#'
#' For every set and profile, `wks_score()` standardises the profile as
#' `(x - center) / scale`, orders its features from the highest standardised
#' value down, and walks that ordering: each member of the set raises a
#' running sum by a weight proportional to the absolute value of its centred
#' rank, each other feature lowers it by a constant step. The score is the sum
#' of the highest and the lowest points of the walk: near 1 when the set's
#' members sit at the top of the profile, near -1 at the bottom, near 0 when
#' they are spread out or split between both ends.
#'
#' Set members are matched to the features once per call, all sets in one
#' pass. Names that are not among the features are dropped, and so are
#' repeated members; when no member of any set matches a feature, a warning
#' shows a few members beside a few feature names. Sets that keep fewer than
#' `min_size` or more than `max_size` members are left out, with a message
#' saying how many and what share of all members matched (silence it with
#' [suppressMessages()]).
#'
#' @section Names and positions:
#' Members are feature names. Numbers in `sets` are row positions (counted
#' from 1) when `x` has no feature names; when it has names, numbers are
#' refused unless `positions = TRUE`, so that numeric ids such as Entrez gene
#' ids are never silently taken for rows. Give such ids as names, for example
#' `lapply(sets, as.character)`. Positions outside `1..nrow(x)` are an error.
#'
#' @section Ties:
#' Features with equal standardised values are ordered by row: under
#' `ties = "stable"` the later row comes first in the walk from the top, so
#' `wks_walk(c(a = 0, b = 0, c = 0), "a")` walks c, b, a. On data with many
#' equal values (zeros in single-cell counts) scores then depend on the order
#' of the rows; when more than 10% of a profile's features share one value, a
#' warning says how many profiles are affected. `ties = "random"` orders the
#' features by one random permutation, drawn once per call from R's random
#' number generator and used for every profile, before ranking: scores no
#' longer depend on the row order, [set.seed()] reproduces them, and they are
#' identical whatever the plan and block size.
#'
#' @section Computed centers and scales:
#' `center` and `scale` given by name are computed for each feature across
#' all profiles of `x` (at least two), reading a block of feature rows at a
#' time, so a sparse matrix is never densified whole: `"mean"` as
#' [base::rowMeans()], `"median"` as [stats::median()], `"sd"` as [stats::sd()]
#' (dividing by the number of profiles minus 1) and `"mad"` as [stats::mad()]
#' with its defaults (around the median, times 1.4826), whatever `center` is.
#' Features whose spread is 0 or missing (constant features) are scaled by 1,
#' with a message saying how many. The scores are those of passing the same
#' per-feature vectors explicitly.
#'
#' @param x Profiles of numeric feature values: a named numeric vector (one
#'   profile), or a numeric matrix, data frame of numeric columns, sparse
#'   `dgCMatrix`, `DelayedMatrix` (such as an `HDF5Matrix`),
#'   `SummarizedExperiment` (such as a `SingleCellExperiment`),
#'   `ExpressionSet` (its [Biobase::exprs()]) or `Seurat` object (the
#'   normalised data of an assay), with features in rows and profiles in
#'   columns, row names being feature names. Logical and integer values count
#'   as numbers, and `bit64::integer64` values as the numbers they hold.
#'   Sparse and delayed matrices are densified a block of columns at a time,
#'   never whole.
#' @param sets The feature sets: a named list of character vectors of feature
#'   names (or of feature positions, see below); a data frame with one row per
#'   (set, feature) pair; the path of a GMT file (see [read_gmt()]), as a
#'   single unnamed string; or a `GeneSetCollection` from \pkg{GSEABase}. A
#'   data frame's set column is the first one named `set`, `set_name`,
#'   `set_id`, `gene_set`, `geneset`, `gs_name`, `pathway` or `term`, and its
#'   feature column the first one named `feature`, `feature_name`,
#'   `feature_id`, `gene`, `gene_name`, `gene_symbol`, `symbol`, `gene_id`,
#'   `entrez_id`, `ensembl_id` or `member` (ignoring case, with dots as
#'   underscores); when either is missing, the first two columns are set and
#'   feature.
#' @param center A number, one value per feature (matched by name when
#'   named), or `"mean"` or `"median"` to compute it per feature. Must be
#'   finite.
#' @param scale A number, one value per feature (matched by name when named),
#'   or `"sd"` or `"mad"` to compute it per feature. Must be positive and
#'   finite.
#' @param min_size,max_size The smallest and largest set size, after
#'   matching, that is scored.
#' @param ties `"stable"` (the default) orders tied features by row;
#'   `"random"` by one random permutation of the features (see Ties).
#' @param positions `TRUE` to read numbers in `sets` as row positions of `x`
#'   even though `x` has feature names.
#' @param block_size The number of profiles (columns) scored together, which
#'   bounds the memory a block takes once densified. By default a block holds
#'   about 32 MB of values (for a `DelayedMatrix`, at most
#'   [DelayedArray::getAutoBlockSize()] bytes of doubles), and there are at
#'   least as many blocks as there are workers.
#' @param assay For a `SummarizedExperiment` `x`, the assay to score, by name
#'   or number (by default the first); for a `Seurat` object, the assay whose
#'   normalised data (layer or slot `"data"`) is scored (by default its
#'   default assay).
#' @param new_assay For a `Seurat` object `x`, the name of the assay the
#'   scores are added as.
#' @param BPPARAM `NULL` to score blocks under the current [future::plan()],
#'   or a `BiocParallelParam` (such as `BiocParallel::MulticoreParam(4)`) to
#'   score them through [BiocParallel::bplapply()] with it.
#' @return Scores of class `wks_scores`: for a vector `x`, a numeric vector
#'   with one score per kept set, named by set; otherwise a numeric matrix with
#'   one row per kept set and one column per profile. The attribute `set_size`
#'   holds each kept set's size after matching, the attribute `description`
#'   the kept sets' descriptions when `sets` has them (see [read_gmt()]), the
#'   attribute `members` each kept set's members after matching, and
#'   [as.data.frame()] gives the scores in long form. Subsetting gives plain numbers.
#'
#'   For a `SummarizedExperiment` `x` (or a `SingleCellExperiment`) or an
#'   `ExpressionSet`, a `SummarizedExperiment` of sets by profiles: its assay
#'   `score` is the plain matrix of scores, its `colData` is that of `x` (the
#'   `pData()` of an `ExpressionSet`), its `rowData` holds each set's
#'   `set_size`, its `members` after matching and its `description` (when the
#'   sets carry descriptions), and `metadata()$varnolitex` records how the
#'   scores were made: the package `version`, `ties`, `center` and `scale`
#'   (their name, or `"given"`), `min_size`, `max_size`, the number of `sets`
#'   given and of `sets_dropped` by size. [as.data.frame()] and [plot()] take
#'   it, and it goes back into a `SingleCellExperiment` as
#'   `SingleCellExperiment::altExp(sce, "sets") <- result` or
#'   `SingleCellExperiment::reducedDim(sce, "sets") <- t(assay(result))`.
#'
#'   For a `Seurat` object `x`, `x` with the scores added as the assay
#'   `new_assay` (its `data`), one feature per set: Seurat's own plots and
#'   tests take them as they take genes. Set names with `"_"` or `"|"`,
#'   which Seurat does not allow, are written with `"-"`; the feature
#'   metadata of the assay keeps each set's name as given (`set`), its
#'   `set_size` and its `description`, and its `misc` slot the record above.
#'
#' @section Parallel and distributed scoring:
#' Blocks of profiles are scored in futures (\pkg{future}), one per worker, so
#' the user's [future::plan()] decides where they run: sequentially by
#' default, in several processes (`multisession`, `multicore`), or on other
#' machines (`cluster`, and batch schedulers through \pkg{future.batchtools}).
#' With `BPPARAM`, they are scored through \pkg{BiocParallel} instead. Sets are
#' matched once and shipped once per worker; each worker receives only its
#' blocks. Results are identical, bit for bit, whatever the backend and the
#' block size. Under the sequential plan a block is extracted only when it is
#' scored, and forked `multicore` workers extract their own blocks; otherwise
#' all blocks are extracted first, so a dense `x` is copied once. An on-disk
#' `DelayedMatrix` (one smaller in memory than a block of its values, such as
#' an `HDF5Matrix`) is not: each worker reads its own blocks from the file,
#' one at a time, so the file must be reachable from the workers.
#'
#' @section Progress:
#' Progress is signalled through \pkg{progressr}, one step for matching the
#' sets and one per profile; it is shown only when the user asks, with
#' [progressr::handlers()] or [progressr::with_progress()]. Steps taken on
#' workers reach the user under every future plan and under
#' `BiocParallel::SerialParam()`; other `BiocParallel` backends do not pass
#' them on, so use their own progress bar (`progressbar = TRUE`).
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
#' # Standardised per feature across the profiles.
#' scores <- wks_score(profiles, sets, center = "median", scale = "mad", min_size = 5)
#'
#' # One profile, sets given by name and by position.
#' x <- c(a = 2.1, b = -0.3, c = 1.7, d = -1.2, e = 0.4)
#' wks_score(x, list(up = c("a", "c"), down = c(2, 4)), positions = TRUE)
wks_score <- function(x, sets, center = 0, scale = 1, min_size = 1, max_size = Inf,
                      ties = c("stable", "random"), positions = FALSE, block_size = NULL,
                      assay = NULL, BPPARAM = NULL, new_assay = "sets") {
  profiles <- as_profiles(x, assay, new_assay = new_assay)
  sizes <- check_sizes(min_size, max_size)
  ties <- choose_ties(ties)
  if (!isTRUE(positions) && !isFALSE(positions)) {
    abort("`positions` must be TRUE or FALSE; not ", describe(positions), ".",
          class = "varnolitex_set_error")
  }
  check_bpparam(BPPARAM)
  # One step for matching the sets, one per profile.
  progress <- progressr::progressor(steps = profiles$n_profiles + 1)
  progress(message = "matching sets", amount = 0)
  n <- profiles$n_features
  set_list <- as_set_list(sets)
  matched <- match_sets(set_list, profiles$features, n, positions = positions)
  kept <- filter_sets(matched, sizes[1L], sizes[2L])
  centers <- standardiser(center, "center", profiles)
  scales <- standardiser(scale, "scale", profiles)
  scoring <- scoring_plan(unname(kept), centers, scales, ties, profiles$features)
  progress(message = "scoring profiles")
  scores <- score_blocks(profiles, length(kept), block_size, BPPARAM, progress, scoring)
  warn_ties(attr(scores, "tied"))
  attr(scores, "tied") <- NULL
  dimnames(scores) <- list(names(kept), profiles$profile_names)
  if (profiles$single) {
    scores <- scores[, 1L]
    names(scores) <- names(kept)
  }
  scores <- structure(scores, set_size = lengths(kept),
                      description = set_descriptions(set_list)[names(kept)],
                      members = set_members(kept, profiles$features),
                      class = c("wks_scores", class(scores)))
  record <- score_record(ties, center, scale, sizes, length(matched), length(kept))
  as_result(x, scores, record, assay = assay, new_assay = new_assay)
}

# What every block needs to score, built once per call and passed unchanged
# to wherever the blocks are scored. Under "random" ties the features are
# permuted once, the same way for every profile: members' positions, centers
# and scales here, each profile's values as it is scored.
scoring_plan <- function(positions, centers, scales, ties, features) {
  n <- length(centers)
  plan <- list(positions = positions, centers = centers, scales = scales, order = NULL,
               features = features, tie_sample = NULL)
  if (ties == "random") {
    order <- sample.int(n)
    moved <- integer(n)
    moved[order] <- seq_len(n)
    size <- lengths(positions)
    flat <- moved[unlist(positions, use.names = FALSE) + 1L] - 1L
    plan$positions <- unname(split(flat, set_factor(rep.int(seq_along(size), size),
                                                    length(size))))
    plan$order <- order
    plan$centers <- centers[order]
    plan$scales <- scales[order]
  } else {
    # Ties are looked for in an evenly spread sample of features, then
    # counted exactly over the whole profile for the few frequent values.
    plan$tie_sample <- unique(round(seq(1, n, length.out = min(n, 300))))
    # With one center and one scale, standardised ties are the values' ties.
    plan$uniform <- n > 0L && all(centers == centers[1L]) && all(scales == scales[1L])
  }
  plan
}

# Scores one block of profiles, on whichever process the plan chose, with
# each profile's largest share of tied features as the attribute "tied".
score_part <- function(part, labels, scoring, progress) {
  part <- read_part(part)
  out <- matrix(0, length(scoring$positions), part_width(part))
  tied <- numeric(ncol(out))
  for (k in seq_len(ncol(out))) {
    values <- part_column(part, k)
    if (!is.null(scoring$order)) values <- values[scoring$order]
    out[, k] <- score_profile(values, scoring$positions, scoring$centers, scoring$scales,
                              labels[k], scoring$features, scoring$order)
    if (!is.null(scoring$tie_sample)) {
      tied[k] <- tied_share(values, scoring$centers, scoring$scales, scoring$tie_sample,
                            scoring$uniform)
    }
    progress()
  }
  structure(out, tied = tied)
}

# The largest share of a profile's features that share one standardised
# value: exact for the values frequent in the sample `at`, below 5% for the
# others. Counting the few frequent values over the whole profile costs a
# comparison each, far less than ranking it.
tied_share <- function(values, centers, scales, at, uniform = FALSE) {
  if (length(at) < 2L) return(0)
  z <- if (uniform) values[at] else (as.double(values[at]) - centers[at]) / scales[at]
  counts <- tabulate(match(z, z), length(z))
  frequent <- z[counts >= max(2, 0.05 * length(z))]
  if (!length(frequent)) return(if (max(counts) < 2) 0 else max(counts) / length(z))
  if (!uniform) values <- (as.double(values) - centers) / scales
  max(vapply(frequent, function(v) sum(values == v, na.rm = TRUE), numeric(1))) / length(values)
}

warn_ties <- function(tied, limit = 0.1) {
  heavy <- tied > limit
  if (!any(heavy)) return(invisible())
  warn(sum(heavy), " of ", length(tied), if (length(tied) == 1L) " profile" else " profiles",
       " of `x` ", if (sum(heavy) == 1L) "has" else "have", " more than ", percent(limit), " of their features tied at one value ",
       "(at most ", percent(max(tied)), "). Tied features are ordered by row, so their ",
       "scores depend on the order of the rows; `ties = \"random\"` breaks ties by one ",
       "random order of the features, reproducible with set.seed().",
       class = "varnolitex_ties_warning")
}

choose_ties <- function(ties) {
  choices <- c("stable", "random")
  if (identical(ties, choices)) return("stable")
  if (!is.character(ties) || length(ties) != 1L || !ties %in% choices) {
    abort("`ties` must be \"stable\" or \"random\"; not ",
          if (is.character(ties)) show_values(ties) else describe(ties), ".",
          class = "varnolitex_ties_error")
  }
  ties
}

# The native routine, unchanged: positions in `sets` count from 0, and
# `centers` and `scales` hold one value per feature.
wks_native <- function(values, sets, centers, scales) {
  .Call(`_Varnolitex_wks`, values, sets, centers, scales)
}

# One profile's scores, with the routine's failures said in the user's terms.
# `order`, when the features were permuted, maps back to rows of `x`.
score_profile <- function(values, positions, centers, scales, label, features = NULL,
                          order = NULL) {
  tryCatch(
    wks_native(values, positions, centers, scales),
    "std::logic_error" = function(e) {
      if (!identical(conditionMessage(e), "sort_index(): detected NaN")) stop(e)
      first <- which(is.na((as.double(values) - centers) / scales))[1L]
      if (!is.null(order)) first <- order[first]
      abort(label, " has standardised values that are NaN, first at ",
            feature_label(features, first), ": missing values in `x`.",
            class = "varnolitex_nan_error")
    },
    "std::bad_alloc" = function(e) {
      need <- 24 * length(values) + 8 * (length(positions) + max(0, lengths(positions)))
      abort("Ran out of memory while scoring ", label, " against ", length(positions),
            " sets: scoring one profile needs about ", megabytes(need), " beyond the ",
            "profiles and the scores. Free memory, or use a smaller `block_size`.",
            class = "varnolitex_memory_error")
    }
  )
}

megabytes <- function(bytes) sprintf("%s MB", format(signif(bytes / 2^20, 2)))

feature_label <- function(features, i) {
  name <- if (is.null(features)) NA else features[i]
  if (is.na(name) || !nzchar(name)) sprintf("row %d", i) else sprintf("feature \"%s\" (row %d)", name, i)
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

# `center` or `scale` as one finite value per feature (positive for `scale`):
# given, or computed across the profiles by name.
standardiser <- function(value, arg, profiles) {
  features <- profiles$features
  if (!is.character(value)) return(per_feature(value, arg, features, profiles$n_features))
  choices <- if (arg == "center") c("mean", "median") else c("sd", "mad")
  if (length(value) != 1L || !value %in% choices) {
    abort("`", arg, "` must be a number, one value per feature, or one of ",
          show_values(choices), "; not ", show_values(value), ".",
          class = "varnolitex_standardise_error")
  }
  if (profiles$n_profiles < 2L) {
    abort("`", arg, " = \"", value, "\"` is computed per feature across the profiles of `x`, ",
          "so it needs at least 2 profiles; `x` has ", profiles$n_profiles, ". Give `", arg,
          "` as a number or one value per feature.", class = "varnolitex_standardise_error")
  }
  stat <- feature_stats(profiles, value)
  if (arg == "scale") {
    flat <- is.na(stat) | stat == 0
    if (any(flat)) {
      message(sprintf("`scale = \"%s\"`: %s of %s features have no spread across the profiles; they are scaled by 1.",
                      value, format(sum(flat), big.mark = ","),
                      format(length(stat), big.mark = ",")))
      stat[flat] <- 1
    }
  }
  bad <- !is.finite(stat)
  if (any(bad)) {
    first <- which(bad)[1L]
    abort("`", arg, " = \"", value, "\"` is ", format(stat[first]), " for ",
          feature_label(features, first), ": `x` has missing or infinite values there.",
          class = "varnolitex_standardise_error")
  }
  stat
}

# One statistic per feature across all profiles, from blocks of rows of about
# `block_values` values.
feature_stats <- function(profiles, stat, block_values = 2^22) {
  per_row <- function(f) function(rows) apply(rows, 1L, f)
  f <- switch(stat, mean = rowMeans, median = per_row(stats::median), sd = per_row(stats::sd),
              mad = per_row(stats::mad))
  n <- profiles$n_features
  size <- max(1, floor(block_values / max(1, profiles$n_profiles)))
  out <- numeric(n)
  for (start in seq.int(1, by = size, length.out = ceiling(n / size))) {
    i <- seq.int(start, min(n, start + size - 1))
    out[i] <- f(profiles$rows(i))
  }
  out
}

# `center` or `scale` given as one value or one value per feature, finite
# (and positive for `scale`) so that no score is silently reversed or tied.
per_feature <- function(value, arg, features, n) {
  if (!(is.numeric(value) || is.logical(value)) || is.object(value) || !length(value)) {
    abort("`", arg, "` must be a number, a numeric vector with one value per feature, or ",
          show_values(if (arg == "center") c("mean", "median") else c("sd", "mad")), ".",
          class = "varnolitex_standardise_error")
  }
  given <- names(value)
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
    value <- value[at]
  } else if (length(value) != 1L && length(value) != n) {
    abort("`", arg, "` has ", length(value), " values; it needs 1 or one per feature (",
          n, ").", class = "varnolitex_standardise_error")
  }
  value <- as.double(value)
  bad <- if (arg == "scale") !is.finite(value) | value <= 0 else !is.finite(value)
  if (any(bad)) {
    first <- which(bad)[1L]
    abort("`", arg, "` must be ", if (arg == "scale") "positive and finite" else "finite",
          "; it is ", format(value[first]), " for ", feature_label(features, first), ".",
          class = "varnolitex_standardise_error")
  }
  if (length(value) == 1L) rep(value, n) else value
}

# The size limits as two doubles.
check_sizes <- function(min_size, max_size) {
  min_size <- plain_doubles(min_size, "`min_size`", "varnolitex_size_error")
  max_size <- plain_doubles(max_size, "`max_size`", "varnolitex_size_error")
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
  c(as.double(min_size), as.double(max_size))
}
