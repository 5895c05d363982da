# Reading set files of every format: 20,000 sets of GO-like sizes (5 to
# 2,000 members) as .gmt, .gmt.gz (write_gmt() writes a gzip member every
# few megabytes), .gmt.bz2 and .gmt.xz; then lines of 300 MB (one field, and
# 31 million members) and one of 2.1 GB, which is refused. Each read's time
# (median of BENCH_REPS, the long lines once) and its peak resident memory
# above what its fresh R held before it. Prints figures; asserts nothing.
# Run from the package root, under each build to compare:
#   R_LIBS=<library> Rscript bench/gmt-files.R
suppressPackageStartupMessages(library(Varnolitex))
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))
dir <- tempfile("gmt-files")
dir.create(dir)

set.seed(1)
genes <- sprintf("ENSG%011d", sample(1e8, 30000))
sizes <- pmin(2000L, round(exp(runif(20000, log(5), log(2000)))))
sets <- setNames(lapply(sizes, function(n) sample(genes, n)), sprintf("GO:%07d", 1:20000))
attr(sets, "description") <- setNames(sprintf("process %d", 1:20000), names(sets))
paths <- vapply(c(".gmt", ".gmt.gz", ".gmt.bz2", ".gmt.xz"), function(ext) {
  write_gmt(sets, file.path(dir, paste0("sets", ext)))
}, "")
rm(sets)

long <- c(field = file.path(dir, "field.gmt"), members = file.path(dir, "members.gmt"),
          too_long = file.path(dir, "too-long.gmt"))
write_long <- function(path, first, piece, times) {
  con <- file(path, "wb")
  writeBin(charToRaw(paste0("a\td\tx\n", first)), con)
  for (i in seq_len(times)) writeBin(piece, con)
  writeBin(charToRaw("\tg1\nz\t\ty\n"), con)
  close(con)
}
write_long(long[["field"]], "long\t", as.raw(rep(0x61, 2^20)), 300)
write_long(long[["members"]], "long\td", charToRaw(strrep("\tGENE00001", 2^20 / 10)), 300)
write_long(long[["too_long"]], "long\td", charToRaw(strrep("\tGENE00001", 2^20 / 10)), 2100)

# Seconds and peak megabytes of read_gmt(path) in a fresh R.
measure <- function(path, reps) {
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(Varnolitex))",
    "kb <- function(f) as.numeric(gsub('[^0-9]', '', grep(paste0('^', f, ':'),",
    "  readLines('/proc/self/status'), value = TRUE)))",
    "invisible(gc()); writeLines('5', '/proc/self/clear_refs'); before <- kb('VmRSS')",
    "r <- NULL",
    "t <- vapply(seq_len(%d), function(i) system.time(r <<- tryCatch(read_gmt('%s'),",
    "  error = identity))[['elapsed']], 0)",
    "cat(median(t), (kb('VmHWM') - before) / 1024,",
    "  if (inherits(r, 'error')) class(r)[1] else length(r), '\\n')", sep = "\n"), reps, path)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  strsplit(out[length(out)], " ")[[1L]]
}

rows <- c(sprintf("20,000 sets, %s (%.0f MB)", names(paths), file.size(paths) / 2^20),
          "a line of one 300 MB field", "a line of 31 million members (300 MB)",
          "a line of 2.1 GB (refused)")
figures <- lapply(c(paths, long), function(p) measure(p, if (p %in% paths) reps else 1L))
cat(sprintf("\nread_gmt() under %s\n", find.package("Varnolitex")))
print(data.frame(
  file = rows,
  seconds = signif(as.numeric(vapply(figures, `[[`, "", 1L)), 3),
  peak_mb = round(as.numeric(vapply(figures, `[[`, "", 2L))),
  result = vapply(figures, `[[`, "", 3L)
), row.names = FALSE)
unlink(dir, recursive = TRUE)
