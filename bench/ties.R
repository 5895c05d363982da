# Tie modes: what "expected", "average" and "orders" cost against "stable", per
# profile in time and in memory R allocates (the kernel's buffers included),
# on HSMMSingleCell (log2(FPKM + 1), GO biological processes of 15-500), the
# zero-heavy 47,192 x 100 synthetic, a sparse 20,000 x 10,000 matrix with
# 1,000 sets and dense round(rnorm(), 2) with 10,000 sets; then whole default
# calls on all 271 HSMM cells against "stable", on one core and on 4 forked
# workers. Each workload runs in a fresh process, under this build and, with
# BENCH_BASE_LIB (a library holding an earlier build) or BENCH_BEFORE (a git
# revision, built by bench/before.R), under the earlier one, alternating, so
# that a change in the machine's load falls on both. BENCH_TIES_ROUNDS runs
# each child that many times per build (default 1); BENCH_TIES_ONLY names
# the workloads to run (comma-separated). Prints figures, asserts nothing.
#   R_LIBS=LIB BENCH_BASE_LIB=/path/to/base Rscript bench/ties.R
child <- Sys.getenv("BENCH_TIES_CHILD")
if (nzchar(child)) {
  source("bench/workloads.R")
  figure <- function(name, value) cat(sprintf("figure\t%s\t%.10g\n", name, value))
  seconds <- function(f) system.time(f())[["elapsed"]]
  # Bytes that R allocates while `f` runs, from its memory profiler: every
  # vector (the kernel's buffers are R's too), and a page for each page of
  # small vectors.
  allocated <- function(f) {
    if (!capabilities("profmem")) return(NA_real_)
    log <- tempfile()
    on.exit(unlink(log))
    utils::Rprofmem(log, threshold = 0)
    f()
    utils::Rprofmem(NULL)
    lines <- readLines(log)
    bytes <- suppressWarnings(as.numeric(sub("^([0-9]+) :.*", "\\1", lines)))
    sum(bytes, na.rm = TRUE) + 2000 * sum(grepl("^new page", lines))
  }
  quiet <- function(expr) suppressMessages(suppressWarnings(expr))
  load_workload <- function(name) {
    switch(name,
      hsmm = workload_hsmm(),
      synthetic = {
        w <- workload_single_cell(m = 100)
        w$sets <- w$sets[1:6000]
        w
      },
      sparse = {
        set.seed(5)
        x <- Matrix::rsparsematrix(20000, 10000, density = 0.15,
                                   rand.x = function(k) round(rexp(k), 3))
        rownames(x) <- sprintf("g%05d", seq_len(nrow(x)))
        list(x = x, sets = stats::setNames(lapply(random_sets(1000, 20000), function(s)
          rownames(x)[s + 1L]), sprintf("s%04d", 1:1000)))
      },
      dense = {
        w <- workload_profile()
        set.seed(3)
        x <- matrix(round(rnorm(w$n * 20), 2), w$n, 20,
                    dimnames = list(sprintf("g%05d", 1:w$n), NULL))
        list(x = x, sets = stats::setNames(lapply(w$sets, function(s) rownames(x)[s + 1L]),
                                           sprintf("s%05d", seq_along(w$sets))))
      })
  }
  if (child == "whole") {
    # Whole default calls on all 271 HSMM cells against "stable".
    w <- workload_hsmm()
    call <- function(ties) quiet(wks_score(w$x, w$sets, min_size = 15, max_size = 500, ties = ties))
    call("expected")
    whole <- c("stable", "expected", if ("orders" %in% eval(formals(wks_score)$ties)) "orders")
    for (workers in c(1L, 4L)) {
      if (workers > 1L) future::plan(future::multicore, workers = workers)
      # The modes alternate, three times each.
      times <- replicate(3, vapply(whole, function(ties) seconds(function() call(ties)), 0))
      for (ties in rownames(times)) {
        figure(sprintf("whole HSMM, %d worker(s), %s (s)", workers, ties),
               median(times[ties, ]))
      }
    }
    future::plan(future::sequential)
  } else {
    w <- load_workload(child)
    x <- w$x
    score <- function(ties, x) function() quiet(wks_score(x, w$sets, min_size = 15,
                                                          max_size = 500, ties = ties))
    score("expected", x[, 1:2, drop = FALSE])()
    k <- 4L
    # Builds before "orders" leave it out.
    modes <- c("stable", "average", "expected",
               if ("orders" %in% eval(formals(wks_score)$ties)) "orders")
    # The modes alternate, three times each; the median counts.
    times <- replicate(3, vapply(modes, function(ties) seconds(score(ties, x)), 0))
    for (ties in modes) {
      figure(sprintf("%s, %s: ms per profile", child, ties),
             1000 * median(times[ties, ]) / ncol(x))
      figure(sprintf("%s, %s: MB allocated per profile", child, ties),
             allocated(score(ties, x[, seq_len(k), drop = FALSE])) / k / 2^20)
    }
    # What the routine holds per profile, from its memory message: 24 bytes
    # a feature and 8 a set and a member of the largest set; and what the
    # tie kernel allocates for one profile, its scores included (builds that
    # have it).
    ns <- asNamespace("Varnolitex")
    plan <- quiet(ns$prepare_call(x[, 1:2, drop = FALSE], w$sets, min_size = 15,
                                  max_size = 500))$scoring
    sizes <- lengths(plan$positions)
    figure(sprintf("%s: routine buffers, MB per profile", child),
           (24 * nrow(x) + 8 * (length(sizes) + max(sizes))) / 2^20)
    # The default mode's kernel: the walk through tie runs, or the orders.
    v <- as.double(x[, 1])
    kernel <- if (isTRUE(plan$mode$orders)) function() ns$orders_kernel(v, plan) else
      if (isTRUE(plan$mode$walks) && exists("tie_walk", ns)) {
        function() ns$tie_walk(v, plan$centers, plan$scales, plan$members, plan$mode)
      }
    if (!is.null(kernel)) {
      figure(sprintf("%s: tie kernel, MB per profile", child), allocated(kernel) / 2^20)
    }
  }
  quit(save = "no")
}

builds <- c(after = Sys.getenv("R_LIBS"))
base <- Sys.getenv("BENCH_BASE_LIB")
if (!nzchar(base)) {
  if (!exists("before_ref")) source("bench/before.R")
  base <- if (is.null(before_lib)) "" else before_lib
}
if (nzchar(base)) builds <- c(before = base, builds)
children <- c("synthetic", "sparse", "dense")
if (all(vapply(c("HSMMSingleCell", "org.Hs.eg.db", "GO.db", "AnnotationDbi"), requireNamespace,
               logical(1), quietly = TRUE))) {
  children <- c("hsmm", children, "whole")
}
only <- Sys.getenv("BENCH_TIES_ONLY")
if (nzchar(only)) children <- intersect(children, strsplit(only, ",")[[1]])
rounds <- as.integer(Sys.getenv("BENCH_TIES_ROUNDS", "1"))
source("bench/alternate.R")
runs <- alternate_builds("bench/ties.R", "BENCH_TIES_CHILD", children, builds, rounds,
                         function(out) {
                           lines <- strsplit(out[startsWith(out, "figure\t")], "\t")
                           data.frame(figure = vapply(lines, `[`, "", 2L),
                                      value = as.numeric(vapply(lines, `[`, "", 3L)))
                         })
table <- build_medians(runs, builds)
# Each mode against "stable" under the same build.
ratio <- function(build) {
  vapply(table$figure, function(f) {
    stable <- sub("(average|expected|orders)", "stable", f)
    if (stable == f || !stable %in% table$figure) return(NA_real_)
    signif(table[[build]][table$figure == f] / table[[build]][table$figure == stable], 3)
  }, 0)
}
for (build in names(builds)) table[[paste0(build, "_vs_stable")]] <- ratio(build)
cat("\nTie modes, each workload in a fresh process (", parallel::detectCores(), " cores; load ",
    "at the start ", load_average(), ")", if (nzchar(base)) paste0("; before = ", base), "\n",
    sep = "")
print(table, row.names = FALSE)
cat("\n")

# Run from bench/run.R, which holds peak_mb(): what centers and scales computed
# per feature cost, and the tie check under "stable".
if (exists("peak_mb")) {
seconds <- function(f) system.time(f())[["elapsed"]]
sc <- workload_single_cell()
cat("\nCenters and scales computed per feature on 47,192 features x 271 profiles (",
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
}
