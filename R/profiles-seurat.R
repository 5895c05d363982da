# Seurat objects: the normalised data of one assay is scored, sparse as it
# is held, through SeuratObject's own accessors; the scores come back as a
# new assay of the same object.

#' @export
as_profiles.Seurat <- function(x, assay = NULL, new_assay = NULL, ...) {
  scored <- seurat_assay(x, assay)
  # Checked before scoring, not after.
  if (!is.null(new_assay)) check_new_assay(new_assay, scored)
  values <- seurat_data(x, scored)
  if (unnormalised(x, scored, values)) {
    tell(sprintf(paste0("Assay \"%s\" of `x` holds the same values in its data as in its ",
                        "counts: it was not normalised, and counts are scored. Normalise it ",
                        "first (Seurat::NormalizeData()) to score log-normalised values."),
                 scored), class = "varnolitex_assay_message", assay = scored)
  }
  profiles <- as_profiles(values)
  profiles$assay <- scored
  profiles
}

# Whether an assay's data are its counts, as CreateSeuratObject() leaves them.
unnormalised <- function(x, assay, values) {
  counts <- tryCatch(seurat_layer(x, assay, "counts"), error = function(e) NULL)
  !is.null(counts) && prod(dim(values)) > 0 && identical(counts, values)
}

#' @export
as_result.Seurat <- function(x, result, new_assay = "sets", assay = NULL, ...) {
  check_new_assay(new_assay, seurat_assay(x, assay))
  values <- result$scores
  record <- scores_record(result$record)
  sets <- rownames(values)
  # Seurat refuses "_" and "|" in feature names and would change them with a
  # warning of its own; change them here, and keep the names as given.
  written <- gsub("[_|]", "-", sets)
  if (anyDuplicated(written)) {
    clash <- sets[written %in% written[duplicated(written)]]
    abort("Set names differ only in \"_\", \"|\" or \"-\", which a Seurat assay cannot tell ",
          "apart: ", show_values(clash), ". Rename the sets.", class = "varnolitex_set_error")
  }
  changed <- sum(written != sets)
  if (changed) {
    text <- sprintf(paste("%d set %s \"_\" or \"|\", which Seurat does not allow in",
                          "feature names: assay \"%s\" writes %s with \"-\", and the column",
                          "`set` of its feature metadata keeps %s as given."),
                    changed, if (changed == 1L) "name holds" else "names hold", new_assay,
                    if (changed == 1L) "it" else "them", if (changed == 1L) "it" else "them")
    message(text)
  }
  rownames(values) <- written
  added <- SeuratObject::CreateAssayObject(data = values)
  features <- data.frame(set = sets, set_size = result$sets$set_size, row.names = written)
  if (!is.null(result$sets$description)) features$description <- result$sets$description
  added <- SeuratObject::AddMetaData(added, metadata = features)
  # The null's p, z and fdr go beside the scores as assays of their own,
  # with the same features, so that Seurat's plots and wks_p() read them.
  null <- intersect(c("p", "z", "fdr"), names(result$per_score))
  if (length(null)) {
    record$null_assays <- stats::setNames(paste0(new_assay, "_", null), null)
    scored <- seurat_assay(x, assay)
    if (scored %in% record$null_assays) {
      abort("`new_assay` \"", new_assay, "\" would write the null's ", "results over the ",
            "assay that was scored, \"", scored, "\"; choose another name.",
            class = "varnolitex_x_error")
    }
  }
  if (methods::.hasSlot(added, "misc")) methods::slot(added, "misc") <- list(varnolitex = record)
  x[[new_assay]] <- added
  for (what in null) {
    values <- result$per_score[[what]]
    dimnames(values) <- list(written, colnames(x))
    extra <- SeuratObject::CreateAssayObject(data = values)
    # A key of letters and digits, which Seurat asks for.
    SeuratObject::Key(extra) <- paste0(gsub("[^[:alnum:]]", "", record$null_assays[[what]]), "_")
    x[[record$null_assays[[what]]]] <- extra
  }
  x
}

# p, z or fdr of the scores last added to a Seurat object with a null.
seurat_null <- function(x, what) {
  for (assay in rev(SeuratObject::Assays(x))) {
    misc <- if (methods::.hasSlot(x[[assay]], "misc")) methods::slot(x[[assay]], "misc")
    names <- misc$varnolitex$null_assays
    if (is.null(names)) next
    values <- as.matrix(seurat_data(x, names[[what]]))
    rownames(values) <- x[[assay]][[]]$set
    return(values)
  }
  abort("`x` holds no scores made with a null, so it has no `", what, "`; score it with ",
        "`null =`, for example `wks_score(x, sets, null = 1000)`.",
        class = "varnolitex_null_error")
}

check_new_assay <- function(new_assay, scored) {
  if (!(is.character(new_assay) && length(new_assay) == 1L && !is.na(new_assay) &&
        nzchar(new_assay))) {
    abort("`new_assay` must be one non-empty string; not ",
          if (is.character(new_assay)) show_values(new_assay) else describe(new_assay), ".",
          class = "varnolitex_x_error")
  }
  if (identical(new_assay, scored)) {
    abort("`new_assay` is \"", new_assay, "\", the assay that was scored; choose another ",
          "name, so that its data is kept.", class = "varnolitex_x_error")
  }
}

# The name of the assay to score: the default one, or the one `assay` names
# or numbers.
seurat_assay <- function(x, assay) {
  need_package("SeuratObject", "Scoring a Seurat object")
  available <- SeuratObject::Assays(x)
  if (is.null(assay)) return(SeuratObject::DefaultAssay(x))
  ok <- length(assay) == 1L && !is.na(assay) &&
    (is.character(assay) && assay %in% available ||
       is.numeric(assay) && assay >= 1 && assay <= length(available) && assay == trunc(assay))
  if (!ok) {
    abort("`assay` must name or number one of the ", length(available), " assays of `x` (",
          show_values(available), ").", class = "varnolitex_x_error")
  }
  if (is.numeric(assay)) available[assay] else assay
}

# The assay's normalised data, as its own accessors give it: a layer of
# SeuratObject 5 and later, a slot before.
seurat_data <- function(x, assay) {
  namespace <- asNamespace("SeuratObject")
  layered <- exists("LayerData", envir = namespace, inherits = FALSE)
  if (layered) {
    layers <- getExportedValue("SeuratObject", "Layers")(x[[assay]], search = "data")
    if (length(layers) > 1L) {
      abort("Assay \"", assay, "\" of `x` holds its data in ", length(layers), " layers (",
            show_values(layers), "); join them first with SeuratObject::JoinLayers().",
            class = "varnolitex_x_error")
    }
  }
  values <- tryCatch(seurat_layer(x, assay, "data"), error = function(e) NULL)
  if (is.null(values) || prod(dim(values)) == 0 && nrow(x[[assay]]) * ncol(x) > 0) {
    abort("Assay \"", assay, "\" of `x` has no normalised data (layer \"data\") to score; ",
          "normalise it first (Seurat::NormalizeData()).", class = "varnolitex_x_error")
  }
  values
}

# One layer of an assay (a slot before SeuratObject 5).
seurat_layer <- function(x, assay, layer) {
  if (exists("LayerData", envir = asNamespace("SeuratObject"), inherits = FALSE)) {
    getExportedValue("SeuratObject", "LayerData")(x, assay = assay, layer = layer)
  } else {
    SeuratObject::GetAssayData(x, slot = layer, assay = assay)
  }
}
