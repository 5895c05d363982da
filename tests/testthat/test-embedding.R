embedding_fixture <- function() {
  profiles <- read.csv(system.file("extdata", "example-profiles.csv", package = "Varnolitex"),
                       row.names = 1)
  sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
  scores <- suppressMessages(wks_score(profiles, sets, min_size = 5))
  list(profiles = profiles, scores = scores, pca = prcomp(t(profiles))$x)
}

test_that("each set's scores are drawn on the embedding, less their mean, by profile name", {
  fixture <- embedding_fixture()
  scores <- fixture$scores
  chosen <- c("PLANTED_UP_A", "PLANTED_DOWN_A", "RANDOM_05")
  # Points in another order than the scores' profiles, matched by name.
  shuffled <- fixture$pca[rev(seq_len(nrow(fixture$pca))), ]
  drawn <- draw_to_png(wks_embedding(shuffled, scores, sets = chosen))
  expect_identical(names(drawn), c("x", "y", chosen))
  expect_identical(rownames(drawn), rownames(shuffled))
  expect_identical(drawn$x, unname(shuffled[, 1]))
  centred <- plain(scores) - rowMeans(plain(scores))
  for (set in chosen) {
    expect_identical(drawn[[set]], unname(centred[set, rownames(shuffled)]), info = set)
  }
  raw <- draw_to_png(wks_embedding(fixture$pca, scores, sets = 2, dims = c(3, 1),
                                   center = FALSE, ncol = 1, limit = 0.5))
  expect_identical(raw$y, unname(fixture$pca[, 1]))
  expect_identical(raw[[3]], unname(plain(scores)[2, ]))
  # By default the sets the heatmap would draw without groups.
  default <- draw_to_png(wks_embedding(fixture$pca, scores))
  heat <- draw_to_png(wks_heatmap(scores, max_sets = 4, cluster_sets = FALSE))
  expect_identical(names(default)[-(1:2)], rownames(heat))
  # Unnamed coordinates go by position.
  expect_identical(draw_to_png(wks_embedding(unname(fixture$pca), scores, sets = 1))[[3]],
                   unname(centred[1, ]))
})

test_that("a SingleCellExperiment's reduced dimension is drawn, UMAP first", {
  skip_if_not_installed("SingleCellExperiment")
  fixture <- embedding_fixture()
  sce <- SingleCellExperiment::SingleCellExperiment(list(logcounts = as.matrix(fixture$profiles)))
  expect_error(wks_embedding(sce, fixture$scores), "no reduced dimensions",
               class = "varnolitex_plot_error")
  umap <- fixture$pca[, 2:1] * 2
  SingleCellExperiment::reducedDims(sce) <- list(PCA = fixture$pca, Umap = umap)
  result <- wks_score(sce, system.file("extdata", "example-sets.gmt", package = "Varnolitex"),
                      min_size = 5)
  drawn <- draw_to_png(wks_embedding(sce, result, sets = "PLANTED_UP_A"))
  expect_identical(drawn$x, unname(umap[, 1]))
  drawn <- draw_to_png(wks_embedding(sce, result, sets = "PLANTED_UP_A", dimred = "PCA"))
  expect_identical(drawn$x, unname(fixture$pca[, 1]))
  expect_error(wks_embedding(sce, result, dimred = "TSNE"),
               "`dimred` must name one of the reduced dimensions of `x` \\(\"PCA\", \"Umap\"\\)",
               class = "varnolitex_plot_error")
})

test_that("bad embeddings and arguments are classed errors that name them", {
  fixture <- embedding_fixture()
  scores <- fixture$scores
  pca <- fixture$pca
  cases <- list(
    list(list(pca[, 1, drop = FALSE], scores), "`x` must be a SingleCellExperiment, a Seurat object or numeric coordinates"),
    list(list(data.frame(a = letters[1:24], b = 1:24), scores), "`x` must be a SingleCellExperiment"),
    list(list(pca, scores, dims = c(1, 1)), "`dims` must be two different column numbers"),
    list(list(pca, scores, dims = c(1, 40)), "from 1 to 24"),
    list(list(pca, scores, dimred = "UMAP"), "`dimred` names a reduced dimension of a SingleCellExperiment"),
    list(list(`rownames<-`(pca, paste0("cell", 1:24)), scores), "`x` has profiles that `scores` does not score: \"cell1\""),
    list(list(unname(pca)[1:5, ], scores), "`x` has 5 profiles and `scores` 24"),
    list(list(pca, scores, sets = "NOPE"), "`sets` names sets that `scores` does not hold: \"NOPE\""),
    list(list(pca, scores, ncol = 0), "`ncol` must be a whole number"),
    list(list(pca, scores, limit = -1), "`limit` must be a positive number"),
    list(list(pca, scores[, 1]), "`scores` must be a matrix of scores from `wks_score\\(\\)`"),
    list(list(pca, scores[, 1, drop = FALSE]), "`scores` must hold the scores of several profiles")
  )
  for (case in cases) {
    expect_error(do.call(wks_embedding, case[[1]]), case[[2]], class = "varnolitex_plot_error",
                 info = case[[2]])
  }
})

test_that("a Seurat object's reduction is drawn with the scores added to it", {
  skip_if_not_installed("SeuratObject")
  fixture <- embedding_fixture()
  counts <- Matrix::Matrix(as.matrix(fixture$profiles) - min(fixture$profiles), sparse = TRUE)
  object <- SeuratObject::CreateSeuratObject(counts = counts)
  sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
  scored <- suppressMessages(wks_score(object, sets, min_size = 5))
  expect_error(wks_embedding(scored, scored), "no reduced dimensions",
               class = "varnolitex_plot_error")
  expect_error(wks_embedding(fixture$pca, object), "holds no scores",
               class = "varnolitex_plot_error")
  umap <- fixture$pca[, 1:2]
  colnames(umap) <- c("UMAP_1", "UMAP_2")
  scored[["umap"]] <- SeuratObject::CreateDimReducObject(embeddings = umap, key = "UMAP_",
                                                         assay = "RNA")
  drawn <- draw_to_png(wks_embedding(scored, scored, sets = "PLANTED_UP_A"))
  want <- plain(suppressMessages(wks_score(counts, sets, min_size = 5)))["PLANTED_UP_A", ]
  expect_identical(drawn$x, unname(umap[, 1]))
  expect_equal(drawn$PLANTED_UP_A, unname(want - mean(want)))
})
