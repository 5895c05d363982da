# Time of writing scores with `out =` against scoring in memory: 20,000
# features by 2,000 profiles against 1,000 sets, at a few block sizes. Each
# block's scores are written in a forked process and read back in another
# (so that a full disk is caught and leaves the session working); this shows
# what that costs. Prints seconds; asserts nothing. Run from the package
# root after installing: Rscript bench/out-write.R
suppressMessages(library(Varnolitex))
set.seed(1)
x <- matrix(rnorm(20000 * 2000), 20000,
            dimnames = list(paste0("g", 1:20000), paste0("p", 1:2000)))
sets <- lapply(setNames(1:1000, paste0("s", 1:1000)), function(i) sample(rownames(x), 50))
for (block_size in list(NULL, 100, 20)) {
  memory <- system.time(wks_score(x, sets, block_size = block_size))[["elapsed"]]
  out <- tempfile(fileext = ".h5")
  written <- system.time(wks_score(x, sets, block_size = block_size, out = out))[["elapsed"]]
  unlink(out)
  cat(sprintf("block_size %-5s  in memory %6.2f s  out = %6.2f s\n",
              if (is.null(block_size)) "auto" else block_size, memory, written))
}
