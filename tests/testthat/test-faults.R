# Many failing calls of each kind, then a good one: nothing may build up.
# VARNOLITEX_FAULT_CALLS sets the number of calls per kind.
test_that("failing calls leave the result and R's memory unchanged", {
  calls <- as.integer(Sys.getenv("VARNOLITEX_FAULT_CALLS", "100000"))
  values <- rnorm(40)
  sets <- list(0:9, 20:39)
  good <- wks0(values, sets)
  refusing <- structure(1:2, class = "varnolitex_refusing")
  registerS3method("as.list", "varnolitex_refusing", function(x, ...) stop("refused"))
  kinds <- list(
    type = function() wks0("a", sets, values, values),
    length = function() wks0(values, sets, values[-1], values),
    nan = function() wks0(c(values, NaN), sets),
    set = function() wks0(values, list(0:9, "x")),
    position = function() wks0(values, list(0:9, 40L)),
    as_list = function() wks0(values, refusing)
  )
  for (name in names(kinds)) {
    f <- kinds[[name]]
    expect_error(f(), info = name)
    # R's heap settles once, in some window; a leak grows in every window.
    for (i in seq_len(calls %/% 10)) tryCatch(f(), error = function(e) NULL)
    before <- gc()[, 1]
    rss <- numeric(2)
    for (window in 1:2) {
      start <- resident_kb()
      for (i in seq_len(calls %/% 2)) tryCatch(f(), error = function(e) NULL)
      rss[window] <- resident_kb() - start
    }
    growth <- gc()[, 1] - before
    expect_lt(growth[["Ncells"]], 1e4)
    expect_lt(growth[["Vcells"]], 1e5)
    if (!anyNA(rss)) expect_lt(min(rss), 2000)
    expect_identical(wks0(values, sets), good, info = name)
  }
})
