# A small set file written by the test itself: plain, or compressed with
# `compress` (TRUE for gzip, or "gzip", "bzip2", "xz").
write_lines <- function(lines, ext = ".gmt", compress = FALSE) {
  path <- tempfile(fileext = ext)
  if (isTRUE(compress)) compress <- "gzip"
  con <- switch(as.character(compress), gzip = gzfile(path, "wb"), bzip2 = bzfile(path, "wb"),
                xz = xzfile(path, "wb"), file(path, "wb"))
  writeLines(lines, con, useBytes = TRUE)
  close(con)
  path
}

# Evaluates `expr` with a PNG file as the device, checks that something was
# drawn, and returns the value of `expr`.
draw_to_png <- function(expr, width = 700, height = 500) {
  skip_if_not(capabilities("png"), "no PNG device")
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = width, height = height)
  value <- tryCatch(expr, finally = grDevices::dev.off())
  expect_gt(file.size(path), 1000)
  unlink(path)
  value
}

write_bytes <- function(bytes, ext = ".gmt") {
  path <- tempfile(fileext = ext)
  writeBin(bytes, path)
  path
}

# The first `n` bytes of a file (negative: all but the last -n), as a new file.
cut_file <- function(path, n) {
  bytes <- readBin(path, "raw", file.size(path))
  write_bytes(bytes[seq_len(if (n < 0) length(bytes) + n else n)])
}

file_bytes <- function(path) readBin(path, "raw", file.size(path))

# A gzip member or bzip2 stream that holds nothing.
empty_member <- function(compress) {
  path <- tempfile()
  close(switch(compress, gzip = gzfile(path, "wb"), bzip2 = bzfile(path, "wb")))
  path
}

# Runs `code` in a child R that loads this package from the same library,
# with `before` in the shell command ahead of it (a ulimit, an environment
# variable); gives its output.
child_r <- function(code, before = NULL) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(Varnolitex))", code), script)
  command <- paste(before, shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
                   shQuote(script), "2>&1")
  suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE,
                           env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))))
}

# `bytes` as one gzip member, bzip2 stream or xz stream, by R's writers.
compress_bytes <- function(bytes, format) {
  path <- tempfile()
  con <- switch(format, gzip = gzfile(path, "wb"), bzip2 = bzfile(path, "wb"),
                xz = xzfile(path, "wb"))
  writeBin(bytes, con)
  close(con)
  file_bytes(path)
}

# Every decompressed byte of `path` as the package reads it: `n` bytes a
# read, from `chunk` compressed bytes at a time.
decode_file <- function(path, format, n, chunk) {
  stream <- Varnolitex:::decoder_stream(path, format, chunk)
  on.exit(stream$close())
  parts <- list()
  repeat {
    bytes <- stream$read(n)
    if (!length(bytes)) break
    parts[[length(parts) + 1L]] <- bytes
  }
  do.call(c, c(list(raw()), parts))
}

# The reference for files that are whole: R's own readers, which read
# concatenated members and streams and xz padding (they stop silently at
# damage, so they say nothing of damaged files).
r_decode <- function(path, format) {
  con <- switch(format, gzip = gzfile(path, "rb"), bzip2 = bzfile(path, "rb"),
                xz = xzfile(path, "rb"))
  on.exit(close(con))
  parts <- list()
  repeat {
    bytes <- readBin(con, "raw", 2^20)
    if (!length(bytes)) break
    parts[[length(parts) + 1L]] <- bytes
  }
  do.call(c, c(list(raw()), parts))
}
