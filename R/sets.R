# Any accepted form of `sets` as a named list of character vectors (feature
# names) or integer vectors (positions counted from 1).
as_set_list <- function(sets) {
  if (inherits(sets, "GeneSetCollection")) {
    if (!requireNamespace("GSEABase", quietly = TRUE)) {
      abort("Reading a GeneSetCollection needs the GSEABase package.",
            class = "varnolitex_set_error")
    }
    return(structure(check_set_list(GSEABase::geneIds(sets)),
                     description = collection_descriptions(sets)))
  }
  if (is.character(sets) && length(sets) == 1L && !is.na(sets)) {
    return(check_set_list(read_gmt(sets)))
  }
  if (is.data.frame(sets)) {
    if (ncol(sets) < 2L) {
      abort("`sets` as a data frame needs two columns: set name, then feature name.")
    }
    set <- as.character(sets[[1L]])
    if (anyNA(set) || !all(nzchar(set))) {
      abort("`sets` has rows with no set name in its first column.")
    }
    sets <- split(as.character(sets[[2L]]), factor(set, levels = unique(set)))
    return(check_set_list(lapply(sets, function(s) s[!is.na(s)])))
  }
  if (!is.list(sets)) {
    abort("`sets` must be a named list of feature sets, a data frame with one row per ",
          "(set, feature) pair, or the path of a GMT file; not ", describe(sets), ".")
  }
  check_set_list(unclass(sets))
}

check_set_list <- function(sets) {
  set_names <- names(sets)
  if (is.null(set_names)) set_names <- rep("", length(sets))
  unnamed <- sum(is.na(set_names) | !nzchar(set_names))
  if (unnamed) {
    abort("`sets` has ", unnamed, if (unnamed == 1L) " set" else " sets", " with no name.",
          class = "varnolitex_set_error")
  }
  again <- unique(set_names[duplicated(set_names)])
  if (length(again)) {
    abort("`sets` has duplicated set names: ", show_values(again), ".",
          class = "varnolitex_set_error")
  }
  for (i in seq_along(sets)) {
    s <- sets[[i]]
    if (is.factor(s)) s <- as.character(s)
    if (is.null(s)) s <- character()
    if (!(is.character(s) || is.numeric(s)) || !is.null(dim(s))) {
      abort("set \"", set_names[i], "\" of `sets` must hold feature names or positions; ",
            "it is ", describe(s), ".", class = "varnolitex_set_error")
    }
    sets[[i]] <- as.vector(s)
  }
  sets
}

# Members as 0-based positions, once per call: unknown names are dropped,
# duplicates removed, and positions outside 1..n refused.
match_sets <- function(sets, features, n) {
  by_name <- vapply(sets, is.character, logical(1))
  if (any(by_name)) {
    if (is.null(features)) {
      abort("`x` has no feature names, but `sets` holds names; give `x` names ",
            "(row names for a matrix) or use positions in `sets`.",
            class = "varnolitex_feature_error")
    }
    again <- unique(features[duplicated(features) & !is.na(features) & nzchar(features)])
    if (length(again)) {
      abort("`x` has duplicated feature names: ", show_values(again), ".",
            class = "varnolitex_feature_error")
    }
  }
  matched <- lapply(seq_along(sets), function(i) {
    s <- sets[[i]]
    if (by_name[i]) {
      p <- match(s, features, incomparables = c(NA, ""))
      p <- p[!is.na(p)]
    } else {
      bad <- is.na(s) | s < 1 | s > n | s != trunc(s)
      if (any(bad)) {
        abort("set \"", names(sets)[i], "\" of `sets` has positions that are not whole numbers in 1..", n,
              ": ", show_values(s[bad]), ".", class = "varnolitex_set_error")
      }
      p <- s
    }
    as.integer(unique(p)) - 1L
  })
  names(matched) <- names(sets)
  matched
}

# Keeps the sets whose size after matching lies in [min_size, max_size].
filter_sets <- function(matched, min_size, max_size) {
  size <- lengths(matched)
  small <- size < min_size
  large <- size > max_size
  if (any(small | large)) {
    why <- c(
      if (any(small)) sprintf("%d with fewer than %s members", sum(small), format(min_size)),
      if (any(large)) sprintf("%d with more than %s members", sum(large), format(max_size))
    )
    message(sprintf("Left out %d of %d sets after matching to the features: %s.",
                    sum(small | large), length(matched), paste(why, collapse = " and ")))
  }
  matched[!(small | large)]
}
