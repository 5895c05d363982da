# Figures for results carried on, run by bench/run.R (it needs its
# helpers): what returning an experiment or a Seurat object adds to the
# scoring, the size of a saved result, and the heatmap's choice of sets.
cat("\nResults: 20,000 features x 200 profiles against 5,000 sets of 15 to 300\n")
set.seed(18)
x <- matrix(rnorm(20000 * 200), 20000, 200,
            dimnames = list(sprintf("G%05d", 1:20000), sprintf("p%03d", 1:200)))
sets <- setNames(lapply(1:5000, function(i) sample(rownames(x), sample(15:300, 1))),
                 sprintf("SET%04d", 1:5000))
scores <- wks_score(x, sets)
saved_mb <- function(object) length(serialize(object, NULL)) / 2^20
calls <- list(matrix = function() wks_score(x, sets))
if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
  sce <- SingleCellExperiment::SingleCellExperiment(list(logcounts = x))
  calls$SingleCellExperiment <- function() wks_score(sce, sets)
}
# Sparse and half zeros, as counts are: the Seurat object against its own
# matrix.
sparse <- Matrix::Matrix(pmax(x, 0), sparse = TRUE)
calls$dgCMatrix <- function() suppressWarnings(wks_score(sparse, sets))
if (requireNamespace("SeuratObject", quietly = TRUE)) {
  seurat <- suppressWarnings(SeuratObject::CreateSeuratObject(counts = sparse))
  calls$Seurat <- function() suppressMessages(suppressWarnings(wks_score(seurat, sets)))
}
print(data.frame(
  input = names(calls),
  seconds = signif(vapply(calls, function(f) median_time(f, min(reps, 3L)), 0), 3),
  row.names = NULL
), row.names = FALSE)
print(data.frame(
  saved = c("scores with members", "scores without members"),
  mb = signif(c(saved_mb(scores), saved_mb(`attr<-`(scores, "members", NULL))), 3)
), row.names = FALSE)
values <- unclass(scores)[, ]
pick <- function(members) {
  function() Varnolitex:::pick_sets(values, NULL, 40, attr(scores, "set_size"), members, 0.5)
}
print(data.frame(
  heatmap_choice = c("by variance for size", "and without near-duplicates"),
  seconds = signif(c(median_time(pick(NULL)), median_time(pick(attr(scores, "members")))), 3)
), row.names = FALSE)
rm(x, sparse, sets, scores, values)
invisible(gc())
