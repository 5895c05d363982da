# Bad input to the R functions, drawn at random: each call either succeeds
# or stops with a classed error whose message names what was wrong.

test_that("wks_score gives clear errors on random bad input", {
  set.seed(as.integer(Sys.getenv("VARNOLITEX_FUZZ_SEED", "20261220")))
  cases <- as.integer(Sys.getenv("VARNOLITEX_FUZZ_CASES", "1500")) %/% 3
  good_x <- example_matrix(n = 30, m = 3)
  f <- rownames(good_x)
  xs <- list(good_x, good_x[, 1], unname(good_x), as.data.frame(good_x), letters, NULL,
             list(1, 2), factor(f), sum, new.env(), array(1, c(2, 2, 2)), matrix("a", 2, 2),
             data.frame(a = letters), numeric(0), c(a = NA, b = 1), good_x > 0,
             Matrix::Matrix(good_x, sparse = TRUE), structure(1:3, class = "foo"))
  sets <- list(list(a = f[1:5]), list(a = 1:5, b = c(1, 99)), list(f[1:3]), 42, NULL, list(),
               list(a = NULL), list(a = list("x")), list(a = sum), data.frame(a = 1),
               data.frame(s = c("a", "b"), f = f[1:2]), "no-such-file.gmt", NA_character_,
               list(a = c(NA, f[1])), list(a = -1), list(a = 2.5), list(a = f, a = f),
               structure(list(f[1:2]), names = NA_character_), list(a = matrix(1:4, 2)),
               list(a = TRUE), list(a = complex(real = 1)))
  numbers <- list(0, 1, -1, NA, NaN, Inf, "1", NULL, numeric(0), 1:30, 1:3, list(1),
                  setNames(rep(1, 30), f), c(zz = 1), TRUE)
  sizes <- list(1, 0, -1, NA, Inf, "5", c(1, 2), NULL, 100)
  for (i in seq_len(cases)) {
    args <- list(x = sample(xs, 1)[[1]], sets = sample(sets, 1)[[1]],
                 center = sample(numbers, 1)[[1]], scale = sample(numbers, 1)[[1]],
                 min_size = sample(sizes, 1)[[1]], max_size = sample(sizes, 1)[[1]])
    args <- args[!vapply(args, is.null, logical(1)) | names(args) %in% c("x", "sets")]
    # Its warnings (ties, nothing matched) are tested on their own.
    result <- tryCatch(suppressWarnings(suppressMessages(do.call(wks_score, args, quote = TRUE)),
                                        classes = "varnolitex_warning"),
                       error = identity)
    if (inherits(result, "error")) {
      ok <- inherits(result, "varnolitex_error") && nzchar(conditionMessage(result))
      if (!ok) {
        fail(paste0("case ", i, ": ", paste(deparse(args), collapse = ""), "\n",
                    paste(class(result), collapse = "/"), ": ", conditionMessage(result)))
      }
    } else {
      expect_true(is.numeric(result) && all(is.finite(result)), info = deparse(args))
    }
  }
  succeed()
})

test_that("read_gmt fails cleanly on truncated, binary and huge-line files", {
  set.seed(3)
  gz <- tempfile(fileext = ".gmt.gz")
  con <- gzfile(gz, "w")
  writeLines(rep("a\tdesc\tx\ty\tz", 2000), con)
  close(con)
  truncated <- tempfile(fileext = ".gmt.gz")
  writeBin(readBin(gz, "raw", file.size(gz))[seq_len(file.size(gz) %/% 2)], truncated)

  binary <- tempfile(fileext = ".gmt")
  writeBin(as.raw(sample(0:255, 5000, replace = TRUE)), binary)
  latin1 <- tempfile(fileext = ".gmt")
  writeBin(c(charToRaw("caf"), as.raw(0xe9), charToRaw("\td\tx\n")), latin1)

  huge <- tempfile(fileext = ".gmt")
  writeLines(paste(c("big", "desc", sprintf("m%06d", 1:200000)), collapse = "\t"), huge)
  expect_length(read_gmt(huge)$big, 200000)

  for (path in c(truncated, binary, latin1)) {
    result <- tryCatch(read_gmt(path), error = identity)
    if (inherits(result, "error")) {
      expect_s3_class(result, "varnolitex_file_error")
    } else {
      expect_type(result, "list")
      expect_true(all(nzchar(names(result))))
    }
  }
})
