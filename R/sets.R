# Any accepted form of `sets` as a named list of character vectors (feature
# names) or numeric vectors (positions counted from 1).
as_set_list <- function(sets) {
  if (inherits(sets, "GeneSetCollection")) {
    need_package("GSEABase", "Reading a GeneSetCollection", class = "varnolitex_set_error")
    return(structure(check_set_list(GSEABase::geneIds(sets)),
                     description = collection_descriptions(sets)))
  }
  if (is.character(sets) && is.null(dim(sets))) {
    if (!is.null(names(sets))) {
      abort("`sets` is a named character vector; give sets as a list, such as ",
            "`list(", names(sets)[1L], " = c(\"", sets[1L], "\", ...))`.",
            class = "varnolitex_set_error")
    }
    if (length(sets) == 1L && !is.na(sets)) {
      # A dangling link is left to read_gmt(), which says where it points.
      link <- Sys.readlink(sets)
      if (!file.exists(sets) && (is.na(link) || !nzchar(link))) {
        abort("`sets` is a single string, which is read as the path of a GMT file, but there ",
              "is no file \"", sets, "\". To score one set, give it as a list: ",
              "`list(my_set = c(\"", sets, "\", ...))`.", class = "varnolitex_set_error")
      }
      return(check_set_list(read_gmt(sets)))
    }
  }
  if (is.data.frame(sets)) return(check_set_list(long_sets(sets)))
  if (is.character(sets) && is.null(dim(sets))) {
    abort("`sets` is a character vector of ", big(length(sets)),
          if (length(sets) == 1L) " string" else " strings", ". To score its names as one ",
          "set, give it as a list: `list(my_set = sets)`; for several sets, a named list of ",
          "character vectors; a GMT file is given by its path as a single string.",
          class = "varnolitex_set_error")
  }
  if (!is.list(sets)) {
    abort("`sets` must be a named list of feature sets, a data frame with one row per ",
          "(set, feature) pair, or the path of a GMT file; not ", describe(sets), ".",
          class = "varnolitex_set_error")
  }
  check_set_list(unclass(sets))
}

# Column names, lower-cased with dots, dashes and spaces as underscores, that
# a long data frame's set and feature columns are recognised by.
set_column_names <- c("set", "set_name", "set_id", "gene_set", "geneset", "gs_name",
                      "pathway", "term")
feature_column_names <- c("feature", "feature_name", "feature_id", "gene", "gene_name",
                          "gene_symbol", "symbol", "gene_id", "entrez_id", "ensembl_id",
                          "member")

# A long data frame of (set, feature) rows as a list of sets: the columns are
# chosen by name when both are recognised, otherwise the first two.
long_sets <- function(sets) {
  if (ncol(sets) < 2L) {
    abort("`sets` as a data frame needs two columns: set name, then feature name.",
          class = "varnolitex_set_error")
  }
  key <- gsub("[. -]", "_", tolower(names(sets)))
  set_col <- match(set_column_names, key)
  feature_col <- match(feature_column_names, key)
  set_col <- set_col[!is.na(set_col)][1L]
  feature_col <- feature_col[!is.na(feature_col)][1L]
  if (is.na(set_col) || is.na(feature_col)) {
    set_col <- 1L
    feature_col <- 2L
  }
  set <- as.character(sets[[set_col]])
  if (anyNA(set) || !all(nzchar(set))) {
    abort("`sets` has rows with no set name in its column \"", names(sets)[set_col], "\".",
          class = "varnolitex_set_error")
  }
  members <- sets[[feature_col]]
  if (is.factor(members)) members <- as.character(members)
  keep <- !is.na(members)
  split(members[keep], factor(set, levels = unique(set))[keep])
}

# A named list of plain character vectors, nearly always what is given,
# needs one look at each set and nothing else: no set in it is signed, and
# check_set_list() would return it as it is. FALSE sends a list to the
# checks in R, which return such a list unchanged.
plain_set_list <- function(sets) .Call(k_plain_sets$address, sets)

check_set_list <- function(sets, arg = "sets") {
  if (plain_set_list(sets)) return(sets)
  set_names <- names(sets)
  if (is.null(set_names)) set_names <- rep("", length(sets))
  unnamed <- sum(is.na(set_names) | !nzchar(set_names))
  if (unnamed) {
    abort("`", arg, "` has ", unnamed, if (unnamed == 1L) " set" else " sets", " with no name. ",
          "Every set needs a name to label its scores: name them, for example ",
          "`names(", arg, ") <- paste0(\"set\", seq_along(", arg, "))`.",
          class = "varnolitex_set_error", unnamed = which(is.na(set_names) | !nzchar(set_names)))
  }
  again <- unique(set_names[duplicated(set_names)])
  if (length(again)) {
    abort("`", arg, "` has duplicated set names: ", show_values(again), ".",
          class = "varnolitex_set_error")
  }
  # Plain character and numeric vectors, nearly always all of them, need no
  # work; only the others are looked at one by one.
  type <- vapply(sets, typeof, "", USE.NAMES = FALSE)
  plain <- type %in% c("character", "integer", "double") & !lengths(lapply(sets, attributes))
  for (i in which(!plain)) {
    s <- sets[[i]]
    if (is.factor(s)) s <- as.character(s)
    if (is.null(s)) s <- character()
    s <- plain_doubles(s, sprintf("set \"%s\" of `%s`", set_names[i], arg),
                       "varnolitex_set_error")
    if (!(is.character(s) || is.numeric(s)) || !is.null(dim(s))) {
      abort("set \"", set_names[i], "\" of `", arg, "` must hold feature names or positions; ",
            "it is ", describe(s), ".", class = "varnolitex_set_error")
    }
    sets[[i]] <- as.vector(s)
  }
  sets
}

# Members as 0-based positions, once per call: unknown names are dropped,
# duplicates removed (first occurrence kept), and numbers read as positions
# only when `x` has no feature names or `positions` is TRUE. Sets of names,
# nearly always what is given, are matched by the kernel in one pass over
# their members; positions, names matched ignoring versions and names in
# mixed encodings are matched in R in groups of about `chunk` members (so
# that the memory beyond the result stays that of one group) and the kernel
# drops what repeats. `by_name`, when the caller knows it, says which sets
# hold names.
match_sets <- function(sets, features, n, arg = "sets", positions = FALSE, chunk = 2^18,
                       by_name = NULL) {
  if (is.null(by_name)) by_name <- vapply(sets, is.character, logical(1), USE.NAMES = FALSE)
  named <- any(by_name)
  all_named <- named && all(by_name)
  got <- NULL
  if (all_named && !is.null(features)) {
    # NULL positions: names in mixed encodings, which match() translates.
    got <- .Call(k_match_names$address, sets, features)
    # Nearly always: distinct feature names, none an accession id that could
    # carry a version, and some member matched. The kernel has set the
    # result's names and counts.
    if (!is.null(got[[1L]]) && !got[[3L]] && !got[[4L]] && got[[2L]] > 0) return(got[[1L]])
  }
  size <- lengths(sets)
  if (!all_named && !is.null(features) && !isTRUE(positions)) {
    first <- which(!by_name & size > 0L)[1L]
    if (!is.na(first)) {
      abort("set \"", names(sets)[first], "\" of `", arg, "` holds numbers, but `x` has ",
            "feature names, so they are not read as row positions. Give ids such as ",
            "Entrez gene ids as character strings with `as.character()` (for a list of ",
            "sets, `lapply(", arg, ", as.character)`), or ask for row positions with ",
            "`positions = TRUE`.", class = "varnolitex_set_error")
    }
  }
  if (named) {
    if (is.null(features)) {
      abort("`x` has no feature names, but `", arg, "` holds names; give `x` names ",
            "(row names for a matrix) or use positions in `", arg, "`.",
            class = "varnolitex_feature_error")
    }
    if (is.null(got[[1L]])) {
      got <- NULL
      if (anyDuplicated(features)) repeated_features(features)
    } else if (got[[3L]] > 0L) {
      repeated_features(features)
    }
  }
  name_sets <- if (all_named) sets else sets[by_name]
  versions <- if (named && (is.null(got) || got[[4L]])) version_keys(name_sets, features, arg)
  given <- sum(as.double(size))
  loose <- NULL
  if (!is.null(got) && is.null(versions)) {
    matched <- got[[1L]]
    attributes(matched) <- NULL
    found <- got[[2L]]
    named_found <- found > 0
  } else {
    matched <- vector("list", length(sets))
    found <- 0
    named_found <- FALSE
    keys <- if (is.null(versions)) features else versions
    for (i in set_groups(size, chunk)) {
      at <- group_positions(sets[i], size[i], by_name[i], keys, n, arg, chunk)
      if (!is.null(versions)) loose <- unique(c(loose, attr(at, "loose")))
      named_found <- named_found || isTRUE(attr(at, "named_found"))
      part <- .Call(k_split_positions$address, at, as.double(size[i]), as.integer(n))
      matched[i] <- part[[1L]]
      found <- found + part[[2L]]
    }
  }
  if (length(loose)) tell_versions(features, loose, arg)
  if (named && !named_found && any(by_name & size > 0L)) {
    warn_unmatched(unique(unlist(name_sets, use.names = FALSE)), features, arg)
  }
  names(matched) <- names(sets)
  attr(matched, "members") <- c(given = given, matched = found)
  matched
}

repeated_features <- function(features) {
  again <- unique(features[duplicated(features) & !is.na(features) & nzchar(features)])
  if (length(again)) {
    abort("`x` has duplicated feature names: ", show_values(again), ", so a member could ",
          "match more than one. Make them unique first: for a matrix, keep the first row of ",
          "each name with `x[!duplicated(rownames(x)), ]`, or sum the rows of each name with ",
          "`rowsum(x, rownames(x))`.", class = "varnolitex_feature_error", features = again)
  }
}

# Consecutive runs of sets of about `chunk` members in all; a set longer than
# `chunk` is a run of its own.
set_groups <- function(size, chunk) {
  k <- length(size)
  if (!k) return(list())
  if (sum(as.double(size)) < chunk) return(list(seq_len(k)))
  long <- size > chunk
  id <- floor((cumsum(as.double(size)) - size) / chunk)
  start <- c(TRUE, id[-1L] != id[-k]) | long | c(FALSE, long[-k])
  if (all(!start[-1L])) return(list(seq_len(k)))
  unname(split(seq_len(k), cumsum(start)))
}

# One run of sets as 1-based positions or NA, one integer vector, with the
# attributes "named_found" (whether any name matched) and, when `features`
# are keys without versions, "loose" (the features matched by them).
group_positions <- function(sets, size, by_name, features, n, arg, chunk = 2^18) {
  if (!any(by_name)) return(check_positions(sets, n, arg, chunk))
  names_given <- if (length(sets) == 1L) sets[[1L]] else {
    unlist(if (all(by_name)) sets else sets[by_name], use.names = FALSE)
  }
  if (!is.null(attr(features, "given"))) {
    at <- match(unversioned_members(names_given, features), features, incomparables = c(NA, ""))
    loose <- unique(at[!is.na(at) & names_given != attr(features, "given")[at]])
  } else {
    at <- match(names_given, features, incomparables = c(NA, ""))
    loose <- NULL
  }
  named_found <- !all(is.na(at))
  if (!all(by_name)) {
    p <- integer(sum(size))
    p[rep(by_name, size)] <- at
    p[rep(!by_name, size)] <- check_positions(sets[!by_name], n, arg)
    at <- p
  }
  attr(at, "named_found") <- named_found
  attr(at, "loose") <- loose
  at
}

# Accession ids that carry versions: Ensembl (ENSG00000000003.10, of any
# species) and RefSeq (NM_000014.6). Symbols such as "AC092580.4" or
# "RP11-34P13.7" end like versions but are names of their own, so no other
# shape is read as versioned.
versioned_id <- "^(ENS[A-Z]*[0-9]{6,}|[A-Z]{2}_[0-9]{6,})[.][0-9]+$"
unversioned_id <- "^(ENS[A-Z]*[0-9]{6,}|[A-Z]{2}_[0-9]{6,})$"

drop_versions <- function(ids) sub(versioned_id, "\\1", ids, perl = TRUE)

# When the features carry versions and the members do not, or the other way
# round, the features with their versions dropped (the names as given in the
# attribute "given"), to match the members with theirs dropped; otherwise
# NULL. The members are looked at only when the features are accession ids,
# and each distinct member once (attributes "members" and "member_keys").
version_keys <- function(sets, features, arg) {
  # Both shapes start with "ENS" or hold "_": features that do neither are
  # never read through the patterns.
  if (!any(startsWith(features, "ENS"), na.rm = TRUE) &&
      !any(grepl("_", features, fixed = TRUE, useBytes = TRUE))) {
    return(NULL)
  }
  feature_versions <- grepl(versioned_id, features, perl = TRUE)
  if (!any(feature_versions) && !any(grepl(unversioned_id, features, perl = TRUE))) {
    return(NULL)
  }
  members <- unique(unlist(sets, use.names = FALSE))
  other <- if (any(feature_versions)) unversioned_id else versioned_id
  if (!any(grepl(other, members, perl = TRUE))) return(NULL)
  keys <- drop_versions(features)
  clash <- duplicated(keys) & !is.na(keys) & nzchar(keys)
  if (any(clash)) {
    both <- features[keys %in% keys[clash][1L]]
    abort("`x` has features that differ only by their version: ", show_values(both),
          ". Members of `", arg, "` without versions cannot tell them apart; keep one ",
          "of them, or give the members with versions.",
          class = c("varnolitex_version_error", "varnolitex_feature_error"))
  }
  structure(keys, given = features, members = members, member_keys = drop_versions(members))
}

unversioned_members <- function(ids, keys) {
  attr(keys, "member_keys")[match(ids, attr(keys, "members"))]
}

# Says once per call how many features were matched by ignoring versions.
tell_versions <- function(features, loose, arg) {
  first <- features[loose[1L]]
  example <- if (grepl(versioned_id, first, perl = TRUE)) {
    sprintf("\"%s\" as \"%s\"", first, drop_versions(first))
  } else {
    sprintf("\"%s\" for \"%s.*\"", first, first)
  }
  message(structure(
    class = c("varnolitex_version_message", "message", "condition"),
    list(message = sprintf(paste0("Matched %s %s of `x` to members of `%s` by ignoring ",
                                  "version suffixes (%s).\n"),
                           big(length(loose)),
                           if (length(loose) == 1L) "feature" else "features", arg, example),
         call = NULL)
  ))
}
# Set numbers 1..k as a factor with k levels, without factor()'s sorting,
# so that split() gives one element per set, empty ones included.
set_factor <- function(set_of, k) {
  f <- as.integer(set_of)
  attributes(f) <- list(levels = as.character(seq_len(k)), class = "factor")
  f
}

# Positions of the numeric sets as one integer vector, each checked to be a
# whole number in 1..n.
check_positions <- function(sets, n, arg, chunk = 2^18) {
  if (length(sets) == 1L && length(sets[[1L]]) > chunk) {
    # A set far longer than `x` is checked a chunk at a time, so that a bad
    # one is refused without a pass over the whole of it in memory.
    s <- sets[[1L]]
    len <- length(s)
    for (start in seq.int(1, len, by = chunk)) {
      part <- list(s[seq.int(start, min(len, start + chunk - 1))])
      names(part) <- names(sets)
      check_positions(part, n, arg, Inf)
    }
    return(as.integer(s))
  }
  bad_set <- function(i, what, bad) {
    abort("set \"", names(sets)[i], "\" of `", arg, "` has positions ", what, ": ",
          show_values(bad), ".", class = "varnolitex_set_error")
  }
  # One set is read where it is: it may be far longer than `x`.
  s <- if (length(sets) == 1L) sets[[1L]] else unlist(sets, use.names = FALSE)
  if (!length(s)) return(integer())
  # The usual case, checked without allocating: whole numbers in range.
  if (!anyNA(s) && min(s) >= 1 && max(s) <= n && (is.integer(s) || all(s == trunc(s)))) {
    return(as.integer(s))
  }
  bad <- is.na(s) | s != trunc(s)
  outside <- !bad & (s < 1 | s > n)
  if (any(bad | outside)) {
    set_of <- rep.int(seq_along(sets), lengths(sets))
    first <- set_of[which(bad | outside)[1L]]
    mine <- set_of == first
    if (any(bad[mine])) bad_set(first, "that are missing or not whole numbers", s[mine & bad])
    bad_set(first, paste0("outside 1..", n), s[mine & outside])
  }
  as.integer(s)
}

warn_unmatched <- function(members, features, arg) {
  warn("No member of any set in `", arg, "` matches a feature name of `x`. Members such as ",
       show_values(unique(members), 3L), " sit beside feature names such as ",
       show_values(features, 3L), "; check the kind of identifier (symbols, Entrez or ",
       "Ensembl ids, versions) and, for a data frame, which column is which. To convert ",
       "the members to the features' kind of id, use `wks_map_ids()`.",
       class = "varnolitex_match_warning")
}

# Keeps the sets whose size after matching lies in [min_size, max_size].
filter_sets <- function(matched, min_size, max_size) {
  size <- lengths(matched)
  out <- size < min_size | size > max_size
  if (any(out)) {
    small <- size < min_size
    large <- size > max_size
    members <- attr(matched, "members")
    share <- if (!is.null(members) && members[["given"]] > 0) {
      sprintf("; %s of the %s members matched a feature",
              percent(members[["matched"]] / members[["given"]]),
              big(members[["given"]]))
    }
    left_out(out, sum(small), sum(large), size, min_size, max_size,
             if (is.null(share)) "" else share)
  }
  # Only a `min_size` of 0 or less keeps empty sets.
  if (min_size <= 0) note_empty(sum(size == 0 & !out))
  if (any(out)) return(matched[!out])
  attr(matched, "members") <- NULL
  matched
}

# Says which sets were left out by size: a message, or a warning when no set
# is left, since the empty result is then rarely what was meant.
left_out <- function(out, small, large, size, min_size, max_size, tail = "") {
  why <- c(
    if (small) sprintf("%s with %s", big(small), if (min_size <= 1) "no members" else
      sprintf("fewer than %s members", big(min_size))),
    if (large) sprintf("%s with more than %s members", big(large), big(max_size))
  )
  text <- sprintf("Left out %s of %s sets after matching to the features: %s%s.",
                  big(sum(out)), big(length(out)), paste(why, collapse = " and "), tail)
  if (!all(out)) return(message(text))
  sizes <- if (length(size) <= 5L) paste(size, collapse = ", ") else if (min(size) == max(size))
    sprintf("all %s", big(min(size))) else sprintf("from %s to %s", big(min(size)), big(max(size)))
  warn(text, " No set is left to score: their sizes after matching are ", sizes,
       ", beside `min_size = ", big(min_size), "` and `max_size = ", big(max_size), "`.",
       class = "varnolitex_size_warning")
}

# With `min_size = 0`, sets left with no member are scored, -1 by the
# routine's convention: the user is told how many.
note_empty <- function(n, what = if (n == 1L) "set" else "sets") {
  if (n) {
    message(sprintf(paste0("Kept %d %s with no member matching a feature (`min_size` is 0): ",
                           "an empty set scores -1."), n, what))
  }
}

# The sets kept after matching, as entries of the scorer: a signed set
# is kept only when both halves lie in [min_size, max_size].
keep_sets <- function(matched, layout, min_size, max_size) {
  if (is.null(layout)) {
    kept <- filter_sets(matched, min_size, max_size)
    k <- length(kept)
    return(list(positions = kept, names = names(kept), signed = logical(k), up = seq_len(k),
                down = rep.int(NA_integer_, k), size = lengths(kept), size_up = NULL,
                size_down = NULL))
  }
  size <- lengths(matched)
  fits <- size >= min_size & size <= max_size
  has_down <- !is.na(layout$down)
  down <- ifelse(has_down, layout$down, layout$up)
  keep <- fits[layout$up] & fits[down]
  if (!all(keep)) {
    small <- size < min_size
    large <- size > max_size
    count <- function(out) sum(!keep & (out[layout$up] | out[down]))
    left_out(!keep, count(small), count(large), size, min_size, max_size,
             " (a signed set is left out when either half is)")
  }
  empty <- sum(keep & (size[layout$up] == 0 | size[down] == 0))
  note_empty(empty, if (empty == 1L) "set or signed half" else "sets or signed halves")
  entries <- sort(c(layout$up[keep], layout$down[keep & has_down]))
  renumber <- match(seq_along(matched), entries)
  up_size <- size[layout$up[keep]]
  down_size <- ifelse(has_down[keep], size[down[keep]], NA_integer_)
  list(positions = matched[entries], names = layout$names[keep], signed = has_down[keep],
       up = renumber[layout$up[keep]], down = renumber[layout$down[keep]],
       size = ifelse(is.na(down_size), up_size, up_size + down_size),
       size_up = ifelse(has_down[keep], up_size, NA_integer_), size_down = down_size)
}
