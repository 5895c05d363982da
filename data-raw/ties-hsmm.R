# The tie modes on real single-cell data: HSMMSingleCell (47,192 genes x 271
# cells, FPKM, 84% zeros) against Gene Ontology biological processes as
# Ensembl ids and random sets of all genes, scored as given (center 0,
# scale 1, so every zero is tied). Prints, per mode: how far scores move when
# the rows are shuffled and when the seed changes; the depth table (the mean
# score of random sets of 15, 50 and 200 genes, the range of the cells' mean
# scores and their correlation with the number of genes each cell detects);
# and the AUCs of three processes between 0 h and 72 h. Draws the default
# heatmap of the GO scores raw and centred, to PNG files in the folder
# given as the first argument (by default the temporary folder).
# Run from the package root: Rscript data-raw/ties-hsmm.R [folder]
suppressPackageStartupMessages(library(Varnolitex))
folder <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(folder)) folder <- tempdir()
data("HSMM_expr_matrix", "HSMM_sample_sheet", package = "HSMMSingleCell")
x <- HSMM_expr_matrix
rownames(x) <- sub("[.].*", "", rownames(x))
x <- log2(x + 1)
cells <- HSMM_sample_sheet[colnames(x), ]
detected <- colSums(x > 0)
cat(sprintf("%d genes x %d cells, %.0f%% zeros, %d-%d genes detected per cell\n", nrow(x),
            ncol(x), 100 * mean(x == 0), min(detected), max(detected)))

ensembl <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egENSEMBL)
go <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egGO2ALLEGS)
go <- unique(go[go$Ontology == "BP", c("go_id", "gene_id")])
go <- merge(go, ensembl, by = "gene_id")
sets <- split(go$ensembl_id, go$go_id)
names(sets) <- AnnotationDbi::Term(names(sets))
sets <- sets[!duplicated(names(sets))]
set.seed(7)
random <- unlist(lapply(c(15, 50, 200), function(w) {
  stats::setNames(replicate(2000, sample(rownames(x), w), simplify = FALSE),
                  sprintf("random%d_%04d", w, 1:2000))
}), recursive = FALSE)

score <- function(x, sets, ties, seed = 1) {
  set.seed(seed)
  suppressMessages(suppressWarnings(wks_score(x, sets, ties = ties, min_size = 10,
                                              max_size = 500)))
}
auc <- function(s, in_group) {
  r <- rank(s)
  n1 <- sum(in_group)
  (sum(r[in_group]) - n1 * (n1 + 1) / 2) / (n1 * sum(!in_group))
}
early <- cells$Hours == 0
late <- cells$Hours == 72
both <- early | late
set.seed(99)
shuffle <- sample(nrow(x))
rows <- list()
depth <- list()
processes <- c("muscle contraction", "sarcomere organization", "DNA replication")
for (ties in c("expected", "average", "stable", "random")) {
  time <- system.time(a <- score(x, sets, ties))[["elapsed"]]
  b <- score(x[shuffle, ], sets, ties)
  c <- score(x, sets, ties, seed = 2)
  aucs <- apply(a[processes, both], 1, auc, in_group = late[both])
  rows[[ties]] <- data.frame(
    ties = ties, seconds = round(time, 1), sets = nrow(a),
    shuffle_max = signif(max(abs(b - a)), 3), seed_median = signif(median(abs(c - a)), 3),
    auc_muscle_contraction = round(aucs[[1]], 3), auc_sarcomere = round(aucs[[2]], 3),
    auc_dna_replication = round(aucs[[3]], 3))
  r <- score(x, random, ties)
  size <- as.integer(sub("random([0-9]+)_.*", "\\1", rownames(r)))
  cell_mean <- colMeans(r)
  depth[[ties]] <- data.frame(
    ties = ties, mean_15 = round(mean(r[size == 15, ]), 3), mean_50 = round(mean(r[size == 50, ]), 3),
    mean_200 = round(mean(r[size == 200, ]), 3),
    cell_mean_range = sprintf("%.3f..%.3f", min(cell_mean), max(cell_mean)),
    cor_detected = round(cor(cell_mean, detected), 2))
  # Before: the default of earlier versions ("average", raw scores); after:
  # the default now ("expected", each set centred), and its raw scores.
  if (ties %in% c("expected", "average")) {
    for (center in if (ties == "average") FALSE else c(FALSE, TRUE)) {
      file <- file.path(folder, sprintf("hsmm-heatmap-%s-%s.png", ties,
                                        if (center) "centred" else "raw"))
      grDevices::png(file, width = 1400, height = 1000, res = 110)
      wks_heatmap(a, groups = data.frame(hours = cells$Hours), center = center)
      grDevices::dev.off()
      cat("drew", file, "\n")
    }
  }
}
print(do.call(rbind, rows), row.names = FALSE)
cat("\nRandom sets of all genes: mean score by size, the cells' mean scores and their\n",
    "correlation with the genes each cell detects\n", sep = "")
print(do.call(rbind, depth), row.names = FALSE)
