# An interrupt during a long call must end it promptly as an R interrupt,
# with everything the call held released. Signals go to a child R process
# (interrupt-child.R), which interrupts itself from a forked helper.

test_that("an interrupt ends a long call within half a second and leaks nothing", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")))
  out <- system2(file.path(R.home("bin"), "Rscript"), test_path("interrupt-child.R"),
                 stdout = TRUE, stderr = TRUE)
  field <- function(key) {
    line <- grep(paste0("^", key, " "), out, value = TRUE)
    expect_length(line, 1)
    strsplit(line, " ")[[1]][-1]
  }
  ranking <- field("ranking")
  expect_identical(ranking[1], "interrupted", info = paste(out, collapse = "\n"))
  expect_lt(as.numeric(ranking[2]), 0.5)
  scoring <- as.numeric(field("scoring"))
  expect_identical(scoring[1], 100)
  expect_lt(scoring[2], 0.5)
  growth <- as.numeric(field("growth"))
  # Ncells and Vcells: a leaked score vector alone would be a million Vcells
  # per call. Resident memory: a leaked rank table would be 40 kB per call.
  expect_lt(growth[1], 1e4)
  expect_lt(growth[2], 1e5)
  expect_lt(growth[3], 2048)
})
