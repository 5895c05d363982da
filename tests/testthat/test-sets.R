test_that("sets arrive as a list, a long data frame or a GMT path alike", {
  x <- example_matrix(m = 2)
  f <- rownames(x)
  as_list <- list(one = f[c(3, 1, 4)], two = f[10:20], three = f[50:60])
  long <- data.frame(set = rep(names(as_list), lengths(as_list)),
                     feature = unlist(as_list, use.names = FALSE))
  gmt <- write_lines(vapply(names(as_list), function(s) {
    paste(c(s, "", as_list[[s]]), collapse = "\t")
  }, ""))
  want <- wks_score(x, as_list)
  expect_identical(wks_score(x, long), want)
  expect_identical(wks_score(x, long[sample(nrow(long)), ])[names(as_list), ],
                   want[names(as_list), ])
  expect_identical(wks_score(x, gmt), want)
  expect_identical(wks_score(x, lapply(as_list, factor)), want)
  expect_error(wks_score(x, data.frame(set = c("a", NA), f = f[1:2])),
               "`sets` has rows with no set name")
  expect_error(wks_score(x, data.frame(set = "a")), "needs two columns")
})
