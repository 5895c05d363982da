gmt_fixture <- c("alpha\tdesc a\tg1\t g2 \tg3", "", "  ", "beta\t\tg2\t\tg4\t",
                 " gamma \tonly a description", "delta")
gmt_want <- structure(
  list(alpha = c("g1", "g2", "g3"), beta = c("g2", "g4"), gamma = character(),
       delta = character()),
  description = c(alpha = "desc a", beta = "", gamma = "only a description", delta = "")
)

test_that("read_gmt reads plain and compressed files with any line ending", {
  ends <- list(lf = gmt_fixture, crlf = paste0(gmt_fixture, "\r"))
  for (end in names(ends)) {
    for (compress in c("none", "gzip", "bzip2", "xz")) {
      expect_identical(read_gmt(write_lines(ends[[end]], compress = compress)), gmt_want,
                       info = paste(end, compress))
    }
  }
  text <- paste(gmt_fixture, collapse = "\n")
  variants <- list(
    cr = charToRaw(gsub("\n", "\r", text)),
    mixed = charToRaw(paste(c(gmt_fixture[1:2], paste0(gmt_fixture[3:4], "\r"), gmt_fixture[5:6]),
                            collapse = "\n")),
    bom = c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw(text)),
    no_final_newline = charToRaw(text)
  )
  for (v in names(variants)) {
    expect_identical(read_gmt(write_bytes(variants[[v]])), gmt_want, info = v)
  }
  utf8 <- read_gmt(write_lines(enc2utf8("caf\u00e9\td\tg\u00e8ne")))
  expect_identical(utf8, structure(list(enc2utf8("g\u00e8ne")), names = enc2utf8("caf\u00e9"),
                                   description = setNames("d", enc2utf8("caf\u00e9"))))
  no_descriptions <- read_gmt(write_lines(c("a\t\tx", "b\t", "BZh91AY\t\ty")))
  expect_identical(no_descriptions, list(a = "x", b = character(), BZh91AY = "y"))
})

test_that("read_gmt gives the same sets whatever the size of the chunks it reads", {
  lines <- c("first\td 1\tm1\tm2", "", "second\t\t m3\tm4 ", "  ", "third\td\u00e9\tm5",
             sprintf("more%02d\t\t%s", 1:40, "m1\tm2\tm3"), rep(c("", " \t"), 40), "\tno name")
  bytes <- c(as.raw(c(0xef, 0xbb, 0xbf)),
             charToRaw(enc2utf8(paste0(paste(lines, collapse = "\r\n"), "\r\n\rlast\tx\ty"))))
  path <- write_bytes(bytes)
  expect_error(read_gmt(path), "`file` line 126 has no set name", class = "varnolitex_file_error")
  for (chunk in c(1:12, 17, 31)) {
    expect_error(Varnolitex:::read_sets(path, chunk), "`file` line 126 has no set name",
                 class = "varnolitex_file_error", info = paste("chunk", chunk))
  }
  bytes <- bytes[seq_len(length(bytes) - nchar("\tno name\r\n\rlast\tx\ty"))]
  path <- write_bytes(c(bytes, charToRaw("\rlast\tx\ty")))
  want <- read_gmt(path)
  expect_named(want, c("first", "second", "third", sprintf("more%02d", 1:40), "last"))
  for (chunk in c(1:12, 17, 31)) {
    expect_identical(Varnolitex:::read_sets(path, chunk), want, info = paste("chunk", chunk))
  }
  filler <- sprintf("s%03d\td\tx", 1:100)
  again <- write_lines(c("a\td\tx", filler, "a\td"))
  expect_error(Varnolitex:::read_sets(again, 7), "line 102 repeats the set name \"a\" of line 1",
               class = "varnolitex_file_error")
  nul <- write_bytes(c(charToRaw(paste0(paste(filler, collapse = "\r\n"), "\r\nc\td")), as.raw(0)))
  expect_error(Varnolitex:::read_sets(nul, 7), "line 101 holds a NUL byte",
               class = "varnolitex_file_error")
})

test_that("lines longer than a chunk, read a piece at a time, give what whole lines give", {
  set.seed(12)
  field <- function() {
    sample(c("", " ", "  g\u00e9ne ", "m", "x y", strrep("w", sample(1:40, 1L))), 1L)
  }
  line <- function() {
    paste(c(sample(c("name", " set ", "", " "), 1L), vapply(seq_len(sample(0:30, 1L)),
                                                        function(i) field(), "")),
          collapse = "\t")
  }
  ends <- c("\n", "\r\n", "\r")
  for (case in 1:60) {
    lines <- vapply(1:6, function(i) line(), "")
    lines[lines == ""] <- "blank"
    names <- sprintf("s%d", seq_along(lines))
    # One fault a file at most: which of two a read meets first depends on
    # its chunks.
    faulty <- case %% 10 == 0 || case %% 15 == 0
    lines <- ifelse(grepl("^ *(\t|$)", lines) & (faulty | runif(6) < 0.8),
                    paste0(names, lines), lines)
    text <- paste0(lines, sample(ends, 6L, TRUE), collapse = "")
    bytes <- charToRaw(enc2utf8(text))
    if (case %% 10 == 0) {
      bytes <- append(bytes, as.raw(0xe9), sample(length(bytes), 1L))
    } else if (case %% 15 == 0) {
      bytes <- append(bytes, as.raw(0), sample(length(bytes), 1L))
    }
    path <- write_bytes(bytes)
    outcome <- function(chunk) {
      tryCatch(Varnolitex:::read_sets(path, chunk), varnolitex_file_error = conditionMessage)
    }
    want <- outcome(2^22)
    for (chunk in c(3, 7, 16, 61)) {
      expect_identical(outcome(chunk), want, info = paste("case", case, "chunk", chunk))
    }
  }
})

test_that("a line longer than R's strings is refused, naming the line", {
  skip_on_cran()
  # As if the limit were that of a short line, so that no 2 GB file is
  # written; lines are measured once they outgrow a chunk.
  path <- write_lines(c("a\t\tx", paste0("b\t\t", strrep("y\t", 600)), "c\t\tz"))
  limit <- Varnolitex:::line_limit
  assignInNamespace("line_limit", 1000, "Varnolitex")
  on.exit(assignInNamespace("line_limit", limit, "Varnolitex"))
  for (chunk in c(16, 64, 500)) {
    err <- expect_error(Varnolitex:::read_sets(path, chunk),
                        "`file` line 2 is longer than 1,000 bytes", fixed = TRUE,
                        class = "varnolitex_file_error", info = chunk)
    expect_identical(err$line, 2L)
  }
  assignInNamespace("line_limit", 1205, "Varnolitex")
  expect_length(Varnolitex:::read_sets(path, 64)$b, 600L)
})

test_that("read_gmt refuses damaged files and what is not GMT text", {
  set.seed(10)
  members <- vapply(1:300, function(i) {
    paste(sprintf("g%05d", sample(1e5, 20)), collapse = "\t")
  }, "")
  lines <- sprintf("SET%03d\tdescription %d\t%s", 1:300, 1:300, members)
  compressed <- lapply(c(gzip = "gzip", bzip2 = "bzip2", xz = "xz"),
                       function(k) write_lines(lines, compress = k))
  cuts <- list()
  damage <- c(gzip = "is truncated or damaged: the gzip member at byte 0 to byte",
              bzip2 = "is truncated or damaged: the bzip2", xz = "is truncated or damaged: its xz")
  for (k in names(compressed)) {
    size <- file.size(compressed[[k]])
    for (n in c(1, 5, round(size * c(0.1, 0.5, 0.9)), -4, -1)) {
      cuts[[paste(k, "cut at", n)]] <- list(cut_file(compressed[[k]], n),
                                           damage[[k]])
    }
  }
  utf16 <- function(text, to) iconv(text, "UTF-8", to, toRaw = TRUE)[[1L]]
  zeros_gz <- tempfile(fileext = ".gz")
  con <- gzfile(zeros_gz, "wb")
  writeBin(raw(5000), con)
  close(con)
  zip <- c(charToRaw("PK"), as.raw(c(3, 4, 20, 0)), charToRaw("a\td\tx\n"))
  tar <- c(charToRaw("sets.gmt"), raw(249), charToRaw("ustar"), raw(100))
  cases <- c(cuts, list(
    "NUL inside a line" = list(write_bytes(c(charToRaw("alpha\tdesc\tg1"), as.raw(0),
                                            charToRaw("\tg2\n"))), "line 1 holds a NUL byte"),
    "4 KB of NUL bytes" = list(write_bytes(raw(4096)), "line 1 holds a NUL byte"),
    "a gzip of zeros" = list(zeros_gz, "line 1 holds a NUL byte"),
    "zip" = list(write_bytes(zip), "is a zip archive"),
    "tar" = list(write_bytes(tar), "is a tar archive"),
    "UTF-16 without BOM" = list(write_bytes(utf16("a\td\tx\n", "UTF-16LE")), "is UTF-16 text"),
    "UTF-16BE without BOM" = list(write_bytes(utf16("a\td\tx\n", "UTF-16BE")), "is UTF-16 text"),
    "UTF-16 with BOM" = list(write_bytes(utf16("a\td\tx\n", "UTF-16")), "is UTF-16 text"),
    "no name" = list(write_lines(c("a\td\tx", "", "\td\ty")), "line 3 has no set name"),
    "repeated name" = list(write_lines(c("a\td\tx", "b\td\ty", " a\td\tz")),
                           "line 3 repeats the set name \"a\" of line 1"),
    "not UTF-8" = list(write_bytes(c(charToRaw("ok\td\tx\ncaf"), as.raw(0xe9),
                                     charToRaw("\td\tx\n"))), "line 2 is not valid UTF-8 text"),
    "blank lines only" = list(write_lines(c("", "  ", "\t")), "holds no set"),
    "byte order mark only" = list(write_bytes(as.raw(c(0xef, 0xbb, 0xbf))), "holds no set"),
    "empty" = list(write_bytes(raw()), "is empty, or is not a regular file")
  ))
  for (case in names(cases)) {
    path <- cases[[case]][[1]]
    err <- expect_error(read_gmt(path), cases[[case]][[2]], fixed = TRUE,
                        class = "varnolitex_file_error", info = case)
    expect_match(conditionMessage(err), path, fixed = TRUE, info = case)
  }
})

test_that("the CRC-32 of any length is the one gzip stores", {
  set.seed(4)
  gzip_crc <- function(bytes) {
    path <- tempfile()
    con <- gzfile(path, "wb")
    writeBin(bytes, con)
    close(con)
    tail <- file_bytes(path)
    sum(as.numeric(tail[length(tail) - 7:4]) * 256^(0:3))
  }
  for (n in c(0:4, 63:65, 129, 4097, 70001)) {
    for (kind in c("random", "run")) {
      bytes <- if (kind == "run") rep(as.raw(10L), n) else as.raw(sample(0:255, n, TRUE))
      expect_identical(Varnolitex:::crc32_raw(bytes), gzip_crc(bytes), info = paste(kind, n))
    }
  }
})

test_that("read_gmt reads files of several gzip members or bzip2 streams, checking each", {
  for (k in c("gzip", "bzip2")) {
    parts <- list(write_lines(gmt_fixture[1:3], compress = k), empty_member(k),
                  write_lines(gmt_fixture[4:6], compress = k), write_lines("", compress = k),
                  empty_member(k))
    expect_identical(read_gmt(write_bytes(unlist(lapply(parts, file_bytes)))), gmt_want, info = k)
  }
  # Joined after the first was cut, as a resumed download or `cat` of a
  # damaged file and a good one gives: R's own readers stop at the damage
  # without a word.
  set.seed(3)
  first <- sprintf("S%04d\td\t%s", 1:2000, vapply(1:2000, function(i) {
    paste(sprintf("G%05d", sample(1e5, 20)), collapse = "\t")
  }, ""))
  second <- sprintf("T%02d\t\tx", 1:20)
  cases <- list()
  for (k in c("gzip", "bzip2")) {
    one <- file_bytes(write_lines(first, compress = k))
    two <- file_bytes(write_lines(second, compress = k))
    n <- length(one)
    flip <- function(bytes, at) replace(bytes, at, xor(bytes[at], as.raw(4L)))
    expect_length(read_gmt(write_bytes(c(one, two))), 2020L)
    where <- if (k == "gzip") "the gzip member at byte 0 to byte" else "the bzip2 "
    byte_at <- function(x) paste("byte", format(x, big.mark = ","))
    for (cut in c(12L, round(n * c(0.11, 0.5)), n - 8L, n - 3L, n - 1L)) {
      cases[[paste(k, "first cut to", cut)]] <- list(c(one[seq_len(cut)], two), where)
    }
    cases[[paste(k, "a byte of the first changed")]] <- list(c(flip(one, n %/% 2), two), where)
    cases[[paste(k, "the first's last byte changed")]] <- list(c(flip(one, n), two), where)
    later <- if (k == "gzip") paste("the gzip member at", byte_at(n)) else "the bzip2 "
    cases[[paste(k, "the second cut")]] <- list(c(one, two[-length(two)]), later)
    cases[[paste(k, "trailing bytes")]] <- list(c(one, two, charToRaw("a\tb\n")), later)
  }
  # The offset names the damaged member and the next header after it.
  gz <- file_bytes(write_lines(first, compress = "gzip"))
  cut <- c(gz[1:13961], file_bytes(write_lines(second, compress = "gzip")))
  cases[["gzip, the offsets"]] <- list(cut, "the gzip member at byte 0 to byte 13,960 does not")
  for (case in names(cases)) {
    path <- write_bytes(cases[[case]][[1]])
    expect_error(read_gmt(path), paste0("`file` is truncated or damaged: ", cases[[case]][[2]]),
                 fixed = TRUE, class = "varnolitex_file_error", info = case)
  }
})

test_that("the decoder reads what R's readers read, in any pieces, and refuses damage", {
  set.seed(7)
  # An empty member, a short one, and one of several output chunks of text
  # that compresses poorly.
  texts <- list(raw(), charToRaw("a\t\tx\n"),
                charToRaw(paste(sprintf("S%05d\t\t%s", 1:3000, vapply(1:3000, function(i) {
                  paste(sample(letters[1:8], 40, TRUE), collapse = "")
                }, "")), collapse = "\n")))
  grid <- expand.grid(format = c("gzip", "bzip2", "xz"), members = 1:3, padding = c(0, 4, 7),
                      damage = c("none", "cut", "flip", "junk", "junk ending in the trailer"),
                      stringsAsFactors = FALSE)
  for (i in seq_len(nrow(grid))) {
    case <- grid[i, ]
    info <- paste(case, collapse = ", ")
    parts <- lapply(texts[seq_len(case$members)], compress_bytes, format = case$format)
    last <- parts[[case$members]]
    start <- sum(lengths(parts)) - length(last)
    at <- start + sample(seq(4L, length(last) - 1L), 1L)
    bytes <- unlist(parts)
    if (case$damage == "cut") bytes <- bytes[seq_len(at)]
    if (case$damage == "flip") {
      # Inside the last member's data or its stored check (the last byte of
      # a bzip2 stream may end in bits that pad it to a byte).
      at <- start + sample(seq(length(last) %/% 2L, length(last) - (case$format == "bzip2")), 1L)
      bytes[at] <- xor(bytes[at], as.raw(sample(255L, 1L)))
    }
    # (Zeros after a cut could complete an empty member's trailer.)
    if (case$damage != "cut") bytes <- c(bytes, raw(case$padding))
    junk_at <- length(bytes)
    if (case$damage == "junk") bytes <- c(bytes, charToRaw("junk\n"))
    if (case$damage == "junk ending in the trailer") {
      bytes <- c(bytes, charToRaw("j"), tail(last, 8L))
    }
    path <- write_bytes(bytes)
    padded <- switch(case$format, gzip = TRUE, bzip2 = case$padding == 0,
                     xz = case$padding %% 4 == 0)
    whole <- case$damage == "none" && padded
    want <- if (whole) r_decode(path, case$format)
    # Reads of a few bytes, and compressed bytes fed a few at a time; under
    # the sanitizers, feeding the long text a few bytes at a time takes
    # tens of minutes, so there the short members alone are fed so.
    sizes <- list(c(61, 2^16), c(4096, 3), c(2^22, 5), c(2^22, 2^16))
    if (nzchar(Sys.getenv("VARNOLITEX_MEMORY_TOOL")) && case$members == 3L) sizes <- sizes[c(1L, 4L)]
    for (pieces in sizes) {
      n <- pieces[[1L]]
      chunk <- pieces[[2L]]
      got <- tryCatch(decode_file(path, case$format, n, chunk), error = identity)
      what <- paste(info, "| reads of", n, "from", chunk)
      if (whole) {
        expect_identical(got, want, info = what)
      } else {
        expect_true(inherits(got, "varnolitex_damaged_error"), info = what)
        expect_identical(got$file, path, info = what)
        if (startsWith(case$damage, "junk") && padded && case$format != "xz") {
          # The first byte that is neither padding nor a member.
          expect_equal(got$offset, junk_at, info = what)
        }
      }
    }
    expect_identical(want, if (whole) do.call(c, texts[seq_len(case$members)]), info = info)
  }
})

test_that("a damaged member is found in large files of many members and blocks", {
  skip_if(Sys.getenv("VARNOLITEX_FUZZ_CASES") == "", "set VARNOLITEX_FUZZ_CASES to run")
  set.seed(as.integer(Sys.getenv("VARNOLITEX_FUZZ_SEED", "20261220")))
  cases <- max(2L, as.integer(Sys.getenv("VARNOLITEX_FUZZ_CASES")) %/% 500)
  lines <- sprintf("S%06d\td %d\t%s", 1:60000, 1:60000, vapply(1:60000, function(i) {
    paste(sprintf("G%05d", sample(1e5, 12)), collapse = "\t")
  }, ""))
  # Several chunks of text in one member or block sequence, and as many
  # small members as bgzip writes.
  pieces <- split(lines, ceiling(seq_along(lines) / 1500))
  sources <- list(
    gzip = file_bytes(write_lines(lines, compress = "gzip")),
    bzip2 = file_bytes(write_lines(lines, compress = "bzip2")),
    members = unlist(lapply(pieces, function(p) file_bytes(write_lines(p, compress = "gzip"))))
  )
  for (k in names(sources)) {
    expect_length(read_gmt(write_bytes(sources[[k]])), 60000L)
  }
  tail_member <- file_bytes(write_lines("last\t\tx", compress = "gzip"))
  for (i in seq_len(cases)) {
    k <- sample(names(sources), 1L)
    bytes <- sources[[k]]
    at <- sample(length(bytes) - 1L, 1L)
    damage <- sample(c("cut", "flip"), 1L)
    bytes <- switch(damage,
      cut = c(bytes[seq_len(at)], if (k == "bzip2") file_bytes(write_lines("z", compress = "bzip2"))
              else tail_member),
      flip = replace(bytes, at, xor(bytes[at], as.raw(sample(255L, 1L))))
    )
    path <- write_bytes(bytes)
    result <- tryCatch(read_gmt(path), error = identity)
    expect_s3_class(result, "varnolitex_file_error")
    unlink(path)
  }
})

test_that("read_gmt says what a path is when it is not a regular file", {
  skip_on_os("windows")
  dir <- tempfile()
  dir.create(dir)
  fifo_path <- file.path(dir, "sets.fifo")
  close(fifo(fifo_path, "w+"))
  file.symlink(file.path(dir, "loop-b"), file.path(dir, "loop-a"))
  file.symlink(file.path(dir, "loop-a"), file.path(dir, "loop-b"))
  file.symlink(file.path(dir, "nowhere"), file.path(dir, "dangling"))
  cases <- list(
    list(fifo_path, "is empty, or is not a regular file (a FIFO, a pipe such as /dev/stdin"),
    list(file.path(dir, "loop-a"), "is a symbolic link that loops back on itself"),
    list(file.path(dir, "dangling"), "is a symbolic link to a file that does not exist"),
    list(file.path(dir, "no-such.gmt"), "`file` does not exist"),
    list(dir, "`file` is a directory"),
    list(c("a", "b"), "`file` must be a single file path"),
    list(NA_character_, "`file` must be a single file path")
  )
  for (case in cases) {
    expect_error(read_gmt(case[[1]]), case[[2]], fixed = TRUE, class = "varnolitex_file_error")
  }
})

test_that("write_gmt round-trips through read_gmt, plain or compressed by extension", {
  sets <- gmt_want
  attr(sets, "description")[["beta"]] <- "caf\u00e9"
  for (ext in c(".gmt", ".gmt.gz", ".gmt.bz2", ".gmt.xz")) {
    path <- write_gmt(sets, tempfile(fileext = ext))
    expect_identical(read_gmt(path), sets, info = ext)
  }
  gz <- write_gmt(sets, tempfile(fileext = ".gmt.gz"))
  expect_identical(readBin(gz, "raw", 2), as.raw(c(0x1f, 0x8b)))
  plain <- list(a = c("x", "y"), b = character(), c = "z")
  expect_identical(read_gmt(write_gmt(plain, tempfile())), plain)
  expect_identical(readLines(write_gmt(list(ids = c(7L, 100000L)), tempfile())), "ids\t\t7\t100000")
  # Over an existing file: replaced whole, its mode kept, nothing left beside it.
  dir <- tempfile()
  dir.create(dir)
  path <- write_gmt(list(old = "x"), file.path(dir, "sets.gmt.gz"))
  Sys.chmod(path, "640")
  write_gmt(plain, path)
  expect_identical(read_gmt(path), plain)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "sets.gmt.gz")
  expect_identical(format(file.mode(path)), "640")
  # Descriptions named by set, in any order.
  reordered <- structure(plain, description = c(c = "C", a = "A", b = "B"))
  expect_identical(attr(read_gmt(write_gmt(reordered, tempfile())), "description"),
                   c(a = "A", b = "B", c = "C"))
})

test_that("write_gmt writes UTF-8, converting what declares another encoding", {
  latin1 <- function(x) `Encoding<-`(iconv(x, "UTF-8", "latin1"), "latin1")
  bytes <- function(x) `Encoding<-`(x, "bytes")
  cafe <- enc2utf8("caf\u00e9")
  sets <- structure(list(c(latin1(cafe), bytes(cafe)), "x"), names = c("a", latin1(paste0("b", cafe))),
                    description = c("", latin1(cafe)))
  want <- structure(list(c(cafe, cafe), "x"), names = c("a", paste0("b", cafe)),
                    description = structure(c("", cafe), names = c("a", paste0("b", cafe))))
  expect_identical(read_gmt(write_gmt(sets, tempfile())), want)
  # Bytes that are not UTF-8 and declare no encoding they could be read in.
  bad <- "caf\xe9"
  cases <- list(
    list(list(a = c("x", bad)), "set \"a\" of `sets` has a member that is not UTF-8 text"),
    list(list(a = c("x", bytes(bad))), "set \"a\" of `sets` has a member that is not UTF-8"),
    list(structure(list(a = "x"), names = bad), "`sets` has a set name that is not UTF-8"),
    list(structure(list(a = "x", b = "y"), description = c("", bytes(bad))),
         "the description of set \"b\" of `sets` is not UTF-8")
  )
  for (case in cases) {
    err <- expect_error(write_gmt(case[[1]], tempfile()), case[[2]], fixed = TRUE,
                        class = "varnolitex_set_error")
    expect_match(conditionMessage(err), "\"caf<e9>\". Declare the encoding", fixed = TRUE)
  }
  # In a session that is not UTF-8, native text is converted from the
  # session's encoding, and what is not in it is refused, not written as
  # "caf<e9>".
  skip_on_os("windows")
  out <- child_r(c("stopifnot(!l10n_info()[['UTF-8']])",
                   "r <- tryCatch(write_gmt(list(a = 'caf\\xe9'), tempfile()), error = identity)",
                   "cat(class(r)[1], conditionMessage(r))"), before = "LC_ALL=C")
  expect_match(paste(out, collapse = " "),
               "^varnolitex_set_error set \"a\" of `sets` has a member that is not UTF-8 text")
})

test_that("a write_gmt that fails leaves the file that was there, and says why", {
  skip_on_os("windows")
  old <- list(old = c("x", "y"))
  dir <- tempfile()
  dir.create(dir)
  many <- paste("sets <- setNames(lapply(1:20000, function(i) sprintf('G%08d', sample(1e8, 10))),",
                "sprintf('S%05d', 1:20000))")
  # A child R ignores SIGXFSZ, as a shell's `trap` lets it, so that writes
  # past the limit fail instead of killing it.
  cases <- lapply(c(".gmt", ".gmt.gz", ".gmt.bz2", ".gmt.xz"), function(ext) {
    list(ext = ext, before = "trap '' XFSZ; ulimit -f 100;", error = "could not be written (")
  })
  # Root writes in any directory unless it gives up the capability to.
  as_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  drop <- if (as_root) paste("setpriv --inh-caps=-dac_override,-dac_read_search",
                             "--bounding-set=-dac_override,-dac_read_search")
  if (!as_root || (nzchar(Sys.which("setpriv")) &&
                   system(paste(drop, "true"), ignore.stdout = TRUE, ignore.stderr = TRUE) == 0)) {
    cases[[length(cases) + 1L]] <- list(ext = ".gmt", read_only = TRUE, before = drop,
                                        error = "its directory is not writable")
  }
  for (case in cases) {
    path <- write_gmt(old, file.path(dir, paste0("sets", case$ext)))
    if (isTRUE(case$read_only)) Sys.chmod(dir, "555")
    out <- child_r(c(many, sprintf("r <- tryCatch(write_gmt(sets, '%s'), error = identity)", path),
                     "cat(class(r)[1], conditionMessage(r))"), before = case$before)
    Sys.chmod(dir, "755")
    info <- paste(case$ext, if (isTRUE(case$read_only)) "read-only")
    expect_match(paste(out, collapse = " "), "^varnolitex_file_error `file`", info = info)
    expect_match(paste(out, collapse = " "), case$error, fixed = TRUE, info = info)
    expect_identical(read_gmt(path), old, info = info)
  }
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  paste0("sets", c(".gmt", ".gmt.gz", ".gmt.bz2", ".gmt.xz")))
  skip_if_not(file.exists("/dev/full"))
  expect_error(write_gmt(old, "/dev/full"), "`file` could not be written (", fixed = TRUE,
               class = "varnolitex_file_error")
})

test_that("write_gmt says what is wrong with a path it cannot write", {
  dir <- tempfile()
  dir.create(dir)
  cases <- list(
    list(file.path(dir, "missing", "sets.gmt"), "`file` cannot be written: its directory does not exist"),
    list(dir, "`file` is a directory; give the path of a file in it"),
    list(NA_character_, "`file` must be a single file path")
  )
  for (case in cases) {
    expect_error(write_gmt(list(a = "x"), case[[1]]), case[[2]], fixed = TRUE,
                 class = "varnolitex_file_error")
  }
})

test_that("write_gmt refuses what GMT cannot hold", {
  described <- structure(list(a = "x"), description = c(a = "two\nlines"))
  cases <- list(
    list(list(`a\tb` = "x"), "`sets` has names holding a tab or a line break"),
    list(list(a = c("x", "y\nz")),
         "`sets` has members holding a tab or a line break, which GMT cannot hold: \"y\nz\""),
    list(described, "`sets` has descriptions holding a tab or a line break"),
    list(list(a = c("x", NA)), "`sets` has sets with missing or empty members: \"a\""),
    list(list(a = c("x", "")), "`sets` has sets with missing or empty members: \"a\""),
    list(list(), "`sets` holds no set"),
    list(list("x"), "`sets` has 1 set with no name"),
    list(structure(list(a = "x", b = "y"), description = c(b = "B", zz = "Z")),
         paste("The attribute \"description\" of `sets` is named, but its names are not the set",
               "names, one each: no description is named for \"a\"; descriptions are named for",
               "no set: \"zz\"")),
    list(structure(list(a = "x", b = "y"), description = c(a = "A", a = "B")),
         "no description is named for \"b\"")
  )
  for (case in cases) {
    expect_error(write_gmt(case[[1]], tempfile()), case[[2]], fixed = TRUE,
                 class = "varnolitex_set_error")
  }
})

test_that("descriptions reach the scores and their long form", {
  x <- example_matrix(m = 2)
  f <- rownames(x)
  sets <- structure(list(one = f[1:5], two = f[6:20], tiny = f[21]),
                    description = c(one = "first", two = "", tiny = "left out"))
  path <- write_gmt(sets, tempfile(fileext = ".gmt"))
  scores <- suppressMessages(wks_score(x, path, min_size = 2))
  expect_identical(attr(scores, "description"), c(one = "first", two = ""))
  long <- as.data.frame(scores)
  expect_identical(long$description, rep(c("first", ""), 2))
  single <- as.data.frame(suppressMessages(wks_score(x[, 1], sets, min_size = 2)))
  expect_identical(single$description, c("first", ""))
  expect_null(as.data.frame(wks_score(x, unclass(sets)[1:2]))$description)
})

test_that("GeneSetCollection descriptions are kept", {
  skip_if_not_installed("GSEABase")
  x <- example_matrix(m = 1)
  f <- rownames(x)
  collection <- GSEABase::GeneSetCollection(list(
    GSEABase::GeneSet(f[1:5], setName = "one", shortDescription = "first five"),
    GSEABase::GeneSet(f[6:9], setName = "two")
  ))
  scores <- wks_score(x, collection)
  expect_identical(attr(scores, "description"), c(one = "first five", two = ""))
})

test_that("read_gmt gives sets or a file error on randomly damaged files", {
  set.seed(as.integer(Sys.getenv("VARNOLITEX_FUZZ_SEED", "20261220")))
  cases <- as.integer(Sys.getenv("VARNOLITEX_FUZZ_CASES", "1500")) %/% 25
  lines <- c(sprintf("S%02d\td %d\t%s", 1:30, 1:30, "a\tb\t c\r"), "", "last\t\tz")
  sources <- lapply(c("none", "gzip", "bzip2", "xz"), function(k) {
    path <- write_lines(lines, compress = k)
    readBin(path, "raw", file.size(path))
  })
  for (i in seq_len(cases)) {
    bytes <- sample(sources, 1)[[1]]
    damage <- sample(c("cut", "flip", "insert"), 1)
    at <- sample(length(bytes), 1)
    bytes <- switch(damage,
      cut = bytes[seq_len(at)],
      flip = replace(bytes, at, as.raw(sample(0:255, 1))),
      insert = append(bytes, as.raw(sample(0:255, sample(1:8, 1), replace = TRUE)), at)
    )
    path <- write_bytes(bytes)
    result <- tryCatch(Varnolitex:::read_sets(path, sample(c(7, 64, 2^22), 1)), error = identity)
    if (inherits(result, "error")) {
      if (!inherits(result, "varnolitex_file_error")) {
        fail(paste0("case ", i, " (", damage, " at ", at, "): ", conditionMessage(result)))
      }
    } else {
      expect_true(is.list(result) && length(result) > 0 && all(nzchar(names(result))),
                  info = paste(damage, at))
    }
    unlink(path)
  }
  succeed()
})

test_that("valid compressed files are read: zeros after gzip members, any xz padding", {
  sets <- list(a = c("x", "y"), b = "z")
  lines <- c("a\t\tx\ty", "b\t\tz")
  gz <- c(file_bytes(write_lines(lines[1], compress = "gzip")),
          file_bytes(write_lines(lines[2], compress = "gzip")))
  xz <- file_bytes(write_lines(lines, compress = "xz"))
  cases <- list(
    "gzip, 1 zero" = c(gz, raw(1)), "gzip, 7 zeros" = c(gz, raw(7)),
    "gzip, 4,096 zeros" = c(gz, raw(4096)), "xz, 4 zeros" = c(xz, raw(4)),
    "xz, 64 zeros" = c(xz, raw(64)), "xz, 70,000 zeros" = c(xz, raw(70000))
  )
  for (case in names(cases)) {
    expect_identical(read_gmt(write_bytes(cases[[case]])), sets, info = case)
  }
  # Padding that is no multiple of four, or garbage after the zeros, is not.
  expect_error(read_gmt(write_bytes(c(xz, raw(66)))), "its xz stream does not end",
               class = "varnolitex_damaged_error")
  expect_error(read_gmt(write_bytes(c(gz, raw(8), charToRaw("x")))), "the gzip member at byte",
               class = "varnolitex_damaged_error")
  # Junk that ends with a copy of the last member's trailer, which looked
  # like the end of a member.
  junk <- write_bytes(c(gz, charToRaw("junk"), tail(gz, 8L)))
  last <- length(file_bytes(write_lines(lines[1], compress = "gzip")))
  err <- expect_error(read_gmt(junk), sprintf(paste(
    "the gzip member at byte %d to byte %d is followed by bytes that are neither a gzip member",
    "nor zero padding, at byte %d:"), last, length(gz) - 1L, length(gz)),
    fixed = TRUE, class = "varnolitex_damaged_error")
  expect_equal(err$offset, length(gz))
})

test_that("a cut gzip file is reported as cut wherever the cut falls", {
  set.seed(3)
  # Long lines and non-ASCII members, so that cuts fall mid-line and
  # mid-character.
  lines <- sprintf("S%03d\t\t%s", 1:200, vapply(1:200, function(i) {
    paste(sprintf("g\u00e9n%05d", sample(1e5, 30)), collapse = "\t")
  }, ""))
  gz <- file_bytes(write_lines(lines, compress = "gzip"))
  for (cut in unique(c(1, 2, 10, round(seq(20, length(gz) - 1, length.out = 60))))) {
    expect_error(read_gmt(write_bytes(gz[seq_len(cut)])), "the gzip member at byte 0",
                 class = "varnolitex_damaged_error", info = cut)
  }
})

test_that("write_gmt and read_gmt round-trip sets whose names look like compression headers", {
  names <- c("BZh91AY&SY", "BZh9", "BZh1", "BZh91AY&SY\u00e9t\u00e9", "BZh9\u0017rE8P")
  for (name in names) {
    sets <- setNames(list(c("a", "b"), character()), c(name, paste0(name, "2")))
    expect_identical(read_gmt(write_gmt(sets, tempfile(fileext = ".gmt"))), sets, info = name)
    one <- setNames(list(character()), name)
    expect_identical(read_gmt(write_gmt(one, tempfile())), one, info = name)
  }
})
