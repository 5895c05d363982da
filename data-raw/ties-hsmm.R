# The tie modes on real single-cell data: HSMMSingleCell (47,192 genes x 271
# cells, FPKM, 84% zeros) against Gene Ontology biological processes as
# Ensembl ids, scored as given (center 0, scale 1, so every zero is tied).
# Prints, per mode, how far scores move when the rows are shuffled and when
# the seed changes, and the AUCs of two processes between 0 h and 72 h.
# Run from the package root: Rscript data-raw/ties-hsmm.R
suppressPackageStartupMessages(library(Varnolitex))
data("HSMM_expr_matrix", "HSMM_sample_sheet", package = "HSMMSingleCell")
x <- HSMM_expr_matrix
rownames(x) <- sub("[.].*", "", rownames(x))
cells <- HSMM_sample_sheet[colnames(x), ]
cat(sprintf("%d genes x %d cells, %.0f%% zeros\n", nrow(x), ncol(x), 100 * mean(x == 0)))

ensembl <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egENSEMBL)
go <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egGO2ALLEGS)
go <- unique(go[go$Ontology == "BP", c("go_id", "gene_id")])
go <- merge(go, ensembl, by = "gene_id")
sets <- split(go$ensembl_id, go$go_id)
names(sets) <- AnnotationDbi::Term(names(sets))
sets <- sets[!duplicated(names(sets))]

score <- function(x, ties, seed = 1) {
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
set.seed(99)
shuffle <- sample(nrow(x))
rows <- list()
for (ties in c("stable", "average", "random")) {
  time <- system.time(a <- score(x, ties))[["elapsed"]]
  b <- score(x[shuffle, ], ties)
  c <- score(x, ties, seed = 2)
  both <- early | late
  aucs <- apply(a[, both], 1, auc, in_group = late[both])
  rows[[ties]] <- data.frame(
    ties = ties, seconds = round(time, 1), sets = nrow(a),
    shuffle_median = signif(median(abs(b - a)), 3), shuffle_max = signif(max(abs(b - a)), 3),
    seed_median = signif(median(abs(c - a)), 3), seed_p99 = signif(quantile(abs(c - a), 0.99), 3),
    score_sd = signif(sd(a), 3),
    auc_muscle_contraction = round(aucs[["muscle contraction"]], 3),
    auc_dna_replication = round(aucs[["DNA replication"]], 3))
  assign(paste0("auc_", ties), aucs)
}
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("AUC correlation across sets: stable/average %.3f, random/average %.3f, stable/random %.3f\n",
            cor(auc_stable, auc_average), cor(auc_random, auc_average), cor(auc_stable, auc_random)))
