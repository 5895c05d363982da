# The benchmark workloads, each generated with a fixed seed.
suppressPackageStartupMessages({
  library(Varnolitex)
  library(Matrix)
})

random_sets <- function(k, n, lo = 15, hi = 500) {
  sizes <- round(exp(runif(k, log(lo), log(hi))))
  lapply(sizes, function(w) sample.int(n, w) - 1L)
}

# Workload 1: one profile of 20,000 features with ties, 10,000 sets.
workload_profile <- function() {
  set.seed(1)
  n <- 20000
  values <- round(rnorm(n), 2)
  list(n = n, values = values, centers = numeric(n), scales = rep(1, n),
       sets = random_sets(10000, n))
}

# Workload 4: a single-cell-like profile of 30,000 features, 80% exact zeros
# and the rest continuous (positive, or with signs = "both" of both signs),
# with 5,000 sets.
workload_tied <- function(signs = "positive") {
  set.seed(4)
  n <- 30000
  values <- ifelse(runif(n) < 0.8, 0, if (signs == "both") rnorm(n) else rexp(n))
  list(n = n, values = values, centers = numeric(n), scales = rep(1, n),
       sets = random_sets(5000, n))
}

# Workload 5: a small call, 100 features and 10 sets of 10.
workload_small <- function() {
  set.seed(5)
  n <- 100
  list(n = n, values = rnorm(n), centers = numeric(n), scales = rep(1, n),
       sets = random_sets(10, n, 10, 10))
}

# Workload 6: a profile of 200,000 features (transcripts, probes), with
# workload 1's 10,000 sets scaled to it: ten times the members, or with
# size = "same" as many as in workload 1.
workload_large <- function(size = "scaled") {
  set.seed(6)
  n <- 200000
  values <- round(rnorm(n), 2)
  sizes <- round(exp(runif(10000, log(15), log(500)))) * if (size == "scaled") 10 else 1
  list(n = n, values = values, centers = numeric(n), scales = rep(1, n),
       sets = lapply(sizes, function(w) sample.int(n, w) - 1L))
}

# Workload 2: the same sets against 200 such profiles, by name-free positions.
workload_matrix <- function(w = workload_profile()) {
  set.seed(2)
  x <- matrix(round(rnorm(w$n * 200), 2), w$n, 200)
  sets <- setNames(lapply(w$sets, `+`, 1L), sprintf("set%05d", seq_along(w$sets)))
  w$x <- x
  w$sets1 <- sets
  w
}

# Workload 3: a 20,000 x 2,000 sparse matrix at 10% density, 1,000 sets.
workload_sparse <- function(w = workload_profile()) {
  set.seed(3)
  x <- rsparsematrix(w$n, 2000, density = 0.1)
  sets <- setNames(lapply(w$sets[1:1000], `+`, 1L), sprintf("set%04d", 1:1000))
  w$x <- x
  w$sets1 <- sets
  w
}

# Workload 4: workload 3's shape, dense and on disk: a 20,000 x 2,000 HDF5
# matrix at `path` (written once), with workload 3's 1,000 sets.
workload_hdf5 <- function(path, w = workload_profile()) {
  if (!file.exists(path)) {
    set.seed(4)
    x <- matrix(round(rnorm(w$n * 2000), 2), w$n, 2000)
    HDF5Array::writeHDF5Array(x, path, "x", verbose = FALSE)
  }
  w$x <- HDF5Array::HDF5Array(path, "x")
  w$sets1 <- setNames(lapply(w$sets[1:1000], `+`, 1L), sprintf("set%04d", 1:1000))
  w
}

# An HSMM-sized single-cell workload: 47,192 named features x 271 profiles,
# 84% exact zeros and the rest log-normal, with 8,000 named sets of 10-200.
workload_single_cell <- function(n = 47192, m = 271) {
  set.seed(17)
  x <- matrix(0, n, m, dimnames = list(sprintf("ENSG%011d", seq_len(n)), sprintf("cell%03d", seq_len(m))))
  at <- sample(length(x), round(0.16 * length(x)))
  x[at] <- rlnorm(length(at))
  sets <- lapply(sample(10:200, 8000, replace = TRUE), function(w) sample(rownames(x), w))
  names(sets) <- sprintf("set%04d", seq_along(sets))
  list(x = x, sets = sets)
}

# HSMMSingleCell as log2(FPKM + 1), 47,192 genes x 271 cells, with the GO
# biological processes of org.Hs.eg.db by Ensembl id (callers keep 15-500).
workload_hsmm <- function() {
  e <- new.env()
  utils::data("HSMM_expr_matrix", package = "HSMMSingleCell", envir = e)
  x <- log2(e$HSMM_expr_matrix + 1)
  rownames(x) <- sub("[.].*", "", rownames(x))
  ensembl <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egENSEMBL)
  go <- AnnotationDbi::toTable(org.Hs.eg.db::org.Hs.egGO2ALLEGS)
  go <- unique(go[go$Ontology == "BP", c("go_id", "gene_id")])
  go <- merge(go, ensembl, by = "gene_id")
  list(x = x, sets = split(go$ensembl_id, go$go_id))
}
