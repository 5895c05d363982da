# From scores to findings on HSMMSingleCell (47,192 genes x 271 cells, FPKM):
# GO biological processes in Entrez ids mapped by wks_map_ids() and scored
# against the versioned Ensembl ids as given, against sets mapped by hand;
# 72 h against 0 h by wks_compare(); the share of p < 0.05 under permuted
# labels; and the false-positive rate of the cell-level and the donor-aware
# tests when cells of a simulated donor share a shift.
# Run from the package root: Rscript data-raw/compare-hsmm.R
suppressPackageStartupMessages(library(Varnolitex))
data("HSMM_expr_matrix", "HSMM_sample_sheet", package = "HSMMSingleCell")
fpkm <- HSMM_expr_matrix
cells <- HSMM_sample_sheet[colnames(fpkm), ]
expr <- log2(fpkm[rowMeans(fpkm >= 1) >= 0.1, ] + 1)   # versioned Ensembl ids
gene_means <- rowMeans(expr)
go <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egGO2ALLEGS)
go <- unique(go[go$Ontology == "BP", c("go_id", "gene_id")])
entrez <- split(go$gene_id, go$go_id)
score <- function(sets, x = expr) {
  suppressMessages(wks_score(x, sets, center = unname(gene_means), min_size = 15, max_size = 300))
}

# By hand: Entrez to Ensembl with the same table, versions stripped from x.
ensembl <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egENSEMBL)
by_hand <- merge(go, ensembl, by = "gene_id")
by_hand <- split(by_hand$ensembl_id, by_hand$go_id)
plain <- expr
rownames(plain) <- sub("[.].*", "", rownames(plain))
t0 <- proc.time()[["elapsed"]]
mapped <- wks_map_ids(entrez, from = "ENTREZID", to = "ENSEMBL", db = "org.Hs.eg.db")
cat(sprintf("wks_map_ids(): %.1f s for %d sets\n", proc.time()[["elapsed"]] - t0, length(entrez)))
want <- score(by_hand, plain)
print(system.time(got <- score(mapped)))
cat("mapped + versioned features vs by hand: identical scores:",
    identical(unclass(got)[, ], unclass(want)[, ]), "\n")
cat("by-hand sets + versioned features vs by hand: identical scores:",
    identical(unclass(score(by_hand))[, ], unclass(want)[, ]), "\n")

terms <- AnnotationDbi::Term(rownames(got))
attr(got, "description") <- unname(terms)
print(system.time(found <- wks_compare(got, cells$Hours, contrasts = c("72", "0"))))
print(head(found[, c("description", "effect", "auc", "p", "fdr")], 10), digits = 3)
print(found[found$description %in% c("muscle contraction", "DNA replication"),
            c("description", "effect", "auc", "p", "fdr")], digits = 3)

set.seed(1)
shares <- vapply(1:20, function(i) {
  mean(wks_compare(got, sample(cells$Hours), contrasts = c("72", "0"))$p < 0.05)
}, 0)
cat(sprintf("permuted labels, 20 permutations: share of p < 0.05 median %.3f, range %.3f-%.3f\n",
            median(shares), min(shares), max(shares)))

# Simulated donors: the 72 h and 0 h cells split at random into 10 donors
# (5 per group after shuffling the labels, so that no true difference
# remains), each donor's cells shifted in each set by an amount drawn with
# an SD of `donor_shift_sd` times the scores' SD.
both <- cells$Hours %in% c("0", "72")
s <- unclass(got)[, both]
attributes(s) <- attributes(unclass(got)[, both])[c("dim", "dimnames")]
spread <- sd(s)
rows <- list()
for (shift in c(0, 0.25, 0.5, 1)) {
  fp <- replicate(10, {
    donor <- sample(rep(1:10, length.out = ncol(s)))
    group <- ifelse(donor <= 5, "a", "b")
    offsets <- matrix(rnorm(nrow(s) * 10, sd = shift * spread), nrow(s), 10)
    y <- s[, sample(ncol(s))] + offsets[, donor]
    c(cells = mean(wks_compare(y, group)$p < 0.05),
      donors_rank = mean(suppressMessages(wks_compare(y, group, donors = donor))$p < 0.05),
      donors_t = mean(wks_compare(y, group, donors = donor, test = "t")$p < 0.05),
      donors_limma = mean(wks_compare(y, group, donors = donor, test = "limma")$p < 0.05))
  })
  rows[[length(rows) + 1L]] <- data.frame(donor_shift_sd = shift, t(round(rowMeans(fp), 3)))
}
cat("share of p < 0.05 with no true difference, 10 donors, 10 repeats each:\n")
print(do.call(rbind, rows), row.names = FALSE)
