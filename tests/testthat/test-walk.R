# The walk summed naively, one place at a time, to compare with up to rounding.
naive_walk <- function(member, n) {
  rank <- n %/% 2L + 1L - seq_len(n)
  w <- sum(member)
  cumsum(ifelse(member, abs(rank) / sum(abs(rank[member])), -1 / (n - w)))
}

test_that("the walk's score is the set's score, and its extremes sum to it exactly", {
  set.seed(5)
  cases <- lapply(1:200, function(case) {
    n <- sample(c(1, 2, 3, 10, 50, 300), 1)
    x <- setNames(round(rnorm(n), sample(0:3, 1)), sprintf("f%03d", seq_len(n)))
    x[x == 0 & runif(n) < 0.5] <- -0
    w <- sample(c(0, 1, n, sample(0:n, 1)), 1)
    set <- sample(names(x), w)
    center <- if (runif(1) < 0.5) 0 else round(rnorm(n, sd = 0.2), 2)
    if (w == 0) {
      expect_error(wks_walk(x, list(s = set), center = center), class = "varnolitex_set_error")
      return(NULL)
    }
    walk <- wks_walk(x, list(s = set), center = center, ties = "stable")
    score <- plain(suppressMessages(quiet_ties(wks_score(x, list(s = set), center = center,
                                                         min_size = 0, ties = "stable"))))
    sums <- walk$walk$running_sum
    # Other than in the special cases (no member, all, or only the one of rank 0).
    usual <- w > 0 && w < n && !(w == 1 && walk$walk$member[n %/% 2 + 1])
    list(score = unname(score[["s"]]), walk = walk$score,
         extremes = walk$highest$value + walk$lowest$value,
         range = identical(c(walk$lowest$value, walk$highest$value), range(0, sums)),
         naive = !usual || isTRUE(all.equal(sums, naive_walk(walk$walk$member, n),
                                            tolerance = 1e-12)),
         shape = nrow(walk$walk) == n && sum(walk$walk$member) == w && !anyNA(sums))
  })
  cases <- Filter(Negate(is.null), cases)
  field <- function(name) vapply(cases, `[[`, cases[[1]][[name]], name)
  expect_identical(field("walk"), field("score"))
  expect_identical(field("extremes"), field("score"))
  expect_identical(which(!field("range")), integer())
  expect_identical(which(!field("naive")), integer())
  expect_identical(which(!field("shape")), integer())
})

test_that("the walk follows the rules of the empty set, the full set and a weight sum of 0", {
  cases <- list(
    one_member = list(x = c(a = 1), set = "a", sums = 1, score = 1),
    one_empty = list(x = c(a = 1), set = character(), sums = -1, score = -1),
    empty = list(x = c(a = 0, b = 1, c = 2, d = 3), set = character(),
                 sums = c(-0.25, -0.5, -0.75, -1), score = -1),
    full = list(x = c(a = 0, b = 1, c = 2, d = 3), set = c("a", "b", "c", "d"),
                sums = c(0.5, 0.75, 0.75, 1), score = 1),
    rank_zero_odd = list(x = c(a = 0, b = 1, c = 2, d = 3, e = 4), set = "c",
                         sums = c(-0.25, -0.5, -0.5, -0.5, -0.5), score = -0.5),
    rank_zero_even = list(x = c(a = 0, b = 1, c = 2, d = 3), set = "b",
                          sums = c(-1, -2, -2, -2) / 3, score = -2 / 3)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    if (identical(case$set, character())) {
      # Scored -1 when kept, but refused as a walk, which would show nothing.
      expect_identical(plain(suppressMessages(wks_score(case$x, list(s = case$set),
                                                        min_size = 0))), c(s = case$score))
      expect_error(wks_walk(case$x, case$set), "has no member among the features of `x`",
                   class = "varnolitex_set_error", info = name)
      next
    }
    walk <- wks_walk(case$x, case$set)
    expect_equal(walk$walk$running_sum, case$sums, tolerance = 1e-15, info = name)
    expect_identical(walk$score, case$score, info = name)
    expect_identical(walk$highest$value + walk$lowest$value, walk$score, info = name)
  }
  expect_identical(wks_walk(c(a = 1), "a")$highest, list(place = 1L, value = 1))
  expect_identical(wks_walk(c(a = 0, b = 1, c = 2, d = 3), "b")$lowest,
                   list(place = 2L, value = -2 / 3))
})

test_that("the walk goes from the highest value down and marks members", {
  x <- c(a = 0.3, b = -1.2, c = 2.5, d = 0, e = 2.5)
  walk <- wks_walk(x, c("c", "b"), ties = "expected")
  expect_identical(walk$walk$feature, c("e", "c", "a", "d", "b"))
  expect_identical(walk$walk$member, c(FALSE, TRUE, FALSE, FALSE, TRUE))
  expect_identical(walk$set, "set")
  expect_identical(walk$size, 2L)
  expect_equal(walk$walk$running_sum[5], 0, tolerance = 1e-15)
  expect_identical(wks_walk(unname(x), 2:3)$walk$feature, c("5", "3", "1", "4", "2"))
  expect_identical(wks_walk(c(a = 0, b = 0, c = 0), "a", ties = "stable")$walk$feature,
                   c("c", "b", "a"))
  expect_error(wks_walk(cbind(x, x), "a"), "`x` holds 2 profiles; choose the one to walk with `profile =`",
               class = "varnolitex_x_error")
  expect_error(wks_walk(x, list(a = "a", b = "b")), "`set` must be one set",
               class = "varnolitex_set_error")
  expect_error(wks_walk(numeric(0), integer()), "`x` has no features",
               class = "varnolitex_x_error")
})

test_that("the walk names its profile by column, or by the expression given", {
  x <- c(a = 0.3, b = -1.2, c = 2.5)
  m <- cbind(treated = x)
  long_name_for_a_profile_vector_of_values <- x
  cases <- list(
    list(walk = wks_walk(m, "a"), profile = "treated"),
    list(walk = wks_walk(as.data.frame(m), "a"), profile = "treated"),
    list(walk = wks_walk(x, "a"), profile = "x"),
    list(walk = wks_walk(m[, 1], "a"), profile = "m[, 1]"),
    list(walk = wks_walk(unname(m), 1), profile = "unname(m)"),
    list(walk = wks_walk(long_name_for_a_profile_vector_of_values * 2, "a"),
         profile = "long_name_for_a_profile_vector_of_val...")
  )
  for (case in cases) expect_identical(case$walk$profile, case$profile)
})

test_that("the walk prints a summary and plots to a file device", {
  profiles <- read.csv(system.file("extdata", "example-profiles.csv", package = "Varnolitex"),
                       row.names = 1)
  sets <- read_gmt(system.file("extdata", "example-sets.gmt", package = "Varnolitex"))
  walk <- wks_walk(profiles[, "treated_01", drop = FALSE], sets["PLANTED_UP_A"])
  expect_snapshot(print(walk))
  expect_identical(draw_to_png(plot(walk)), walk)
  draw_to_png({
    expect_identical(plot(walk, main = "A", xlab = "B", ylab = "C", col = "red", lwd = 3,
                          type = "s", ylim = c(-2, 2)), walk)
    expect_equal(graphics::par("usr")[3:4], c(-2, 2) + c(-0.16, 0.16))
  })
})

test_that("plot arguments given by the user replace the defaults", {
  walk <- wks_walk(c(a = 0.3, b = -1.2, c = 2.5), list(up = "c"))
  seen <- NULL
  local_mocked_bindings(plot.default = function(...) {
    seen <<- list(...)
    graphics::plot.new()
  }, .package = "graphics")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  plot(walk)
  expect_identical(seen$main, "up\nin c(a = 0.3, b = -1.2, c = 2.5), score 1")
  plot(walk, main = "mine", col = "red", type = "s", pch = 2)
  expect_identical(seen[c("main", "col", "type", "pch", "lwd")],
                   list(main = "mine", col = "red", type = "s", pch = 2, lwd = 1.5))
  expect_identical(sum(names(seen) == "main"), 1L)
})

test_that("the walk adds up to the score under every tie mode, standardisation and input", {
  x <- example_matrix(n = 40, m = 4)
  x[sample(length(x), 80)] <- 0
  set <- list(s = rownames(x)[c(2, 5, 9, 17, 30)])
  cases <- expand.grid(ties = c("average", "stable", "random"),
                       center = c("0", "mean", "median"), scale = c("1", "sd", "mad"),
                       stringsAsFactors = FALSE)
  cases <- rbind(cases, data.frame(ties = c("average", "random"), center = "positions",
                                   scale = "1"))
  arg <- function(v) if (v %in% c("0", "1")) as.numeric(v) else v
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    positions <- case$center == "positions"
    center <- if (positions) 0 else arg(case$center)
    members <- if (positions) list(s = c(2, 5, 9, 17, 30)) else set
    set.seed(i)
    score <- suppressMessages(quiet_ties(wks_score(x, members, center, arg(case$scale),
                                                   ties = case$ties, positions = positions)))
    for (j in list(3L, "p3")) {
      set.seed(i)
      walk <- suppressMessages(wks_walk(as.data.frame(x), members, center, arg(case$scale),
                                        ties = case$ties, positions = positions, profile = j))
      expect_identical(walk$highest$value + walk$lowest$value, unname(score[1, 3]),
                       info = paste(case, collapse = " "))
      expect_identical(walk$score, unname(score[1, 3]))
    }
  }
})

test_that("the expected walk passes every place of a tied run, with shares of hits", {
  x <- c(a = 3, b = 2, g1 = 0, g2 = 0, g3 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, c = -1)
  walk <- wks_walk(x, c("g1", "g2", "g3"), ties = "expected")
  # The zeros hold ranks 3..-4 from the top; each place carries 3/8 of a hit
  # of weight 6 per member block-wide, and 5/8 of a miss of 1/8.
  z <- unname(x)
  share <- c(0, 0, rep(3 / 8, 8), 0)
  rank <- 5:-5
  want <- cumsum(share * abs(rank) / 6 - (1 - share) / 8)
  expect_equal(walk$walk$running_sum, want, tolerance = 1e-15)
  expect_identical(walk$walk$hit, share)
  expect_identical(walk$highest$value + walk$lowest$value, walk$score)
  expect_identical(walk$lowest$place, 2L)
  expect_identical(walk$walk$member, names(x)[c(1:2, 10:3, 11)] %in% c("g1", "g2", "g3"))
  seen <- list()
  local_mocked_bindings(rect = function(xleft, ybottom, xright, ytop, ...) {
    seen[[length(seen) + 1L]] <<- unname(c(xleft, xright))
  }, .package = "graphics")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  plot(walk)
  # One band over the block of zeros, places 3 to 10.
  expect_identical(seen, list(c(2, 10)))
})

test_that("an average walk takes tied runs in one step, and the profile is chosen", {
  x <- c(a = 3, b = 2, g1 = 0, g2 = 0, g3 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, c = -1)
  walk <- wks_walk(x, c("g1", "g2", "g3"), ties = "average")
  expect_identical(walk$walk$running_sum, c(-0.125, -0.25, rep(0.125, 8), 0))
  expect_identical(walk$highest, list(place = 10L, value = 0.125))
  expect_identical(walk$lowest, list(place = 2L, value = -0.25))
  seen <- NULL
  local_mocked_bindings(plot.default = function(x, y, ...) {
    seen <<- list(x = x, y = y)
    graphics::plot.new()
  }, .package = "graphics")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  suppressWarnings(plot(walk))
  expect_identical(seen, list(x = c(0, 1, 2, 10, 11), y = c(0, -0.125, -0.25, 0.125, 0)))
  m <- cbind(p1 = x, p2 = rev(x))
  cases <- list(list(quote(wks_walk(m, "a", profile = "p9")), "`profile` \"p9\" is not among the profile (column) names of `x`."),
                list(quote(wks_walk(m, "a", profile = 3)), "`profile` must be one profile name or a number in 1..2; not \"3\"."),
                list(quote(wks_walk(m, "a", profile = c(1, 2))), "not \"1\", \"2\"."))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "varnolitex_x_error")
  }
  expect_identical(wks_walk(m, "a", profile = "p2")$profile, "p2")
})

test_that("an orders walk is the mean of its four orders' walks, with shares of hits", {
  set.seed(38)
  cases <- list(
    list(x = c(a = 5, b = 4, c = 3, d = 2, stats::setNames(rep(0, 16), paste0("z", 1:16))),
         set = c("z1", "z2", "z3", "a")),
    list(x = stats::setNames(round(rnorm(60)), sprintf("t%02d", 1:60)),
         set = sprintf("t%02d", c(1, 7, 20:25))),
    list(x = c(a = 0, b = 0, c = 0), set = "a"))
  for (case in cases) {
    walk <- wks_walk(case$x, case$set, ties = "orders")
    score <- unname(plain(wks_score(case$x, list(s = case$set), ties = "orders")))[1L]
    expect_identical(walk$score, score)
    # Each order's walk is the routine's on that order.
    n <- length(case$x)
    draws <- Varnolitex:::orders_places(unname(case$x), Varnolitex:::feature_listing(names(case$x), n))
    members <- match(case$set, names(case$x))
    walks <- lapply(draws$orders, function(o) {
      ranked <- stats::setNames(numeric(n), names(case$x))
      ranked[o] <- n:1
      wks_walk(ranked, case$set, ties = "stable")
    })
    expect_identical(ref_orders(unname(case$x), list(members - 1L), names(case$x), draws = TRUE),
                     matrix(vapply(walks, `[[`, 0, "score"), 1L))
    sums <- lapply(walks, function(w) w$walk$running_sum)
    expect_identical(walk$walk$running_sum, (((sums[[1]] + sums[[2]]) + sums[[3]]) + sums[[4]]) / 4)
    expect_identical(sum(walk$walk$hit), as.double(length(case$set)))
    expect_identical(walk$highest$value, max(0, walk$walk$running_sum))
    expect_identical(walk$walk$feature, walks[[1L]]$walk$feature)
  }
  # Untied, it is the routine's walk.
  x <- stats::setNames(rnorm(30), sprintf("u%02d", 1:30))
  expect_identical(wks_walk(x, names(x)[1:5], ties = "orders")[c("score", "highest", "lowest")],
                   wks_walk(x, names(x)[1:5], ties = "stable")[c("score", "highest", "lowest")])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(wks_walk(cases[[1]]$x, cases[[1]]$set, ties = "orders")))
})
