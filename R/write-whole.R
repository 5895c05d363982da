# Files written whole or not at all: the text goes to a temporary file beside
# the target, every write and the close are checked, and only then is it
# renamed over the target, so that a failed write leaves the old file as it
# was. R's compressed connections drop write errors without a word, so the
# compressed bytes are made in memory and written to a plain file.

# The path to write `file` to (through a symbolic link), after saying what
# is wrong with it, if anything.
check_write_path <- function(file) {
  target <- file
  link <- Sys.readlink(file)
  if (!is.na(link) && nzchar(link)) target <- normalizePath(file, mustWork = FALSE)
  if (dir.exists(target)) {
    abort("`file` is a directory; give the path of a file in it: ", file,
          class = "varnolitex_file_error")
  }
  dir <- dirname(target)
  if (!dir.exists(dir)) {
    abort("`file` cannot be written: its directory does not exist: ", dir,
          class = "varnolitex_file_error")
  }
  if (file.exists(target) && file.access(target, 2L) != 0L) {
    abort("`file` cannot be written (permission denied): ", file, class = "varnolitex_file_error")
  }
  if (!in_place(target) && file.access(dir, 2L) != 0L) {
    abort("`file` cannot be written: its directory is not writable (permission denied): ", dir,
          class = "varnolitex_file_error")
  }
  target
}

# Devices, pipes and FIFOs report a size of 0, cannot be renamed over, and
# hold nothing to keep; nor does an empty file. These are written in place.
in_place <- function(target) file.exists(target) && !isTRUE(file.size(target) > 0)

# Writes `lines`, each ended by a newline, to `target` as UTF-8, compressed
# as `format` says, a few megabytes of text at a time. `file` is the path as
# given, for messages.
write_whole <- function(lines, target, file, format, piece = 2^22) {
  direct <- in_place(target)
  path <- if (direct) target else {
    tempfile(paste0(".", basename(target), "."), tmpdir = dirname(target))
  }
  renamed <- FALSE
  con <- NULL
  # Also on an interrupt: the connection closed, the temporary file removed.
  on.exit({
    if (!is.null(con)) try(close(con), silent = TRUE)
    if (!direct && !renamed) unlink(path)
  })
  failed <- function(why) {
    if (direct && isTRUE(file.size(target) > 0)) try(close(file(target, "wb")), silent = TRUE)
    abort("`file` could not be written (", why, ")",
          if (!direct) "; any file there before is left as it was", ": ", file,
          class = "varnolitex_file_error")
  }
  as_error <- function(w) stop(conditionMessage(w), call. = FALSE)
  con <- tryCatch(withCallingHandlers(file(path, "wb", raw = TRUE), warning = as_error),
                  error = function(e) failed(conditionMessage(e)))
  size <- nchar(lines, type = "bytes") + 1
  groups <- split(seq_along(lines), cumsum(size) %/% piece)
  written <- 0
  why <- tryCatch(withCallingHandlers({
    for (at in groups) {
      text <- paste0(paste(lines[at], collapse = "\n"), "\n")
      bytes <- compress_text(charToRaw(text), format)
      writeBin(bytes, con)
      written <- written + length(bytes)
    }
    NULL
  }, warning = as_error), error = conditionMessage)
  # A warning from close() is kept, not raised, so that close() can finish.
  closing <- NULL
  status <- tryCatch(withCallingHandlers(close(con), warning = function(w) {
    closing <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = conditionMessage)
  con <- NULL
  if (is.character(status)) closing <- status
  if (is.null(why)) why <- closing
  if (is.null(why) && !direct && !identical(file.size(path), written)) {
    why <- sprintf("%s of %s bytes reached the disk",
                   big(file.size(path)), big(written))
  }
  if (!is.null(why)) failed(why)
  if (!direct) {
    if (file.exists(target)) Sys.chmod(path, file.mode(target), use_umask = FALSE)
    renamed <- tryCatch(withCallingHandlers(file.rename(path, target), warning = as_error),
                        error = function(e) failed(conditionMessage(e)))
    if (!renamed) failed(paste("the temporary file", path, "could not be renamed"))
  }
  invisible(file)
}

# A piece of text as a gzip member, a bzip2 or xz stream, or as it is. Pieces
# of a file are joined one after another, which all three formats allow.
compress_text <- function(bytes, format) {
  if (format == "none") return(bytes)
  if (format != "gzip") return(memCompress(bytes, format))
  # zlib's format wraps the same deflate data as gzip: its two-byte header
  # and Adler-32 give way to gzip's header, CRC-32 and length.
  zlib <- memCompress(bytes, "gzip")
  c(as.raw(c(0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3)), zlib[3:(length(zlib) - 4L)],
    as_le32(crc32_raw(bytes)), as_le32(length(bytes) %% 2^32))
}

# Files as the system sees them, through the kernels of files.cpp: what a
# path is without following a link, reading only a regular file (a FIFO is
# never waited on), locks that end with their process, and a name given
# without replacing a file that holds it.
path_kinds <- function(paths) {
  got <- .Call(k_path_kinds$address, enc2native(as.character(paths)))
  kinds <- c("missing", "regular file", "folder", "symbolic link", "named pipe (FIFO)",
             "device", "socket")
  list(kind = ifelse(got[[1L]] < 0L, "unreadable", kinds[pmax(got[[1L]], 0L) + 1L]),
       uid = got[[2L]], mode = got[[3L]])
}

effective_uid <- function() .Call(k_effective_uid$address)

# The bytes of the regular file `path`, or an error of `class` naming it.
read_regular <- function(path, class) {
  got <- .Call(k_read_regular$address, enc2native(path))
  if (got[[1L]] != 0L) {
    abort("\"", path, "\" cannot be read as a regular file (", got[[2L]], ").", class = class,
          file = path)
  }
  got[[3L]]
}

# An exclusive lock on `path` held until unlock(), or NULL when another
# process holds it (or, without `create`, when there is no such file).
lock_file <- function(path, create = TRUE) {
  got <- .Call(k_lock_file$address, enc2native(path), create)
  if (got[[1L]] == 0L) return(got[[3L]])
  NULL
}

unlock <- function(fd) {
  if (!is.null(fd)) .Call(k_close_fd$address, fd)
  invisible()
}

# Gives `from` the name `to` unless a file holds it: "" when done, "exists"
# when `to` is there, or the system's reason.
link_noreplace <- function(from, to) {
  got <- .Call(k_link_noreplace$address, enc2native(from), enc2native(to))
  if (got[[1L]] == 0L) "" else if (path_kinds(to)$kind != "missing") "exists"
  else got[[2L]]
}

# In a forked child of process `parent`: ended by the system as soon as that
# process ends, however it ends (Linux); FALSE where that is not available.
die_with_parent <- function(parent) .Call(k_die_with_parent$address, as.integer(parent))

# 32 random hexadecimal digits, without touching the session's random numbers.
random_token <- function() {
  bytes <- tryCatch({
    con <- file("/dev/urandom", "rb", raw = TRUE)
    on.exit(close(con))
    readBin(con, "raw", 16L)
  }, error = function(e) raw(), warning = function(w) raw())
  if (length(bytes) == 16L) return(paste(as.character(bytes), collapse = ""))
  substr(paste0(sub("^file", "", basename(tempfile())), strrep("0", 32L)), 1L, 32L)
}
