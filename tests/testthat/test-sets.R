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

test_that("a plain list of names scores as every other form of the same sets", {
  # Repeats, unknown names, NA and an empty set: what matching drops, and the
  # members and sizes the result keeps, must not depend on the form.
  x <- example_matrix(n = 40, m = 3)
  f <- rownames(x)
  plain <- list(first = c(f[c(3, 1, 4, 1)], "nope"), middle = f[10:25], empty = character(),
                last = c(f[40:36], NA, f[38]))
  forms <- list(
    classed = structure(plain, class = "my_sets"),
    factors = lapply(plain, factor),
    null_set = replace(plain, "empty", list(NULL)),
    named_members = lapply(plain, function(s) stats::setNames(s, seq_along(s)))
  )
  score <- function(x, sets, ...) suppressMessages(wks_score(x, sets, min_size = 0, ...))
  for (input in list(vector = x[, 2], matrix = x)) {
    want <- score(input, plain)
    expect_identical(score(input, plain, block_size = 1), want)
    for (name in names(forms)) {
      expect_identical(score(input, forms[[name]]), want, info = name)
    }
  }
  expect_identical(attr(want, "members"),
                   list(first = f[c(3, 1, 4)], middle = f[10:25], empty = character(),
                        last = f[40:36]))
  expect_identical(attr(want, "set_size"), c(first = 3L, middle = 16L, empty = 0L, last = 5L))
})

test_that("matching in one pass gives what matching set by set gave", {
  set.seed(7)
  f <- sprintf("g%04d", 1:500)
  pool <- c(f, "unknown", NA, "")
  sets <- setNames(lapply(sample(0:40, 300, replace = TRUE), function(k) {
    sample(pool, k, replace = TRUE)
  }), sprintf("s%03d", 1:300))
  sets[["numbers"]] <- c(3, 3, 1, 500)
  one_by_one <- lapply(sets, function(s) {
    p <- if (is.character(s)) match(s, f, incomparables = c(NA, "")) else s
    as.integer(unique(p[!is.na(p)])) - 1L
  })
  got <- Varnolitex:::match_sets(sets, f, length(f), positions = TRUE)
  expect_identical(unclass(got)[names(sets)], one_by_one)
  expect_identical(attr(got, "members")[["given"]], as.double(sum(lengths(sets))))
})

quiet_match <- function(expr) {
  suppressMessages(suppressWarnings(expr, classes = "varnolitex_match_warning"))
}

# What matching gives, set by set with match(): the reference the kernel is
# held to.
reference_match <- function(sets, features) {
  at <- lapply(sets, function(s) {
    if (is.character(s)) match(s, features, incomparables = c(NA, "")) else as.integer(s)
  })
  out <- lapply(at, function(p) unique(p[!is.na(p)]) - 1L)
  attr(out, "members") <- c(given = as.double(sum(lengths(sets))),
                            matched = as.double(sum(vapply(at, function(p) sum(!is.na(p)), 0))))
  out
}

test_that("the matching kernel gives what match() gives, over a grid of sets", {
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  utf8 <- enc2utf8("caf\u00e9")
  bytes <- latin1
  Encoding(bytes) <- "bytes"
  grid <- expand.grid(n = c(1, 7, 300), size = c(0, 1, 5, 40), sets = c(1, 12),
                      unmatched = c(0, 0.5, 1), repeats = c(FALSE, TRUE),
                      odd = c("none", "NA", "empty", "versioned", "utf8", "latin1", "mixed", "bytes"),
                      stringsAsFactors = FALSE)
  set.seed(11)
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    features <- sprintf("g%04d", seq_len(g$n))
    features[1L] <- switch(g$odd, utf8 = utf8, latin1 = latin1, mixed = utf8, bytes = bytes,
                           versioned = "ENSG00000000003.4", "NA" = NA, empty = "", features[1L])
    odd_member <- switch(g$odd, utf8 = utf8, latin1 = latin1, mixed = latin1, "NA" = NA,
                         bytes = bytes,
                         empty = "", versioned = "ENSG00000000003.4", "g0001")
    sets <- lapply(seq_len(g$sets), function(i) {
      s <- sample(features, g$size, replace = TRUE)
      s[runif(g$size) < g$unmatched] <- "unknown"
      if (g$repeats && g$size) s <- c(s, s[1L])
      if (g$size) s[1L] <- odd_member
      s
    })
    names(sets) <- sprintf("s%02d", seq_along(sets))
    got <- quiet_match(Varnolitex:::match_sets(sets, features, g$n))
    expect_identical(got, reference_match(sets, features), info = paste(g, collapse = " "))
  }
})

test_that("the tie walk's index of members is the plain-R one, over a grid of sets", {
  # Members set after set, and the sets of each feature in ascending order.
  reference_index <- function(positions, n) {
    flat <- as.integer(unlist(positions, use.names = FALSE))
    set <- rep.int(seq_along(positions) - 1L, lengths(positions))
    list(flat = flat, start = as.integer(c(0, cumsum(lengths(positions)))),
         by_feature = set[order(flat, method = "radix")],
         feature_from = as.integer(c(0, cumsum(tabulate(flat + 1L, n)))))
  }
  grid <- expand.grid(n = c(1, 2, 50, 3000), sets = c(0, 1, 7, 200), size = c(0, 1, 9, 400),
                      repeats = c(FALSE, TRUE))
  set.seed(12)
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    positions <- lapply(seq_len(g$sets), function(i) {
      sample.int(g$n, min(g$size, g$n), replace = g$repeats) - 1L
    })
    expect_identical(Varnolitex:::kernel_members(positions, g$n),
                     reference_index(positions, g$n), info = paste(g, collapse = " "))
  }
  expect_identical(Varnolitex:::kernel_members(list(c(2, 0)), 3L),
                   reference_index(list(c(2L, 0L)), 3L))
  expect_error(Varnolitex:::kernel_members(list(3L), 3L), "out of range")
})

test_that("messages about the sets and their names say what to do", {
  x <- c(a = 1, b = 2, c = 3)
  expect_snapshot(wks_score(c(a = 1, b = 2, a = 3), list(s = c("a", "b"))), error = TRUE)
  expect_snapshot(wks_score(x, c("a", "b")), error = TRUE)
  expect_snapshot(wks_score(x, list(c("a", "b"), s = "c", "b")), error = TRUE)
  expect_snapshot(wks_score(x, list(s = c("A1", "B2"))))
  cases <- list(
    list(quote(wks_score(x, c("a", "b"))), "varnolitex_set_error", "list(my_set = sets)"),
    list(quote(wks_score(x, character())), "varnolitex_set_error", "character vector of 0 strings"),
    list(quote(wks_score(x, NA_character_)), "varnolitex_set_error", "character vector of 1 string."),
    list(quote(wks_score(x, list("a"))), "varnolitex_set_error", "`names(sets) <- paste0(\"set\", seq_along(sets))`"),
    list(quote(wks_score(c(a = 1, a = 2), list(s = "a"))), "varnolitex_feature_error", "`rowsum(x, rownames(x))`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], fixed = TRUE, class = case[[2]],
                 info = deparse(case[[1]]))
  }
  expect_warning(suppressWarnings(wks_score(x, list(s = "A1")), classes = "varnolitex_size_warning"),
                 "use `wks_map_ids()`", fixed = TRUE, class = "varnolitex_match_warning")
  err <- tryCatch(wks_score(x, list("a", s = "b", "c")), error = identity)
  expect_identical(err$unnamed, c(1L, 3L))
  expect_error(Varnolitex:::match_sets(list(s = "a"), c("a", "b", "a"), 3),
               class = "varnolitex_feature_error")
  # NA and empty names may repeat: they match nothing.
  expect_identical(unclass(Varnolitex:::match_sets(list(s = "b"), c(NA, "b", NA, "", ""), 5))$s,
                   1L)
})

test_that("repeated positions are dropped, whatever the width of the set key", {
  cases <- list(
    none = list(sets = list(a = c(2L, 1L), b = c(1L, 3L), e = integer()), n = 3),
    some = list(sets = list(a = c(2, 2, 1), b = 1, c = c(3, 1, 3, 3)), n = 3),
    wide = list(sets = list(a = c(2^30, 5, 2^30), b = c(5, 5)), n = 2^30 + 1)
  )
  for (case in cases) {
    want <- lapply(case$sets, function(s) as.integer(unique(s)) - 1L)
    got <- Varnolitex:::match_sets(case$sets, NULL, case$n)
    expect_identical(unclass(got)[names(want)], want)
  }
})

test_that("matching in groups, and long sets a chunk at a time, changes nothing", {
  set.seed(3)
  f <- sprintf("g%02d", 1:12)
  sets <- c(
    setNames(lapply(sample(0:9, 30, replace = TRUE), function(k) sample(c(f, "zz"), k, TRUE)),
             sprintf("s%02d", 1:30)),
    list(long_names = sample(c(f[1:5], "zz", NA), 40, TRUE), empty = character(),
         long_positions = sample(c(1:7, 12), 50, TRUE), short_positions = c(4, 4, 2))
  )
  want <- lapply(sets, function(s) {
    p <- if (is.character(s)) match(s, f, incomparables = NA) else s
    as.integer(unique(p[!is.na(p)])) - 1L
  })
  whole <- Varnolitex:::match_sets(sets, f, 12, positions = TRUE)
  expect_identical(unclass(whole)[names(sets)], want)
  for (chunk in c(1, 3, 16)) {
    expect_identical(Varnolitex:::match_sets(sets, f, 12, positions = TRUE, chunk = chunk),
                     whole, info = chunk)
  }
  # A bad position is found in whichever chunk it sits.
  sets$long_positions[45] <- 13
  expect_error(Varnolitex:::match_sets(sets, f, 12, positions = TRUE, chunk = 4),
               "set \"long_positions\" of `sets` has positions outside 1..12: \"13\"",
               class = "varnolitex_set_error")
  sets$long_positions[45] <- 2.5
  expect_error(Varnolitex:::match_sets(sets, f, 12, positions = TRUE, chunk = 4),
               "missing or not whole numbers: \"2.5\"", class = "varnolitex_set_error")
})

# A set of in-range repeats far longer than `x` is deduplicated in little
# more memory than the set itself. Big: run only with the fuzz settings.
test_that("a huge set of repeated positions needs about its own size to match", {
  skip_if(Sys.getenv("VARNOLITEX_FUZZ_CASES") == "", "set VARNOLITEX_FUZZ_CASES to run")
  len <- as.numeric(Sys.getenv("VARNOLITEX_HUGE_SET", 2^31))
  sets <- list(a = rep_len(1:10, len))
  set_mb <- as.numeric(object.size(sets$a)) / 2^20
  invisible(gc())
  before <- sum(gc(reset = TRUE)[, 2])
  got <- Varnolitex:::match_sets(sets, NULL, 10)
  peak <- sum(gc()[, 6]) - before
  expect_identical(unclass(got)$a, 0:9)
  expect_lt(peak, set_mb)
})

test_that("numbers are positions only for unnamed x or when asked", {
  x <- example_matrix(m = 2)
  f <- rownames(x)
  entrez <- list(a = c(1L, 5L, 9L))
  expect_error(wks_score(x, entrez),
               "set \"a\" of `sets` holds numbers, but `x` has feature names", class = "varnolitex_set_error")
  expect_error(wks_score(x, entrez), "`lapply(sets, as.character)`), or ask for row positions with `positions = TRUE`",
               fixed = TRUE)
  long <- data.frame(set = "a", entrez_id = c(1L, 5L, 9L))
  expect_error(wks_score(x, long), "as character strings with `as.character()`", fixed = TRUE)
  long$entrez_id <- as.character(long$entrez_id)
  expect_warning(suppressWarnings(wks_score(x, long), classes = "varnolitex_size_warning"),
                 class = "varnolitex_match_warning")
  # Tied features follow their names under "orders": names and row numbers
  # order them alike under "expected".
  want <- wks_score(x, list(a = f[c(1, 5, 9)]), ties = "expected")
  expect_identical(wks_score(x, entrez, positions = TRUE, ties = "expected"), want)
  expect_identical(wks_score(unname(x), entrez, ties = "expected"),
                   `attr<-`(`dimnames<-`(want, list("a", NULL)), "members", list(a = c(1L, 5L, 9L))))
  # Empty numeric sets say nothing about ids.
  expect_identical(dim(suppressMessages(wks_score(x, list(a = f[1:3], b = integer())))), c(1L, 2L))
})

test_that("sets matching nothing warn, and the size message gives the share matched", {
  x <- example_matrix(m = 2)
  versioned <- list(a = paste0(rownames(x)[1:5], ".1"), b = "ENSG0001.2")
  expect_warning(
    expect_warning(wks_score(x, versioned), "0% of the 6 members matched a feature",
                   fixed = TRUE, class = "varnolitex_size_warning"),
    "Members such as \"f01.1\", \"f02.1\", \"f03.1\", and 3 more sit beside feature names such as \"f01\", \"f02\", \"f03\", and 57 more",
    fixed = TRUE, class = "varnolitex_match_warning")
  expect_no_warning(suppressMessages(wks_score(x, list(a = c("f01", "zz")))))
})

test_that("long data frames pick their set and feature columns by name", {
  x <- example_matrix(m = 2)
  f <- rownames(x)
  want <- wks_score(x, list(one = f[1:4], two = f[5:9]))
  set <- rep(c("one", "two"), c(4, 5))
  frames <- list(
    first_two = data.frame(s = set, g = f[1:9]),
    category = data.frame(category = "C2", set = set, gene = f[1:9]),
    swapped = data.frame(Gene.Symbol = f[1:9], Gene_Set = set),
    factors = data.frame(pathway = factor(set), feature = factor(f[1:9]), score = 1)
  )
  for (name in names(frames)) {
    expect_identical(wks_score(x, frames[[name]]), want, info = name)
  }
  expect_warning(suppressWarnings(wks_score(x, data.frame(g = f[1:9], s = set)),
                                  classes = "varnolitex_size_warning"),
                 class = "varnolitex_match_warning")
})

test_that("a named character vector is refused, an unnamed string is a path", {
  x <- example_matrix(m = 2)
  expect_error(wks_score(x, c(top = "f02")),
               "`sets` is a named character vector; give sets as a list, such as `list(top = c(\"f02\", ...))`",
               fixed = TRUE, class = "varnolitex_set_error")
  expect_error(wks_score(x, c(top = "f02", b = "f03")), "named character vector", class = "varnolitex_set_error")
  expect_error(wks_score(x, "f02"),
               "`sets` is a single string, which is read as the path of a GMT file, but there is no file \"f02\". To score one set, give it as a list: `list(my_set = c(\"f02\", ...))`.",
               fixed = TRUE, class = "varnolitex_set_error")
})

test_that("integer64 values are read as the numbers they hold", {
  skip_if_not_installed("bit64")
  x <- example_matrix(m = 2)
  x[] <- round(x * 10)
  want <- quiet_ties(wks_score(x, example_sets(rownames(x))))
  big <- bit64::as.integer64(x)
  dim(big) <- dim(x)
  dimnames(big) <- dimnames(x)
  frame <- as.data.frame(x)
  frame[[1]] <- bit64::as.integer64(frame[[1]])
  for (input in list(big, frame)) {
    expect_identical(quiet_ties(wks_score(input, example_sets(rownames(x)))), want)
  }
  one <- bit64::as.integer64(x[, 1])
  names(one) <- rownames(x)
  expect_identical(plain(quiet_ties(wks_score(one, example_sets(rownames(x))))), plain(want)[, 1])
  expect_identical(wks_score(x, list(a = bit64::as.integer64(c(1, 5))), positions = TRUE),
                   wks_score(x, list(a = c("f01", "f05"))))
  expect_identical(wks_score(x, list(a = rownames(x)[1:4]), min_size = bit64::as.integer64(2),
                             max_size = bit64::as.integer64(10)),
                   wks_score(x, list(a = rownames(x)[1:4])))
  expect_error(wks_score(x, list(a = "f01"), min_size = bit64::as.integer64(NA)),
               "`min_size` must be a single number", class = "varnolitex_size_error")
})

test_that("malformed x is refused before the routine sees it", {
  x <- example_matrix(m = 2)
  frame <- as.data.frame(x)
  frame$m <- matrix(1, nrow(x), 2)
  listed <- as.data.frame(x)
  listed$l <- I(as.list(seq_len(nrow(x))))
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  sparse@i[1] <- 1000L
  cases <- list(
    list(frame, "`x` has matrix or list columns: \"m\"", "varnolitex_x_error"),
    list(listed, "`x` has matrix or list columns: \"l\"", "varnolitex_x_error"),
    list(sparse, "`x` is not a valid sparse matrix", "varnolitex_x_error")
  )
  for (case in cases) {
    expect_error(wks_score(case[[1]], list(a = "f01")), case[[2]], fixed = TRUE,
                 class = case[[3]])
  }
})

test_that("out of memory in the routine says what was scored; other failures pass on", {
  x <- example_matrix(m = 2)
  out_of_memory <- function(...) {
    stop(structure(class = c("std::bad_alloc", "C++Error", "error", "condition"),
                   list(message = "std::bad_alloc", call = NULL)))
  }
  local_mocked_bindings(wks_native = out_of_memory)
  expect_error(wks_score(x, example_sets(rownames(x)), ties = "stable"),
               "Ran out of memory while scoring profile \"p1\" (column 1) of `x` against 3 sets: scoring one profile needs about",
               fixed = TRUE, class = "varnolitex_memory_error")
  # A failure the glue does not know passes on as the routine raised it.
  local_mocked_bindings(wks_native = function(...) {
    stop(structure(class = c("std::runtime_error", "C++Error", "error", "condition"),
                   list(message = "unexpected", call = NULL)))
  })
  err <- expect_error(wks_score(x[, 1], example_sets(rownames(x)), ties = "stable"),
                      "^unexpected$", class = "std::runtime_error")
  expect_false(inherits(err, "varnolitex_error"))
})

test_that("messages from wks_walk() name its argument `set`", {
  x <- c(a = 1, b = 2, c = 3)
  cases <- list(
    list(quote(wks_walk(unname(x), c(0, 2))), "set \"set\" of `set` has positions outside 1..3: \"0\""),
    list(quote(wks_walk(unname(x), "a")), "`x` has no feature names, but `set` holds names"),
    list(quote(wks_walk(x, 2)), "set \"set\" of `set` holds numbers"),
    list(quote(wks_walk(x, list(1:2))), "set \"set\" of `set` holds numbers")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "varnolitex_error",
                 info = deparse(case[[1]]))
  }
  expect_error(wks_walk(x, "zz"),
               "set \"set\" of `set` has no member among the features of `x` (members such as \"zz\" beside features such as \"a\", \"b\", \"c\")",
               fixed = TRUE, class = "varnolitex_set_error")
})

test_that("versions are ignored when only one side carries them, and said so once", {
  ids <- sprintf("ENSG%011d", 1:40)
  versioned <- paste0(ids, ".", 1:40 %% 9 + 1)
  x <- matrix(rnorm(80), 40, dimnames = list(versioned, NULL))
  plain <- list(a = ids[1:8], b = c(ids[20:30], "ENSG99999999999"))
  want <- wks_score(`rownames<-`(x, ids), plain)
  cases <- list(
    list(features = versioned, sets = plain, matched = 19),
    list(features = ids, sets = lapply(plain, paste0, ".3"), matched = 19),
    # RefSeq accessions are versioned too; in sets mixing both forms, only the
    # members without versions count as matched by ignoring them.
    list(features = paste0("NM_", sprintf("%06d", 1:40), ".2"),
         sets = list(a = paste0("NM_", sprintf("%06d", 1:8)),
                     b = c(paste0("NM_", sprintf("%06d", 20:29), ".2"), "NM_000030")),
         matched = 9))
  for (case in cases) {
    rownames(x) <- case$features
    got <- NULL
    expect_message(got <- wks_score(x, case$sets),
                   sprintf("Matched %d features of `x` to members of `sets` by ignoring version",
                           case$matched), class = "varnolitex_version_message")
    expect_identical(unclass(got)[, ], unclass(want)[, ], info = case$features[1])
  }
  # Said once however many groups the members are matched in.
  rownames(x) <- versioned
  expect_length(testthat::capture_messages(
    Varnolitex:::match_sets(plain, versioned, 40, chunk = 4)), 1L)
  # A set longer than `x`, read a chunk at a time, matches alike.
  long <- list(a = rep(ids[1:8], 6), b = plain$b)
  expect_identical(
    unclass(suppressMessages(wks_score(x, long)))[, ],
    unclass(wks_score(`rownames<-`(x, ids), long))[, ])
  expect_identical(suppressMessages(Varnolitex:::match_sets(long, versioned, 40, chunk = 4)),
                   Varnolitex:::match_sets(long, ids, 40, chunk = 4))
  # Both sides versioned, or neither an accession: names are matched as given.
  expect_no_message(wks_score(x, list(a = versioned[1:5])))
  symbols <- c("AC092580.4", "RP11-34P13.7", paste0("G", 1:38))
  # Nothing matches, so no set is left either: that warning is not the point.
  expect_warning(suppressWarnings(wks_score(`rownames<-`(x, symbols),
                                            list(a = c("AC092580", "RP11-34P13"))),
                                  classes = "varnolitex_size_warning"),
                 class = "varnolitex_match_warning")
  expect_no_error(wks_score(`rownames<-`(x, c("AC092580.4", "AC092580.5", paste0("G", 1:38))),
                            list(a = c("AC092580.4", "G1"))))
})

test_that("features differing only by version are refused when versions are dropped", {
  f <- c("ENSG00000000003.10", "ENSG00000000003.11", sprintf("ENSG%011d.1", 5:12))
  x <- matrix(rnorm(20), 10, dimnames = list(f, NULL))
  expect_snapshot(wks_score(x, list(a = "ENSG00000000003")), error = TRUE)
  expect_error(wks_score(x, list(a = "ENSG00000000005")), class = "varnolitex_version_error")
  # With versioned members nothing is dropped, and both features stand.
  expect_no_error(wks_score(x, list(a = f[1:3])))
})
