# The whole call's fixed costs and the null's cost, each figure measured in a
# fresh R process under this build and, with BENCH_BEFORE, under the earlier
# revision's build (see bench/before.R), in alternating runs so that a change
# in the machine's load falls on both. Prints a table before | after with the
# load average; asserts nothing. Run from the package root (make bench), or
# alone: Rscript bench/speed.R. BENCH_SPEED_ROUNDS runs each child that many
# times per build (default 1); BENCH_NULL_REPS times each null figure within
# a child (default 2); BENCH_SPEED_ONLY names the children to run
# (comma-separated: small, null, hsmm).
child <- Sys.getenv("BENCH_SPEED_CHILD")
if (nzchar(child)) {
  source("bench/workloads.R")
  figure <- function(name, value) cat(sprintf("%s,%.10g\n", name, value))
  seconds <- function(f) system.time(f())[["elapsed"]]
  if (child == "small") {
    # Workload 5 through wks_score() beside the routine, in alternating batches.
    w <- workload_small()
    x <- setNames(w$values, sprintf("g%03d", seq_len(w$n)))
    sets <- setNames(lapply(w$sets, function(s) names(x)[s + 1L]),
                     sprintf("s%02d", seq_along(w$sets)))
    native <- function() Varnolitex:::wks_native(w$values, w$sets, w$centers, w$scales)
    call <- function() wks_score(x, sets)
    batch <- function(f, n) seconds(function() for (i in seq_len(n)) f()) / n
    for (i in 1:200) call()
    times <- replicate(9, c(batch(call, 1000), batch(native, 10000)))
    t <- apply(times, 1, median)
    figure("small call: wks_score (us)", 1e6 * t[1])
    figure("small call: the routine (us)", 1e6 * t[2])
    figure("small call: wks_score / routine", t[1] / t[2])
  } else if (child %in% c("null", "hsmm")) {
    if (child == "null") {
      # 20,000 features x 200 profiles x 10,000 sets of 15-500, ties "stable".
      w <- workload_matrix(workload_profile())
      x <- w$x
      rownames(x) <- sprintf("g%05d", seq_len(nrow(x)))
      sets <- lapply(w$sets1, function(s) rownames(x)[s])
      rm(w)
      args <- list(ties = "stable")
    } else {
      # HSMMSingleCell (log2(FPKM + 1)) against GO biological processes of
      # 15-500 genes, default ties.
      w <- workload_hsmm()
      x <- w$x
      sets <- w$sets
      rm(w)
      args <- list(min_size = 15, max_size = 500)
    }
    score <- function(...) suppressMessages(suppressWarnings(
      do.call(wks_score, c(list(x, sets), args, list(...)))))
    figure(paste(child, "sets kept"), nrow(score()))
    reps <- as.integer(Sys.getenv("BENCH_NULL_REPS", "2"))
    # On HSMM the default null is matched to expression; the unmatched one
    # beside it.
    plain_s <- with_null_s <- unmatched_s <- numeric()
    for (i in seq_len(reps)) {
      plain_s <- c(plain_s, seconds(function() score()))
      set.seed(i)
      with_null_s <- c(with_null_s, seconds(function() score(null = 1000)))
      if (child == "hsmm") {
        set.seed(i)
        unmatched_s <- c(unmatched_s, seconds(function() {
          score(null = wks_null(1000, match = "none"))
        }))
      }
    }
    figure(paste(child, "scores alone (s)"), median(plain_s))
    figure(paste(child, "null = 1000 (s)"), median(with_null_s))
    figure(paste(child, "null / scores alone"), median(with_null_s / plain_s))
    if (length(unmatched_s)) {
      figure(paste(child, "unmatched null = 1000 (s)"), median(unmatched_s))
      figure(paste(child, "unmatched null / scores alone"), median(unmatched_s / plain_s))
    }
  }
  quit(save = "no")
}

# BENCH_BASE_LIB names a library holding the earlier build instead.
if (nzchar(Sys.getenv("BENCH_BASE_LIB"))) {
  before_lib <- Sys.getenv("BENCH_BASE_LIB")
  before_ref <- before_lib
} else if (!exists("before_ref")) {
  source("bench/before.R")
}
builds <- c(after = Sys.getenv("R_LIBS"))
if (!is.null(before_lib)) builds <- c(before = before_lib, builds)
only <- Sys.getenv("BENCH_SPEED_ONLY")
children <- c("small", "null")
if (all(vapply(c("HSMMSingleCell", "org.Hs.eg.db", "AnnotationDbi"), requireNamespace,
               logical(1), quietly = TRUE))) {
  children <- c(children, "hsmm")
}
if (nzchar(only)) children <- intersect(children, strsplit(only, ",")[[1]])
rounds <- as.integer(Sys.getenv("BENCH_SPEED_ROUNDS", "1"))
source("bench/alternate.R")
runs <- alternate_builds("bench/speed.R", "BENCH_SPEED_CHILD", children, builds, rounds,
                         function(out) {
                           read.csv(text = out[grepl(",", out)], header = FALSE,
                                    col.names = c("figure", "value"))
                         })
table <- build_medians(runs, builds, loads = TRUE)
cat("\nFixed costs and the null, each in a fresh process (load: 1, 5 and 15 minute",
    "averages when the child started;", parallel::detectCores(), "cores)",
    if (!is.null(before_lib)) paste("; before =", before_ref), "\n")
print(table, row.names = FALSE)
cat("\n")
