# What the tie check costs against scoring: a sparse single-cell-like matrix
# (20,000 features x 200 profiles, 85% zeros) and a continuous dense one.
suppressPackageStartupMessages({
  library(Varnolitex)
  library(Matrix)
})
tie_cost <- function(x, sets) {
  profiles <- Varnolitex:::as_profiles(x)
  n <- profiles$n_features
  at <- unique(round(seq(1, n, length.out = min(n, 300))))
  columns <- Varnolitex:::part_columns(profiles$block(seq_len(profiles$n_profiles)))
  centers <- numeric(n)
  scales <- rep(1, n)
  check <- system.time(for (v in columns) Varnolitex:::tied_share(v, centers, scales, at, TRUE))[["elapsed"]]
  total <- system.time(suppressWarnings(wks_score(x, sets)))[["elapsed"]]
  c(check_s = check, score_s = total, share = check / total)
}
set.seed(12)
n_ties <- 20000
tie_sets <- setNames(lapply(1:2000, function(i) sample.int(n_ties, 20)), paste0("s", 1:2000))
tie_sparse <- rsparsematrix(n_ties, 200, density = 0.15)
tie_dense <- matrix(rnorm(n_ties * 200), n_ties, 200)
tie_rows <- rbind(sparse = tie_cost(tie_sparse, tie_sets), dense = tie_cost(tie_dense, tie_sets))
cat("Tie check against scoring, 2,000 sets of 20:\n")
print(data.frame(input = rownames(tie_rows), check_s = signif(tie_rows[, "check_s"], 3),
                 wks_score_s = signif(tie_rows[, "score_s"], 3),
                 share = sprintf("%.1f%%", 100 * tie_rows[, "share"])), row.names = FALSE)
rm(tie_sparse, tie_dense)
invisible(gc())
