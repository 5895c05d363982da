# The null and the comparison against chance on HSMMSingleCell (47,192 genes
# x 271 cells, log2(FPKM + 1)) and the vignette's filtered matrix (genes with
# FPKM of at least 1 in at least 10% of cells): the share of cells where
# random all-gene sets of 15 / 50 / 200 members have p < 0.05 under the
# matched and the unmatched null (alone, and among the GO processes of 15 to
# 500 genes), DNA replication's share of cells with p < 0.05 by hour, and
# the share of random sets with p < 0.05 in 72 h vs 0 h, self-contained and
# competitive. Run from the package root: Rscript data-raw/null-hsmm.R
# (PER random sets per size, 1000 by default).
suppressPackageStartupMessages(library(Varnolitex))
data("HSMM_expr_matrix", "HSMM_sample_sheet", package = "HSMMSingleCell")
fpkm <- HSMM_expr_matrix
cells <- HSMM_sample_sheet[colnames(fpkm), ]
full <- log2(fpkm + 1)
rownames(full) <- sub("[.].*", "", rownames(full))
filtered <- full[rowMeans(fpkm >= 1) >= 0.1, ]
go <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egGO2ALLEGS)
go <- unique(go[go$Ontology == "BP", c("go_id", "gene_id")])
ens <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egENSEMBL)
go <- merge(go, ens, by = "gene_id")
go <- split(go$ensembl_id, go$go_id)
per <- as.integer(Sys.getenv("PER", "1000"))
share <- function(v) sprintf("%.3f", v)
for (name in c("full", "filtered")) {
  x <- get(name)
  set.seed(1)
  random <- unlist(lapply(c(15, 50, 200), function(w) {
    stats::setNames(lapply(seq_len(per), function(i) sample(rownames(x), w)),
                    paste0("random", w, "_", seq_len(per)))
  }), recursive = FALSE)
  size_of <- function(s) sub("_.*", "", s)
  for (with_go in c(FALSE, TRUE)) {
    sets <- if (with_go) c(go, random) else c(random, list("GO:0006260" = go[["GO:0006260"]]))
    for (match in c("expression", "none")) {
      set.seed(2)
      took <- system.time(s <- suppressMessages(wks_score(x, sets, min_size = 15, max_size = 500,
        null = wks_null(1000, match = match))))[["elapsed"]]
      p <- wks_p(s)
      r <- grepl("^random", rownames(p))
      by_size <- tapply(seq_len(sum(r)), size_of(rownames(p)[r]), function(i) mean(p[r, ][i, ] < 0.05))
      dna <- tapply(p["GO:0006260", ], cells$Hours, function(v) mean(v < 0.05))
      cat(sprintf("%-8s %-13s %-10s %4.0f s | random sets p < 0.05: %s | DNA replication p < 0.05 by hour: %s\n",
                  name, if (with_go) "random + GO" else "random alone", match, took,
                  paste(names(by_size), share(by_size), collapse = " "),
                  paste(paste0(names(dna), "h"), share(dna), collapse = " ")))
    }
  }
  scored <- suppressMessages(wks_score(x, random))
  set.seed(3)
  compared <- wks_compare(scored, cells$Hours, contrasts = c("72", "0"), x = x, null = 200)
  by <- function(p) tapply(p < 0.05, size_of(compared$set), mean)
  cat(sprintf("%-8s wks_compare 72 vs 0, random sets p < 0.05: self-contained %s (%s), competitive %s (%s)\n",
              name, share(mean(compared$p < 0.05)), paste(names(by(compared$p)), share(by(compared$p)), collapse = " "),
              share(mean(compared$p_competitive < 0.05)),
              paste(names(by(compared$p_competitive)), share(by(compared$p_competitive)), collapse = " ")))
}
