#' Read feature sets from a GMT file
#'
#' A GMT file holds one set per line, tab-separated: the set's name, a
#' description, then its members. Gzip-, bzip2- and xz-compressed files are
#' read as well.
#'
#' Blank lines are skipped and empty member fields dropped. A line without a
#' name, or a name used on an earlier line, is an error that gives the line
#' number.
#'
#' @param file Path of the GMT file.
#' @return A named list of character vectors, one per set, in file order.
#' @seealso [wks_score()], which also accepts the path directly.
#' @export
#' @examples
#' path <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' sets <- read_gmt(path)
#' lengths(sets)[1:5]
read_gmt <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort("`file` must be a single file path.", class = "varnolitex_file_error")
  }
  if (!file.exists(file)) {
    abort("`file` does not exist: ", file, class = "varnolitex_file_error")
  }
  if (dir.exists(file)) {
    abort("`file` is a directory, not a GMT file: ", file, class = "varnolitex_file_error")
  }
  # Read as UTF-8 bytes, not re-encoded, so that any locale reads the same.
  lines <- tryCatch(
    {
      con <- file(file, open = "rt")
      on.exit(close(con))
      readLines(con, warn = FALSE, encoding = "UTF-8")
    },
    error = function(e) e,
    warning = function(w) w
  )
  if (inherits(lines, "condition")) {
    abort("`file` could not be read as a GMT file (", file, "): ",
          conditionMessage(lines), class = "varnolitex_file_error")
  }
  parse_gmt(lines, file)
}

parse_gmt <- function(lines, file) {
  invalid <- which(!validUTF8(lines))
  if (length(invalid)) {
    abort("`file` line ", invalid[1L], " is not valid UTF-8 text: ", file,
          class = "varnolitex_file_error")
  }
  lines <- sub("\r$", "", lines)
  keep <- grepl("[^[:space:]]", lines)
  number <- which(keep)
  fields <- strsplit(lines[keep], "\t", fixed = TRUE)
  set_names <- vapply(fields, function(f) if (length(f)) trimws(f[[1L]]) else "", "")
  bad <- which(!nzchar(set_names))
  if (length(bad)) {
    abort("`file` line ", number[bad[1L]], " has no set name: ", file,
          class = "varnolitex_file_error")
  }
  again <- which(duplicated(set_names))
  if (length(again)) {
    first <- number[match(set_names[again[1L]], set_names)]
    abort("`file` line ", number[again[1L]], " repeats the set name \"",
          set_names[again[1L]], "\" of line ", first, ": ", file,
          class = "varnolitex_file_error")
  }
  members <- lapply(fields, function(f) {
    m <- f[-(1:2)]
    m[nzchar(m)]
  })
  names(members) <- set_names
  members
}
