# A small set file written by the test itself.
write_lines <- function(lines, ext = ".gmt", compress = FALSE) {
  path <- tempfile(fileext = ext)
  con <- if (compress) gzfile(path, "w") else file(path, "w")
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
