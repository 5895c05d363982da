# The leading edge read off wks_walk(): members at or above the highest point
# for a score of 0 or more, below the lowest point otherwise.
# Under expected ties a tied member is in the edge when the walk has entered
# its block by the highest point (or leaves it below the lowest), and its
# rank is the block's centre.
walk_edge <- function(walk) {
  steps <- walk$walk
  top <- walk$highest$value + walk$lowest$value >= 0
  rank <- steps$place
  first <- last <- steps$place
  if (identical(walk$ties, "expected")) {
    first <- ave(steps$place, steps$block, FUN = min)
    last <- ave(steps$place, steps$block, FUN = max)
    rank <- first - 1L + (last - first + 2L) %/% 2L
  }
  keep <- steps$member & (if (top) first <= walk$highest$place else last > walk$lowest$place)
  o <- order(rank[keep], -steps$place[keep])
  data.frame(member = steps$feature[keep][o], rank = rank[keep][o], stringsAsFactors = FALSE)
}

test_that("leading edges agree with wks_walk() on every case of a table", {
  profile_a <- c(a = 0, b = 1, c = 2, d = 3, e = 4)
  set.seed(8)
  tied <- stats::setNames(round(rnorm(40), 0), sprintf("t%02d", 1:40))
  smooth <- stats::setNames(rnorm(51), sprintf("s%02d", 1:51))
  # An empty set has no walk to compare with, and no leading edge.
  expect_identical(nrow(wks_leading_edge(profile_a, list(s = character()), min_size = 0)), 0L)
  cases <- list(
    list(x = profile_a, set = names(profile_a)),
    list(x = profile_a, set = "e"),
    list(x = profile_a, set = "a"),
    list(x = profile_a, set = c("e", "a")),
    list(x = profile_a, set = c("d", "b")),
    list(x = profile_a, set = "c"),
    list(x = c(a = 0, b = 1, c = 2, d = 3), set = "b"),
    list(x = tied, set = names(tied)[1:12]),
    list(x = tied, set = names(sort(tied))[1:6]),
    list(x = tied, set = names(sort(tied))[35:40]),
    list(x = smooth, set = names(smooth)[seq(1, 51, 3)]),
    list(x = smooth, set = names(sort(smooth))[c(1:5, 47:51)]),
    list(x = smooth, set = names(smooth)[-26], center = rnorm(51), scale = runif(51, 0.5, 2)),
    list(x = unname(smooth), set = c(3, 9, 27, 40), positions = TRUE),
    list(x = tied, set = names(tied)[1:12], ties = "stable"),
    list(x = tied, set = names(sort(tied))[1:6], ties = "stable"),
    list(x = c(a = 3, b = 2, g1 = 0, g2 = 0, g3 = 0, n1 = 0, n2 = 0, c = -1),
         set = c("g1", "g2", "g3")),
    list(x = c(a = 0, b = 0, c = 1, d = 1, e = 2), set = c("a", "c")),
    list(x = tied, set = names(tied)[1:12], ties = "random"),
    list(x = unname(tied), set = 5:15, positions = TRUE, ties = "random")
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    args <- c(list(case$x), case[setdiff(names(case), c("x", "set"))])
    # The walk and the edge agree on one order or on the mean walk; under
    # "orders" (tested below) the edge is taken in each of four orders.
    if (is.null(args$ties)) args$ties <- "expected"
    # Under random ties both draw the same order from the same seed.
    set.seed(i)
    walk <- quiet_ties(do.call(wks_walk, c(args, list(set = list(s = case$set)))))
    set.seed(i)
    got <- quiet_ties(do.call(wks_leading_edge, c(args, list(sets = list(s = case$set)),
                                                  min_size = 0)))
    want <- walk_edge(walk)
    if (is.null(names(case$x))) want$member <- as.integer(want$member)
    expect_identical(got$member, want$member, info = i)
    expect_identical(got$rank, want$rank, info = i)
    expect_identical(got$edge, rep(if (walk$score >= 0) "top" else "bottom", nrow(got)),
                     info = i)
  }
})

test_that("leading edges of many sets and profiles agree with wks_walk()", {
  x <- example_matrix(n = 60, m = 4)
  f <- rownames(x)
  sets <- list(first = f[1:8], spread = f[seq(2, 60, by = 5)], last = f[55:60],
               mixed = f[c(1:4, 57:60)])
  got <- quiet_ties(wks_leading_edge(x, sets, center = "median", scale = "mad", ties = "expected"))
  centers <- apply(x, 1, median)
  scales <- apply(x, 1, mad)
  scales[scales == 0] <- 1
  for (j in colnames(x)) for (s in names(sets)) {
    walk <- wks_walk(x[, j], sets[[s]], center = centers, scale = scales, ties = "expected")
    mine <- got[got$profile == j & got$set == s, ]
    expect_identical(mine[c("member", "rank")], walk_edge(walk), ignore_attr = TRUE,
                     info = paste(j, s))
    expect_true(all(mine$edge == if (walk$score >= 0) "top" else "bottom"), info = paste(j, s))
  }
})

test_that("a signed set's edges are its halves' and groups keep shared members", {
  x <- example_matrix(n = 60, m = 6)
  f <- rownames(x)
  sets <- list(plain = f[1:10], emt = list(up = f[11:20], down = f[41:55]))
  got <- quiet_ties(wks_leading_edge(x, sets, ties = "expected"))
  expect_identical(names(got), c("set", "profile", "member", "rank", "edge", "direction"))
  for (h in c("up", "down")) {
    halves <- quiet_ties(wks_leading_edge(x, list(emt = sets$emt[[h]]), ties = "expected"))
    expect_identical(got[got$set == "emt" & got$direction == h, c("profile", "member", "rank")],
                     halves[c("profile", "member", "rank")], ignore_attr = TRUE, info = h)
  }
  groups <- rep(c("g1", "g2"), each = 3)
  for (share in c(0.5, 1)) {
    grouped <- quiet_ties(wks_leading_edge(x, sets, groups = factor(groups), share = share,
                                           ties = "expected"))
    got$group <- groups[match(got$profile, colnames(x))]
    key <- paste(got$set, got$direction, got$member, got$edge, got$group)
    want <- got[table(key)[key] >= 3 * share, ]
    expect_identical(grouped, want, ignore_attr = TRUE, info = format(share))
  }
  errors <- list(
    list(quote(wks_leading_edge(x, sets, groups = 1:2)), "`groups` must give one group, not missing, for each of the 6 profiles of `x`; it is 2 values."),
    list(quote(wks_leading_edge(x, sets, groups = groups, share = 0)), "`share` must be a number in (0, 1]"),
    list(quote(wks_leading_edge(x, sets, share = 2)), "`share` must be a number in (0, 1]"),
    list(quote(wks_leading_edge(x, sets, share = NA)), "`share` must be a number in (0, 1]")
  )
  for (case in errors) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "varnolitex_groups_error")
  }
})

test_that("a group's shared edges are taken at one end, as each score's sign says", {
  # The set sits at the bottom of five profiles and at the top of the sixth:
  # "m" is in all six edges, but at the top of one only.
  f <- c("m", sprintf("s%d", 1:4), sprintf("o%02d", 1:15))
  low <- stats::setNames(c(-5, -4.5, -4, -3.5, 3, seq(2, -3, length.out = 15)), f)
  x <- cbind(sapply(1:5, function(k) low + k / 100), top = -low)
  colnames(x)[1:5] <- sprintf("p%d", 1:5)
  set <- list(s = f[1:5])
  scores <- plain(wks_score(x, set))
  edges <- wks_leading_edge(x, set)
  expect_identical(edges$edge[edges$member == "m"], rep(c("bottom", "top"), c(5, 1)))
  expect_identical(unique(edges[c("profile", "edge")])$edge,
                   unname(ifelse(scores[1, ] >= 0, "top", "bottom")))
  shared <- wks_leading_edge(x, set, groups = rep("g", 6), share = 0.5)
  expect_identical(shared$profile[shared$member == "m"], sprintf("p%d", 1:5))
  expect_identical(unique(shared$edge), "bottom")
  # Counted against all of the group's profiles, one end alone reaches 1/6.
  top <- wks_leading_edge(x, set, groups = rep("g", 6), share = 1 / 6)
  expect_identical(sort(unique(top$edge)), c("bottom", "top"))
})

test_that("under expected ties an edge inside a tied run gives the share passed", {
  # Five members at the top, then six among 16 tied features: the block's
  # steps rise while |rank| is above about 7.8, so the walk peaks inside it.
  x <- c(stats::setNames(seq(3, 2.6, by = -0.1), sprintf("a%d", 1:5)),
         stats::setNames(rep(1, 16), sprintf("t%02d", 1:16)),
         stats::setNames(seq(0.5, -0.5, length.out = 19), sprintf("u%02d", 1:19)))
  set <- list(s = c(sprintf("a%d", 1:5), sprintf("t%02d", 1:6)))
  walk <- wks_walk(x, set, ties = "expected")
  edge <- wks_leading_edge(x, set, ties = "expected")
  expect_gte(walk$score, 0)
  expect_identical(walk$highest$place, 13L)
  expect_identical(edge$member, c(sprintf("a%d", 1:5), sprintf("t%02d", 1:6)))
  expect_identical(edge$block_share, rep(c(1, 0.5), c(5, 6)))
  expect_identical(edge$rank, c(1:5, rep(13L, 6)))
})

test_that("under average ties a set of every feature takes the blocks up to its top", {
  # Under "average" tied members keep their own places as ranks.
  x <- c(a = 2, b = 1, c = 1, d = 1, e = 0)
  s <- list(all = names(x))
  for (v in list(x, c(a = 0, b = 0))) {
    edge <- wks_leading_edge(v, s[1L], ties = "average")
    walk <- wks_walk(v, list(all = names(v)), ties = "average")
    expect_identical(edge$member, walk_edge(walk)$member)
    expect_identical(edge$rank, walk_edge(walk)$rank)
  }
  expect_identical(wks_leading_edge(x, s, ties = "average")$member, c("a", "d", "c", "b", "e"))
})

test_that("under orders ties an edge holds each member with the share of the orders", {
  x <- c(a = 5, b = 4, c = 3, d = 2, stats::setNames(rep(0, 16), paste0("z", 1:16)))
  profiles <- cbind(up = x, down = -x)
  sets <- list(s = c("z1", "z2", "z3", "a"), t = c("z4", "z9", "c"))
  got <- wks_leading_edge(profiles, sets, ties = "orders")
  scores <- wks_score(profiles, sets, ties = "orders")
  n <- length(x)
  for (j in colnames(profiles)) {
    draws <- Varnolitex:::orders_places(unname(profiles[, j]),
                                        Varnolitex:::feature_listing(names(x), n))
    for (s in names(sets)) {
      top <- scores[s, j] >= 0
      # Each order's edge at the score's end, read off its own walk.
      members <- unlist(lapply(draws$orders, function(o) {
        ranked <- stats::setNames(numeric(n), names(x))
        ranked[o] <- n:1
        w <- wks_walk(ranked, sets[[s]], ties = "stable")$walk
        cut <- wks_walk(ranked, sets[[s]], ties = "stable")
        keep <- w$member & (if (top) w$place <= cut$highest$place else w$place > cut$lowest$place)
        w$feature[keep]
      }))
      share <- table(members) / 4
      mine <- got[got$set == s & got$profile == j, ]
      expect_identical(sort(mine$member), sort(names(share)), info = paste(s, j))
      expect_equal(mine$block_share[match(names(share), mine$member)], as.vector(share),
                   info = paste(s, j))
      expect_identical(unique(mine$edge), if (top) "top" else "bottom")
    }
  }
  # Tied cases of every shape, the routine's special sets among them: the
  # kernel's cuts give the edges of each order's own walk (profile_edges()
  # replays the routine's walk on one order).
  ns <- asNamespace("Varnolitex")
  for (case in tied_cases(120, 39)) {
    n <- length(case$z)
    features <- sprintf("g%04d", seq_len(n))
    x <- matrix(case$z, dimnames = list(features, NULL))
    sets <- stats::setNames(lapply(case$sets, function(p) features[p + 1L]),
                            paste0("s", seq_along(case$sets)))
    got <- suppressMessages(wks_leading_edge(x, sets, ties = "orders", min_size = 0))
    draws <- ns$orders_places(case$z, ns$feature_listing(features, n))
    if (is.null(draws)) next
    top <- plain(suppressMessages(wks_score(x, sets, ties = "orders", min_size = 0)))[, 1L] >= 0
    want <- list()
    for (k in 1:4) {
      ranked <- numeric(n)
      ranked[draws$orders[[k]]] <- n:1
      e <- ns$profile_edges(ranked, case$sets, unname(top))
      want[[k]] <- paste(names(sets)[e$set], features[e$member + 1L])
    }
    share <- table(unlist(want)) / 4
    mine <- stats::setNames(if (is.null(got$block_share)) rep(1, nrow(got)) else got$block_share,
                            paste(got$set, got$member))
    expect_identical(sort(names(mine)), sort(names(share)), info = case$case)
    expect_equal(unname(mine[names(share)]), as.vector(share), info = case$case)
  }
  # Untied profiles: the routine's edges.
  y <- matrix(rnorm(120), 40, 3, dimnames = list(sprintf("g%02d", 1:40), NULL))
  s <- list(a = sprintf("g%02d", 1:8), b = sprintf("g%02d", c(3, 30:39)))
  expect_identical(wks_leading_edge(y, s, ties = "orders"), wks_leading_edge(y, s, ties = "stable"))
})
