# Reading set files: a 1,000,000-line GMT file of 20 members per line beside
# strsplit(readLines()) of the same file, plain and gzip-compressed; writing
# it back; and the peak memory of reading a gzip file that expands to 1 GB
# of blank lines. Prints figures; asserts
# nothing. Run from the package root: Rscript bench/gmt.R
suppressPackageStartupMessages(library(Varnolitex))
gmt_reps <- min(3L, as.integer(Sys.getenv("BENCH_REPS", "3")))

gmt_seconds <- function(f) {
  f()
  median(vapply(seq_len(gmt_reps), function(i) system.time(f())[["elapsed"]], 0))
}

# Peak resident memory of one expression, in a fresh R, above what that R
# held before it ran.
gmt_peak_mb <- function(expr) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(Varnolitex))",
    "kb <- function(f) as.numeric(gsub('[^0-9]', '', grep(paste0('^', f, ':'),",
    "  readLines('/proc/self/status'), value = TRUE)))",
    "invisible(gc()); writeLines('5', '/proc/self/clear_refs'); before <- kb('VmRSS')",
    "invisible(%s); cat((kb('VmHWM') - before) / 1024, '\\n')", sep = "\n"), expr)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(out[length(out)])
}

set.seed(10)
gmt_big <- tempfile(fileext = ".gmt")
local({
  genes <- sprintf("GENE%05d", seq_len(20000))
  columns <- lapply(1:20, function(k) genes[sample.int(20000, 1e6, replace = TRUE)])
  lines <- do.call(paste, c(list(sprintf("SET%07d", 1:1e6), "a description"), columns,
                            sep = "\t"))
  writeLines(lines, gmt_big)
})
baseline <- gmt_seconds(function() strsplit(readLines(gmt_big), "\t", fixed = TRUE))
ours <- gmt_seconds(function() read_gmt(gmt_big))

# The same file gzip-compressed: zlib checks each member's length and CRC-32
# as it reads.
gmt_gz <- tempfile(fileext = ".gmt.gz")
local({
  con <- gzfile(gmt_gz, "wb")
  writeBin(readBin(gmt_big, "raw", file.size(gmt_big)), con)
  close(con)
})
gz_read <- gmt_seconds(function() read_gmt(gmt_gz))
# Writing: to a temporary file beside the target, compressed in memory.
gmt_sets <- read_gmt(gmt_big)
write_plain <- gmt_seconds(function() write_gmt(gmt_sets, tempfile(fileext = ".gmt")))
write_gz <- gmt_seconds(function() write_gmt(gmt_sets, tempfile(fileext = ".gmt.gz")))
rm(gmt_sets)

gmt_blank <- tempfile(fileext = ".gmt.gz")
local({
  con <- gzfile(gmt_blank, "wb")
  block <- c(charToRaw("one\tset\tg1\tg2\n"), as.raw(rep(10L, 2^24 - 15)))
  writeBin(block, con)
  for (i in 2:64) writeBin(as.raw(rep(10L, 2^24)), con)
  close(con)
})
blank_time <- system.time(read_gmt(gmt_blank))[["elapsed"]]
blank_peak <- gmt_peak_mb(sprintf("read_gmt('%s')", gmt_blank))

cat(sprintf("\nSet files (%.0f MB GMT file, 1,000,000 lines of 20 members):\n",
            file.size(gmt_big) / 2^20))
print(data.frame(
  read = c("strsplit(readLines(f), <tab>)", "read_gmt(f)",
           sprintf("read_gmt(f.gz), %.0f MB gzip", file.size(gmt_gz) / 2^20),
           "write_gmt(sets, f)", "write_gmt(sets, f.gz)",
           sprintf("read_gmt, %.1f MB gzip of 1 GB blank lines", file.size(gmt_blank) / 2^20)),
  seconds = signif(c(baseline, ours, gz_read, write_plain, write_gz, blank_time), 3),
  vs_baseline = c(1, signif(c(ours, gz_read, write_plain, write_gz) / baseline, 3), NA),
  peak_mb = c(rep(NA, 5), signif(blank_peak, 3))
), row.names = FALSE)
unlink(c(gmt_big, gmt_gz, gmt_blank))
