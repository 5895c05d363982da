#' Map the members of feature sets to another kind of identifier
#'
#' Gene sets and data often name genes differently: sets in Entrez gene ids
#' (as Gene Ontology's in org.Hs.eg.db), data in Ensembl ids or symbols.
#' `wks_map_ids()` translates every member of every set through an
#' \pkg{AnnotationDbi} database, such as `org.Hs.eg.db` or a chip's
#' annotation package, so that the sets match the features of `x`.
#'
#' A member with several targets (one Entrez gene with two Ensembl genes, for
#' example) keeps all of them; members with no target are dropped; members of
#' a set that map to one target count once. A message says how many distinct
#' identifiers mapped to one target, to several and to none, and the
#' attribute `"mapping"` of the result holds the same counts. Sets keep
#' their names, descriptions and signs; a set none of whose members map is
#' kept empty, so that [wks_score()] leaves it out by its size and says so.
#' When no member at all is an id of the kind `from` (Entrez ids given with
#' `from = "SYMBOL"`, say), the call is refused with an error of class
#' `varnolitex_ids_error` that shows a few members and names the common
#' kinds of id they are keys of.
#'
#' Versions need no mapping: Ensembl and RefSeq ids with version suffixes
#' (`ENSG00000000003.10`) match members without them, and the other way round.
#'
#' @section Probe-level data:
#' A microarray's `x` is measured per probe, and several probes may measure
#' one gene. Scoring sets of probes works as it is: map the sets' genes to
#' probe ids with the chip's annotation package (`from = "ENTREZID", to =
#' "PROBEID"`), and each probe of a gene becomes a member. To score genes
#' instead, collapse the probes first; which probe speaks for a gene (the
#' most variable one, their mean, the one best annotated) is a choice about
#' the chip and the study, so it is left to the user. For the most variable
#' probe of each gene, by interquartile range:
#'
#' ```
#' gene <- AnnotationDbi::mapIds(hgu95av2.db::hgu95av2.db, rownames(x),
#'                               "ENTREZID", "PROBEID")
#' spread <- apply(x, 1, IQR)
#' best <- order(gene, -spread)                   # by gene, most variable first
#' best <- best[!is.na(gene[best]) & !duplicated(gene[best])]
#' genes <- x[best, ]
#' rownames(genes) <- gene[best]
#' ```
#'
#' and for their mean, `rowsum(x[!is.na(gene), ], gene[!is.na(gene)]) /
#' as.vector(table(gene))`.
#'
#' @param sets The feature sets, in any form [wks_score()] takes: a named
#'   list (of plain or signed sets), a long data frame, the path of a GMT
#'   file, or a `GeneSetCollection`.
#' @param from,to The kinds of identifier to map from and to, as the
#'   database names them: `from` one of its [AnnotationDbi::keytypes()] and
#'   `to` one of its [AnnotationDbi::columns()], such as `"ENTREZID"`,
#'   `"ENSEMBL"`, `"SYMBOL"` or `"PROBEID"`.
#' @param db The database: an \pkg{AnnotationDbi} object such as
#'   `org.Hs.eg.db::org.Hs.eg.db`, or the name of its package, such as
#'   `"org.Hs.eg.db"`.
#' @return The sets as a named list, members mapped, signed sets as
#'   `list(up = , down = )`, with the attribute `"description"` when the sets
#'   have descriptions and the attribute `"mapping"`: a named vector of the
#'   numbers of distinct identifiers `given`, mapped to `one` target, to
#'   `several` and to `none`, and the numbers of `members_dropped` (members
#'   of sets, repeats included, that mapped to nothing) and of `sets_empty`.
#' @seealso [wks_score()], which matches the mapped sets to the features;
#'   `vignette("questions")` on identifiers that do not match.
#' @export
#' @examplesIf requireNamespace("org.Hs.eg.db", quietly = TRUE)
#' sets <- list(glycolysis = c("2023", "5230", "7167", "226"),
#'              unknown = c("5230", "not-an-id"))
#' ensembl <- wks_map_ids(sets, from = "ENTREZID", to = "ENSEMBL", db = "org.Hs.eg.db")
#' ensembl
#' attr(ensembl, "mapping")
wks_map_ids <- function(sets, from, to, db) {
  db <- annotation_db(db)
  for (arg in c("from", "to")) {
    value <- get(arg)
    if (!(is.character(value) && length(value) == 1L && !is.na(value))) {
      abort("`", arg, "` must be one kind of identifier, such as \"ENTREZID\".",
            class = "varnolitex_ids_error")
    }
  }
  known <- list(from = AnnotationDbi::keytypes(db), to = AnnotationDbi::columns(db))
  for (arg in c("from", "to")) {
    if (!get(arg) %in% known[[arg]]) {
      abort("`", arg, "` is \"", get(arg), "\", which the database does not ",
            if (arg == "from") "map from" else "map to", "; it knows ",
            show_values(known[[arg]], 40L), ".", class = "varnolitex_ids_error")
    }
  }
  entries <- set_entries(sets)
  if (!length(entries$sets)) {
    abort("`sets` holds no set, so there is nothing to map.", class = "varnolitex_ids_error")
  }
  members <- lapply(entries$sets, function(s) as.character(s[!is.na(s)]))
  ids <- unique(unlist(members, use.names = FALSE))
  targets <- id_targets(db, ids, from, to)
  mapped <- map_members(members, ids, targets)
  counts <- lengths(targets)
  dropped <- sum(!unlist(members, use.names = FALSE) %in% ids[counts > 0L])
  out <- rebuild_sets(mapped, entries$layout)
  empty <- sum(lengths(mapped) == 0L)
  mapping <- c(given = length(ids), one = sum(counts == 1L), several = sum(counts > 1L),
               none = sum(counts == 0L), members_dropped = dropped, sets_empty = empty)
  message(sprintf(paste0("Mapped %s distinct %s ids to %s: %s to one, %s to several (all kept), ",
                         "%s to none (%s %s dropped)%s."),
                  big(mapping[["given"]]), from, to, big(mapping[["one"]]),
                  big(mapping[["several"]]), big(mapping[["none"]]), big(dropped),
                  if (dropped == 1L) "member" else "members",
                  if (empty) sprintf("; %s %s no member left", big(empty),
                                     if (empty == 1L) "set has" else "sets have") else ""))
  if (!is.null(entries$description)) attr(out, "description") <- entries$description
  attr(out, "mapping") <- mapping
  out
}

annotation_db <- function(db) {
  if (is.character(db) && length(db) == 1L && !is.na(db)) {
    need_package(db, "`db`", class = "varnolitex_ids_error")
    db <- getExportedValue(db, db)
  }
  need_package("AnnotationDbi", "wks_map_ids()", class = "varnolitex_ids_error")
  if (!methods::is(db, "AnnotationDb")) {
    abort("`db` must be an AnnotationDbi database such as org.Hs.eg.db::org.Hs.eg.db, or ",
          "the name of its package; not ", describe(db), ".", class = "varnolitex_ids_error")
  }
  db
}

# The sets as plain entries (a signed set's halves as two), with the layout
# that puts them back together and the sets' descriptions.
set_entries <- function(sets) {
  description <- if (is.list(sets) && !is.data.frame(sets)) set_descriptions(sets)
  signed <- signed_sets(sets)
  entries <- as_set_list(signed$sets)
  if (is.null(description) && is.null(signed$layout)) description <- set_descriptions(entries)
  if (!is.null(description)) description <- unname(description)
  list(sets = entries, layout = signed$layout, description = description)
}

# Each id's targets, a list named by id; ids the database does not know map
# to nothing. When none is known, the sets almost surely hold another kind
# of id than `from`, which is refused rather than mapped to empty sets.
id_targets <- function(db, ids, from, to) {
  valid <- ids[ids %in% AnnotationDbi::keys(db, keytype = from)]
  if (length(ids) && !length(valid)) no_key_error(db, ids, from)
  if (!length(valid)) return(stats::setNames(vector("list", length(ids)), ids))
  table <- suppressMessages(AnnotationDbi::select(db, keys = valid, columns = to,
                                                  keytype = from))
  table <- table[!is.na(table[[to]]) & nzchar(table[[to]]), c(from, to), drop = FALSE]
  table <- unique(table)
  split(table[[to]], factor(table[[from]], levels = ids))
}

# Names the kinds of id, among the common ones the database knows, that a
# sample of the members are keys of, so that the message says what to give.
no_key_error <- function(db, ids, from) {
  common <- c("ENTREZID", "SYMBOL", "ALIAS", "ENSEMBL", "REFSEQ", "UNIPROT", "PROBEID",
              "GENENAME", "ENSEMBLTRANS", "ENSEMBLPROT")
  candidates <- setdiff(intersect(common, AnnotationDbi::keytypes(db)), from)
  sample <- utils::head(ids, 200L)
  fits <- candidates[vapply(candidates, function(keytype) {
    any(sample %in% AnnotationDbi::keys(db, keytype = keytype))
  }, logical(1))]
  abort("No member of `sets` is among the database's ", from, " ids (`from = \"", from, "\"`); ",
        "the members include ", show_values(ids), ". ",
        if (length(fits)) {
          paste0("They look like ", paste(fits, collapse = " or "), " ids: give `from = \"",
                 fits[1L], "\"`.")
        } else {
          "Give as `from` the kind of id the sets hold (see AnnotationDbi::keytypes(db))."
        },
        class = "varnolitex_ids_error", from = from, members = utils::head(ids, 5L),
        keytypes = fits)
}

# Every set's members replaced by their targets, repeats dropped, all sets
# in one pass: each member's targets are a run of the targets laid end to end.
map_members <- function(members, ids, targets) {
  counts <- lengths(targets)
  flat <- as.character(unlist(targets, use.names = FALSE))
  code <- match(flat, unique(flat))
  at <- match(unlist(members, use.names = FALSE), ids)
  n <- counts[at]
  pick <- sequence(n, from = cumsum(counts)[at] - n + 1L)
  set_of <- rep.int(rep.int(seq_along(members), lengths(members)), n)
  again <- duplicated(set_of * (length(flat) + 1) + code[pick])
  out <- split(flat[pick][!again], set_factor(set_of[!again], length(members)))
  names(out) <- names(members)
  out
}

rebuild_sets <- function(mapped, layout) {
  if (is.null(layout)) return(mapped)
  out <- lapply(seq_along(layout$names), function(i) {
    if (!layout$signed[i]) return(mapped[[layout$up[i]]])
    list(up = mapped[[layout$up[i]]], down = mapped[[layout$down[i]]])
  })
  names(out) <- layout$names
  out
}
