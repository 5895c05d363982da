test_that("the walk's score is the set's score, and its extremes sum to it", {
  set.seed(5)
  for (case in 1:200) {
    n <- sample(c(2, 3, 10, 50, 300), 1)
    x <- setNames(round(rnorm(n), sample(0:3, 1)), sprintf("f%03d", seq_len(n)))
    w <- sample(0:n, 1)
    set <- sample(names(x), w)
    center <- if (runif(1) < 0.5) 0 else round(rnorm(n, sd = 0.2), 2)
    walk <- wks_walk(x, list(s = set), center = center)
    score <- plain(suppressMessages(quiet_ties(wks_score(x, list(s = set), center = center,
                                                         min_size = 0))))
    expect_identical(walk$score, unname(score[["s"]]), info = case)
    expect_equal(walk$highest$value + walk$lowest$value, walk$score, tolerance = 1e-12,
                 info = case)
    expect_identical(nrow(walk$walk), as.integer(n))
    expect_identical(sum(walk$walk$member), length(set))
  }
})

test_that("the walk goes from the highest value down and marks members", {
  x <- c(a = 0.3, b = -1.2, c = 2.5, d = 0, e = 2.5)
  walk <- wks_walk(x, c("c", "b"))
  expect_identical(walk$walk$feature, c("e", "c", "a", "d", "b"))
  expect_identical(walk$walk$member, c(FALSE, TRUE, FALSE, FALSE, TRUE))
  expect_identical(walk$set, "set")
  expect_identical(walk$size, 2L)
  expect_equal(walk$walk$running_sum[5], 0, tolerance = 1e-15)
  expect_identical(wks_walk(unname(x), 2:3)$walk$feature, c("5", "3", "1", "4", "2"))
  expect_error(wks_walk(cbind(x, x), "a"), "`x` must hold one profile; it has 2",
               class = "varnolitex_error")
  expect_error(wks_walk(x, list(a = "a", b = "b")), "`set` must be one set",
               class = "varnolitex_error")
})

test_that("the walk prints a summary and plots to a file device", {
  profiles <- read.csv(system.file("extdata", "example-profiles.csv", package = "Varnolitex"),
                       row.names = 1)
  sets <- read_gmt(system.file("extdata", "example-sets.gmt", package = "Varnolitex"))
  walk <- wks_walk(profiles[, "treated_01", drop = FALSE], sets["PLANTED_UP_A"])
  expect_snapshot(print(walk))
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 600, height = 400)
  expect_identical(plot(walk), walk)
  grDevices::dev.off()
  expect_gt(file.size(path), 1000)
})
