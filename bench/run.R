# Benchmarks of the scoring routine and wks_score(). Prints a table of
# figures; asserts nothing. Run from the package root: make bench
source("bench/workloads.R")
Rcpp::sourceCpp("bench/calibration.cpp")
source("tests/testthat/helper-reference.R")
native <- Varnolitex:::wks_native
source("bench/before.R")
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
peak_mb <- function(call, ...) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("bench/peak.R", call, ...), stdout = TRUE)
  as.numeric(out[length(out)])
}

rows <- list()
add_row <- function(workload, measure, ours, members = NA, memory = NA, calibration = NA,
                    dense = NA, before = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(
    workload = workload, measure = measure, median_ms = signif(1000 * ours, 4),
    ns_per_member = signif(1e9 * ours / members, 4), peak_mb = signif(memory, 3),
    vs_calibration = signif(ours / calibration, 3), vs_dense_r = signif(ours / dense, 3),
    vs_before = signif(ours / before, 3)
  )
}

# Workloads 1, 4, 5 and 6, each against the calibration (and an earlier
# revision's routine, with BENCH_BEFORE): a profile with ties, a mostly-zero
# profile, a call small enough that fixed costs dominate, and a profile of
# 200,000 features. They are timed in alternating batches, so that a change
# in the load of a shared machine falls on all; short calls are batched.
paired_times <- function(ours, calibration, calls, before = NULL) {
  batch <- function(f) seconds(function() for (i in seq_len(calls)) f()) / calls
  fs <- c(list(ours, calibration), if (!is.null(before)) list(before))
  for (f in fs) f()
  times <- vapply(seq_len(reps), function(i) vapply(fs, batch, 0), numeric(length(fs)))
  c(apply(times, 1, median), NA)[1:3]
}
core <- list(list(name = "1: one profile", w = workload_profile(), calls = c(50, 3)),
             list(name = "4: tied profile", w = workload_tied(), calls = c(50, 5)),
             list(name = "4: tied, both signs", w = workload_tied(signs = "both"), calls = c(50, 0)),
             list(name = "5: small call", w = workload_small(), calls = c(2000, 2000)),
             list(name = "6: 200,000 features", w = workload_large(), calls = c(5, 1)),
             list(name = "6: 200,000 features", w = workload_large(size = "same"), calls = c(5, 1),
                  measure = "whole call, sets unscaled"))
per_member <- list()
for (job in core) {
  w <- job$w
  ranking <- function(g) function() g(w$values, list(), w$centers, w$scales)
  call <- function(g) function() g(w$values, w$sets, w$centers, w$scales)
  before <- function(g) if (!is.null(before_wks)) g(before_wks)
  stopifnot(identical(call(native)(), call(calibration_wks)()))
  if (!is.null(before_wks)) stopifnot(identical(call(native)(), call(before_wks)()))
  members <- as.numeric(sum(lengths(w$sets)))
  first <- job$name == "1: one profile"
  measure <- if (is.null(job$measure)) "whole call" else job$measure
  if (is.null(job$measure)) {
    t <- paired_times(ranking(native), ranking(calibration_wks), job$calls[1], before(ranking))
    add_row(job$name, "ranking alone", t[1], NA, if (first) peak_mb("profile_rank") else NA, t[2],
            before = t[3])
  }
  if (job$calls[2] == 0) next
  t <- paired_times(call(native), call(calibration_wks), job$calls[2], before(call))
  dense <- NA
  if (first) {
    few <- 10
    dense <- dense_w1 <- seconds(function() ref_wks(w$values, w$sets[1:few], w$centers,
                                                    w$scales)) / few * length(w$sets)
  }
  add_row(job$name, measure, t[1], members, if (first) peak_mb("profile_call") else NA,
          t[2], dense, t[3])
  per_member[[paste(job$name, measure)]] <- t[1] / members
}
cat(sprintf(paste0("200,000 features, workload 1's sets scaled: %.2fx workload 1's time per member",
                   " (%.2fx with its set sizes unscaled)\n\n"),
            per_member[["6: 200,000 features whole call"]] / per_member[["1: one profile whole call"]],
            per_member[["6: 200,000 features whole call, sets unscaled"]] /
              per_member[["1: one profile whole call"]]))
# Workload 5 through wks_score(): one named profile, 10 named sets of 10.
w <- Filter(function(job) job$name == "5: small call", core)[[1]]$w
small_x <- setNames(w$values, sprintf("g%03d", seq_len(w$n)))
small_sets <- setNames(lapply(w$sets, function(s) names(small_x)[s + 1L]),
                       sprintf("s%02d", seq_along(w$sets)))
small <- paired_times(function() wks_score(small_x, small_sets),
                      function() native(w$values, w$sets, w$centers, w$scales), 2000)
add_row("5: small call", "wks_score, 1 profile", small[1], NA, NA, NA)
cat(sprintf(paste0("wks_score on one profile of 100 features and 10 sets: %.0f us (the routine: ",
                   "%.1f us; %.0fx)\n"), 1e6 * small[1], 1e6 * small[2], small[1] / small[2]))

w <- core[[1]]$w
members <- as.numeric(sum(lengths(w$sets)))

# Workload 2: 200 profiles through wks_score.
w <- workload_matrix(w)
m <- ncol(w$x)
api <- median_time(function() wks_score(w$x, w$sets1, ties = "stable"), times = 3)
routine <- median_time(function() {
  for (j in seq_len(m)) native(w$x[, j], w$sets, w$centers, w$scales)
}, times = 3)
calib <- seconds(function() {
  for (j in seq_len(m)) calibration_wks(w$x[, j], w$sets, w$centers, w$scales)
})
add_row("2: 200 profiles", "wks_score", api, members * m, peak_mb("matrix_score"), calib,
        dense_w1 * m)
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
api <- median_time(function() wks_score(w$x, w$sets1, ties = "stable"), times = 3)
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

source("bench/names.R")
source("bench/ties.R")
source("bench/gmt.R")
source("bench/null.R")
print(do.call(rbind, rows), row.names = FALSE)
source("bench/bioc.R")
if (.Platform$OS.type != "windows") local(source("bench/interrupt.R", local = TRUE))
source("bench/results.R")
source("bench/speed.R")
