# Input adapters: each kind of `x` has an as_profiles() method that turns it
# into the same profile set (the size and names of the profiles and ways to
# take blocks of columns and rows), and, where its results differ from a
# plain matrix's, an as_result() method (the generic is in result-record.R) that
# builds them from the call's result record. Plain vectors, matrices and data
# frames are here; sparse, delayed, experiment and Seurat inputs have files
# of their own. A new input kind is a new file with these methods, and part
# methods (read_part(), part_reader()) for the blocks its profile set makes.

# What the scorer needs of `x`: its size, names, a way to take a block of
# columns as a part that part_reader() reads as plain vectors, and a way to
# take some feature rows across all profiles as a plain matrix. `assay` is for inputs that hold
# several matrices; the others ignore it.
as_profiles <- function(x, assay = NULL, ...) UseMethod("as_profiles")

#' @export
as_profiles.default <- function(x, assay = NULL, ...) {
  x <- plain_doubles(x, "`x`")
  if (!(is.numeric(x) || is.logical(x)) || is.object(x) && !is.matrix(x)) {
    abort("`x` must be a numeric vector, matrix, data frame, sparse matrix, DelayedMatrix, ",
          "SummarizedExperiment, ExpressionSet or Seurat object; not ", describe(x), ".",
          class = "varnolitex_x_error")
  }
  if (is.matrix(x)) {
    return(profile_set(nrow(x), ncol(x), rownames(x), colnames(x),
                       function(j) x[, j, drop = FALSE],
                       rows = function(i) plain_rows(x[i, , drop = FALSE]),
                       column = function(j) x[, j],
                       values = if (typeof(x) %in% c("double", "integer", "logical")) list(x = x)))
  }
  if (!is.null(dim(x)) && length(dim(x)) != 1L) {
    abort("`x` must be a vector or a matrix; it is an array of ", length(dim(x)),
          " dimensions.", class = "varnolitex_x_error")
  }
  values <- as.vector(x)
  profile_set(length(values), 1L, names(x), NULL, function(j) list(values),
              rows = function(i) matrix(as.double(values[i]), ncol = 1L), single = TRUE,
              column = function(j) values)
}

#' @export
as_profiles.data.frame <- function(x, assay = NULL, ...) {
  cols <- lapply(unclass(x), plain_doubles, "a column of `x`")
  shaped <- vapply(cols, function(col) is.list(col) || !is.null(dim(col)), logical(1))
  if (any(shaped)) {
    abort("`x` has matrix or list columns: ", show_values(names(x)[shaped]), "; give each ",
          "profile as a plain numeric column.", class = "varnolitex_x_error")
  }
  ok <- vapply(cols, function(col) is.numeric(col) || is.logical(col), logical(1))
  if (!all(ok)) {
    first <- names(x)[!ok][1L]
    abort("`x` has columns that are not numeric: ", show_values(names(x)[!ok]), ". If \"",
          first, "\" holds the feature names, make it the row names: ",
          "`rownames(x) <- x[[\"", first, "\"]]; x[[\"", first, "\"]] <- NULL`, or read the ",
          "file with `read.csv(file, row.names = 1)`.", class = "varnolitex_x_error")
  }
  features <- if (.row_names_info(x) > 0L) row.names(x) else NULL
  profile_set(nrow(x), ncol(x), features, names(x), function(j) cols[j],
              rows = function(i) {
                matrix(vapply(cols, function(col) as.double(col[i]), numeric(length(i))),
                       nrow = length(i))
              },
              column = function(j) cols[[j]])
}

# Three or more dimensions are not profiles: refused, not flattened.
check_two_dimensions <- function(values, what) {
  dims <- dim(values)
  if (length(dims) > 2L) {
    abort("`x` must hold a matrix of features by profiles; ", what, " is an array of ",
          length(dims), " dimensions (", paste(dims, collapse = " x "), ").",
          class = "varnolitex_x_error")
  }
}

# bit64::integer64 values as the doubles they hold, not their bit patterns.
plain_doubles <- function(v, what, class = "varnolitex_x_error") {
  if (!inherits(v, "integer64")) return(v)
  need_package("bit64", paste(what, "holds bit64::integer64 values; reading them"),
               class = class)
  shape <- attributes(v)[c("dim", "dimnames", "names")]
  out <- as.double(v)
  attributes(out) <- shape[!vapply(shape, is.null, logical(1))]
  out
}

# Feature rows as a plain double matrix without names.
plain_rows <- function(rows) {
  rows <- as.matrix(rows)
  storage.mode(rows) <- "double"
  dimnames(rows) <- NULL
  rows
}

# Parts are what `block(j)` returns: a plain matrix or list of columns here,
# or a part of a class of its own with methods for the generics below.

# A part ready to be taken apart column by column; a part left on disk is
# read on the process that scores it.
read_part <- function(part) UseMethod("read_part")

#' @export
read_part.default <- function(part) part

# A part read column by column: its `width`, and `column(k)`, which gives
# column k as a plain vector, made only when it is scored, so that a block is
# never held twice.
part_reader <- function(part) UseMethod("part_reader")

#' @export
part_reader.default <- function(part) {
  if (is.matrix(part)) list(width = ncol(part), column = function(k) part[, k])
  else list(width = length(part), column = function(k) part[[k]])
}

#' @export
part_reader.varnolitex_columns <- function(part) {
  list(width = length(part$j), column = function(k) part$column(part$j[k]))
}

# The columns j as a part for scoring in this process (or a forked one): read
# one at a time from `x`, where the input allows, rather than copied as a
# block first. Every block copied here outlives several garbage collections,
# and in a session with many packages loaded each full one takes a second.
local_part <- function(profiles, j) {
  if (is.null(profiles$column)) return(profiles$block(j))
  part <- list(column = profiles$column, j = j)
  class(part) <- "varnolitex_columns"
  part
}

part_columns <- function(part) {
  part <- part_reader(read_part(part))
  lapply(seq_len(part$width), part$column)
}

# `block(j)` takes the columns j as a part for part_reader(); `rows(i)`
# takes the feature rows i across all profiles as a plain double matrix;
# `column(j)`, where the input has a cheap one, takes profile j as a plain
# vector. `block_values` is the default number of values a block of columns
# holds, and by default blocks are a multiple of `block_step` columns wide.
# `values`, where the kernels can read `x` in place, is list(x = a dense
# matrix) or list(sparse = list(p, i, x)) of a dgCMatrix.
profile_set <- function(n_features, n_profiles, features, profile_names, block, rows,
                        single = FALSE, block_values = 2^22, block_step = 1L, column = NULL,
                        values = NULL) {
  if (n_features > 2147483647) {
    abort("`x` has ", format(n_features, scientific = FALSE),
          " features; at most 2147483647 are supported.", class = "varnolitex_x_error")
  }
  list(n_features = n_features, n_profiles = n_profiles, features = features,
       profile_names = profile_names, block = block, rows = rows, single = single,
       block_values = block_values, block_step = block_step, column = column,
       values = values)
}
