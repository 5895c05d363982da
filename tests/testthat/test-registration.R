test_that("one .Call routine with four arguments is registered", {
  routines <- getDLLRegisteredRoutines("Varnolitex")
  expect_identical(names(routines$.Call), "_Varnolitex_wks")
  expect_identical(routines$.Call[[1]]$numParameters, 4L)
  for (interface in c(".C", ".Fortran", ".External")) {
    expect_length(routines[[interface]], 0)
  }
  expect_false(getLoadedDLLs()[["Varnolitex"]][["dynamicLookup"]])
})

test_that("R refuses other argument counts and unregistered symbols", {
  routine <- Varnolitex:::`_Varnolitex_wks`
  expect_error(.Call(routine, 1, list(), 0), "Incorrect number of arguments (3), expecting 4",
               fixed = TRUE)
  expect_error(.Call("_Varnolitex_wks", 1, list(), 0, 1, 2, PACKAGE = "Varnolitex"),
               "Incorrect number of arguments (5), expecting 4", fixed = TRUE)
  expect_identical(.Call("_Varnolitex_wks", 1, list(0L), 0, 1, PACKAGE = "Varnolitex"), 1)
  for (symbol in c("R_init_Varnolitex", "wks", "rank_profile")) {
    expect_error(.Call(symbol, PACKAGE = "Varnolitex"), "not available for .Call")
  }
})

test_that("the kernels live in a library of their own, found only through registration", {
  kernels <- getDLLRegisteredRoutines("Varnolitex_kernels")
  expect_gt(length(kernels$.Call), 0)
  for (interface in c(".C", ".Fortran", ".External")) {
    expect_length(kernels[[interface]], 0)
  }
  expect_false(getLoadedDLLs()[["Varnolitex_kernels"]][["dynamicLookup"]])
  expect_error(.Call("R_init_Varnolitex_kernels", PACKAGE = "Varnolitex_kernels"),
               "not available for .Call")
})
