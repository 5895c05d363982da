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
