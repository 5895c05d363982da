test_that("every form of a signed set scores (up - down) / 2 of its halves", {
  x <- example_matrix(n = 60, m = 4)
  f <- rownames(x)
  up <- f[1:8]
  down <- f[40:49]
  halves <- quiet_ties(plain(wks_score(x, list(up = up, down = down))))
  plain_first <- quiet_ties(plain(wks_score(x, list(first = f[2:9]))))
  want <- rbind(first = plain_first[1, ], emt = (halves["up", ] - halves["down", ]) / 2)
  frame <- function(direction) {
    data.frame(gene = c(f[2:9], up, down), set = rep(c("first", "emt"), c(8, 18)),
               direction = direction, stringsAsFactors = FALSE)
  }
  dirs <- list(c(rep(NA, 8), rep(c("up", "down"), c(8, 10))), c(rep(NA, 8), rep(c(1, -1), c(8, 10))))
  cases <- list(
    list = list(first = f[2:9], emt = list(up = up, down = down)),
    reversed_halves = list(first = f[2:9], emt = list(down = down, up = up)),
    direction_text = frame(dirs[[1]]),
    direction_factor = transform(frame(dirs[[1]]), direction = factor(direction)),
    sign_numbers = stats::setNames(frame(dirs[[2]]), c("gene", "set", "Sign"))
  )
  for (name in names(cases)) {
    got <- quiet_ties(wks_score(x, cases[[name]]))
    expect_identical(plain(got), want, info = name)
    expect_identical(attr(got, "set_size"), c(first = 8L, emt = 18L), info = name)
    expect_identical(attr(got, "size_up"), c(first = NA, emt = 8L), info = name)
    expect_identical(attr(got, "size_down"), c(first = NA, emt = 10L), info = name)
  }
  long <- as.data.frame(quiet_ties(wks_score(x, cases$list)))
  expect_identical(names(long), c("set", "profile", "score", "set_size", "size_up", "size_down"))
  expect_identical(long$size_down, rep(c(NA, 10L), 4))
  # Plain sets alone keep the result as it was.
  expect_null(attr(quiet_ties(wks_score(x, list(a = f[1:5]))), "size_up"))
})

test_that("a signed set is kept only when both halves pass the size limits", {
  x <- example_matrix(n = 60, m = 2)
  f <- rownames(x)
  sets <- list(ok = list(up = f[1:5], down = f[10:14]),
               short_down = list(up = f[1:5], down = c(f[20], "absent")),
               long_up = list(up = f[1:30], down = f[40:45]),
               plain = f[50:55])
  expect_message(got <- quiet_ties(wks_score(x, sets, min_size = 3, max_size = 20)),
                 "Left out 2 of 4 sets after matching to the features: 1 with fewer than 3 members and 1 with more than 20 members (a signed set is left out when either half is).",
                 fixed = TRUE)
  expect_identical(rownames(got), c("ok", "plain"))
  expect_identical(attr(got, "size_up"), c(ok = 5L, plain = NA))
})

test_that("signed sets that cannot be read are refused, naming the set", {
  x <- example_matrix(n = 20, m = 2)
  f <- rownames(x)
  frame <- data.frame(set = c("a", "a", "b"), gene = f[1:3], direction = c("up", "sideways", NA))
  cases <- list(
    list(list(s = list(up = f[1:3], dn = f[4:6])),
         "set \"s\" of `sets` is read as a signed set, which must be `list(up = ..., down = ...)` with the members of each direction; it has the names \"up\", \"dn\"."),
    list(list(s = list(up = f[1:3], down = f[4:6], other = f[7])), "it has the names \"up\", \"down\", \"other\""),
    list(frame, "`sets` has a direction column \"direction\" whose values must be \"up\" or \"down\" (or 1 and -1); it has \"sideways\"."),
    list(transform(frame, direction = c("up", "down", NA), set = "a"),
         "`sets` has sets with rows both with and without a direction: \"a\"."),
    list(list(s = list(up = NULL, down = f[4:6])),
         "signed set \"s\" of `sets` has NULL as its \"up\" half; both halves need members (a set with one direction is a plain set)."),
    list(list(ok = f[1:3], s = list(up = f[1:3], down = character())),
         "signed set \"s\" of `sets` has no members in its \"down\" half"),
    list(data.frame(set = "s", gene = f[1:3], direction = "up"),
         "signed set \"s\" of `sets` has no members in its \"down\" half")
  )
  for (case in cases) {
    expect_error(wks_score(x, case[[1]]), case[[2]], fixed = TRUE, class = "varnolitex_set_error")
  }
  expect_error(wks_walk(x[, 1], list(s = list(up = f[1:3], down = NULL))),
               "signed set \"s\" of `set` has NULL as its \"down\" half", fixed = TRUE,
               class = "varnolitex_set_error")
})

test_that("a plain set named like a half is no clash; a signed and a plain set of one name are", {
  x <- example_matrix(n = 20, m = 3)
  f <- rownames(x)
  signed <- list(up = f[1:3], down = f[4:6])
  got <- wks_score(x, list("S$up" = f[7:9], S = signed, "S$down" = f[1:4]))
  expect_identical(rownames(got), c("S$up", "S", "S$down"))
  expect_identical(got["S", ], wks_score(x, list(S = signed))["S", ])
  expect_identical(got["S$up", ], wks_score(x, list("S$up" = f[7:9]))["S$up", ])
  clashes <- list(
    list(list(S = f[1:3], S = signed), "\"S\" (a signed set and a plain set)"),
    list(list(S = signed, S = signed, T = f[1:3]), "\"S\" (2 signed sets)")
  )
  for (case in clashes) {
    expect_error(wks_score(x, case[[1]]), paste("`sets` has duplicated set names:", case[[2]]),
                 fixed = TRUE, class = "varnolitex_set_error")
  }
})

test_that("with min_size = 0, empty sets and halves are kept, score -1 and are counted", {
  x <- example_matrix(n = 20, m = 3)
  f <- rownames(x)
  expect_message(got <- wks_score(x, list(a = "none", b = f[1:4]), min_size = 0),
                 "Kept 1 set with no member matching a feature (`min_size` is 0)", fixed = TRUE)
  expect_identical(unname(got["a", ]), rep(-1, 3))
  sets <- list(a = list(up = "none", down = f[1:3]), b = list(up = f[1:3], down = "none"))
  expect_message(wks_score(x, sets, min_size = 0), "Kept 2 sets or signed halves with no member")
})

test_that("the walk of a signed set draws both halves and their combined score", {
  x <- example_matrix(n = 60, m = 1)[, 1]
  f <- names(x)
  signed <- list(emt = list(up = f[1:8], down = f[40:49]))
  walk <- quiet_ties(wks_walk(x, signed))
  expect_s3_class(walk, "wks_walk_signed")
  expect_identical(walk$score, unname(plain(quiet_ties(wks_score(x, signed)))))
  expect_identical(walk$up$score, wks_walk(x, f[1:8])$score)
  expect_identical(walk$down$set, "emt (down)")
  expect_identical(quiet_ties(wks_walk(x, signed[[1]]))$score, walk$score)
  expect_snapshot(print(walk))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit(unlink(path))
  expect_identical(plot(walk), walk)
  grDevices::dev.off()
})
