# Scores of sets against profiles made of deterministic values; `single`
# scores the first profile alone, as a vector.
scores_fixture <- function(n_sets, n_profiles, single = FALSE) {
  x <- matrix(sin(seq_len(40 * n_profiles)), 40, n_profiles,
              dimnames = list(sprintf("f%02d", 1:40), sprintf("p%02d", seq_len(n_profiles))))
  if (single) x <- x[, 1]
  sets <- lapply(seq_len(n_sets), function(i) sprintf("f%02d", (i + 0:4 * 7) %% 40 + 1))
  wks_score(x, setNames(sets, sprintf("SET_%02d", seq_len(n_sets))))
}

test_that("t() gives plain numbers, profiles in rows", {
  scores <- scores_fixture(3, 4)
  flipped <- t(scores)
  expect_identical(flipped, t(plain(scores)))
  expect_null(attributes(flipped)[c("class", "set_size")][[1]])
  expect_identical(dim(as.data.frame(flipped)), c(4L, 3L))
  one <- scores_fixture(3, 1, single = TRUE)
  expect_identical(t(one), matrix(plain(one), 1, 3, dimnames = list(NULL, names(one))))
})

test_that("as.data.frame() refuses scores that wks_score() could not have made", {
  scores <- scores_fixture(3, 4)
  cases <- list(
    transposed = list(structure(t(plain(scores)), set_size = attr(scores, "set_size"),
                                class = class(scores)), "it has 4 sets \\(rows\\) but 3 set sizes"),
    sizes_lost = list(structure(plain(scores), class = class(scores)), "but 0 set sizes"),
    short_vector = list(structure(c(a = 1, b = 2), set_size = 1L, class = "wks_scores"),
                        "it has 2 sets \\(names\\) but 1 set sizes"),
    unnamed = list(structure(c(1, 2), set_size = 1:2, class = "wks_scores"),
                   "its sets have no names"),
    text = list(structure(c(a = "1"), set_size = 1L, class = "wks_scores"),
                "its scores are an object of class \"character\""),
    cube = list(structure(array(0, c(1, 1, 1)), set_size = 1L, class = "wks_scores"),
                "not a numeric vector or matrix")
  )
  for (name in names(cases)) {
    expect_error(as.data.frame(cases[[name]][[1]]), cases[[name]][[2]],
                 class = "varnolitex_scores_error", info = name)
  }
  expect_snapshot(as.data.frame(cases$transposed[[1]]), error = TRUE)
  expect_identical(nrow(as.data.frame(scores)), 12L)
})

test_that("small scores print whole, large ones their size and a corner", {
  expect_snapshot({
    scores_fixture(3, 4)
    scores_fixture(3, 1, single = TRUE)
    scores_fixture(0, 30)
    scores_fixture(25, 30)
    scores_fixture(3, 12)
    scores_fixture(25, 1, single = TRUE)
    print(scores_fixture(25, 2), digits = 3)
  })
})
