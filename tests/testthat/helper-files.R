# A small set file written by the test itself.
write_lines <- function(lines, ext = ".gmt", compress = FALSE) {
  path <- tempfile(fileext = ext)
  con <- if (compress) gzfile(path, "w") else file(path, "w")
  writeLines(lines, con, useBytes = TRUE)
  close(con)
  path
}
