# Tie modes: what "average" costs against "stable" on an HSMM-sized
# single-cell workload, what the tie check costs, and the time and memory of
# centers and scales computed per feature. Run by bench/run.R (it needs its
# helpers).
suppressPackageStartupMessages({
  library(Varnolitex)
  library(Matrix)
})

cat("\nTie modes on 47,192 features x 271 profiles (84% zeros) against 8,000 sets of 10-200\n")
sc <- workload_single_cell()
mode_time <- function(ties) {
  seconds(function() suppressWarnings(wks_score(sc$x, sc$sets, ties = ties)))
}
modes <- c("stable", "average", "random")
times <- vapply(seq_len(3), function(i) vapply(modes, mode_time, 0), numeric(3))
mode_rows <- data.frame(ties = modes, median_s = signif(apply(times, 1, median), 3))
mode_rows$vs_stable <- signif(mode_rows$median_s / mode_rows$median_s[1], 3)
print(mode_rows, row.names = FALSE)
cat(sprintf("average-mode ratio: %.2fx stable (target at most 5x)\n", mode_rows$vs_stable[2]))

cat("\nCenters and scales computed per feature on that matrix (", 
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
