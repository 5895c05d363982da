# What writing scores with `out =` costs. First, the file's storage: one
# block of real scores (2,000 sets by 500 profiles) written with rhdf5 in
# chunks of 256 sets by all 500 profiles at gzip levels 0 (what `out` uses),
# 1 and 6, with and without shuffling, and read back whole; then the time of
# calls with `out =` against the same in memory, at a few block sizes. Prints seconds and sizes; asserts nothing. Run from the
# package root after installing: Rscript bench/out-write.R
suppressMessages(library(Varnolitex))
set.seed(1)
x <- matrix(rnorm(2000 * 500), 2000, dimnames = list(paste0("g", 1:2000), paste0("c", 1:500)))
sets <- lapply(setNames(1:2000, paste0("s", 1:2000)),
               function(i) sample(rownames(x), sample(15:300, 1)))
scores <- unclass(wks_score(x, sets))
scores <- matrix(as.double(scores), nrow(scores))
file <- tempfile(fileext = ".h5")
cat("Storage of 2,000 x 500 scores (7.6 MB as doubles), chunks of 256 sets x 500:\n")
for (level in c(0L, 1L, 6L)) {
  for (shuffle in if (level) c(FALSE, TRUE) else FALSE) {
    unlink(file)
    rhdf5::h5createFile(file)
    rhdf5::h5createDataset(file, "score", dim(scores), chunk = c(256L, 500L), level = level,
                           shuffle = shuffle, filter = if (level) "GZIP" else "NONE")
    write <- system.time(rhdf5::h5write(scores, file, "score"))[["elapsed"]]
    read <- system.time(back <- rhdf5::h5read(file, "score"))[["elapsed"]]
    stopifnot(identical(back, scores))
    cat(sprintf("  gzip %d%-9s write %6.3f s (%6.0f profiles/s)  read %5.3f s  %5.2f MB (%3.0f%%)\n",
                level, if (shuffle) " shuffle" else "", write, 500 / write, read,
                file.size(file) / 2^20, 100 * file.size(file) / (8 * length(scores))))
  }
}
unlink(file)

x <- matrix(rnorm(20000 * 2000), 20000,
            dimnames = list(paste0("g", 1:20000), paste0("p", 1:2000)))
sets <- lapply(setNames(1:1000, paste0("s", 1:1000)), function(i) sample(rownames(x), 50))
cat("\n20,000 features x 2,000 profiles x 1,000 sets, sequential:\n")
for (block_size in list(NULL, 100, 20)) {
  memory <- system.time(wks_score(x, sets, block_size = block_size))[["elapsed"]]
  out <- tempfile(fileext = ".h5")
  written <- system.time(wks_score(x, sets, block_size = block_size, out = out))[["elapsed"]]
  unlink(out)
  cat(sprintf("  block_size %-5s  in memory %6.2f s  out = %6.2f s\n",
              if (is.null(block_size)) "auto" else block_size, memory, written))
}
