#' Varnolitex: rank-based weighted running-sum scores of feature sets
#'
#' Varnolitex gives every feature set (a gene set, a pathway, a signature) a
#' score in every profile (a sample, a cell): a rank-based, weighted
#' Kolmogorov-Smirnov-type running-sum score in \[-1, 1\], near 1 when the
#' set's members sit at the top of the profile, near -1 at the bottom and
#' near 0 when they are spread out. Profiles are scored one by one, so no
#' groups are needed beforehand; groups are compared afterwards, on the
#' scores. Start with `vignette("varnolitex")`, which scores the bundled
#' example and then a public single-cell data set,
#' `vignette("questions")` for the questions a new user asks, and
#' `vignette("parallel")` for large data, many cores and batch schedulers.
#'
#' @section Functions by task:
#' * Scoring: [wks_score()] scores sets against one profile, a matrix, a
#'   sparse or HDF5-backed matrix, or a `SummarizedExperiment`,
#'   `SingleCellExperiment` or `Seurat` object.
#' * Significance and leading edges: `wks_score(null = K)` with [wks_p()],
#'   [wks_z()] and [wks_fdr()]; [wks_leading_edge()] lists the members that
#'   drive each score.
#' * Sets and files: [read_gmt()] and [write_gmt()]; sets are also taken as
#'   named lists, long data frames and `GeneSetCollection`s; [wks_map_ids()]
#'   maps their members to the features' kind of id.
#' * Comparing groups: [wks_compare()] tests, set by set, whether groups of
#'   profiles score differently, cell by cell or donor by donor.
#' * Pictures: [wks_walk()] and its `plot()` show the walk behind one score;
#'   [plot()][plot.wks_scores] and [wks_heatmap()] draw the scores.
#' * Results: [as.data.frame()][as.data.frame.wks_scores] gives long form;
#'   an experiment in gives an experiment out
#'   ([as.data.frame()][as.data.frame.SummarizedExperiment] takes it too).
#' * Parallel and clusters: blocks of profiles run under your
#'   [future::plan()] or a `BiocParallelParam`; [wks_cluster_template()]
#'   gives Slurm and SGE job templates for batch schedulers, and
#'   [wks_cluster_clean()] removes the registries of calls that are gone.
#'
#' @section Ties and ids in brief:
#' Tied values (the zeros of single-cell data) are walked as `ties =` says.
#' The default, `"orders"`, averages the scores of four orders of the largest
#' run of tied features, set by the features' names, so a score follows the
#' features by name, never the order of the rows, and random sets score about
#' 0 whatever a cell's depth; `"expected"` walks the mean over every order,
#' `"average"` gives a run of ties one shared place, `"stable"` walks ties by
#' row and `"random"` by one seeded random order (see the Ties section of
#' [wks_score()]).
#'
#' Set members are matched to feature names exactly, so both must use the
#' same kind of id (symbols, Entrez or Ensembl ids); Ensembl and RefSeq
#' version suffixes such as `.12` are ignored when only one side carries
#' them. Numbers are read as row positions only with `positions = TRUE`.
#'
#' @keywords package
#' @useDynLib Varnolitex, .registration = TRUE
#' @useDynLib Varnolitex_kernels, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  when_loaded("SummarizedExperiment", register_experiment_methods)
}

# Runs `f` once the namespace `package` is loaded: now, or when it loads.
when_loaded <- function(package, f) {
  if (isNamespaceLoaded(package)) f()
  setHook(packageEvent(package, "onLoad"), function(...) f())
}
