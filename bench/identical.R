# Results of one build against another, bit for bit: every entry point on
# every input kind, tie mode and backend, on small fixed workloads.
#   Rscript bench/identical.R save FILE      results of the installed package
#   Rscript bench/identical.R compare FILE   the installed package against FILE
# Prints which results differ; asserts nothing. Needs the suggested packages
# (those missing are left out and named).
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 2L, args[1L] %in% c("save", "compare"))
suppressPackageStartupMessages({
  library(Varnolitex)
  library(Matrix)
})
has <- function(p) requireNamespace(p, quietly = TRUE)

set.seed(11)
n <- 2000
features <- sprintf("G%04d", seq_len(n))
dense <- matrix(rnorm(n * 12), n, dimnames = list(features, sprintf("c%02d", 1:12)))
zeros <- dense
zeros[sample(length(zeros), 0.7 * length(zeros))] <- 0
rounded <- round(dense, 1)
sets <- lapply(setNames(1:60, sprintf("S%02d", 1:60)), function(i) {
  sample(features, sample(c(5, 20, 80, 300), 1))
})
sets$missing <- c("nope", features[1:3])
signed <- c(sets[1:10], list(SIG = list(up = features[1:40], down = features[41:90])))
frame <- data.frame(set = rep(names(sets)[1:5], lengths(sets[1:5])),
                    gene = unlist(sets[1:5], use.names = FALSE))

run <- function(f) tryCatch(suppressWarnings(suppressMessages(f())),
                            error = function(e) structure(conditionMessage(e), class = "call_error"))
results <- list()
put <- function(name, f) results[[name]] <<- run(f)

for (ties in c("orders", "expected", "average", "stable", "random")) {
  for (kind in c("dense", "zeros", "rounded")) {
    x <- get(kind)
    put(sprintf("score/%s/%s", kind, ties), function() {
      set.seed(3)
      wks_score(x, sets, ties = ties)
    })
    put(sprintf("leading_edge/%s/%s", kind, ties), function() {
      set.seed(3)
      wks_leading_edge(x[, 1:3], sets[1:8], ties = ties)
    })
    put(sprintf("walk/%s/%s", kind, ties), function() {
      set.seed(3)
      unclass(wks_walk(x, sets[[2]], ties = ties, profile = 2))
    })
  }
  put(sprintf("null/%s", ties), function() {
    set.seed(4)
    s <- wks_score(zeros[, 1:4], sets, ties = ties, null = 40)
    list(s, wks_p(s), wks_z(s), wks_fdr(s))
  })
}
put("score/vector", function() wks_score(dense[, 1], sets))
put("score/small", function() wks_score(dense[1:100, 1:2], lapply(sets, intersect, features[1:100])))
put("score/frame", function() wks_score(as.data.frame(zeros), frame))
put("score/signed", function() wks_score(zeros, signed))
put("walk/signed", function() unclass(wks_walk(zeros, signed$SIG, profile = 1)))
put("score/standardised", function() wks_score(zeros, sets, center = "mean", scale = "sd"))
put("score/median-mad", function() wks_score(rounded, sets, center = "median", scale = "mad"))
put("score/sizes", function() wks_score(dense, sets, min_size = 10, max_size = 100))
put("score/positions", function() wks_score(unname(dense), lapply(sets[1:5], match, table = features)))
put("score/block_size", function() wks_score(zeros, sets, block_size = 3))
put("score/sparse", function() wks_score(as(zeros, "CsparseMatrix"), sets))
put("error/nan", function() wks_score(replace(dense, 5, NA), sets))
put("error/sets", function() wks_score(dense, list(1:3)))

if (has("future")) {
  for (p in c("multicore", "multisession")) {
    put(paste0("score/plan-", p), function() {
      future::plan(p, workers = 2)
      on.exit(future::plan("sequential"))
      wks_score(zeros, sets, block_size = 2)
    })
  }
}
if (has("BiocParallel")) {
  put("score/MulticoreParam", function() {
    wks_score(zeros, sets, BPPARAM = BiocParallel::MulticoreParam(2))
  })
  put("score/SerialParam", function() wks_score(zeros, sets, BPPARAM = BiocParallel::SerialParam()))
}
if (has("SummarizedExperiment")) {
  se <- SummarizedExperiment::SummarizedExperiment(list(counts = zeros * 3, logcounts = zeros))
  put("score/experiment", function() wks_score(se, sets, assay = "logcounts"))
  put("leading_edge/experiment", function() wks_leading_edge(se[, 1:2], sets[1:4], assay = "logcounts"))
  put("walk/experiment", function() unclass(wks_walk(se, sets[[1]], assay = "logcounts", profile = 1)))
}
if (has("Biobase")) {
  es <- Biobase::ExpressionSet(zeros)
  put("score/ExpressionSet", function() wks_score(es, sets))
}
if (has("HDF5Array")) {
  file <- tempfile(fileext = ".h5")
  h5 <- HDF5Array::writeHDF5Array(zeros, file, "x", with.dimnames = TRUE)
  put("score/hdf5", function() wks_score(h5, sets))
  put("score/hdf5-scratch", function() wks_score(dense, sets, scratch = tempdir()))
  put("score/out", function() {
    out <- tempfile(fileext = ".h5")
    s <- wks_score(zeros, sets, out = out)
    list(as.matrix(s), dimnames(s))
  })
  if (has("SummarizedExperiment")) {
    put("score/out-experiment", function() {
      s <- wks_score(se, sets, assay = "logcounts", out = tempfile(fileext = ".h5"))
      list(class(s), as.matrix(SummarizedExperiment::assay(s)),
           as.data.frame(SummarizedExperiment::rowData(s))[, c("set_size"), drop = FALSE])
    })
  }
}
if (has("SeuratObject")) {
  so <- suppressWarnings(SeuratObject::CreateSeuratObject(as(zeros * 3, "CsparseMatrix")))
  put("score/seurat", function() {
    s <- wks_score(so, sets)
    as.matrix(SeuratObject::GetAssayData(s[["sets"]], "data"))
  })
}
missing <- setdiff(c("future", "BiocParallel", "SummarizedExperiment", "Biobase", "HDF5Array",
                     "SeuratObject"), Filter(has, c("future", "BiocParallel",
                                                     "SummarizedExperiment", "Biobase",
                                                     "HDF5Array", "SeuratObject")))
if (length(missing)) cat("left out, not installed:", missing, "\n")

if (args[1L] == "save") {
  saveRDS(results, args[2L])
  cat(length(results), "results saved to", args[2L], "\n")
} else {
  before <- readRDS(args[2L])
  same <- vapply(names(before), function(k) identical(before[[k]], results[[k]]), TRUE)
  cat(sprintf("%d of %d results identical\n", sum(same), length(same)))
  for (k in names(before)[!same]) {
    cat("DIFFERENT:", k, "\n")
    print(all.equal(before[[k]], results[[k]]))
  }
  extra <- setdiff(names(results), names(before))
  if (length(extra)) cat("new results, not compared:", extra, "\n")
}
