# CRC-32 as gzip computes it (reflected, polynomial 0xEDB88320), in R. A
# register is held as two 16-bit halves, `c(lo, hi)`: a full 32-bit value
# would sometimes be the bit pattern of NA_integer_.
crc_env <- new.env(parent = emptyenv())

# One zero byte through registers given as halves: the low byte indexes the
# table and the rest shifts down.
crc_byte_step <- function(lo, hi, table_lo, table_hi) {
  i <- bitwAnd(lo, 255L) + 1L
  list(lo = bitwXor(bitwOr(bitwShiftR(lo, 8L), bitwShiftL(bitwAnd(hi, 255L), 8L)), table_lo[i]),
       hi = bitwXor(bitwShiftR(hi, 8L), table_hi[i]))
}

crc_tables <- function() {
  if (!is.null(crc_env$word_lo)) return(crc_env)
  lo <- 0:255
  hi <- integer(256L)
  for (k in seq_len(8L)) {
    odd <- bitwAnd(lo, 1L) == 1L
    lo <- bitwOr(bitwShiftR(lo, 1L), bitwShiftL(bitwAnd(hi, 1L), 15L))
    hi <- bitwShiftR(hi, 1L)
    lo[odd] <- bitwXor(lo[odd], 0x8320L)
    hi[odd] <- bitwXor(hi[odd], 0xEDB8L)
  }
  crc_env$byte_lo <- lo
  crc_env$byte_hi <- hi
  # Two bytes at a time: the register's low half indexes a table of 65,536.
  step <- crc_byte_step(0:65535, integer(65536L), lo, hi)
  step <- crc_byte_step(step$lo, step$hi, lo, hi)
  crc_env$word_lo <- step$lo
  crc_env$word_hi <- step$hi
  # The register after 2^j zero bytes, as four tables of 256 (one per byte of
  # the register), so that lanes of equal length can be joined.
  one <- crc_byte_step(c(0:255, 256L * 0:255, integer(512L)),
                       c(integer(512L), 0:255, 256L * 0:255), lo, hi)
  crc_env$shift <- list(one)
  crc_env
}

# The register after `2^j` zero bytes, for each register of `lo` and `hi`.
crc_shift <- function(lo, hi, j) {
  tables <- crc_tables()
  while (length(tables$shift) < j + 1L) {
    last <- tables$shift[[length(tables$shift)]]
    tables$shift[[length(tables$shift) + 1L]] <- crc_apply(last$lo, last$hi, last)
  }
  crc_apply(lo, hi, tables$shift[[j + 1L]])
}

# The register after `n` zero bytes, from `crc` (halves).
crc_shift_by <- function(crc, n) {
  lo <- crc[[1L]]
  hi <- crc[[2L]]
  j <- 0L
  while (n > 0) {
    if (n %% 2 == 1) {
      moved <- crc_shift(lo, hi, j)
      lo <- moved$lo
      hi <- moved$hi
    }
    n <- n %/% 2
    j <- j + 1L
  }
  c(lo, hi)
}

crc_apply <- function(lo, hi, op) {
  a <- bitwAnd(lo, 255L) + 1L
  b <- bitwShiftR(lo, 8L) + 257L
  c <- bitwAnd(hi, 255L) + 513L
  d <- bitwShiftR(hi, 8L) + 769L
  list(lo = bitwXor(bitwXor(op$lo[a], op$lo[b]), bitwXor(op$lo[c], op$lo[d])),
       hi = bitwXor(bitwXor(op$hi[a], op$hi[b]), bitwXor(op$hi[c], op$hi[d])))
}

# The register after `bytes`, from register `crc` (halves). Zero bytes in
# front of data leave a zero register at zero, so the data are padded at the
# front and cut into lanes of equal length that are run side by side, two
# bytes a step, then joined pairwise. The starting register is folded into
# the first four bytes, as the first steps would have folded it.
crc_update <- function(crc, bytes) {
  n <- length(bytes)
  tables <- crc_tables()
  if (n < 64L) {
    lo <- crc[[1L]]
    hi <- crc[[2L]]
    for (b in as.integer(bytes)) {
      i <- bitwXor(bitwAnd(lo, 255L), b) + 1L
      lo <- bitwXor(bitwOr(bitwShiftR(lo, 8L), bitwShiftL(bitwAnd(hi, 255L), 8L)),
                    tables$byte_lo[i])
      hi <- bitwXor(bitwShiftR(hi, 8L), tables$byte_hi[i])
    }
    return(c(lo, hi))
  }
  if (bytes[[1L]] == bytes[[n]] && all(bytes == bytes[[1L]])) return(crc_run(crc, bytes[[1L]], n))
  words <- ceiling(n / 2)
  lane <- 2^min(8, max(1, round(log2(words) / 3.5)))
  k <- ceiling(words / lane)
  pad <- 2 * k * lane - n
  start <- as.raw(c(bitwAnd(crc[[1L]], 255L), bitwShiftR(crc[[1L]], 8L),
                    bitwAnd(crc[[2L]], 255L), bitwShiftR(crc[[2L]], 8L)))
  padded <- c(raw(pad), bytes)
  padded[pad + seq_len(4L)] <- xor(padded[pad + seq_len(4L)], start)
  m <- matrix(readBin(padded, "integer", n = k * lane, size = 2L, signed = FALSE,
                      endian = "little"), nrow = k, byrow = TRUE)
  rm(padded)
  lo <- integer(k)
  hi <- integer(k)
  word_lo <- tables$word_lo
  word_hi <- tables$word_hi
  for (j in seq_len(lane)) {
    i <- bitwXor(lo, m[, j]) + 1L
    lo <- bitwXor(hi, word_lo[i])
    hi <- word_hi[i]
  }
  # Lane i, of `len` bytes, is followed by lanes i + 1..k; join pairs, a zero
  # lane in front where the count is odd.
  len <- log2(2 * lane)
  while (length(lo) > 1L) {
    if (length(lo) %% 2L) {
      lo <- c(0L, lo)
      hi <- c(0L, hi)
    }
    first <- c(TRUE, FALSE)
    moved <- crc_shift(lo[first], hi[first], len)
    lo <- bitwXor(moved$lo, lo[!first])
    hi <- bitwXor(moved$hi, hi[!first])
    len <- len + 1
  }
  c(lo, hi)
}

# The register after `n` copies of one byte: runs (of blank lines, say) are
# joined by doubling instead of being walked.
crc_run <- function(crc, byte, n) {
  tables <- crc_tables()
  i <- as.integer(byte) + 1L
  run <- c(tables$byte_lo[[i]], tables$byte_hi[[i]])
  out <- c(0L, 0L)
  j <- 0L
  left <- n
  while (left > 0) {
    if (left %% 2 == 1) out <- bitwXor(crc_shift_by(out, 2^j), run)
    run <- bitwXor(crc_shift_by(run, 2^j), run)
    left <- left %/% 2
    j <- j + 1L
  }
  bitwXor(crc_shift_by(crc, n), out)
}

crc_init <- function() c(0xFFFFL, 0xFFFFL)

# The CRC-32 a register stands for, as a number.
crc_value <- function(crc) {
  bitwXor(crc[[2L]], 0xFFFFL) * 65536 + bitwXor(crc[[1L]], 0xFFFFL)
}

crc32_raw <- function(bytes) .Call(k_crc32$address, as.raw(bytes), 0)

# A little-endian unsigned 32-bit number from four bytes.
le32 <- function(bytes) sum(as.numeric(bytes) * 256^(0:3))

as_le32 <- function(value) {
  as.raw(floor(value / 256^(0:3)) %% 256)
}
