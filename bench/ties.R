# Tie modes: what "expected" and "average" cost against "stable", in time
# and in memory allocated per profile, on a synthetic HSMM-sized workload,
# on HSMMSingleCell itself with GO sets (when installed) and on dense data
# with many small ties; what the tie check costs, and the time and memory of
# centers and scales computed per feature. Run by bench/run.R (it needs its
# helpers); the tie modes alone: Rscript -e 'source("bench/workloads.R");
# source("bench/ties.R")' (the rest then needs peak_mb() from bench/run.R).
suppressPackageStartupMessages({
  library(Varnolitex)
  library(Matrix)
})

if (!exists("seconds")) {
  seconds <- function(f) system.time(f())[["elapsed"]]
}
# Bytes that R allocates while `f` runs, from its memory profiler: every
# vector, and a page for each page of small vectors.
allocated <- function(f) {
  if (!capabilities("profmem")) return(NA_real_)
  log <- tempfile()
  on.exit(unlink(log))
  utils::Rprofmem(log, threshold = 0)
  f()
  utils::Rprofmem(NULL)
  lines <- readLines(log)
  bytes <- suppressWarnings(as.numeric(sub("^([0-9]+) :.*", "\\1", lines)))
  sum(bytes, na.rm = TRUE) + 2000 * sum(grepl("^new page", lines))
}
# Time per profile over all of `x`, and allocation per profile over its first
# `k` profiles, for each tie mode, with the ratios to "stable".
tie_modes <- function(label, x, sets, k = 4L, modes = c("stable", "average", "expected")) {
  one <- function(ties, x) function() suppressMessages(suppressWarnings(wks_score(x, sets, ties = ties)))
  time <- vapply(modes, function(ties) seconds(one(ties, x)) / ncol(x), 0)
  memory <- vapply(modes, function(ties) allocated(one(ties, x[, seq_len(k), drop = FALSE])) / k, 0)
  rows <- data.frame(workload = label, ties = modes, ms_per_profile = signif(1000 * time, 3),
                     vs_stable = signif(time / time[["stable"]], 3),
                     mb_per_profile = signif(memory / 2^20, 3),
                     mb_vs_stable = signif(memory / memory[["stable"]], 3))
  print(rows, row.names = FALSE)
  invisible(rows)
}

cat("\nTie modes: time and memory allocated per profile (targets for \"expected\": at most 4x\n",
    "\"stable\" on the synthetic and HSMM workloads, 6x on the dense rounded one)\n", sep = "")
sc <- workload_single_cell(m = 100)
sc$sets <- sc$sets[1:6000]
cat("\nSynthetic: 47,192 features x 100 profiles (84% zeros), 6,000 sets of 10-200\n")
tie_modes("synthetic", sc$x, sc$sets)
rm(sc)
invisible(gc())

if (requireNamespace("HSMMSingleCell", quietly = TRUE) &&
    requireNamespace("org.Hs.eg.db", quietly = TRUE)) {
  e <- new.env()
  utils::data("HSMM_expr_matrix", package = "HSMMSingleCell", envir = e)
  hsmm <- e$HSMM_expr_matrix
  rownames(hsmm) <- sub("[.].*", "", rownames(hsmm))
  ensembl <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egENSEMBL)
  go <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egGO2ALLEGS)
  go <- unique(go[go$Ontology == "BP", c("go_id", "gene_id")])
  go <- merge(go, ensembl, by = "gene_id")
  go_sets <- split(go$ensembl_id, go$go_id)
  go_sets <- go_sets[lengths(lapply(go_sets, intersect, rownames(hsmm))) %in% 10:500]
  cat(sprintf("\nHSMMSingleCell: %d genes x 100 of its cells, %d GO biological processes of 10-500\n",
              nrow(hsmm), length(go_sets)))
  tie_modes("HSMM", hsmm[, 1:100], go_sets)
  rm(hsmm, go, go_sets)
  invisible(gc())
}

w <- workload_profile()
set.seed(3)
dense <- matrix(round(rnorm(w$n * 20), 2), w$n, 20, dimnames = list(sprintf("g%05d", 1:w$n), NULL))
dense_sets <- stats::setNames(lapply(w$sets, function(s) rownames(dense)[s + 1L]),
                              sprintf("s%05d", seq_along(w$sets)))
cat("\nDense rounded: round(rnorm(), 2), 20,000 features x 20 profiles, 10,000 sets of 15-500\n")
tie_modes("dense rounded", dense, dense_sets)
rm(w, dense, dense_sets)
invisible(gc())

sc <- workload_single_cell()
cat("\nCenters and scales computed per feature on 47,192 features x 271 profiles (",
    round(8 * length(sc$x) / 2^20), " MB)\n", sep = "")
profiles <- Varnolitex:::as_profiles(sc$x)
rm(sc)
invisible(gc())
center_time <- function(center, scale) {
  seconds(function() suppressMessages(Varnolitex:::standardisers(center, scale, profiles)))
}
stats_rows <- data.frame(
  call = c("mean / sd", "median / mad"),
  median_s = signif(c(median(replicate(3, center_time("mean", "sd"))),
                      median(replicate(3, center_time("median", "mad")))), 3),
  peak_mb_above_input = signif(c(peak_mb("centers_mean_sd"), peak_mb("centers_median_mad")), 3)
)
stats_rows$vs_mean_sd <- signif(stats_rows$median_s / stats_rows$median_s[1], 3)
print(stats_rows, row.names = FALSE)
rm(profiles)
invisible(gc())

# What the tie check costs against scoring under "stable": a sparse
# single-cell-like matrix (20,000 features x 200 profiles, 85% zeros) and a
# continuous dense one.
tie_cost <- function(x, sets) {
  profiles <- Varnolitex:::as_profiles(x)
  n <- profiles$n_features
  at <- unique(round(seq(1, n, length.out = min(n, 300))))
  columns <- Varnolitex:::part_columns(profiles$block(seq_len(profiles$n_profiles)))
  centers <- numeric(n)
  scales <- rep(1, n)
  check <- system.time(for (v in columns) Varnolitex:::tied_share(v, centers, scales, at, TRUE))[["elapsed"]]
  total <- system.time(suppressWarnings(wks_score(x, sets, ties = "stable")))[["elapsed"]]
  c(check_s = check, score_s = total, share = check / total)
}
set.seed(12)
n_ties <- 20000
tie_sets <- setNames(lapply(1:2000, function(i) sample.int(n_ties, 20)), paste0("s", 1:2000))
tie_sparse <- rsparsematrix(n_ties, 200, density = 0.15)
tie_dense <- matrix(rnorm(n_ties * 200), n_ties, 200)
tie_rows <- rbind(sparse = tie_cost(tie_sparse, tie_sets), dense = tie_cost(tie_dense, tie_sets))
cat("\nTie check against scoring under \"stable\", 2,000 sets of 20:\n")
print(data.frame(input = rownames(tie_rows), check_s = signif(tie_rows[, "check_s"], 3),
                 wks_score_s = signif(tie_rows[, "score_s"], 3),
                 share = sprintf("%.1f%%", 100 * tie_rows[, "share"])), row.names = FALSE)
rm(tie_sparse, tie_dense)
invisible(gc())
