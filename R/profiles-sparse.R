# Sparse matrices of the Matrix package, read as dgCMatrix columns.

#' @export
as_profiles.Matrix <- function(x, assay = NULL, ...) {
  valid <- tryCatch(methods::validObject(x, test = TRUE), error = conditionMessage)
  if (!isTRUE(valid)) {
    abort("`x` is not a valid sparse matrix: ", paste(valid, collapse = "; "),
          class = "varnolitex_x_error")
  }
  if (!methods::is(x, "dgCMatrix")) {
    x <- tryCatch(methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"),
                              "dMatrix"),
                  error = function(e) {
                    abort("`x` of class \"", class(x)[1L], "\" cannot be turned into a ",
                          "dgCMatrix: ", conditionMessage(e), class = "varnolitex_x_error")
                  })
  }
  n <- x@Dim[1L]
  p <- x@p
  i <- x@i
  v <- x@x
  # A block stays sparse until the process scoring it densifies it.
  block <- function(j) {
    at <- unlist(lapply(j, function(k) seq.int(p[k] + 1L, length.out = p[k + 1L] - p[k])))
    structure(list(n = n, p = c(0L, cumsum(p[j + 1L] - p[j])), i = i[at], x = v[at]),
              class = "varnolitex_sparse_block")
  }
  profile_set(n, x@Dim[2L], x@Dimnames[[1L]], x@Dimnames[[2L]], block,
              rows = function(rows) plain_rows(x[rows, , drop = FALSE]),
              column = function(j) part_reader(block(j))$column(1L),
              values = list(sparse = list(p, i, v)))
}

#' @export
part_reader.varnolitex_sparse_block <- function(part) {
  list(width = length(part$p) - 1L, column = function(k) {
    column <- numeric(part$n)
    at <- seq.int(part$p[k] + 1L, length.out = part$p[k + 1L] - part$p[k])
    column[part$i[at] + 1L] <- part$x[at]
    column
  })
}
