test_that("conversions, as.list and error paths survive gctorture", {
  values <- as.integer(c(5, 3, 9, 1, 7, 2, 8, 4, 6, 0, 11, 13, 12, 10, 15, 14, 17, 16, 19, 18))
  n <- length(values)
  calls <- list(
    function() wks0(values, list(c(0, 4), c(TRUE, FALSE), 2:9), integer(n), rep(1L, n)),
    function() wks0(as.raw(values), c(0, 3, 19), numeric(n), rep(2, n)),
    function() wks0(values, data.frame(a = 0:4, b = 15:19)),
    function() wks0(values, list(1:3, NULL)),
    function() wks0(values, list(0L, n)),
    function() wks0(c(values, NA), NULL),
    function() wks0(values, list(), "a", 1),
    function() wks0(values, structure(1:2, class = "varnolitex_torture"))
  )
  registerS3method("as.list", "varnolitex_torture", function(x, ...) stop("as.list refused"))
  outcome <- function(f) tryCatch(f(), error = conditionMessage)
  untortured <- lapply(calls, outcome)
  gctorture(TRUE)
  tortured <- lapply(calls, outcome)
  gctorture(FALSE)
  expect_identical(tortured, untortured)
})
