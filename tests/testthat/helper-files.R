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
