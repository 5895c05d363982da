# The fixed cost of a call on forked workers: wks_score() on 8 profiles of
# 2,000 features x 50 sets, sequentially and under `multicore` and
# MulticoreParam with 2 and 3 workers, median of 40 calls each, in a session
# that holds BENCH_HELD_MB (400 by default; forking costs more the more the
# caller holds). Under `multicore` so small a call stays in this process
# unless `block_size` is given: the rows with 8 blocks start the pool.
# Prints a table; asserts nothing.
# Run from the package root: Rscript bench/pool.R
suppressPackageStartupMessages(library(Varnolitex))
set.seed(1)
x <- matrix(rnorm(2000 * 8), 2000, dimnames = list(paste0("g", 1:2000), paste0("c", 1:8)))
sets <- lapply(1:50, function(i) sample(rownames(x), 40))
names(sets) <- paste0("s", seq_along(sets))
held <- runif(as.numeric(Sys.getenv("BENCH_HELD_MB", "400")) * 2^20 / 8)
median_ms <- function(f, n = 40) {
  f()
  median(vapply(seq_len(n), function(i) system.time(f())[["elapsed"]], 0)) * 1000
}
future::plan(future::sequential)
rows <- list(sequential = median_ms(function() wks_score(x, sets)))
future::plan(future::multicore, workers = 3)
rows$`multicore(3)` <- median_ms(function() wks_score(x, sets))
for (n in 2:3) {
  future::plan(future::multicore, workers = n)
  rows[[sprintf("multicore(%d), 8 blocks", n)]] <- median_ms(function() {
    wks_score(x, sets, block_size = 1)
  })
  future::plan(future::sequential)
  param <- BiocParallel::MulticoreParam(n)
  rows[[sprintf("MulticoreParam(%d)", n)]] <- median_ms(function() {
    wks_score(x, sets, BPPARAM = param)
  })
}
cat(sprintf("8 profiles x 2,000 features x 50 sets; %s MB held\n",
            Sys.getenv("BENCH_HELD_MB", "400")))
print(data.frame(backend = names(rows), median_ms = round(unlist(rows), 1)), row.names = FALSE)
