# How much depth random sets carry under each tie treatment, on
# HSMMSingleCell (log2(FPKM + 1), all 47,192 genes, and the vignette's
# filtered matrix), scored as given (center 0, scale 1: every zero is tied).
# The truth is the mean of 100 draws of ties = "random" (set.seed(1..100));
# the candidates are means of K draws whose keys come from the feature names
# (data-raw/ties-depth-reference.R), turned around the largest block, and
# `ties = "orders"`, built from one of them (checked to be identical).
# Prints the checks of the candidates against exact enumeration, then one
# table per matrix; with `--write FILE`, writes them as markdown to FILE
# (data-raw/ties-depth.md holds them, with what they show). Slow: about
# 15 minutes on 4 cores.
# Run from the package root: Rscript data-raw/ties-depth.R [--write FILE]
suppressPackageStartupMessages({
  library(Varnolitex)
  library(parallel)
})
source("data-raw/ties-depth-reference.R")
cores <- 4L
quiet <- function(expr) suppressWarnings(suppressMessages(expr))

# ---- checks of the reference on small cases ----

# The walk of the reference is the routine's on untied profiles.
set.seed(3)
z <- rnorm(31)
names(z) <- sprintf("g%02d", seq_along(z))
small_sets <- list(a = c(1, 5, 9), b = 2:12, c = 30, d = c(4, 16, 17, 28))
routine <- quiet(wks_score(matrix(z, dimnames = list(names(z), "p")), lapply(small_sets, function(p)
  names(z)[p]), ties = "stable"))[, 1]
place <- integer(31)
place[order(-z)] <- 1:31
mine <- vapply(small_sets, function(p) walk_score(place[p], 31), numeric(1))
cat(sprintf("reference walk against the routine, untied: max |diff| %.2g\n",
            max(abs(routine - mine))))
stopifnot(max(abs(routine - mine)) < 1e-12)

# Every draw is a uniform order of the largest block, so the mean over
# random keys is the mean over all orders: both checked on profiles with a
# block of 6 zeros and a block of 3 equal values (4,320 orders).
z <- c(a = 5, b = 4, c = 3, d = 2, e = 2, f = 2, g = 1, z1 = 0, z2 = 0, z3 = 0, z4 = 0, z5 = 0,
       z6 = 0, h = -1)
tiny_sets <- list(zeros = c(8, 9), mixed = c(1, 5, 10), ties = c(5, 6, 11, 12, 13), low = c(7, 14))
exact <- all_orders_mean(z, tiny_sets)
expected <- quiet(wks_score(matrix(z, dimnames = list(names(z), "p")),
                            lapply(tiny_sets, function(p) names(z)[p])))[, 1]
set.seed(5)
checks <- expand.grid(K = 1:3, antithetic = c(FALSE, TRUE))
for (i in seq_len(nrow(checks))) {
  draws <- vapply(1:4000, function(r) {
    rotated_scores(z, tiny_sets, names(z), checks$K[i], checks$antithetic[i],
                   key = floor(runif(length(z)) * 2^32))
  }, numeric(length(tiny_sets)))
  se <- apply(draws, 1, sd) / sqrt(ncol(draws))
  gap <- rowMeans(draws) - exact
  # A set without tied members has one order: its draws are exact.
  zs <- ifelse(se > 0, gap / se, ifelse(abs(gap) < 1e-12, 0, Inf))
  cat(sprintf("K = %d%s: mean over 4,000 key draws - exact: %s (largest |z| %.1f); sd of one %s\n",
              checks$K[i], if (checks$antithetic[i]) " antithetic" else "",
              paste(sprintf("%+.4f", gap), collapse = " "), max(abs(zs)),
              paste(sprintf("%.4f", apply(draws, 1, sd)), collapse = " ")))
  stopifnot(max(abs(zs)) < 4.5)
}
cat(sprintf("exact mean over orders %s; \"expected\" %s\n",
            paste(sprintf("%+.4f", exact), collapse = " "),
            paste(sprintf("%+.4f", expected), collapse = " ")))

# The compiled sketch of the draws' cost (ties-depth-cost.cpp).
Rcpp::sourceCpp("data-raw/ties-depth-cost.cpp")

# ---- the data ----

data("HSMM_expr_matrix", "HSMM_sample_sheet", package = "HSMMSingleCell")
fpkm <- HSMM_expr_matrix
rownames(fpkm) <- sub("[.].*", "", rownames(fpkm))
cells <- HSMM_sample_sheet[colnames(fpkm), ]
matrices <- list(full = log2(fpkm + 1),
                 filtered = log2(fpkm[rowMeans(fpkm >= 1) >= 0.1, ] + 1))
rm(fpkm)
ensembl <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egENSEMBL)
go <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egGO2ALLEGS)
processes <- c(muscle = "GO:0006936", sarcomere = "GO:0045214", replication = "GO:0006260")
go <- unique(go[go$go_id %in% processes, c("go_id", "gene_id")])
go <- merge(go, ensembl, by = "gene_id")
go_sets <- split(go$ensembl_id, go$go_id)[processes]
names(go_sets) <- names(processes)
sizes <- c(15L, 50L, 200L)
n_random <- as.integer(Sys.getenv("DEPTH_SETS", "2000"))
late <- cells$Hours == 72
both <- cells$Hours %in% c(0, 72)

# The score matrix of one draw per profile (draw_order() of the reference),
# its places as values, scored by the routine.
score_draw <- function(x, sets, key, d = 0, K = 1, reverse = FALSE) {
  n <- nrow(x)
  ranked <- matrix(0, n, ncol(x), dimnames = dimnames(x))
  for (j in seq_len(ncol(x))) ranked[draw_order(x[, j], key, rownames(x), d, K, reverse), j] <- n:1
  quiet(wks_score(ranked, sets, ties = "stable"))
}

auc <- function(s, in_group) {
  r <- rank(s)
  n1 <- sum(in_group)
  (sum(r[in_group]) - n1 * (n1 + 1) / 2) / (n1 * sum(!in_group))
}

summarise <- function(mode, s, truth, size, detected, fifth, cost) {
  row <- data.frame(mode = mode)
  for (w in sizes) {
    r <- s[size == w, , drop = FALSE]
    cell <- colMeans(r)
    excess <- tapply(cell - colMeans(truth[size == w, , drop = FALSE]), fifth, mean)
    d <- r - truth[size == w, , drop = FALSE]
    row[[paste0("mean_", w)]] <- sprintf("%+.3f", mean(r))
    row[[paste0("cells_", w)]] <- sprintf("%+.3f..%+.3f", min(cell), max(cell))
    row[[paste0("cor_", w)]] <- sprintf("%+.2f", cor(cell, detected))
    row[[paste0("spread_", w)]] <- sprintf("%.3f", max(excess) - min(excess))
    row[[paste0("bias_", w)]] <- sprintf("%+.4f", mean(d))
    row[[paste0("noise_", w)]] <- sprintf("%.4f", sd(d))
  }
  for (p in names(processes)) {
    row[[paste0("auc_", p)]] <- if (p %in% rownames(s))
      sprintf("%.3f", auc(s[p, both], late[both])) else "-"
  }
  row$cost <- cost
  row
}

# ---- per matrix: the truth, the modes, the candidates ----

tables <- list()
for (which in names(matrices)) {
  x <- matrices[[which]]
  detected <- colSums(x > 0)
  fifth <- cut(rank(detected, ties.method = "first"), 5, labels = FALSE)
  set.seed(7)
  random <- unlist(lapply(sizes, function(w) {
    stats::setNames(replicate(n_random, sample(rownames(x), w), simplify = FALSE),
                    sprintf("random%d_%04d", w, seq_len(n_random)))
  }), recursive = FALSE)
  sets <- c(go_sets, random)
  size <- c(rep(0L, length(go_sets)), rep(sizes, each = n_random))
  cat(sprintf("\n%s: %d genes x %d cells, %.0f%% zeros; %d random sets per size\n", which,
              nrow(x), ncol(x), 100 * mean(x == 0), n_random))

  # The draws of ties = "random", summed in chunks on `cores` processes.
  draw_sum <- function(seeds) {
    parts <- mclapply(split(seeds, seq_along(seeds) %% cores), function(ss) {
      total <- 0
      for (s in ss) {
        set.seed(s)
        total <- total + unclass(quiet(wks_score(x, sets, ties = "random")))
      }
      total
    }, mc.cores = cores)
    Reduce(`+`, parts) / length(seeds)
  }
  truth <- draw_sum(1:100)
  modes <- list()
  # Each mode's time for the random sets, against "stable"'s: the median of
  # three calls, the modes alternating.
  timed <- c("stable", "orders", "expected", "average")
  for (ties in c("expected", "average", "stable", "orders")) {
    modes[[ties]] <- unclass(quiet(wks_score(x, sets, ties = ties)))
  }
  call_time <- replicate(3, vapply(timed, function(ties) {
    system.time(quiet(wks_score(x, random, ties = ties)))[["elapsed"]]
  }, numeric(1)))
  relative <- apply(call_time, 1, median) / median(call_time["stable", ])
  cat(sprintf("seconds per call (random sets, %d cells): %s\n", ncol(x),
              paste(sprintf("%s %.2f", timed, apply(call_time, 1, median)), collapse = ", ")))
  set.seed(101)
  modes[["random, one draw"]] <- unclass(quiet(wks_score(x, sets, ties = "random")))
  modes[["random, mean of 30 draws"]] <- draw_sum(101:130)

  # Candidate draws: rotations of the name keys (fixed seed 0) around the
  # largest block, and their reversals.
  key <- feature_keys(rownames(x))
  turns <- list(r0 = c(0, 1), r12 = c(1, 2), r13 = c(1, 3), r23 = c(2, 3), r14 = c(1, 4),
                r34 = c(3, 4))
  draw_specs <- c(lapply(turns, function(t) list(d = t[1], K = t[2], reverse = FALSE)),
                  list(v0 = list(d = 0, K = 1, reverse = TRUE),
                       v12 = list(d = 1, K = 2, reverse = TRUE),
                       v13 = list(d = 1, K = 3, reverse = TRUE),
                       v23 = list(d = 2, K = 3, reverse = TRUE),
                       v14 = list(d = 1, K = 4, reverse = TRUE),
                       v34 = list(d = 3, K = 4, reverse = TRUE)))
  draws <- mclapply(draw_specs, function(sp) {
    unclass(score_draw(x, sets, key, sp$d, sp$K, sp$reverse))
  }, mc.cores = cores)
  # The reference of one profile agrees with the fast path used here.
  for (j in c(1L, ncol(x))) {
    z <- x[, j]
    pos <- lapply(sets[c(4, length(sets))], match, rownames(x))
    ref <- rotated_scores(z, pos, rownames(x), 2L, TRUE)
    fast <- (draws$r0[c(4, length(sets)), j] + draws$r12[c(4, length(sets)), j] +
             draws$v0[c(4, length(sets)), j] + draws$v12[c(4, length(sets)), j]) / 4
    stopifnot(max(abs(ref - fast)) < 1e-12)
  }
  mean_of <- function(...) Reduce(`+`, draws[c(...)]) / length(c(...))
  # The built mode is the candidate it was built from, bit for bit.
  built <- mean_of("r0", "r12", "v0", "v12")
  cat(sprintf("ties = \"orders\" against 2 turns x antithetic: %s (largest |diff| %.3g)\n",
              if (identical(unname(modes$orders), unname(built))) "identical" else "differ",
              max(abs(modes$orders - built))))
  candidates <- list(
    "names, K = 1" = mean_of("r0"),
    "names, K = 2 turns" = mean_of("r0", "r12"),
    "names, K = 3 turns" = mean_of("r0", "r13", "r23"),
    "names, K = 4 turns" = mean_of("r0", "r14", "r12", "r34"),
    "names, K = 2 antithetic" = mean_of("r0", "v0"),
    "names, K = 4 (2 turns x antithetic)" = mean_of("r0", "r12", "v0", "v12"),
    "names, K = 6 (3 turns x antithetic)" = mean_of("r0", "r13", "r23", "v0", "v13", "v23"),
    "names, K = 8 (4 turns x antithetic)" = mean_of("r0", "r14", "r12", "r34", "v0", "v14",
                                                    "v12", "v34"))

  # Cost: the per-profile work of "stable" is the ranking (one sort of n)
  # and the sort and walk of every set's members. A later draw of the name
  # keys turns the largest block (its members' places stay sorted, split at
  # one point) and walks every member again: the members' total weight moves
  # with their places in the block, and with it the whole walk. Measured
  # here: the share of "stable"'s time that is the members' (an upper bound
  # on a later draw's), and the share of members in the largest block.
  t_all <- system.time(for (i in 1:3) quiet(wks_score(x, random, ties = "stable")))[["elapsed"]]
  t_one <- system.time(for (i in 1:3) quiet(wks_score(x, random[1], ties = "stable")))[["elapsed"]]
  walk_share <- max(0, min(1, (t_all - t_one) / t_all))
  in_big <- mean(vapply(seq_len(ncol(x)), function(j) {
    z <- x[, j]
    big <- rownames(x)[z == largest_value(z)]
    sum(unlist(random) %in% big) / length(unlist(random))
  }, numeric(1)))
  # The compiled sketch: the same ranking and walk with one order and with
  # K draws (checked against the draws above), and with no sets (the
  # ranking alone). Its later draws cost `later` of its own work per member
  # in one order (gather, sort, walk); the routine gathers and sorts faster,
  # so the cost of K draws is given two ways: 1 + (K - 1) * later *
  # walk_share, and "stable"'s measured time plus K - 1 later draws at the
  # sketch's own speed, against "stable"'s time (an upper bound: the
  # sketch's walk is scalar).
  flat <- match(unlist(random, use.names = FALSE), rownames(x)) - 1L
  from <- c(0L, cumsum(lengths(random)))
  by_key <- order(key, rownames(x), method = "radix") - 1L
  compiled <- function(turns, antithetic, f = from) {
    draw_scores(x, flat, f, by_key, key, turns, antithetic)
  }
  r <- size > 0L
  one <- compiled(0L, FALSE)
  stopifnot(max(abs(one - draws$r0[r, ])) < 1e-9,
            max(abs(compiled(2L, TRUE) -
                    candidates[["names, K = 4 (2 turns x antithetic)"]][r, ])) < 1e-9,
            max(abs(compiled(1L, TRUE) - candidates[["names, K = 2 antithetic"]][r, ])) < 1e-9)
  seconds <- function(...) {
    args <- list(...)
    min(vapply(1:3, function(i) system.time(do.call(compiled, args))[["elapsed"]], numeric(1)))
  }
  t_rank <- seconds(0L, FALSE, f = 0L)
  t_one <- seconds(0L, FALSE)
  sketch <- c(K2a = seconds(1L, TRUE), K4a = seconds(2L, TRUE), K6a = seconds(3L, TRUE),
              K8a = seconds(4L, TRUE))
  draws_per <- c(K2a = 2, K4a = 4, K6a = 6, K8a = 8)
  later <- mean((sketch - t_one) / ((draws_per - 1) * (t_one - t_rank)))
  cat(sprintf(paste0("walk share of \"stable\" time %.2f, members in the largest block %.2f; ",
                     "compiled sketch: ranking %.2f s, one order %.2f s, K = 2/4/6/8 antithetic ",
                     "%s s; a later draw's work per member %.2f of one order's\n"),
              walk_share, in_big, t_rank, t_one, paste(sprintf("%.2f", sketch), collapse = "/"),
              later))
  later_seconds <- mean((sketch - t_one) / (draws_per - 1))
  cat(sprintf("\"stable\" %.2f s per call, a later draw of the sketch %.2f s\n", t_all / 3,
              later_seconds))
  draw_cost <- function(K) {
    sprintf("%.1f-%.1f", 1 + (K - 1) * later * walk_share,
            1 + (K - 1) * later_seconds / (t_all / 3))
  }

  measured <- function(ties) sprintf("%.1f (measured)", relative[[ties]])
  costs <- c(expected = measured("expected"), average = measured("average"),
             stable = "1.0", orders = measured("orders"),
             "random, one draw" = "1.0", "random, mean of 30 draws" = "30",
             "names, K = 1" = "1.0", "names, K = 2 turns" = draw_cost(2),
             "names, K = 3 turns" = draw_cost(3), "names, K = 4 turns" = draw_cost(4),
             "names, K = 2 antithetic" = draw_cost(2),
             "names, K = 4 (2 turns x antithetic)" = draw_cost(4),
             "names, K = 6 (3 turns x antithetic)" = draw_cost(6),
             "names, K = 8 (4 turns x antithetic)" = draw_cost(8))
  all_modes <- c(modes, candidates)
  rows <- lapply(names(all_modes), function(m) {
    summarise(m, all_modes[[m]], truth, size, detected, fifth, costs[[m]])
  })
  truth_row <- summarise("100-draw mean (truth)", truth, truth, size, detected, fifth, "-")
  tables[[which]] <- do.call(rbind, c(list(truth_row), rows))
  print(tables[[which]], row.names = FALSE)
  rm(truth, modes, draws, candidates, all_modes)
  invisible(gc())
}

args <- commandArgs(trailingOnly = TRUE)
if ("--write" %in% args) {
  md <- function(t, cols) {
    t <- t[, c("mode", cols)]
    c(paste("|", paste(names(t), collapse = " | "), "|"),
      paste("|", paste(rep("---", ncol(t)), collapse = " | "), "|"),
      apply(t, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
  }
  lines <- character()
  for (which in names(tables)) {
    t <- tables[[which]]
    for (w in sizes) {
      lines <- c(lines, "", sprintf("### %s matrix, random sets of %d", which, w), "",
                 md(t, paste0(c("mean", "cells", "cor", "spread", "bias", "noise"), "_", w)))
    }
    lines <- c(lines, "", sprintf("### %s matrix, AUCs of 72 h vs 0 h and cost", which), "",
               md(t, c(paste0("auc_", names(processes)), "cost")))
  }
  file <- args[match("--write", args) + 1L]
  writeLines(lines, file)
  cat("wrote", file, "\n")
}
