test_that("read_gmt reads plain, compressed, blank-lined and CRLF files", {
  lines <- c("alpha\tdesc a\tg1\tg2\tg3", "", "  ", "beta\t\tg2\t\tg4\t",
             "gamma\tonly a description", "delta")
  want <- list(alpha = c("g1", "g2", "g3"), beta = c("g2", "g4"),
               gamma = character(), delta = character())
  expect_identical(read_gmt(write_lines(lines)), want)
  expect_identical(read_gmt(write_lines(lines, ".gmt.gz", compress = TRUE)), want)
  expect_identical(read_gmt(write_lines(paste0(lines, "\r"))), want)
  expect_identical(read_gmt(write_lines(character())), setNames(list(), character()))
  utf8 <- read_gmt(write_lines(enc2utf8("caf\u00e9\td\tg\u00e8ne")))
  expect_identical(utf8, setNames(list(enc2utf8("g\u00e8ne")), enc2utf8("caf\u00e9")))
})

test_that("read_gmt reports bad lines and unreadable files", {
  cases <- list(
    list(c("a\td\tx", "", "\td\ty"), "`file` line 3 has no set name"),
    list(c("a\td\tx", "b\td\ty", "a\td\tz"),
         "`file` line 3 repeats the set name \"a\" of line 1")
  )
  for (case in cases) {
    expect_error(read_gmt(write_lines(case[[1]])), case[[2]], fixed = TRUE,
                 class = "varnolitex_file_error")
  }
  latin1 <- tempfile(fileext = ".gmt")
  writeBin(c(charToRaw("ok\td\tx\ncaf"), as.raw(0xe9), charToRaw("\td\tx\n")), latin1)
  expect_error(read_gmt(latin1), "`file` line 2 is not valid UTF-8 text",
               class = "varnolitex_file_error")
  expect_error(read_gmt(file.path(tempdir(), "no-such.gmt")), "`file` does not exist",
               class = "varnolitex_file_error")
  expect_error(read_gmt(tempdir()), "`file` is a directory", class = "varnolitex_file_error")
  expect_error(read_gmt(c("a", "b")), "`file` must be a single file path")
  expect_error(read_gmt(NA_character_), "`file` must be a single file path")
})
