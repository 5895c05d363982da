# What wks_compare() costs on scores of 2,000 sets in 20,000 cells of four
# groups and 40 donors: one contrast, each group against the rest, and the
# donor-aware tests. Prints figures; asserts nothing.
# Run from the package root: Rscript bench/compare.R
suppressPackageStartupMessages(library(Varnolitex))
set.seed(1)
n_sets <- 2000
n_cells <- 20000
scores <- matrix(rnorm(n_sets * n_cells, sd = 0.2), n_sets,
                 dimnames = list(sprintf("set%04d", seq_len(n_sets)), NULL))
group <- sample(rep(c("a", "b", "c", "d"), length.out = n_cells))
donor <- sample(rep(sprintf("d%02d", 1:40), length.out = n_cells))
nested <- paste0(group, "_", sample(rep(1:5, length.out = n_cells)))
timed <- function(expr) system.time(expr)[["elapsed"]]
rows <- list(
  c("rank test, one contrast (10,000 cells)", timed(wks_compare(scores, group, contrasts = c("b", "a")))),
  c("rank test, each of 4 groups vs rest", timed(wks_compare(scores, group))),
  c("t-test, each of 4 groups vs rest", timed(wks_compare(scores, group, test = "t"))),
  c("donors nested in groups (5 each), t-test", timed(wks_compare(scores, group, donors = nested, test = "t"))),
  c("donors in every group, paired rank test", timed(wks_compare(scores, group, donors = donor, paired = TRUE)))
)
if (requireNamespace("limma", quietly = TRUE)) {
  rows[[length(rows) + 1L]] <- c("donors in every group, paired limma",
                                 timed(wks_compare(scores, group, donors = donor, paired = TRUE,
                                                   test = "limma")))
}
out <- data.frame(case = vapply(rows, `[`, "", 1L), seconds = as.numeric(vapply(rows, `[`, "", 2L)))
cat(sprintf("%d sets x %d cells\n", n_sets, n_cells))
print(out, row.names = FALSE)

# The competitive test adds the scoring and comparing of its random sets:
# on HSMMSingleCell's 47,192 genes x 271 cells, 72 h against 0 h, with 1,000
# random all-gene sets per size standing in for the sets.
if (requireNamespace("HSMMSingleCell", quietly = TRUE)) {
  data("HSMM_expr_matrix", "HSMM_sample_sheet", package = "HSMMSingleCell")
  hsmm <- log2(HSMM_expr_matrix + 1)
  hours <- HSMM_sample_sheet[colnames(hsmm), "Hours"]
  sets <- unlist(lapply(c(15, 50, 200), function(w) {
    stats::setNames(lapply(1:1000, function(i) sample(rownames(hsmm), w)),
                    paste0("r", w, "_", 1:1000))
  }), recursive = FALSE)
  scored <- suppressMessages(wks_score(hsmm, sets))
  alone <- timed(wks_compare(scored, hours, contrasts = c("72", "0")))
  set.seed(2)
  both <- timed(wks_compare(scored, hours, contrasts = c("72", "0"), x = hsmm, null = 200))
  cat(sprintf(paste0("HSMM, 3,000 sets, 72 h vs 0 h: self-contained alone %.1f s, with the ",
                     "competitive test (null = 200) %.1f s\n"), alone, both))
}
