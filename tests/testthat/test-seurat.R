# A small Seurat object: sparse counts of 60 genes in 12 cells, as data.
seurat_fixture <- function() {
  x <- example_matrix(n = 60, m = 12)
  counts <- Matrix::Matrix(pmax(x, 0), sparse = TRUE)
  object <- SeuratObject::CreateSeuratObject(
    counts = counts, meta.data = data.frame(group = rep(c("a", "b"), 6), row.names = colnames(x))
  )
  other <- SeuratObject::CreateAssayObject(data = Matrix::Matrix(pmax(-x, 0), sparse = TRUE))
  object[["other"]] <- other
  list(object = object, counts = counts, negative = Matrix::Matrix(pmax(-x, 0), sparse = TRUE))
}

test_that("a Seurat object's data is scored sparse, and the scores come back as an assay", {
  skip_if_not_installed("SeuratObject")
  fixture <- seurat_fixture()
  sets <- c(example_sets(rownames(fixture$counts)), "ends_with|pipe" = list(c("f01", "f60")))
  want <- quiet_ties(wks_score(fixture$counts, sets))
  # Read through the accessors, and never densified whole.
  expect_s3_class(Varnolitex:::as_profiles(fixture$object)$block(1:3), "varnolitex_sparse_block")
  expect_message(got <- quiet_ties(wks_score(fixture$object, sets)),
                 "1 set name holds \"_\" or \"|\".*assay \"sets\" writes it with \"-\"")
  expect_s4_class(got, "Seurat")
  expect_identical(SeuratObject::Assays(got), c("RNA", "other", "sets"))
  expect_identical(SeuratObject::DefaultAssay(got), "RNA")
  scores <- as.matrix(SeuratObject::GetAssayData(got, assay = "sets"))
  expect_identical(unname(scores), unname(plain(want)))
  expect_identical(rownames(scores), c("first", "spread", "last", "ends-with-pipe"))
  expect_identical(colnames(scores), colnames(fixture$counts))
  features <- got[["sets"]][[]]
  expect_identical(features$set, rownames(want))
  expect_identical(features$set_size, c(8L, 12L, 6L, 2L))
  expect_identical(got[["sets"]]@misc$varnolitex$ties, eval(formals(wks_score)$ties)[1])
  expect_identical(got$group, fixture$object$group)

  # Another assay, by name or number, under another name.
  other <- quiet_ties(wks_score(fixture$negative, sets))
  for (assay in list("other", 2)) {
    got <- quiet_ties(suppressMessages(wks_score(fixture$object, sets, assay = assay,
                                                 new_assay = "negative")))
    expect_identical(unname(as.matrix(SeuratObject::GetAssayData(got, assay = "negative"))),
                     unname(plain(other)), info = assay)
  }
})

test_that("bad Seurat arguments are refused before scoring", {
  skip_if_not_installed("SeuratObject")
  object <- seurat_fixture()$object
  sets <- list(a = c("f01", "f02"))
  cases <- list(
    list(list(assay = "ADT"), "`assay` must name or number one of the 2 assays of `x` \\(\"RNA\", \"other\"\\)"),
    list(list(assay = 3), "one of the 2 assays"),
    list(list(new_assay = "RNA"), "`new_assay` is \"RNA\", the assay that was scored"),
    list(list(new_assay = c("a", "b")), "`new_assay` must be one non-empty string"),
    list(list(new_assay = ""), "`new_assay` must be one non-empty string")
  )
  local_mocked_bindings(score_blocks = function(...) stop("scored"))
  for (case in cases) {
    expect_error(do.call(wks_score, c(list(object, sets), case[[1]])), case[[2]],
                 class = "varnolitex_x_error", info = case[[2]])
  }
  local_mocked_bindings(is_installed = function(p) p != "SeuratObject")
  expect_error(wks_score(object, sets), "needs the SeuratObject package",
               class = "varnolitex_x_error")
})

test_that("set names that Seurat would make equal are refused", {
  skip_if_not_installed("SeuratObject")
  object <- seurat_fixture()$object
  expect_error(quiet_ties(wks_score(object, list(A_B = c("f01", "f02"), "A-B" = "f03"))),
               "differ only in \"_\", \"|\" or \"-\".*\"A_B\", \"A-B\"",
               class = "varnolitex_set_error")
})

test_that("a Seurat object scored with a null keeps p, z and fdr as assays", {
  skip_if_not_installed("SeuratObject")
  fixture <- seurat_fixture()
  sets <- example_sets(rownames(fixture$counts))
  set.seed(4)
  want <- wks_score(fixture$counts, sets, null = 50)
  set.seed(4)
  got <- expect_no_warning(suppressMessages(wks_score(fixture$object, sets, null = 50),
                                           classes = "varnolitex_assay_message"))
  expect_identical(SeuratObject::Assays(got),
                   c("RNA", "other", "sets", "sets_p", "sets_z", "sets_fdr"))
  for (what in c("p", "z", "fdr")) {
    reader <- get(paste0("wks_", what))
    expect_identical(unname(reader(got)), unname(reader(want)), info = what)
    expect_identical(rownames(reader(got)), rownames(want), info = what)
  }
  expect_error(wks_z(fixture$object), "holds no scores made with a null",
               class = "varnolitex_null_error")
})

test_that("a Seurat object whose data are its counts is scored with a message", {
  skip_if_not_installed("SeuratObject")
  fixture <- seurat_fixture()
  sets <- example_sets(rownames(fixture$counts))
  # CreateSeuratObject() leaves the counts as data until they are normalised.
  expect_message(got <- quiet_ties(wks_score(fixture$object, sets)),
                 "Assay \"RNA\" of `x` holds the same values in its data as in its counts",
                 class = "varnolitex_assay_message")
  record <- got[["sets"]]@misc$varnolitex
  expect_identical(record$assay, "RNA")
  expect_output(print(record), "assay read: \"RNA\"")
  expect_no_message(got <- quiet_ties(wks_score(fixture$object, sets, assay = "other")))
  expect_identical(got[["sets"]]@misc$varnolitex$assay, "other")
  normalised <- fixture$object
  normalised[["RNA"]] <- SeuratObject::CreateAssayObject(data = log1p(fixture$counts))
  expect_no_message(quiet_ties(wks_score(normalised, sets)))
})
