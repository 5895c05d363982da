#' Read feature sets from a GMT file
#'
#' A GMT file holds one set per line, tab-separated: the set's name, a
#' description, then its members. Gzip-, bzip2- and xz-compressed files are
#' read as well, recognised by their content rather than their name.
#'
#' Blank lines are skipped, names and members are trimmed of surrounding
#' spaces, and empty member fields are dropped. The file is read a few
#' megabytes at a time, so memory grows with the sets kept, not with the
#' size of the file; a line longer than a few megabytes is parsed a few
#' megabytes of fields at a time once it ends.
#'
#' Anything that would lose data silently is an error of class
#' `varnolitex_file_error` naming the file: a line without a name or with a
#' name used on an earlier line (with its line number), a line longer than
#' 2,147,483,647 bytes (the longest string R holds; the error's field `line`
#' gives its number), text that is not UTF-8, a NUL byte, a compressed file
#' that is cut short or damaged, an archive or UTF-16 text in place of GMT
#' text, a file with no set at all, and paths that are not regular files
#' (FIFOs, pipes such as `/dev/stdin`, symbolic link loops).
#'
#' A compressed file may hold several gzip members, bzip2 streams or xz
#' streams one after another (as `bgzip` or `cat` of compressed files
#' gives). They are decompressed by zlib, libbzip2 and liblzma, which check
#' each gzip member's length and CRC-32, each bzip2 block's and stream's CRC
#' and each xz stream's check as the file is read, so that a member cut
#' short and followed by another, or a corrupt block, is reported with the
#' byte offset of its member instead of ending the sets early. Zero bytes
#' may follow the last gzip member, and xz stream padding an xz stream;
#' other bytes after the last gzip member or bzip2 stream are refused,
#' naming the byte where they start. Errors for a damaged file also have
#' class `varnolitex_damaged_error` and the fields `file` and `offset` (the
#' byte of the file where reading stopped).
#'
#' @param file Path of the GMT file.
#' @return A named list of character vectors, one per set, in file order.
#'   When any line has a description, the attribute `description` holds one
#'   per set (`""` where the field is empty), named by set; [wks_score()]
#'   carries it to its result. Subsetting the list with `[` drops it.
#' @seealso [write_gmt()] to write sets back; [wks_score()], which also
#'   accepts the path directly.
#' @export
#' @examples
#' path <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' sets <- read_gmt(path)
#' lengths(sets)[1:5]
#' attr(sets, "description")[1:2]
read_gmt <- function(file) {
  check_gmt_path(file)
  read_sets(file)
}

# Reads `chunk` bytes at a time: each chunk's complete lines are parsed at
# once, and only the sets they hold are kept.
read_sets <- function(file, chunk = 2^22) {
  format <- compression_of(file)
  stream <- open_stream(file, format, chunk)
  on.exit(stream$close())

  # A compressed file cut short gives text that ends mid-line, or mid-way
  # through a character: before such a line is reported, the rest of the
  # file is read, so that the damage is reported instead.
  if (format != "none") {
    parsed <- tryCatch(read_chunks(stream, file, chunk), varnolitex_file_error = identity)
    if (inherits(parsed, "error")) {
      if (!inherits(parsed, "varnolitex_damaged_error")) while (length(stream$read(chunk))) NULL
      stop(parsed)
    }
    return(parsed)
  }
  read_chunks(stream, file, chunk)
}

read_chunks <- function(stream, file, chunk) {
  parts <- list()
  # The start of a line not yet ended, as bytes (`size` of them), and the
  # fields of a long line while it is parsed (`long_line()`).
  pending <- list()
  long <- NULL
  size <- 0
  line <- 0L
  total <- 0
  # Ends the line in `pending` and the lines in `bytes`.
  finish <- function(bytes) {
    if (!is.null(long) && long$invalid) not_utf8(line + 1L, file)
    lines <- split_lines(c(unlist(pending), bytes), line, file)
    pending <<- list()
    size <<- 0
    if (!is.null(long)) {
      parts[[length(parts) + 1L]] <<- end_long_line(long, if (length(lines)) lines[[1L]] else "",
                                                    line + 1L, file)
      long <<- NULL
      lines <- lines[-1L]
      line <<- line + 1L
    }
    parts[[length(parts) + 1L]] <<- parse_gmt(lines, line, file)
    line <<- line + length(lines)
  }
  # Parses the line in `pending` up to its last tab, a piece at a time, each
  # piece let go of once it is text; what follows the tab stays pending.
  cut_line <- function() {
    carry <- list()
    for (i in seq_along(pending)) {
      piece <- pending[[i]]
      pending[[i]] <<- raw()
      tabs <- which(piece == as.raw(9L))
      if (!length(tabs)) {
        carry[[length(carry) + 1L]] <- piece
        next
      }
      tab <- tabs[[length(tabs)]]
      carry[[length(carry) + 1L]] <- piece[seq_len(tab - 1L)]
      text <- vapply(carry, rawToChar, "")
      if (length(text) > 1L) text <- paste(text, collapse = "")
      long <<- long_line(long, text, length(tabs), line + 1L)
      carry <- list(piece[-seq_len(tab)])
    }
    pending <<- carry
  }
  repeat {
    # The first read is long enough to tell what kind of file this is.
    bytes <- stream$read(if (total == 0) max(chunk, 512) else chunk)
    if (!length(bytes)) break
    if (total == 0) {
      total <- as.double(length(bytes))
      bytes <- check_text_start(bytes, file)
      if (!length(bytes)) next
    } else {
      total <- total + length(bytes)
    }
    nul <- grepRaw(as.raw(0L), bytes, fixed = TRUE)
    if (length(nul)) {
      before <- c(unlist(pending), bytes[seq_len(nul - 1L)])
      abort("`file` line ", line + count_line_ends(before) + 1L, " holds a NUL byte; ",
            "a GMT file is text: ", file, class = "varnolitex_file_error")
    }
    blank <- if (length(pending)) 0L else blank_line_count(bytes)
    if (blank) {
      line <- line + blank
      next
    }
    last <- last_line_end(bytes)
    # A CR closing the chunk may be the first half of a CRLF: keep it for later.
    if (last == length(bytes) && bytes[last] == as.raw(13L)) last <- last_line_end(bytes[-last])
    if (!last) {
      # A CR kept for later that no LF followed ended its line.
      if (length(pending) && ends_in_cr(pending[[length(pending)]])) finish(raw())
      if (size + length(bytes) > line_limit) too_long(line + 1L, file)
      pending[[length(pending) + 1L]] <- bytes
      size <- size + length(bytes)
      next
    }
    if (size >= chunk && !ends_in_cr(pending[[length(pending)]])) {
      # A long line ends here: it is parsed a chunk of fields at a time
      # rather than made one string.
      end <- min(grepRaw(as.raw(10L), bytes, fixed = TRUE), grepRaw(as.raw(13L), bytes, fixed = TRUE))
      if (size + end - 1 > line_limit) too_long(line + 1L, file)
      if (end > 1L) {
        pending[[length(pending) + 1L]] <- bytes[seq_len(end - 1L)]
        bytes <- bytes[end:length(bytes)]
        last <- last - end + 1L
      }
      cut_line()
    }
    finish(bytes[seq_len(last)])
    if (last < length(bytes)) {
      pending <- list(bytes[(last + 1L):length(bytes)])
      size <- as.double(length(bytes) - last)
    }
  }
  if (length(pending)) {
    if (size >= chunk) cut_line()
    finish(raw())
  }
  collect_sets(parts, file)
}

# The longest line read: the longest text R holds in one string.
line_limit <- 2^31 - 1

too_long <- function(number, file) {
  abort("`file` line ", number, " is longer than ", big(line_limit), " bytes, the most R holds ",
        "in a string; a GMT file holds one set per line: ", file, file = file, line = number,
        class = "varnolitex_file_error")
}

not_utf8 <- function(number, file) {
  abort("`file` line ", number, " is not valid UTF-8 text: ", file, class = "varnolitex_file_error")
}

ends_in_cr <- function(bytes) length(bytes) && bytes[length(bytes)] == as.raw(13L)

# The fields of a long line so far, with `text` (`n` fields, up to a tab)
# added: its name and description once seen, its members, and whether any
# of it is not space. Text that is not UTF-8 is reported when the line ends,
# as for other lines.
long_line <- function(long, text, n, number) {
  if (is.null(long)) {
    long <- list(fields = 0L, name = "", description = "", members = list(), text = FALSE,
                 invalid = FALSE)
  }
  if (long$invalid) return(long)
  if (!validUTF8(text)) {
    long$invalid <- TRUE
    return(long)
  }
  Encoding(text) <- "UTF-8"
  if (!long$text) long$text <- grepl("[^[:space:]]", text)
  fields <- strsplit(text, "\t", fixed = TRUE)[[1L]]
  rm(text)
  # strsplit() drops empty fields at the end.
  if (length(fields) < n) fields <- c(fields, character(n - length(fields)))
  add_fields(long, fields)
}

add_fields <- function(long, fields) {
  at <- long$fields + seq_along(fields)
  if (length(at) && at[[1L]] == 1L) long$name <- fields[[1L]]
  if (2L %in% at) long$description <- fields[[2L - long$fields]]
  members <- trim_spaces(fields[at >= 3L])
  long$members[[length(long$members) + 1L]] <- members[nzchar(members)]
  long$fields <- long$fields + length(fields)
  long
}

# A long line ended by `tail`, parsed as parse_gmt() parses a line.
end_long_line <- function(long, tail, number, file) {
  if (!long$text && !grepl("[^[:space:]]", tail)) return(NULL)
  long <- add_fields(long, strsplit(tail, "\t", fixed = TRUE)[[1L]])
  name <- trim_spaces(long$name)
  if (!nzchar(name)) {
    abort("`file` line ", number, " has no set name: ", file, class = "varnolitex_file_error")
  }
  list(names = name, description = long$description,
       members = list(c(character(), unlist(long$members, use.names = FALSE))), line = number)
}

#' Write feature sets to a GMT file
#'
#' Writes one line per set: its name, its description (from the attribute
#' `description`, as [read_gmt()] gives it, or empty), then its members,
#' tab-separated, in UTF-8. A file name ending in `.gz`, `.bz2` or `.xz` is
#' compressed accordingly, a few megabytes of text per gzip member or
#' bzip2 or xz stream. `read_gmt(write_gmt(sets, file))` gives `sets` back,
#' as long as names and members carry no surrounding spaces (which
#' [read_gmt()] trims).
#'
#' Text declared in another encoding (`Encoding(x) <- "latin1"`), and native
#' text in a session that is not UTF-8, is converted to UTF-8; text that is
#' not valid UTF-8 and declares no encoding is refused with an error of class
#' `varnolitex_set_error` naming its set. Descriptions named by set may come
#' in any order, but their names must be the set names.
#'
#' The file is written whole or not at all: the text goes to a temporary
#' file in the same directory, every write and the close are checked, and
#' only then does it replace `file`. A write that fails (a full disk, a file
#' size limit) is an error of class `varnolitex_file_error` and leaves any
#' file that was there as it was. Devices and pipes (such as `/dev/stdout`)
#' are written to directly.
#'
#' @param sets A named list of character vectors (numbers are written as
#'   they print), or a `GeneSetCollection`.
#' @param file Path of the file to write; an existing file is replaced (its
#'   permissions kept).
#' @return `file`, invisibly.
#' @seealso [read_gmt()] to read them back; [wks_score()] to score them.
#' @export
#' @examples
#' sets <- list(up = c("a", "c"), down = c("b", "d"))
#' attr(sets, "description") <- c(up = "raised in treated", down = "")
#' path <- write_gmt(sets, tempfile(fileext = ".gmt.gz"))
#' read_gmt(path)
write_gmt <- function(sets, file) {
  check_path_arg(file)
  target <- check_write_path(file)
  sets <- as_set_list(sets)
  if (!length(sets)) {
    abort("`sets` holds no set; a GMT file needs at least one.", class = "varnolitex_set_error")
  }
  description <- set_descriptions(sets)
  if (is.null(description)) description <- rep("", length(sets))
  missing <- vapply(sets, function(s) anyNA(s) || (is.character(s) && !all(nzchar(s))), NA)
  if (any(missing)) {
    abort("`sets` has sets with missing or empty members: ", show_values(names(sets)[missing]),
          ".", class = "varnolitex_set_error")
  }
  members <- lapply(sets, function(s) if (is.numeric(s)) sprintf("%.15g", s) else s)
  set_of <- rep.int(seq_along(sets), lengths(members))
  text <- list(names = names(sets), descriptions = unname(description),
               members = unlist(members, use.names = FALSE))
  given <- text$members
  for (what in names(text)) {
    text[[what]] <- as_utf8(text[[what]], what, text$names, set_of)
    bad <- grepl("[\t\n\r]", text[[what]], useBytes = TRUE)
    if (any(bad)) {
      abort("`sets` has ", what, " holding a tab or a line break, which GMT cannot hold: ",
            show_values(text[[what]][bad]), ".", class = "varnolitex_set_error")
    }
  }
  lines <- paste(text$names, text$descriptions, sep = "\t")
  some <- lengths(members) > 0L
  if (!identical(text$members, given)) {
    members <- split(text$members, set_factor(set_of, length(sets)))
  }
  lines[some] <- paste(lines[some], vapply(members[some], paste, "", collapse = "\t"), sep = "\t")
  format <- switch(tolower(sub(".*\\.", "", basename(file))),
                   gz = "gzip", bz2 = "bzip2", xz = "xz", "none")
  write_whole(lines, target, file, format)
  invisible(file)
}

# Names, descriptions or members as UTF-8: strings declared latin1, and
# native strings where the session is not UTF-8, are converted; what cannot
# be (undeclared bytes that are not UTF-8) is refused, naming its set.
as_utf8 <- function(x, what, set_names, set_of) {
  if (!length(x)) return(x)
  before <- x
  # enc2utf8() would write what it cannot convert as "<e9>"; it only tells,
  # at little cost, whether anything would change (every character it
  # converts grows by a byte or more).
  utf8_session <- isTRUE(l10n_info()[["UTF-8"]])
  if (!utf8_session || sum(nchar(enc2utf8(x), "bytes")) != sum(nchar(x, "bytes"))) {
    encoding <- Encoding(x)
    native <- encoding == "unknown" & !utf8_session & grepl("[^\001-\177]", x, useBytes = TRUE)
    for (from in c("latin1", "")) {
      these <- if (from == "") native else encoding == "latin1"
      if (any(these)) x[these] <- iconv(x[these], from, "UTF-8")
    }
  }
  bad <- which(is.na(x) | !validUTF8(x))
  if (length(bad)) {
    i <- bad[[1L]]
    where <- switch(what,
      names = "`sets` has a set name that is",
      descriptions = paste0("the description of set \"", set_names[i], "\" of `sets` is"),
      members = paste0("set \"", set_names[set_of[i]], "\" of `sets` has a member that is"))
    original <- if (is.na(x[i])) before[i] else x[i]
    abort(where, " not UTF-8 text, and not in an encoding it declares: \"", show_bytes(original),
          "\". Declare the encoding it is in, such as `Encoding(x) <- \"latin1\"`, or ",
          "convert it with `iconv()`.", class = "varnolitex_set_error")
  }
  x
}

# A string with bytes outside printable ASCII shown as <hex>.
show_bytes <- function(x) {
  b <- as.integer(charToRaw(x))
  shown <- sprintf("<%02x>", b)
  plain <- b >= 32L & b < 127L
  shown[plain] <- vapply(b[plain], intToUtf8, "")
  paste(shown, collapse = "")
}

# The attribute "description" of a set list, as a character vector named by
# set, or NULL when the sets carry none.
set_descriptions <- function(sets) {
  description <- attr(sets, "description", exact = TRUE)
  if (is.null(description)) return(NULL)
  if (!is.character(description) || length(description) != length(sets)) {
    abort("The attribute \"description\" of `sets` must be a character vector with one ",
          "value per set.", class = "varnolitex_set_error")
  }
  if (!is.null(names(description))) {
    at <- match(names(sets), names(description))
    if (anyNA(at) || anyDuplicated(names(description))) {
      unknown <- setdiff(names(description), names(sets))
      abort("The attribute \"description\" of `sets` is named, but its names are not the ",
            "set names, one each: ",
            if (anyNA(at)) paste0("no description is named for ", show_values(names(sets)[is.na(at)])),
            if (anyNA(at) && length(unknown)) "; ",
            if (length(unknown)) paste0("descriptions are named for no set: ", show_values(unknown)),
            if (!anyNA(at) && !length(unknown)) paste0("repeated names: ",
              show_values(unique(names(description)[duplicated(names(description))]))),
            ". Name them by set, or leave them unnamed in the order of the sets.",
            class = "varnolitex_set_error")
    }
    description <- description[at]
  }
  description[is.na(description)] <- ""
  names(description) <- names(sets)
  description
}

# Descriptions of a GeneSetCollection, kept when any is given.
collection_descriptions <- function(collection) {
  description <- vapply(collection, GSEABase::description, "")
  if (any(nzchar(description))) structure(description, names = names(collection))
}

check_path_arg <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort("`file` must be a single file path.", class = "varnolitex_file_error")
  }
}

check_gmt_path <- function(file) {
  check_path_arg(file)
  if (!file.exists(file)) {
    link <- Sys.readlink(file)
    if (!is.na(link) && nzchar(link)) {
      abort("`file` is a symbolic link ", link_target(file), ": ", file,
            class = "varnolitex_file_error")
    }
    abort("`file` does not exist: ", file, class = "varnolitex_file_error")
  }
  if (dir.exists(file)) {
    abort("`file` is a directory, not a GMT file: ", file, class = "varnolitex_file_error")
  }
  # Pipes, FIFOs and devices report a size of 0, and opening a FIFO would
  # wait for a writer; an empty regular file holds no set either.
  if (isTRUE(file.size(file) == 0)) {
    abort("`file` is empty, or is not a regular file (a FIFO, a pipe such as /dev/stdin, ",
          "or a device): ", file, ". Save the sets to a regular file first.",
          class = "varnolitex_file_error")
  }
  if (file.access(file, 4L) != 0L) {
    abort("`file` cannot be read (permission denied): ", file, class = "varnolitex_file_error")
  }
}

# Why a symbolic link leads nowhere: a loop, or a missing target.
link_target <- function(file) {
  seen <- character()
  path <- file
  repeat {
    link <- Sys.readlink(path)
    if (is.na(link) || !nzchar(link)) {
      return(paste0("to a file that does not exist (", path, ")"))
    }
    if (!startsWith(link, "/")) link <- file.path(dirname(path), link)
    if (link %in% seen || length(seen) > 40L) return("that loops back on itself")
    seen <- c(seen, link)
    path <- link
  }
}

# The compression of a file, by its first bytes. A bzip2 stream starts with
# "BZh" and a block size digit, then an end-of-stream marker, or a block
# marker, its CRC and the block's start pointer, which is below the block
# size. Text there (a set named "BZh91AY&SY") makes the pointer too large;
# a file too short to hold a pointer (or cut inside "BZh") is text when it
# has a tab or a line end, unless its name says bzip2.
compression_of <- function(file) {
  head <- readBin(file, "raw", 18L)
  # A file cut inside the magic bytes is still that format, cut short.
  starts <- function(magic) has_bytes(head, magic[seq_len(min(length(head), length(magic)))])
  if (length(head) && starts(as.raw(c(0x1f, 0x8b)))) return("gzip")
  if (length(head) && starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a)))) return("xz")
  line_end <- any(head %in% as.raw(c(9L, 10L, 13L)))
  if (length(head) < 4L && length(head) && !line_end && starts(charToRaw("BZh"))) return("bzip2")
  if (!has_bytes(head, charToRaw("BZh")) || length(head) < 4L ||
      head[4L] < charToRaw("1") || head[4L] > charToRaw("9")) {
    return("none")
  }
  block <- as.raw(c(0x31, 0x41, 0x59, 0x26, 0x53, 0x59))
  end <- as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90))
  if (has_bytes(head, end, 5L)) return("bzip2")
  # What follows the digit, as far as the file goes, begins a marker.
  marker <- head[5:min(10L, length(head))]
  if (length(head) > 4L && !any(vapply(list(block, end), function(m) {
    all(marker == m[seq_along(marker)])
  }, NA))) {
    return("none")
  }
  if (!text_like(head)) return("bzip2")
  if (length(head) == 18L) {
    # One bit says whether the block is randomised, then 24 bits of pointer.
    pointer <- sum(as.numeric(head[15:18]) * 256^(3:0)) %% 2^31 %/% 2^7
    if (pointer < (as.integer(head[4L]) - 48L) * 1e5) return("bzip2")
  }
  # Too short for a pointer: text has a tab or a line end by now, and the
  # name may say more.
  if (length(head) < 18L &&
      (!line_end ||
       grepl("\\.(bz2|bz|tbz2|tbz)$", file, ignore.case = TRUE))) {
    return("bzip2")
  }
  "none"
}

# Whether `bytes` could begin UTF-8 text: no control bytes but tabs and line
# ends, and valid UTF-8 but for a character cut at the end.
text_like <- function(bytes) {
  code <- as.integer(bytes)
  if (any(code < 32L & !code %in% c(9L, 10L, 13L)) || any(code == 127L)) return(FALSE)
  n <- length(bytes)
  any(vapply(0:min(3L, n - 1L), function(k) validUTF8(rawToChar(bytes[seq_len(n - k)])), NA))
}

# Whether `bytes` hold `magic` from position `at`.
has_bytes <- function(bytes, magic, at = 1L) {
  length(bytes) >= at + length(magic) - 1L && all(bytes[at - 1L + seq_along(magic)] == magic)
}

# Refuses what is not GMT text, by its first bytes; drops a UTF-8 byte order
# mark.
check_text_start <- function(bytes, file) {
  starts <- function(magic, at = 1L) has_bytes(bytes, magic, at)
  kind <- if (starts(as.raw(c(0xff, 0xfe, 0, 0))) || starts(as.raw(c(0, 0, 0xfe, 0xff)))) {
    "UTF-32 text; save it as UTF-8 text"
  } else if (starts(as.raw(c(0xff, 0xfe))) || starts(as.raw(c(0xfe, 0xff))) || utf16_like(bytes)) {
    "UTF-16 text; save it as UTF-8 text"
  } else if (starts(charToRaw("PK")) && length(bytes) >= 4L && bytes[3L] < as.raw(9L)) {
    "a zip archive; unpack it and read the GMT file inside"
  } else if (starts(charToRaw("ustar"), 258L)) {
    "a tar archive; unpack it and read the GMT file inside"
  } else if (starts(as.raw(c(0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c))) ||
             starts(charToRaw("Rar!\032\a"))) {
    "an archive (7z or RAR); unpack it and read the GMT file inside"
  } else if (starts(as.raw(c(0x28, 0xb5, 0x2f, 0xfd))) ||
             starts(as.raw(c(0x04, 0x22, 0x4d, 0x18)))) {
    "compressed in a format R cannot read (zstd or LZ4); recompress it with gzip"
  } else if (starts(as.raw(c(0xd0, 0xcf, 0x11, 0xe0))) || starts(charToRaw("%PDF"))) {
    "a binary document (a spreadsheet or a PDF), not text"
  }
  if (!is.null(kind)) {
    abort("`file` is ", kind, ": ", file, class = "varnolitex_file_error")
  }
  if (starts(as.raw(c(0xef, 0xbb, 0xbf)))) bytes <- bytes[-seq_len(3L)]
  bytes
}

# UTF-16 without a byte order mark: every other byte of its ASCII is zero.
utf16_like <- function(bytes) {
  head <- bytes[seq_len(min(length(bytes) %/% 2L * 2L, 64L))]
  if (length(head) < 4L) return(FALSE)
  odd <- head[c(TRUE, FALSE)] == as.raw(0)
  even <- head[c(FALSE, TRUE)] == as.raw(0)
  (all(even) && !any(odd)) || (all(odd) && !any(even))
}

# Where the last line of a chunk ends (0 if none does), looked for from the
# end, a window at a time, since it is nearly always close to it.
last_line_end <- function(bytes) {
  # Most chunks of a long line hold none: one fast pass says so.
  if (!length(grepRaw(as.raw(10L), bytes, fixed = TRUE)) &&
      !length(grepRaw(as.raw(13L), bytes, fixed = TRUE))) {
    return(0L)
  }
  to <- length(bytes)
  while (to > 0L) {
    from <- max(1L, to - 4095L)
    window <- bytes[from:to]
    hit <- which(window == as.raw(10L) | window == as.raw(13L))
    if (length(hit)) return(from - 1L + hit[length(hit)])
    to <- from - 1L
  }
  0L
}

# The number of lines of a chunk that holds only blank LF-ended lines, which
# need only be counted; 0 for any other chunk, which the first byte tells
# apart at once for most.
blank_line_count <- function(bytes) {
  lf <- as.raw(10L)
  if (bytes[1L] != lf || bytes[length(bytes)] != lf) return(0L)
  counts <- tabulate(as.integer(bytes) + 1L, 256L)
  if (counts[11L] + counts[33L] + counts[10L] == length(bytes)) counts[11L] else 0L
}

count_line_ends <- function(bytes) {
  cr <- bytes == as.raw(13L)
  sum(bytes == as.raw(10L)) + sum(cr & c(bytes[-1L], as.raw(0)) != as.raw(10L))
}

# Complete lines (LF, CRLF or CR ended, or the file's last line) as UTF-8
# strings.
split_lines <- function(bytes, line, file) {
  text <- rawToChar(bytes)
  if (!validUTF8(text)) {
    lines <- strsplit(gsub("\r\n?", "\n", text, useBytes = TRUE), "\n", fixed = TRUE,
                      useBytes = TRUE)[[1L]]
    not_utf8(line + which(!validUTF8(lines))[1L], file)
  }
  if (grepl("\r", text, fixed = TRUE)) text <- gsub("\r\n?", "\n", text, useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  strsplit(text, "\n", fixed = TRUE)[[1L]]
}

# One chunk of lines, numbered from `line` + 1, parsed all at once.
parse_gmt <- function(lines, line, file) {
  keep <- grepl("[^[:space:]]", lines)
  if (!any(keep)) return(NULL)
  number <- line + which(keep)
  fields <- strsplit(lines[keep], "\t", fixed = TRUE)
  n <- lengths(fields)
  flat <- unlist(fields, use.names = FALSE)
  first <- cumsum(c(1L, n[-length(n)]))
  set_names <- trim_spaces(flat[first])
  bad <- which(!nzchar(set_names))
  if (length(bad)) {
    abort("`file` line ", number[bad[1L]], " has no set name: ", file,
          class = "varnolitex_file_error")
  }
  description <- character(length(n))
  description[n >= 2L] <- flat[first[n >= 2L] + 1L]
  is_member <- sequence(n) >= 3L
  members <- trim_spaces(flat[is_member])
  of <- rep.int(seq_along(n), pmax(n - 2L, 0L))
  given <- nzchar(members)
  members <- split(members[given], structure(of[given], levels = as.character(seq_along(n)),
                                             class = "factor"))
  list(names = set_names, description = description, members = unname(members), line = number)
}

# Surrounding spaces, removed only from the few values that have them.
trim_spaces <- function(x) {
  padded <- startsWith(x, " ") | endsWith(x, " ")
  x[padded] <- trimws(x[padded])
  x
}

collect_sets <- function(parts, file) {
  set_names <- unlist(lapply(parts, `[[`, "names"), use.names = FALSE)
  if (!length(set_names)) {
    abort("`file` holds no set: ", file, class = "varnolitex_file_error")
  }
  again <- which(duplicated(set_names))
  if (length(again)) {
    number <- unlist(lapply(parts, `[[`, "line"), use.names = FALSE)
    abort("`file` line ", number[again[1L]], " repeats the set name \"",
          set_names[again[1L]], "\" of line ", number[match(set_names[again[1L]], set_names)],
          ": ", file, class = "varnolitex_file_error")
  }
  sets <- do.call(c, lapply(parts, `[[`, "members"))
  names(sets) <- set_names
  description <- unlist(lapply(parts, `[[`, "description"), use.names = FALSE)
  names(description) <- set_names
  if (any(nzchar(description))) attr(sets, "description") <- description
  sets
}
