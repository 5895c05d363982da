# Damaged compressed set files against the command-line tools: a file that
# gzip, bzip2 or xz decompresses without complaint is read, with the same
# sets as the text they give; a file they refuse is refused. Where the tool
# only warns (trailing garbage), either answer is right, but never other
# sets. VARNOLITEX_FUZZ_CASES sets the number of cases (2,000 by default)
# and VARNOLITEX_FUZZ_SEED the seed.

test_that("damaged gzip, bzip2 and xz files are read as their tools read them, or refused", {
  skip_if(nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")), "starts other processes")
  tools <- c(gzip = "gzip", bzip2 = "bzip2", xz = "xz")
  skip_if(any(!nzchar(Sys.which(tools))), "gzip, bzip2 or xz is not installed")
  n_cases <- as.integer(Sys.getenv("VARNOLITEX_FUZZ_CASES", "2000"))
  set.seed(as.integer(Sys.getenv("VARNOLITEX_FUZZ_SEED", "20261221")))
  piece <- function(k) {
    sprintf("S%d_%03d\td\t%s", k, 1:8, vapply(1:8, function(i) {
      paste(sprintf("g\u00e9%04d", sample(1e4, 6)), collapse = "\t")
    }, ""))
  }
  pieces <- lapply(1:3, piece)
  packed <- function(format) {
    lapply(pieces, function(p) file_bytes(write_lines(p, compress = format)))
  }
  # Several gzip members, bzip2 streams and xz streams, the xz ones with
  # stream padding between them.
  sources <- lapply(c(gzip = "gzip", bzip2 = "bzip2", xz = "xz"), packed)
  sources$xz[[2]] <- c(sources$xz[[2]], raw(8))
  dir <- tempfile("fuzz")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  damage <- function(bytes, format) {
    n <- length(bytes)
    at <- sample(n, 1L)
    switch(sample(c("cut", "flip", "flip", "drop", "zeros", "garbage", "insert", "none"), 1L),
      cut = bytes[seq_len(at - 1L)],
      flip = replace(bytes, at, xor(bytes[at], as.raw(sample(255L, 1L)))),
      drop = bytes[-at],
      zeros = c(bytes, raw(sample(c(1:9, 4 * (1:40), 4096), 1L))),
      garbage = c(bytes, as.raw(sample(0:255, sample(1:20, 1L), replace = TRUE))),
      insert = append(bytes, as.raw(sample(0:255, 1L)), at),
      none = bytes
    )
  }
  counts <- c(read = 0, refused = 0, either = 0)
  for (i in seq_len(n_cases)) {
    format <- sample(names(tools), 1L)
    parts <- sources[[format]][sample(3L, sample(1:3, 1L))]
    hit <- sample(length(parts), 1L)
    parts[[hit]] <- damage(parts[[hit]], format)
    path <- file.path(dir, "case.gmt")
    writeBin(unlist(parts), path)
    text <- file.path(dir, "text.gmt")
    errors <- file.path(dir, "errors")
    status <- system2(tools[[format]], "-dc", stdin = path, stdout = text, stderr = errors)
    warned <- any(grepl("trailing garbage|ignored", readLines(errors, warn = FALSE)))
    got <- tryCatch(read_gmt(path), error = identity)
    want <- if (status %in% c(0L, 2L)) tryCatch(read_gmt(text), error = identity)
    info <- sprintf("case %d (%s): tool status %d%s", i, format, status,
                    if (warned) ", warned" else "")
    if (status == 0L && !warned && !inherits(want, "error")) {
      counts[["read"]] <- counts[["read"]] + 1
      expect_identical(got, want, info = info)
    } else if (status == 1L || (status != 0L && !warned)) {
      counts[["refused"]] <- counts[["refused"]] + 1
      expect_s3_class(got, "varnolitex_file_error")
    } else {
      counts[["either"]] <- counts[["either"]] + 1
      if (!inherits(got, "error")) expect_identical(got, want, info = info)
    }
  }
  if (nzchar(Sys.getenv("VARNOLITEX_FUZZ_CASES"))) {
    cat(sprintf(paste("\n%d cases: %d read as the tool reads them, %d refused as it refuses",
                      "them, %d where the tool only warned\n"),
                n_cases, counts[["read"]], counts[["refused"]], counts[["either"]]))
  }
  # Both kinds of case come up, so the comparison means something.
  expect_true(all(counts[c("read", "refused")] > n_cases / 10), info = toString(counts))
})
