# What the null costs and how close its grid comes to nulls of each set's
# exact size, on 20,000 features x 200 profiles x 10,000 sets of 15-500 with
# K = 1000 random sets per size. Prints figures; asserts nothing.
if (!exists("workload_matrix")) source("bench/workloads.R")
null_k <- 1000
w_null <- workload_matrix(workload_profile())
x_null <- w_null$x
rownames(x_null) <- sprintf("g%05d", seq_len(nrow(x_null)))
sets_null <- lapply(w_null$sets1, function(s) rownames(x_null)[s])
rm(w_null)
timed <- function(expr) system.time(expr)[["elapsed"]]
# Alternate the two so that a change in the machine's load falls on both.
# The workload's profiles have ties: "stable" on all 200 profiles, and the
# default "average", which scores tied profiles far slower, on 20.
null_cost <- function(x, ties, reps) {
  plain_s <- with_null_s <- numeric()
  for (i in seq_len(reps)) {
    plain_s <- c(plain_s, timed(wks_score(x, sets_null, ties = ties)))
    set.seed(i)
    with_null_s <- c(with_null_s, timed(wks_score(x, sets_null, ties = ties, null = null_k)))
  }
  cat(sprintf(paste0("Null, K = %d, 20,000 x %d x 10,000 sets of 15-500, ties = \"%s\": ",
                     "scores alone %.1f s, with the null %.1f s: %.2fx (median of %d)\n"),
              null_k, ncol(x), ties, median(plain_s), median(with_null_s),
              median(with_null_s / plain_s), reps))
}
null_cost(x_null, "stable", as.integer(Sys.getenv("BENCH_NULL_REPS", "2")))
null_cost(x_null[, 1:20], "average", 1L)

# The grid against nulls drawn at every set's exact size, on a few profiles.
# With the same seed both draw the same random orderings, so the difference
# is the grid's interpolation; two exact-size nulls of different seeds show
# the Monte Carlo noise of K draws beside it.
profiles_null <- as.integer(Sys.getenv("BENCH_NULL_PROFILES", "10"))
x_few <- x_null[, seq_len(profiles_null)]
exact_sizes <- sort(unique(lengths(sets_null)))
significance <- function(seed, sizes = NULL) {
  set.seed(seed)
  s <- wks_score(x_few, sets_null, null = null_k, null_sizes = sizes, block_size = 2,
                 ties = "stable")
  list(p = wks_p(s), z = wks_z(s))
}
grid <- significance(1)
exact <- significance(1, exact_sizes)
other <- significance(2, exact_sizes)
largest <- function(a, b) max(abs(a - b))
small <- exact$p < 0.05
accuracy <- function(label, a) {
  cat(sprintf(paste0("%s: largest |p| difference %.4f (%.4f where p < 0.05; 99th ",
                     "percentile %.4f), largest |z| difference %.4f\n"),
              label, largest(a$p, exact$p), largest(a$p[small], exact$p[small]),
              stats::quantile(abs(a$p - exact$p), 0.99), largest(a$z, exact$z)))
}
accuracy(sprintf("Grid of at most %d sizes against exact-size nulls (%d profiles x %d sets)",
                 Varnolitex:::null_grid_count(), profiles_null, length(sets_null)), grid)
accuracy(sprintf("Two exact-size nulls of different seeds (Monte Carlo noise of K = %d)",
                 null_k), other)
# The null's per-profile summary (null_block(): families' medians, sorted
# distances, counting, z, fdr) alone, on the same 10,000 sets and random
# scores, against scoring those profiles: what compiling it could save.
prepared_null <- Varnolitex:::prepare_call(x_null[, 1:20], sets_null, null = null_k,
                                           ties = "stable")
rows_null <- length(prepared_null$kept$positions) + length(prepared_null$null$sets)
set.seed(1)
out_null <- matrix(runif(rows_null * 20, -0.5, 0.5), rows_null, 20)
summary_s <- timed(Varnolitex:::null_block(out_null, out_null[prepared_null$kept$up, ],
                                           prepared_null$null$terms))
scoring_s <- timed(wks_score(x_null[, 1:20], sets_null, ties = "stable", null = null_k))
cat(sprintf("null_block() on 20 profiles: %.2f s, %.1f%% of scoring them with the null (%.1f s)\n",
            summary_s, 100 * summary_s / scoring_s, scoring_s))

cat("\n")
rm(x_null, x_few, sets_null, grid, exact, other, prepared_null, out_null)
invisible(gc())


# HSMMSingleCell, whose profiles are zero-heavy: the default null is matched
# to expression. Scores alone, the default null and the unmatched one.
if (requireNamespace("HSMMSingleCell", quietly = TRUE) &&
    requireNamespace("org.Hs.eg.db", quietly = TRUE)) {
  data("HSMM_expr_matrix", package = "HSMMSingleCell")
  hsmm <- log2(HSMM_expr_matrix + 1)
  rownames(hsmm) <- sub("[.].*", "", rownames(hsmm))
  go <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egGO2ALLEGS)
  go <- unique(go[go$Ontology == "BP", c("go_id", "gene_id")])
  go <- merge(go, AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egENSEMBL), by = "gene_id")
  go <- split(go$ensembl_id, go$go_id)
  run <- function(null) {
    set.seed(1)
    timed(suppressMessages(wks_score(hsmm, go, min_size = 15, max_size = 500, null = null)))
  }
  plain_s <- run(NULL)
  matched_s <- run(null_k)
  unmatched_s <- run(wks_null(null_k, match = "none"))
  cat(sprintf(paste0("HSMM 47,192 x 271, GO processes of 15-500, ties \"expected\": scores ",
                     "alone %.1f s; null = %d (matched) %.1f s, %.2fx; unmatched %.1f s, %.2fx\n"),
              plain_s, null_k, matched_s, matched_s / plain_s, unmatched_s,
              unmatched_s / plain_s))
  # The set-up alone, with and without the matched null: reading the
  # features' levels, grouping the sets and drawing the random sets.
  prepare <- function(null) {
    set.seed(1)
    s <- timed(p <- suppressMessages(Varnolitex:::prepare_call(hsmm, go, min_size = 15,
                                                               max_size = 500, null = null)))
    list(s = s, random = length(p$null$sets))
  }
  alone <- prepare(NULL)
  with_null <- prepare(null_k)
  cat(sprintf("HSMM set-up: %.2f s alone, %.2f s with the matched null's %s random sets\n",
              alone$s, with_null$s, format(with_null$random, big.mark = ",")))
}
