test_that("numeric arguments of every numeric type convert to doubles", {
  expected <- wks0(c(3, 1, 2, 0), list(c(0, 2), 1))
  cases <- list(
    integer = c(3L, 1L, 2L, 0L),
    logical = c(TRUE, FALSE, TRUE, FALSE),
    raw = as.raw(c(3, 1, 2, 0)),
    complex = complex(real = c(3, 1, 2, 0)),
    matrix = matrix(c(3, 1, 2, 0), 2, dimnames = list(c("a", "b"), NULL)),
    named = c(a = 3, b = 1, c = 2, d = 0)
  )
  for (name in names(cases)) {
    values <- cases[[name]]
    want <- wks0(as.double(as.vector(values)), list(c(0, 2), 1))
    expect_identical(wks0(values, list(c(0, 2), 1)), want, info = name)
  }
  expect_identical(wks0(c(3L, 1L, 2L, 0L), list(c(0, 2), 1), integer(4), rep(1L, 4)),
                   expected)
  # A factor is read as its codes, not its labels.
  f <- factor(c("30", "10", "20", "5"), levels = c("5", "10", "20", "30"))
  expect_identical(wks0(f, list(c(0, 2), 1)), expected)
})

test_that("sets are taken as a list, a data frame or via as.list", {
  values <- c(3, 1, 2, 0)
  expect_identical(wks0(values, data.frame(a = c(0, 2), b = c(1, 3))),
                   wks0(values, list(c(0, 2), c(1, 3))))
  expect_identical(wks0(values, c(0, 1, 3)), wks0(values, list(0, 1, 3)))
  expect_identical(wks0(values, NULL), numeric(0))
  expect_identical(wks0(values, list(c(TRUE, FALSE))), wks0(values, list(c(1L, 0L))))
  expect_identical(wks0(values, list(as.raw(2))), wks0(values, list(2L)))
  # NULL sets still go through the length and NaN checks.
  expect_error(wks0(c(1, NA), NULL), "sort_index(): detected NaN", fixed = TRUE)
})

test_that("every failure reaches R with its class and exact message", {
  expect_identical(failure_outcomes(), expected_outcomes())
  # Warnings turned into errors change nothing here: no coercion warns.
  old <- options(warn = 2)
  on.exit(options(old))
  expect_identical(failure_outcomes(), expected_outcomes())
})

test_that("sets of w = 0 and w = N are scored without reading their entries", {
  expect_identical(wks0(c(1, 2, 3), list(c(-5L, NA, 9L), integer())), c(1, -1))
})

test_that("an R error inside as.list reaches the caller unchanged", {
  sets <- structure(1:2, class = "varnolitex_bad_sets")
  registerS3method("as.list", "varnolitex_bad_sets", function(x, ...) {
    stop(structure(class = c("bad_sets", "error", "condition"),
                   list(message = "no list for you", call = NULL)))
  })
  err <- tryCatch(wks0(c(1, 2), sets), error = identity)
  expect_identical(class(err), c("bad_sets", "error", "condition"))
  expect_identical(conditionMessage(err), "no list for you")
  # A bad `values` is reported before as.list runs, a bad `centers` after.
  expect_error(wks0("a", sets), class = "Rcpp::not_compatible")
  expect_error(wks0(c(1, 2), sets, "a", c(1, 1)), class = "bad_sets")
})

test_that("a failed call leaves nothing behind", {
  values <- rnorm(200)
  sets <- list(0:9, 150:199)
  before <- wks0(values, sets)
  bad <- list(
    function() wks0(values, list(0L, "x")),
    function() wks0(values, list(0L, 200L)),
    function() wks0(c(values, NA), sets),
    function() wks0(values, sets, 1:3, 1)
  )
  for (f in bad) expect_error(f())
  expect_identical(wks0(values, sets), before)
})

test_that("coercion errors under warn = 2 unwind without leaking", {
  values <- rnorm(20000)
  sets <- list(0:99)
  good <- wks0(values, sets)
  # Fresh arguments each call, so that a leaked registration retains them.
  failing <- list(
    set = function() wks0(values + 0, list(0L, 1e10)),
    centers = function() wks0(values + 0, list(0:99),
                              complex(real = 0, imaginary = rep(1, 20000)), rep(1, 20000)),
    scales = function() wks0(values + 0, list(0:99), numeric(20000),
                             complex(real = 1, imaginary = rep(1, 20000)))
  )
  old <- options(warn = 2)
  on.exit(options(old))
  for (name in names(failing)) {
    expect_error(failing[[name]](), "converted from warning", info = name)
    # Under a memory tool, which finds leaks itself, fewer calls still show
    # growth: the bound is a few leaked calls.
    calls <- if (nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL"))) 50 else 2000
    # The heap's own growth after a long session settles within the first
    # calls; only what grows after them is a leak.
    for (i in seq_len(calls %/% 10)) try(failing[[name]](), silent = TRUE)
    cells <- vcells_used()
    rss <- resident_kb()
    for (i in seq_len(calls)) try(failing[[name]](), silent = TRUE)
    # A leak would keep 20000 doubles (or 80 kB of native ranks) per call.
    expect_lt(vcells_used() - cells, 1e5)
    if (!is.na(rss)) expect_lt(resident_kb() - rss, 50000)
  }
  expect_identical(wks0(values, sets), good)
})

test_that("user-defined stop and sys.calls do not change what is raised", {
  rscript <- file.path(R.home("bin"), "Rscript")
  result <- tempfile(fileext = ".rds")
  code <- paste(
    "stop <- function(...) cat('user stop\\n')",
    "sys.calls <- function() base::stop('x')",
    sprintf("sys.source('%s', envir = globalenv())", normalizePath(test_path("helper-failures.R"))),
    sprintf("saveRDS(failure_outcomes(), '%s')", result),
    sep = "; "
  )
  out <- suppressWarnings(system2(rscript, c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  expect_identical(out, character())
  expect_identical(readRDS(result), expected_outcomes())
})
