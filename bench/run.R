# Benchmarks of the scoring routine and wks_score(). Prints a table of
# figures; asserts nothing. Run from the package root: make bench
source("bench/workloads.R")
Rcpp::sourceCpp("bench/calibration.cpp")
source("tests/testthat/helper-reference.R")
native <- Varnolitex:::wks_native
reps <- as.integer(Sys.getenv("BENCH_REPS", "9"))

seconds <- function(f) {
  start <- Sys.time()
  f()
  as.numeric(Sys.time() - start, units = "secs")
}
median_time <- function(f, times = reps) {
  f()
  median(vapply(seq_len(times), function(i) seconds(f), 0))
}
peak_mb <- function(call) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("bench/peak.R", call), stdout = TRUE)
  as.numeric(out[length(out)])
}

rows <- list()
add_row <- function(workload, measure, ours, members = NA, memory = NA, calibration = NA,
                    dense = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(
    workload = workload, measure = measure, median_ms = signif(1000 * ours, 4),
    ns_per_member = signif(1e9 * ours / members, 4), peak_mb = signif(memory, 3),
    vs_calibration = signif(ours / calibration, 3), vs_dense_r = signif(ours / dense, 3)
  )
}

# Workload 1: one profile.
w <- workload_profile()
members <- as.numeric(sum(lengths(w$sets)))
rank_ours <- median_time(function() native(w$values, list(), w$centers, w$scales))
rank_calib <- median_time(function() calibration_wks(w$values, list(), w$centers, w$scales))
call_ours <- median_time(function() native(w$values, w$sets, w$centers, w$scales))
call_calib <- median_time(function() calibration_wks(w$values, w$sets, w$centers, w$scales))
stopifnot(identical(native(w$values, w$sets, w$centers, w$scales),
                    calibration_wks(w$values, w$sets, w$centers, w$scales)))
few <- 10
dense <- seconds(function() ref_wks(w$values, w$sets[1:few], w$centers, w$scales)) / few *
  length(w$sets)
add_row("1: one profile", "ranking alone", rank_ours, NA, peak_mb("profile_rank"), rank_calib)
add_row("1: one profile", "whole call", call_ours, members, peak_mb("profile_call"),
        call_calib, dense)
profile <- w

# Workloads 4 and 5: a mostly-zero profile, and a call small enough that
# fixed costs dominate. Short calls are timed in batches.
batch_time <- function(f, calls) median_time(function() for (i in seq_len(calls)) f()) / calls
for (w in list(list(name = "4: tied profile", w = workload_tied(), calls = 20),
               list(name = "5: small call", w = workload_small(), calls = 2000))) {
  v <- w$w
  ranking <- function(g) function() g(v$values, list(), v$centers, v$scales)
  call <- function(g) function() g(v$values, v$sets, v$centers, v$scales)
  stopifnot(identical(call(native)(), call(calibration_wks)()))
  add_row(w$name, "ranking alone", batch_time(ranking(native), w$calls), NA, NA,
          batch_time(ranking(calibration_wks), w$calls))
  add_row(w$name, "whole call", batch_time(call(native), w$calls),
          as.numeric(sum(lengths(v$sets))), NA, batch_time(call(calibration_wks), w$calls))
}
w <- profile

# Workload 2: 200 profiles through wks_score.
w <- workload_matrix(w)
m <- ncol(w$x)
api <- median_time(function() wks_score(w$x, w$sets1), times = 3)
routine <- median_time(function() {
  for (j in seq_len(m)) native(w$x[, j], w$sets, w$centers, w$scales)
}, times = 3)
calib <- seconds(function() {
  for (j in seq_len(m)) calibration_wks(w$x[, j], w$sets, w$centers, w$scales)
})
add_row("2: 200 profiles", "wks_score", api, members * m, peak_mb("matrix_score"), calib,
        dense * m)
add_row("2: 200 profiles", "routine calls alone", routine, members * m, NA, calib)
cat(sprintf("wks_score over its routine calls: %+.1f%%\n", 100 * (api / routine - 1)))
w$x <- NULL
invisible(gc())

# Workload 3: a sparse matrix, mostly tied zeros.
w <- workload_sparse(w)
m <- ncol(w$x)
sets0 <- unname(lapply(w$sets1, `-`, 1L))
members <- as.numeric(sum(lengths(sets0)))
column <- as.numeric(w$x[, 1])
api <- median_time(function() wks_score(w$x, w$sets1), times = 3)
rank_one <- median_time(function() native(column, list(), w$centers, w$scales))
rank_one_calib <- median_time(function() calibration_wks(column, list(), w$centers, w$scales))
one <- median_time(function() native(column, sets0, w$centers, w$scales))
one_calib <- median_time(function() calibration_wks(column, sets0, w$centers, w$scales))
add_row("3: sparse", "wks_score, 2000 columns", api, members * m, peak_mb("sparse_score"),
        one_calib * m)
add_row("3: sparse", "ranking one column", rank_one, NA, NA, rank_one_calib)
add_row("3: sparse", "one column, whole call", one, members, NA, one_calib)
cat(sprintf("sparse input %.0f MB; densified whole it would be %.0f MB\n\n",
            as.numeric(object.size(w$x)) / 2^20, 8 * w$n * m / 2^20))

print(do.call(rbind, rows), row.names = FALSE)
