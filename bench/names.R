# Sets given by name against sets given by position: 50,000 named features,
# 10,000 sets of 20, 2 profiles; then matching alone for 10^4..10^6 sets.
# Assumes bench/run.R's helpers (median_time, seconds) or defines its own.
suppressPackageStartupMessages(library(Varnolitex))
if (!exists("median_time")) {
  seconds <- function(f) {
    start <- Sys.time()
    f()
    as.numeric(Sys.time() - start, units = "secs")
  }
  median_time <- function(f, times = 5) {
    f()
    median(vapply(seq_len(times), function(i) seconds(f), 0))
  }
}

name_workload <- function(n_sets, n = 50000, size = 20) {
  set.seed(9)
  features <- sprintf("ENSG%011d", sample.int(1e9, n))
  at <- lapply(seq_len(n_sets), function(i) sample.int(n, size))
  list(features = features,
       by_position = setNames(at, sprintf("set%07d", seq_len(n_sets))),
       by_name = setNames(lapply(at, function(p) features[p]), sprintf("set%07d", seq_len(n_sets))))
}

w <- name_workload(10000)
x <- matrix(rnorm(50000 * 2), 50000, 2, dimnames = list(w$features, c("a", "b")))
by_name <- median_time(function() wks_score(x, w$by_name), times = 5)
by_position <- median_time(function() wks_score(x, w$by_position, positions = TRUE), times = 5)
cat(sprintf(paste0("Names: 50,000 features, 10,000 sets of 20, 2 profiles: by name %.0f ms, ",
                   "by position %.0f ms, ratio %.2f\n"),
            1000 * by_name, 1000 * by_position, by_name / by_position))

matching <- vapply(c(1e4, 1e5, 1e6), function(k) {
  w <- name_workload(k)
  seconds(function() {
    Varnolitex:::match_sets(Varnolitex:::as_set_list(w$by_name), w$features, 50000)
  })
}, 0)
print(data.frame(sets = format(c(1e4, 1e5, 1e6), big.mark = ",", scientific = FALSE),
                 members = format(20 * c(1e4, 1e5, 1e6), big.mark = ",", scientific = FALSE),
                 matching_s = signif(matching, 3), ns_per_member = signif(1e9 * matching / (20 * c(1e4, 1e5, 1e6)), 3)),
      row.names = FALSE)
rm(w, x)
invisible(gc())
