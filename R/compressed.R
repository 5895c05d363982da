# Compressed set files, read a chunk at a time and checked as they are read:
# R's own readers stop without a word at a damaged gzip member or bzip2
# block and return what came before it.

# A reader of the decompressed bytes of `file`: `read(n)` gives up to `n`
# bytes, and no bytes only at an end that has been checked.
open_stream <- function(file, format, chunk = 2^22) {
  # Compressed bytes are read at least 64 KB at a time, whatever the chunk.
  chunk <- max(chunk, 2^16)
  switch(format,
    gzip = gzip_stream(file, chunk),
    bzip2 = bzip2_stream(file, chunk),
    connection_stream(file, format)
  )
}

connection_stream <- function(file, format) {
  con <- if (format == "xz") xzfile(file, "rb") else file(file, "rb")
  read <- function(n) {
    bytes <- tryCatch(readBin(con, "raw", n), error = identity, warning = identity)
    if (inherits(bytes, "condition")) {
      if (format != "none") {
        truncated(file, paste0("its ", format, " stream could not be decompressed (",
                               conditionMessage(bytes), ")"))
      }
      abort("`file` could not be read as a GMT file (", file, "): ",
            conditionMessage(bytes), class = "varnolitex_file_error")
    }
    bytes
  }
  list(read = read, close = function() close(con))
}

truncated <- function(file, what) {
  abort("`file` is truncated or damaged: ", what, ": ", file,
        class = c("varnolitex_damaged_error", "varnolitex_file_error"))
}

byte_at <- function(offset) paste("byte", format(offset, big.mark = ",", scientific = FALSE))

# gzip: R's reader checks the CRC-32 of the members it finishes but not
# their length, and stops silently where a member is cut and another
# follows. So every member is checked here as its bytes pass: a member ends
# where its data match the length and CRC-32 stored before the next member
# header, or at the end of the file.
#
# Which header is real is not known beforehand (compressed bytes can look
# like one, and an empty member matches at the start of any member), so
# each way of reading the members so far is followed while it holds. One
# register runs over all the data; the register of a member that started at
# byte `p` of the output is derived from it, as CRC-32 is linear.
gzip_stream <- function(file, chunk) {
  ends <- gzip_trailers(file, chunk)
  finals <- which(ends$final)
  con <- gzfile(file, "rb")
  global <- crc_init()
  pos <- 0
  # Each way: the member being read (0 for the first, else the end it
  # started after), where its data started, the register there, and the
  # position up to which its ends have been tried.
  ways <- list(list(member = 0L, start = 0, at_start = crc_init(), checked = -1))
  offset_of <- function(member) if (member == 0L) 0 else ends$at[[member]]
  ended <- function(w) w$member %in% finals
  damaged <- function(why = "does not match the length and CRC-32 stored at its end") {
    member <- ways[[1L]]$member
    span <- paste(byte_at(offset_of(member)), "to",
                  byte_at(ends$at[[min(member + 1L, finals[[1L]])]] - 1))
    truncated(file, paste("the gzip member at", span, why))
  }
  read <- function(n) {
    bytes <- tryCatch(readBin(con, "raw", n), error = identity, warning = identity)
    if (inherits(bytes, "condition")) {
      damaged(paste0("could not be decompressed (", conditionMessage(bytes), ")"))
    }
    if (!length(bytes)) {
      done <- vapply(ways, function(w) ended(w) && w$start == pos, NA)
      if (!any(done)) damaged()
      return(bytes)
    }
    check(bytes)
    bytes
  }
  # The next position where some way's member could end, and the tests there.
  next_tests <- function(limit) {
    tests <- lapply(seq_along(ways), function(k) {
      w <- ways[[k]]
      if (ended(w)) return(NULL)
      j <- unique(c(w$member + seq_len(min(64L, finals[[1L]] - 1L - w$member)), finals))
      at <- w$start + ends$isize[j]
      while (any(low <- at <= w$checked)) at[low] <- at[low] + 2^32
      keep <- at <= limit
      if (any(keep)) cbind(k, j[keep], at[keep])
    })
    do.call(rbind, tests)
  }
  member_crc <- function(w) {
    if (pos == w$start) return(crc_value(crc_init()))
    if (identical(w$at_start, crc_init())) return(crc_value(global))
    moved <- crc_shift_by(bitwXor(w$at_start, crc_init()), pos - w$start)
    crc_value(bitwXor(global, moved))
  }
  check <- function(bytes) {
    n <- length(bytes)
    from <- 1
    repeat {
      tests <- next_tests(pos + n - from + 1)
      if (is.null(tests)) break
      p <- min(tests[, 3L])
      if (p > pos) {
        global <<- crc_update(global, bytes[from:(from + p - pos - 1)])
        from <- from + p - pos
        pos <<- p
      }
      tests <- tests[tests[, 3L] == p, , drop = FALSE]
      grown <- list()
      for (k in unique(tests[, 1L])) {
        w <- ways[[k]]
        ways[[k]]$checked <<- p
        j <- tests[tests[, 1L] == k, 2L]
        hit <- j[ends$crc[j] == member_crc(w)]
        if (!length(hit)) next
        hit <- min(hit)
        new <- list(member = hit, start = p, at_start = global, checked = p - 1)
        # Ends before the one matched whose place has passed are not real.
        between <- seq_len(hit - w$member - 1L) + w$member
        between <- between[!ends$final[between]]
        passed <- w$start + ends$isize[between] <= p
        # A way that ends at one place the file could end may yet end at another.
        if (all(passed) && !ends$final[hit]) {
          ways[[k]] <<- new
        } else {
          grown[[length(grown) + 1L]] <- new
        }
      }
      ways <<- c(ways, grown)
      key <- vapply(ways, function(w) paste(w$member, w$start), "")
      ways <<- ways[!duplicated(key)][seq_len(min(8L, sum(!duplicated(key))))]
      # One way alone, starting here: its register can start afresh.
      if (length(ways) == 1L && ways[[1L]]$start == pos) {
        global <<- crc_init()
        ways[[1L]]$at_start <<- crc_init()
      }
    }
    if (from <= n) {
      global <<- crc_update(global, if (from == 1) bytes else bytes[from:n])
      pos <<- pos + n - from + 1
    }
    # A way whose last member has ended cannot take more data.
    alive <- vapply(ways, function(w) !ended(w) || w$start == pos, NA)
    if (!any(alive)) damaged("is followed by more data")
    ways <<- ways[alive]
  }
  list(read = read, close = function() close(con))
}

# Where each gzip member could end: every member header after the first
# (ID1, ID2, deflate, and no reserved flag) with the trailer before it, then
# the trailer at the end of the file. Zero bytes after the last member are
# ignored (gzip does too), so that trailer may end anywhere among them: up to
# 16 bytes into them, as a trailer and the end of its data can be zeros
# themselves. Read a chunk at a time.
gzip_trailers <- function(file, chunk) {
  size <- file.size(file)
  con <- file(file, "rb", raw = TRUE)
  on.exit(close(con))
  at <- list()
  carry <- raw()
  base <- 0
  repeat {
    bytes <- readBin(con, "raw", chunk)
    if (!length(bytes)) break
    buf <- c(carry, bytes)
    len <- length(buf)
    i <- which(buf == as.raw(0x1f))
    i <- i[i >= 9L & i <= len - 3L]
    i <- i[buf[i + 1L] == as.raw(0x8b) & buf[i + 2L] == as.raw(8L) &
             (buf[i + 3L] & as.raw(0xe0)) == as.raw(0L)]
    i <- i[base + i - 1 >= 20 & base + i - 1 <= size - 20]
    if (length(i)) {
      le <- function(k) {
        as.numeric(buf[k]) + 256 * as.numeric(buf[k + 1L]) + 65536 * as.numeric(buf[k + 2L]) +
          16777216 * as.numeric(buf[k + 3L])
      }
      at[[length(at) + 1L]] <- cbind(base + i - 1, le(i - 8L), le(i - 4L))
    }
    carry <- buf[max(1L, len - 10L):len]
    base <- base + len - length(carry)
  }
  zeros <- trailing_zeros(file)
  last <- seq(size - zeros, min(size, size - zeros + 16))
  last <- last[last >= 18]
  if (!length(last)) last <- size
  tail <- read_tail(file, size - last[[1L]] + 8)
  trailer <- function(e) {
    k <- e - last[[1L]]
    c(e, le32(tail[k + seq_len(4L)]), le32(tail[k + 4L + seq_len(4L)]))
  }
  finals <- do.call(rbind, lapply(last, trailer))
  found <- do.call(rbind, c(at, list(finals)))
  final <- rep(c(FALSE, TRUE), c(nrow(found) - nrow(finals), nrow(finals)))
  list(at = found[, 1L], crc = found[, 2L], isize = found[, 3L], final = final)
}

# How many zero bytes end `file`, read backwards a chunk at a time.
trailing_zeros <- function(file, chunk = 2^16) {
  size <- file.size(file)
  con <- file(file, "rb", raw = TRUE)
  on.exit(close(con))
  zeros <- 0
  while (zeros < size) {
    n <- min(chunk, size - zeros)
    seek(con, size - zeros - n)
    bytes <- readBin(con, "raw", n)
    nonzero <- which(bytes != as.raw(0L))
    if (length(nonzero)) return(zeros + n - max(nonzero))
    zeros <- zeros + n
  }
  zeros
}

read_tail <- function(file, n) read_tail_at(file, file.size(file), n)

# The `n` bytes of `file` before byte `end`.
read_tail_at <- function(file, end, n) {
  con <- file(file, "rb", raw = TRUE)
  on.exit(close(con))
  seek(con, end - n)
  readBin(con, "raw", n)
}

# bzip2: R's reader stops silently at a corrupt block. Blocks start on any
# bit, after a 48-bit marker, so each is found, moved to a byte boundary and
# decompressed on its own as a stream of one block, which checks its CRC;
# each stream's CRC of its blocks' CRCs is checked at its end marker.
bzip2_stream <- function(file, chunk) {
  con <- file(file, "rb", raw = TRUE)
  buf <- raw()
  base <- 0
  eof <- FALSE
  pos <- 0
  in_stream <- FALSE
  level <- 9L
  stream_start <- 0
  combined <- c(0L, 0L)
  searched <- 0
  pending <- raw()
  ended <- FALSE

  fill <- function(to) {
    while (!eof && base + length(buf) < to) {
      more <- readBin(con, "raw", chunk)
      if (length(more)) buf <<- c(buf, more) else eof <<- TRUE
    }
    base + length(buf) >= to
  }
  bits <- function(at, n) {
    first <- floor(at / 8)
    count <- ceiling((at + n) / 8) - first
    b <- as.numeric(buf[first - base + seq_len(count)])
    floor(sum(b * 256^((count - 1):0)) / 2^(8 * count - at %% 8 - n)) %% 2^n
  }
  damaged <- function(what) truncated(file, what)
  stream <- function() paste("the bzip2 stream at", byte_at(stream_start))
  next_block <- function() {
    repeat {
      if (!in_stream) {
        byte <- ceiling(pos / 8)
        if (!fill(byte + 1)) return(NULL)
        stream_start <<- byte
        if (!fill(byte + 10)) damaged(paste(stream(), "is cut short"))
        if (!identical(buf[byte - base + seq_len(3L)], charToRaw("BZh")) ||
            !(buf[byte - base + 4L] %in% charToRaw("123456789"))) {
          damaged(paste("the bytes at", byte_at(byte), "are not the start of a bzip2 stream"))
        }
        level <<- as.integer(buf[byte - base + 4L]) - 48L
        pos <<- (byte + 4) * 8
        combined <<- c(0L, 0L)
        in_stream <<- TRUE
      }
      if (!fill(ceiling((pos + 80) / 8))) damaged(paste(stream(), "is cut short"))
      marker <- c(bits(pos, 24), bits(pos + 24, 24))
      stored <- bits(pos + 48, 32)
      if (identical(marker, c(0x314159, 0x265359))) {
        to <- find_marker(pos + 80)
        out <- decode_block(pos, to, stored)
        combined <<- bitwXor(crc_rotate(combined), crc_halves(stored))
        pos <<- to
        drop <- floor(pos / 8) - base
        if (drop > 0) buf <<- buf[(drop + 1):length(buf)]
        base <<- base + max(0, drop)
        return(out)
      }
      if (!identical(marker, c(0x177245, 0x385090))) {
        damaged(paste(stream(), "has neither a block nor its end at", byte_at(floor(pos / 8))))
      }
      if (stored != combined[[2L]] * 65536 + combined[[1L]]) {
        damaged(paste(stream(), "has lost or changed blocks"))
      }
      pos <<- ceiling((pos + 80) / 8) * 8
      in_stream <<- FALSE
    }
  }
  # The bit where the next block or end marker starts, at or after `from`.
  find_marker <- function(from) {
    searched <<- from
    repeat {
      got <- bzip2_markers(buf, base, max(from, searched - 64))
      if (length(got)) return(min(got))
      searched <<- (base + length(buf)) * 8
      if (searched - from > 2^26 || !fill(base + length(buf) + 1)) {
        damaged(paste(stream(), "is cut short"))
      }
    }
  }
  decode_block <- function(from, to, stored) {
    first <- floor(from / 8)
    bytes <- buf[(first - base + 1):(ceiling(to / 8) - base)]
    body <- bits_join(shift_bits(bytes, from %% 8), to - from,
                      c(as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90)), rev(as_le32(stored))))
    # memDecompress() starts with room for three times its input and starts
    # again with twice the room when that is not enough: zeros after the end
    # marker give most blocks room enough at once.
    padding <- max(0, level * 35000 - length(body) - 4)
    out <- tryCatch(
      memDecompress(c(charToRaw("BZh"), as.raw(48L + level), body, raw(padding)), "bzip2"),
      error = identity)
    if (inherits(out, "error")) {
      damaged(paste("the bzip2 block at", byte_at(first), "could not be decompressed"))
    }
    out
  }
  # The bytes of the last block decompressed, from `next_byte` on, are yet
  # to be read.
  next_byte <- 1
  read <- function(n) {
    parts <- list()
    have <- 0
    repeat {
      left <- length(pending) - next_byte + 1
      if (left > 0) {
        take <- min(left, n - have)
        parts[[length(parts) + 1L]] <- if (next_byte == 1 && take == length(pending)) {
          pending
        } else {
          pending[next_byte:(next_byte + take - 1)]
        }
        next_byte <<- next_byte + take
        have <- have + take
      }
      if (have == n || ended) break
      out <- next_block()
      if (is.null(out)) ended <<- TRUE else {
        pending <<- out
        next_byte <<- 1
      }
    }
    if (length(parts) == 1L) parts[[1L]] else do.call(c, c(list(raw()), parts))
  }
  list(read = read, close = function() close(con))
}

# Bit positions (counted from the start of the file) of bzip2 block and end
# markers in `buf`, which starts at byte `base`, at or after bit `from`: the
# five whole bytes of each marker at each of its eight bit offsets are looked
# for, and the partial bytes either side compared under a mask.
bzip2_markers <- function(buf, base, from) {
  len <- length(buf)
  offset <- max(1L, floor(from / 8) - base)
  # A block is a few hundred kilobytes: look near `from` first.
  window <- 2^18
  repeat {
    end <- min(len, offset + window)
    if (offset > end) return(numeric())
    part <- buf[offset:end]
    found <- numeric()
    for (image in bzip2_marker_images()) {
      hit <- grepRaw(image$whole, part, fixed = TRUE, all = TRUE) + offset - 1L
      hit <- hit[hit >= 2L & hit + 5L <= len]
      if (!length(hit)) next
      ok <- (buf[hit - 1L] & image$mask[1L]) == image$part[1L] &
        (buf[hit + 5L] & image$mask[2L]) == image$part[2L]
      found <- c(found, (base + hit[ok] - 2) * 8 + image$shift)
    }
    found <- found[found >= from]
    if (length(found) || end == len) return(found)
    # The window's last bytes could hold the start of a marker.
    offset <- end - 6L
    window <- window * 2
  }
}

bzip2_marker_images <- function() {
  if (!is.null(crc_env$bzip2_images)) return(crc_env$bzip2_images)
  markers <- list(c(0x31, 0x41, 0x59, 0x26, 0x53, 0x59), c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90))
  images <- list()
  for (marker in markers) {
    for (shift in 0:7) {
      bytes <- shift_bits(c(as.raw(0L), as.raw(marker), as.raw(0L)), 8L - shift)[seq_len(7L)]
      mask <- shift_bits(as.raw(c(0L, rep(255L, 6L), 0L)), 8L - shift)[seq_len(7L)]
      images[[length(images) + 1L]] <- list(whole = bytes[2:6], part = bytes[c(1L, 7L)],
                                            mask = mask[c(1L, 7L)], shift = shift)
    }
  }
  crc_env$bzip2_images <- images
}

# Bytes moved `s` bits towards the start (the last byte is filled with zero
# bits).
shift_bits <- function(bytes, s) {
  if (s == 0L) return(bytes)
  x <- as.integer(bytes)
  as.raw(bitwAnd(bitwOr(bitwShiftL(x, s), c(bitwShiftR(x[-1L], 8L - s), 0L)), 255L))
}

# The first `n` bits of `a` followed by all of `b`, padded to a byte.
bits_join <- function(a, n, b) {
  whole <- n %/% 8
  r <- n %% 8
  if (r == 0) return(c(a[seq_len(whole)], b))
  head <- as.integer(a[whole + 1]) %/% 2^(8 - r) * 2^(8 - r)
  x <- as.integer(b)
  moved <- bitwOr(c(bitwShiftR(x, r), 0L), c(0L, bitwAnd(bitwShiftL(x, 8L - r), 255L)))
  moved[1L] <- bitwOr(moved[1L], head)
  c(a[seq_len(whole)], as.raw(moved))
}

# A 32-bit value as halves, and the halves of a register rotated left by 1.
crc_halves <- function(value) c(as.integer(value %% 65536), as.integer(value %/% 65536))

crc_rotate <- function(halves) {
  lo <- halves[[1L]]
  hi <- halves[[2L]]
  c(bitwOr(bitwAnd(bitwShiftL(lo, 1L), 0xFFFFL), bitwShiftR(hi, 15L)),
    bitwOr(bitwAnd(bitwShiftL(hi, 1L), 0xFFFFL), bitwShiftR(lo, 15L)))
}
