# Compressed set files, decompressed a chunk at a time by zlib, libbz2 or
# liblzma (kernels/compressed.cpp), which check every CRC and length as the
# bytes pass: R's own readers stop without a word at a damaged gzip member
# or bzip2 block and return what came before it.

# A reader of the decompressed bytes of `file`: `read(n)` gives up to `n`
# bytes, and no bytes only at an end that has been checked.
open_stream <- function(file, format, chunk = 2^22) {
  if (format == "none") return(plain_stream(file))
  # Compressed bytes are read at least 64 KB at a time, whatever the chunk.
  decoder_stream(file, format, max(chunk, 2^16))
}

plain_stream <- function(file) {
  con <- file(file, "rb", raw = TRUE)
  read <- function(n) {
    bytes <- tryCatch(readBin(con, "raw", n), error = identity, warning = identity)
    if (inherits(bytes, "condition")) {
      abort("`file` could not be read as a GMT file (", file, "): ",
            conditionMessage(bytes), class = "varnolitex_file_error")
    }
    bytes
  }
  list(read = read, close = function() close(con))
}

decoder_stream <- function(file, format, chunk) {
  con <- file(file, "rb", raw = TRUE)
  decoder <- .Call(k_decoder_new$address, match(format, c("gzip", "bzip2", "xz")))
  input <- raw()
  last <- FALSE
  done <- FALSE
  read <- function(n) {
    if (done) return(raw())
    parts <- list()
    have <- 0
    repeat {
      got <- .Call(k_decode$address, decoder, input, last, as.double(n - have))
      input <<- raw()
      if (length(got[[1L]])) {
        parts[[length(parts) + 1L]] <- got[[1L]]
        have <- have + length(got[[1L]])
      }
      status <- got[[2L]][[1L]]
      if (status == 0) {
        input <<- readBin(con, "raw", chunk)
        last <<- !length(input)
      } else if (status == 1) {
        break
      } else if (status == 2) {
        done <<- TRUE
        break
      } else {
        decode_failed(file, format, got[[2L]], got[[3L]])
      }
    }
    if (length(parts) == 1L) parts[[1L]] else do.call(c, c(list(raw()), parts))
  }
  finish <- function() {
    .Call(k_decoder_close$address, decoder)
    close(con)
  }
  list(read = read, close = finish)
}

truncated <- function(file, what, ...) {
  abort("`file` is truncated or damaged: ", what, ": ", file, file = file, ...,
        class = c("varnolitex_damaged_error", "varnolitex_file_error"))
}

byte_at <- function(offset) paste("byte", big(offset))

# The message of a decoder that stopped on `where` = c(status, offset,
# start of the member being read, end of the last member read).
decode_failed <- function(file, format, where, message) {
  status <- where[[1L]]
  offset <- where[[2L]]
  start <- where[[3L]]
  if (status == 6) {
    abort("`file` could not be decompressed: its ", format, " stream needs more memory than ",
          "R can give it", if (format == "xz") " (or a dictionary above 512 MB)", ": ", file,
          file = file, class = "varnolitex_file_error")
  }
  size <- file.size(file)
  if (format == "xz") {
    # A stream cut short, or padding that is not whole 4-byte units, is found
    # only once every byte has been given.
    if (status == 3 || offset >= size) truncated(file, "its xz stream does not end as it should",
                                                 offset = offset)
    truncated(file, paste0("its xz stream could not be decompressed (", message, ") at ",
                           byte_at(offset)), offset = offset)
  }
  if (status == 5) {
    what <- if (format == "gzip") {
      "member at %s to %s is followed by bytes that are neither a gzip member nor zero padding"
    } else {
      "stream at %s to %s is followed by bytes that are not a bzip2 stream"
    }
    truncated(file, paste0("the ", format, " ", sprintf(what, byte_at(start), byte_at(where[[4L]] - 1)),
                           ", at ", byte_at(offset)), offset = offset)
  }
  if (format == "bzip2") {
    why <- if (status == 3) "is cut short" else {
      paste0("could not be decompressed (", message, ") at ", byte_at(offset))
    }
    truncated(file, paste("the bzip2 stream at", byte_at(start), why), offset = offset)
  }
  # A gzip member is named by its span: up to the next member header, which
  # shows which member of a joined file is damaged.
  end <- next_gzip_header(file, start + 1, size)
  why <- if (status == 3) {
    if (end < size) "does not end before the gzip member that follows it" else "is cut short"
  } else if (message %in% c("incorrect data check", "incorrect length check")) {
    "does not match the length and CRC-32 stored at its end"
  } else {
    paste0("could not be decompressed (", message, ")")
  }
  truncated(file, paste("the gzip member at", byte_at(start), "to", byte_at(end - 1), why),
            offset = offset)
}

# The offset of the first gzip member header (ID1, ID2, deflate, no reserved
# flag) at or after `from`, or `size`.
next_gzip_header <- function(file, from, size) {
  con <- file(file, "rb", raw = TRUE)
  on.exit(close(con))
  seek(con, from)
  base <- from
  carry <- raw()
  repeat {
    bytes <- readBin(con, "raw", 2^20)
    if (!length(bytes)) return(size)
    buf <- c(carry, bytes)
    hit <- grepRaw(as.raw(c(0x1f, 0x8b, 8L)), buf, fixed = TRUE, all = TRUE)
    hit <- hit[hit + 3L <= length(buf)]
    hit <- hit[(buf[hit + 3L] & as.raw(0xe0)) == as.raw(0L)]
    if (length(hit)) return(base + hit[[1L]] - 1)
    keep <- min(3L, length(buf))
    carry <- buf[(length(buf) - keep + 1L):length(buf)]
    base <- base + length(buf) - keep
  }
}

# CRC-32 as gzip computes it, by zlib; a little-endian 32-bit number, as
# gzip trailers hold them.
crc32_raw <- function(bytes) .Call(k_crc32$address, as.raw(bytes), 0)

as_le32 <- function(value) {
  as.raw(floor(value / 256^(0:3)) %% 256)
}
