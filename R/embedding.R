#' Scores drawn on an embedding of the profiles
#'
#' `wks_embedding()` draws the profiles (cells) as points of a reduced
#' dimension, such as a UMAP, t-SNE or PCA of the cells, coloured by their
#' scores: one panel per set, on one blue-white-red scale symmetric about 0
#' shared by every panel. By default each set's scores are drawn less their
#' mean over the profiles, as [wks_heatmap()] draws them, so that the
#' colours say where on the embedding a set scores higher or lower than it
#' does on average. Points are drawn from the smallest absolute value drawn
#' to the largest, so that the cells that stand out are not hidden under the
#' others.
#'
#' Profiles are matched between `x` and `scores` by name when both have
#' names, and else by position.
#'
#' @param x Where the profiles are: a `SingleCellExperiment` whose
#'   `reducedDim()` holds the embedding, a `Seurat` object whose reductions
#'   do, or the coordinates themselves, a numeric matrix or data frame with
#'   one row per profile (row names the profiles' names) and at least two
#'   columns.
#' @param scores Scores of these profiles: the matrix [wks_score()] returns,
#'   a `SummarizedExperiment` with an assay named `"score"`, or a `Seurat`
#'   object that [wks_score()] added scores to (the assay added last).
#' @param sets The sets to draw, by name or row number, one panel each in
#'   this order; by default the `max_sets` sets that vary most beyond chance
#'   for their size, without near-duplicates (see [wks_heatmap()], Which sets
#'   are drawn).
#' @param dimred For a `SingleCellExperiment` or `Seurat` `x`, the name of
#'   the reduced dimension to draw; by default the first of `"UMAP"`,
#'   `"TSNE"` and `"PCA"` (in any case) that `x` holds, else its first.
#' @param dims The two columns of the embedding to draw.
#' @param max_sets When `sets` is not given, how many sets to draw.
#' @param center `TRUE` to draw each set's scores less its mean over the
#'   profiles, `FALSE` to draw the scores as they are.
#' @param limit The colour scale runs from `-limit` to `limit`; by default
#'   the largest absolute value drawn, rounded up to one significant digit
#'   (1 for raw scores).
#' @param ncol The number of panels in a row; by default about as many as
#'   there are rows of panels.
#' @param main The title above the panels; `NULL` for the default, `""` for
#'   none.
#' @param labels `"description"` to title each panel with its set's
#'   description where it has one, `"name"` with its name.
#' @return Invisibly, a data frame with one row per profile: the two
#'   coordinates drawn (`x`, `y`) and one column of values drawn per set.
#' @seealso [wks_score()] for the scores; [wks_heatmap()] to draw them by
#'   set and profile.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' scores <- wks_score(profiles, sets, min_size = 5)
#' # The profiles' first two principal components as the embedding.
#' pca <- prcomp(t(profiles))$x
#' wks_embedding(pca, scores, sets = c("PLANTED_UP_A", "PLANTED_DOWN_A"))
wks_embedding <- function(x, scores, sets = NULL, dimred = NULL, dims = 1:2, max_sets = 4,
                          center = TRUE, limit = NULL, ncol = NULL, main = NULL,
                          labels = c("description", "name")) {
  check_plot_arguments(max_sets, limit, main, 8)
  check_flag(center, "center")
  labels <- choose_labels(labels)
  if (inherits(scores, "Seurat")) scores <- seurat_scores(scores)
  # The heatmap's reading of scores, whose messages call them `x`.
  known <- tryCatch(heatmap_scores(scores, NULL), varnolitex_x_error = function(e) {
    abort(sub("`x`", "`scores`", conditionMessage(e), fixed = TRUE),
          class = "varnolitex_plot_error")
  })
  if (ncol(known$values) < 2L) {
    abort("`scores` must hold the scores of several profiles; it has ", ncol(known$values),
          ".", class = "varnolitex_plot_error")
  }
  where <- embedding_coordinates(x, dimred, dims)
  values <- known$values
  columns <- match_profiles(rownames(where$coordinates), colnames(values),
                            nrow(where$coordinates), ncol(values))
  if (center) values <- values - rowMeans(values, na.rm = TRUE)
  if (is.character(sets) && !all(sets %in% rownames(values))) {
    abort("`sets` names sets that `scores` does not hold: ",
          show_values(setdiff(sets, rownames(values))), ".", class = "varnolitex_plot_error")
  }
  rows <- pick_sets(values, sets, max_sets, known$sizes, known$members, 0.5)
  drawn <- values[rows, columns, drop = FALSE]
  if (!is.null(ncol) && !(is.numeric(ncol) && length(ncol) == 1L && !is.na(ncol) &&
                          ncol >= 1 && ncol == trunc(ncol))) {
    abort("`ncol` must be a whole number of at least 1.", class = "varnolitex_plot_error")
  }
  if (is.null(limit)) {
    largest <- max(abs(drawn), na.rm = TRUE)
    limit <- if (!center || !is.finite(largest) || largest == 0) 1 else
      min(1, signif(ceiling(largest / 10^floor(log10(largest))) * 10^floor(log10(largest)), 1))
  }
  if (is.null(main)) {
    main <- sprintf("%s of %d profiles, coloured by %s", where$name, nrow(where$coordinates),
                    if (center) "score - set mean" else "score")
  }
  titles <- set_labels(known, rows, 50L, labels)
  draw_embedding(where$coordinates, drawn, titles, limit, main, ncol,
                 if (center) "Score - set mean" else "Score")
  out <- data.frame(x = where$coordinates[, 1L], y = where$coordinates[, 2L],
                    row.names = rownames(where$coordinates))
  for (k in seq_along(rows)) out[[rownames(values)[rows[k]]]] <- drawn[k, ]
  invisible(out)
}

# The two columns to draw, with the embedding's name, from a
# SingleCellExperiment's reduced dimensions or coordinates given.
embedding_coordinates <- function(x, dimred, dims) {
  name <- "Embedding"
  if (inherits(x, c("SingleCellExperiment", "Seurat"))) {
    seurat <- inherits(x, "Seurat")
    available <- if (seurat) SeuratObject::Reductions(x) else
      SingleCellExperiment::reducedDimNames(x)
    if (!length(available)) {
      abort("`x` has no reduced dimensions to draw; add one, for example with ",
            "scater::runUMAP(), or give the coordinates as `x`.", class = "varnolitex_plot_error")
    }
    if (is.null(dimred)) {
      preferred <- match(c("umap", "tsne", "pca"), tolower(available))
      dimred <- available[c(preferred[!is.na(preferred)], 1L)[1L]]
    } else if (!(is.character(dimred) && length(dimred) == 1L && dimred %in% available)) {
      abort("`dimred` must name one of the reduced dimensions of `x` (",
            show_values(available), "); not ",
            if (is.character(dimred)) show_values(dimred) else describe(dimred), ".",
            class = "varnolitex_plot_error")
    }
    name <- dimred
    coordinates <- if (seurat) SeuratObject::Embeddings(x, reduction = dimred) else
      SingleCellExperiment::reducedDim(x, dimred, withDimnames = TRUE)
    if (is.null(rownames(coordinates))) rownames(coordinates) <- colnames(x)
  } else if (!is.null(dimred)) {
    abort("`dimred` names a reduced dimension of a SingleCellExperiment or Seurat `x`; ",
          "`x` is ", describe(x), ".", class = "varnolitex_plot_error")
  } else {
    coordinates <- x
  }
  if (is.data.frame(coordinates)) {
    numeric <- vapply(coordinates, is.numeric, logical(1))
    coordinates <- if (all(numeric)) as.matrix(coordinates) else NULL
  }
  if (!(is.matrix(coordinates) && is.numeric(coordinates) && ncol(coordinates) >= 2L)) {
    abort("`x` must be a SingleCellExperiment, a Seurat object or numeric coordinates of the ",
          "profiles, one row each and at least two columns; not ", describe(x), ".",
          class = "varnolitex_plot_error")
  }
  if (!(is.numeric(dims) && length(dims) == 2L && !anyNA(dims) && all(dims == trunc(dims)) &&
        all(dims >= 1) && all(dims <= ncol(coordinates)) && dims[1L] != dims[2L])) {
    abort("`dims` must be two different column numbers of the embedding, from 1 to ",
          ncol(coordinates), ".", class = "varnolitex_plot_error")
  }
  axes <- colnames(coordinates)[dims]
  if (is.null(axes) || anyNA(axes) || !all(nzchar(axes))) axes <- paste(name, dims)
  coordinates <- coordinates[, dims, drop = FALSE]
  colnames(coordinates) <- axes
  list(coordinates = coordinates, name = name)
}

# The scores wks_score() added last to a Seurat object, as a matrix of sets
# by cells with their sizes.
seurat_scores <- function(x) {
  for (assay in rev(SeuratObject::Assays(x))) {
    misc <- if (methods::.hasSlot(x[[assay]], "misc")) methods::slot(x[[assay]], "misc")
    if (is.null(misc$varnolitex)) next
    values <- as.matrix(seurat_data(x, assay))
    features <- x[[assay]][[]]
    rownames(values) <- features$set
    return(structure(values, set_size = stats::setNames(features$set_size, features$set),
                     description = features$description))
  }
  abort("`scores` is a Seurat object that holds no scores; score it first with ",
        "`wks_score()`, which adds them as an assay.", class = "varnolitex_plot_error")
}

# For each point, the column of its profile's scores: by name where both
# have names, else by position.
match_profiles <- function(points, profiles, n_points, n_profiles) {
  if (!is.null(points) && !is.null(profiles)) {
    at <- match(points, profiles)
    if (anyNA(at)) {
      abort("`x` has profiles that `scores` does not score: ", show_values(points[is.na(at)]),
            ". Give the embedding and the scores of the same profiles.",
            class = "varnolitex_plot_error")
    }
    return(at)
  }
  if (n_points != n_profiles) {
    abort("`x` has ", n_points, " profiles and `scores` ", n_profiles, ", and one of them has ",
          "no profile names to match them by.", class = "varnolitex_plot_error")
  }
  seq_len(n_profiles)
}

# One panel per set and a colour bar on the right; sizes in inches from the
# device, as the heatmap does.
draw_embedding <- function(coordinates, drawn, titles, limit, main, ncol, title) {
  n <- nrow(drawn)
  if (is.null(ncol)) ncol <- ceiling(sqrt(n))
  ncol <- min(ncol, n)
  nrow <- ceiling(n / ncol)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  top <- if (nzchar(main)) 0.45 else 0.1
  panels <- matrix(seq_len(nrow * ncol), nrow, ncol, byrow = TRUE)
  graphics::layout(cbind(panels, nrow * ncol + 1L),
                   widths = c(rep(1, ncol), graphics::lcm(2.5)))
  graphics::par(oma = c(0, 0, top, 0) / graphics::par("csi"))
  device <- graphics::par("din")
  cex <- max(0.5, min(0.9, 0.9 * device[1L] / (4 * ncol)))
  # Points shrink as they get more, so that dense embeddings stay readable.
  size <- max(0.3, min(1.2, 15 / sqrt(nrow(coordinates))))
  xlim <- range(coordinates[, 1L], na.rm = TRUE)
  ylim <- range(coordinates[, 2L], na.rm = TRUE)
  for (k in seq_len(nrow * ncol)) {
    graphics::par(mar = c(2.6, 2.6, 1.6, 0.4) * cex, mgp = c(1.4, 0.4, 0) * cex, tcl = -0.25)
    if (k > n) {
      graphics::plot.new()
      next
    }
    v <- drawn[k, ]
    o <- order(!is.na(v), abs(v))
    graphics::plot(coordinates[o, 1L], coordinates[o, 2L], col = score_colours(v[o], limit),
                   pch = 19L, cex = size, xlim = xlim, ylim = ylim,
                   xlab = colnames(coordinates)[1L], ylab = colnames(coordinates)[2L],
                   cex.axis = 0.8 * cex, cex.lab = 0.85 * cex)
    graphics::title(titles[k], cex.main = cex, font.main = 1L, line = 0.4)
  }
  graphics::par(mar = c(2.6, 0.2, 1.6, 0.2) * cex)
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, 1), ylim = c(0, 1))
  height <- graphics::par("pin")[2L]
  ramp <- min(0.8, 2 / height)
  steps <- seq(1 - ramp, 1 - 0.06, length.out = 101L)
  graphics::rect(0.05, steps[-101L], 0.3, steps[-1L], col = score_palette(), border = NA)
  graphics::rect(0.05, steps[1L], 0.3, steps[101L], border = "grey40")
  ticks <- c(-1, -0.5, 0, 0.5, 1) * limit
  graphics::text(0.36, steps[1L] + (ticks + limit) / (2 * limit) * (steps[101L] - steps[1L]),
                 labels = format(ticks, drop0trailing = TRUE), adj = 0, cex = 0.8, xpd = NA)
  graphics::text(0.05, 1 - 0.01, title, adj = c(0, 0.5), cex = 0.8, font = 2L, xpd = NA)
  if (nzchar(main)) graphics::mtext(main, side = 3L, outer = TRUE, line = 0.5, font = 2L)
}
