#' Score feature sets against profiles
#'
#' For every set and profile, `wks_score()` standardises the profile as
#' `(x - center) / scale`, orders its features from the highest standardised
#' value down, and walks that ordering: each member of the set raises a
#' running sum by a weight proportional to the absolute value of its centred
#' rank, each other feature lowers it by a constant step. The score is the sum
#' of the highest and the lowest points of the walk: near 1 when the set's
#' members sit at the top of the profile, near -1 at the bottom, near 0 when
#' they are spread out or split between both ends.
#'
#' Each profile is scored by the package's native scoring routine ("the
#' routine" on these help pages): given one profile, the sets as row
#' positions and one center and scale per feature, it standardises, orders
#' the features stably (ties by row) and walks every set. Everything else
#' (matching names, the tie modes, computed centers and scales, blocks of
#' profiles, parallel backends) happens in R around it.
#'
#' Set members are matched to the features once per call, all sets in one
#' pass. Names that are not among the features are dropped, and so are
#' repeated members; when no member of any set matches a feature, a warning
#' shows a few members beside a few feature names. Sets that keep fewer than
#' `min_size` or more than `max_size` members are left out, with a message
#' saying how many and what share of all members matched (silence it with
#' [suppressMessages()]).
#'
#' @section Names and positions:
#' Members are feature names. Numbers in `sets` are row positions (counted
#' from 1) when `x` has no feature names; when it has names, numbers are
#' refused unless `positions = TRUE`, so that numeric ids such as Entrez gene
#' ids are never silently taken for rows. Give such ids as names, for example
#' `lapply(sets, as.character)`. Positions outside `1..nrow(x)` are an error.
#'
#' @section Ties:
#' Features with equal standardised values (zeros in single-cell counts, most
#' often) are tied, and `ties` says how the walk passes them. Under every
#' mode a profile without ties is scored by the routine itself, bit for bit,
#' and scores are identical whatever the plan and block size.
#'
#' * `"orders"` (the default): the mean of the routine's scores on four
#'   orders of the tied features. The features are listed once, by a 32-bit
#'   hash of their names (FNV-1a of the UTF-8 bytes, the same on every
#'   platform, then the names themselves); tied features are walked in that
#'   list's order. A profile's largest run of tied features (the value most
#'   features hold, the zeros on single-cell data; of equal counts the lowest
#'   value) is walked in four orders: as listed; turned half way round, so
#'   that the run's features whose hash is 2^31 or more come first; and each
#'   of the two reversed. Other runs keep the listed order. Each order is
#'   scored by the routine's own walk and the score is `(((s1 + s2) + s3) +
#'   s4) / 4`. Every order is a uniform draw of the run's orders, so the
#'   score is an unbiased estimate of the mean score over all of them, and
#'   the four together are about as precise as 60 random orders. Scores are
#'   deterministic and follow the features by name (`x[perm, ]` gives
#'   identical scores); without feature names the list hashes the row
#'   numbers, so the order of the rows matters. [wks_walk()] draws the mean
#'   of the four orders' walks and [wks_leading_edge()] takes the edge in
#'   each order (see their help).
#' * `"expected"`: the walk averaged over every order of the
#'   tied features. Within a block of t tied places that holds h members of
#'   the set, each place carries h/t of a hit, weighing that place's own
#'   absolute centred rank, and 1 - h/t of a miss; the walk passes every
#'   place of the block, and its highest and lowest points are taken over the
#'   whole walk, inside blocks too. The members' total weight is that of
#'   `"average"` (h times the block's mean absolute centred rank); only the
#'   path inside blocks differs. Scores depend on the values only, never on
#'   the order of the rows (`x[perm, ]` gives identical scores).
#' * `"average"`: tied features form a block that takes one place in the
#'   walk. Each member in a block weighs the mean absolute centred rank of
#'   the block's positions in the ranking, and the walk adds the block's hits
#'   and subtracts its misses together, so its highest and lowest points are
#'   taken only at block ends. Scores do not depend on the order of the rows,
#'   bit for bit. The start at 0, the tail and the empty, full and
#'   weight-sum-0 sets follow the routine's rules.
#' * `"stable"`: the routine on the rows as given: tied features are walked
#'   from the last row to the first (`wks_walk(c(a = 0, b = 0, c = 0), "a",
#'   ties = "stable")` walks c, b, a). Scores depend on the order of the
#'   rows, and in one direction: when members sit in earlier rows than the
#'   tied non-members (as with sorted gene ids, where annotated genes tend to
#'   come first), tied members are walked last and their sets are pulled
#'   down. When more than 10% of a profile's features share one value, a
#'   warning says how many profiles are affected; no other mode warns of
#'   ties.
#' * `"random"`: ties broken by one random order of the features, the same
#'   for every profile: one number is drawn from R's random number generator
#'   and the features are ordered by a hash of their names seeded with it, a
#'   hash that does not depend on the platform. [set.seed()] reproduces the
#'   scores, and at a fixed seed they do not depend on the order of the rows.
#'   Without feature names the features are put in a random permutation of
#'   the rows instead, so the order of the rows matters again. Each score
#'   carries the noise of that one order.
#'
#' When to choose which:
#'
#' | data | mode |
#' | --- | --- |
#' | single-cell or other zero-heavy data, any comparison between profiles or between sets | `"orders"` |
#' | one walk per score whose extremes add up to it (the mean walk), at a small bias for small sets | `"expected"` |
#' | scores comparable with earlier versions of the package, whose default it was | `"average"` |
#' | the routine's scores on the rows exactly as given | `"stable"` |
#' | one random order of the ties, as where ties are broken at random | `"random"` |
#' | profiles without ties (most bulk data after centring) | any: all give the same scores |
#'
#' Why `"orders"` is the default: random sets should score about 0 in every
#' cell, whatever the cell's depth. Measured on HSMMSingleCell as log2(FPKM +
#' 1), scored as given, with 2,000 random sets of each size, against the
#' mean of 100 `"random"` orders (`data-raw/ties-depth.R` prints the whole
#' table, with the Gene Ontology AUCs):
#'
#' | matrix | mode | mean, 15 / 50 / 200 | cells' means, 15 | cor(cell mean, detected genes), 15 / 50 / 200 | excess spread over depth fifths, 15 / 50 / 200 | bias / noise against the 100-order mean, 15 | cost, x `"stable"` |
#' | --- | --- | --- | --- | --- | --- | --- | --- |
#' | all 47,192 genes (84% zeros) | 100-order mean | +0.003 / -0.003 / -0.000 | -0.003..+0.009 | +0.34 / -0.08 / +0.02 | 0 | 0 | 100 |
#' | | `"orders"` | +0.003 / -0.003 / -0.000 | -0.003..+0.009 | +0.35 / -0.04 / +0.01 | 0.000 / 0.000 / 0.000 | +0.000 / 0.027 | 2.1 |
#' | | `"expected"` | +0.026 / +0.005 / -0.000 | -0.008..+0.050 | +0.97 / +0.96 / +0.81 | 0.025 / 0.016 / 0.004 | +0.023 / 0.027 | 0.8 |
#' | | `"average"` | +0.101 / +0.105 / +0.107 | +0.058..+0.124 | +0.97 / +0.98 / +0.98 | 0.026 / 0.028 / 0.026 | +0.098 / 0.052 | 0.7 |
#' | | `"stable"` | -0.002 / -0.001 / -0.003 | -0.011..+0.009 | +0.41 / -0.21 / +0.26 | 0.002 / 0.001 / 0.001 | -0.005 / 0.166 | 1 |
#' | | `"random"` | +0.007 / -0.001 / -0.001 | +0.001..+0.014 | +0.32 / +0.01 / +0.02 | 0.000 / 0.000 / 0.000 | +0.004 / 0.166 | 1 |
#' | filtered, 11,441 genes (42% zeros) | 100-order mean | +0.003 / -0.001 / -0.000 | -0.004..+0.012 | +0.03 / +0.03 / +0.06 | 0 | 0 | 100 |
#' | | `"orders"` | +0.003 / -0.001 / -0.000 | -0.005..+0.013 | +0.07 / +0.03 / +0.09 | 0.000 / 0.000 / 0.000 | +0.000 / 0.019 | 2.5 |
#' | | `"expected"` | +0.060 / +0.034 / +0.015 | +0.018..+0.070 | -0.63 / -0.46 / -0.34 | 0.015 / 0.006 / 0.002 | +0.056 / 0.025 | 2.3 |
#' | | `"average"` | +0.089 / +0.083 / +0.074 | +0.018..+0.136 | -0.97 / -0.97 / -0.96 | 0.069 / 0.087 / 0.101 | +0.086 / 0.045 | 2.2 |
#' | | `"stable"` | +0.005 / -0.002 / +0.000 | -0.005..+0.013 | +0.00 / +0.19 / +0.02 | 0.001 / 0.001 / 0.000 | +0.002 / 0.104 | 1 |
#' | | `"random"` | +0.003 / -0.001 / -0.000 | -0.009..+0.012 | +0.17 / -0.11 / +0.15 | 0.001 / 0.001 / 0.000 | -0.000 / 0.104 | 1 |
#'
#' (The filtered matrix is the vignette's: FPKM of at least 1 in at least
#' 10% of cells. Cost is the time of one call on the random sets against
#' `"stable"`'s; "random" is one draw.) Under `"expected"` the score of the
#' mean walk is not the mean score: the highest and lowest points of a walk
#' through random orders lie beyond those of the mean walk, by more the more
#' members sit in the zeros, so small sets score above 0, more in cells
#' that detect more genes on the full matrix. `"orders"` has no such bias;
#' what it keeps is noise: a score differs from the mean over all orders of
#' its tie run by about 0.021 / 0.013 / 0.007 (sd, for 15 / 50 / 200
#' members, full matrix; the figures above include the 100-order mean's own
#' noise), and since every profile uses the same list, a set's error repeats
#' from cell to cell. Its one figure off the targets it was built for: on the
#' full matrix the means of 15-member random sets correlate +0.35 with the
#' cells' detected genes, where the mean of 100 orders itself gives +0.34,
#' over cells' means that span only 0.012. The Gene Ontology AUCs of 72 h
#' against 0 h cells (muscle contraction, sarcomere organisation, DNA
#' replication) are within 0.013 of the 100-order mean's under `"orders"`.
#'
#' Cost: a tied profile is walked by compiled code under `"orders"`,
#' `"expected"` and `"average"`. `"orders"` ranks each profile once and walks
#' every set in four orders: about 2 to 2.5 times `"stable"` per profile on
#' single-cell, sparse and dense data (`bench/ties.R` prints the figures).
#'
#' Worked by hand: with `x <- c(a = 3, b = 2, g1 = 0, g2 = 0, g3 = 0, n1 =
#' 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, c = -1)` and the set `c("g1", "g2",
#' "g3")`, the eight zeros hold the centred ranks -4 to 3, so under
#' `"average"` each member weighs 2; the walk falls to -0.25 after a and b,
#' ends the block of zeros at 0.125 and ends at 0: the score is -0.125,
#' whatever the order of the rows, and `"expected"` gives -0.125 too (under
#' `"stable"` it is -0.75, and 0.5 for the rows reversed). `"orders"` walks
#' the zeros as n2 n5 g2 g3 n1 g1 n3 n4, n1 g1 n3 n4 n2 n5 g2 g3 and those
#' two reversed, scoring -0.125, -0.5278, -0.125 and 0.125: -0.1632. With
#' `x <- c(a = 5, b = 4, c = 3, d = 2)` followed by 16 zeros `z1` to `z16`
#' and the set `c("z1", "z2", "z3")`, `"expected"` gives -0.3041,
#' `"average"` -0.2353 and `"orders"` -0.2353 as well (from 0.4118, -0.4118,
#' -0.8824 and -0.0588). The examples below check these.
#'
#' @section Reading single-cell scores:
#' With the default `center = 0`, a score says where a set's members sit
#' inside each profile: among the genes a cell expresses, a set of genes that
#' many cells express ranks high in every cell. Between cells the raw scores
#' are then dominated by how many of a set's members each cell detects, so
#' a set can look significant in every cell. To compare cells, compare each
#' set with itself: centre the scores of each set across the cells (as
#' [wks_heatmap()] draws them by default), or standardise the genes across
#' the cells with `center = "mean"` (and `scale = "sd"`), which asks where a
#' set sits relative to each gene's own level (`vignette("varnolitex")`
#' scores Gene Ontology processes so).
#'
#' @section Computed centers and scales:
#' `center` and `scale` given by name are computed for each feature across
#' all profiles of `x` (at least two), reading a block of about half a million
#' values of feature rows at a time, so a sparse matrix is never densified
#' whole and memory beyond the input stays near one block and the results:
#' `"mean"` as [base::rowMeans()], `"median"` as [stats::median()], `"sd"`
#' as [stats::sd()] (dividing by the number of profiles minus 1) and `"mad"`
#' as [stats::mad()] with its defaults (around the median, times 1.4826),
#' whatever `center` is. Features whose spread is 0 (constant features) are
#' scaled by 1, with a message saying how many. A feature with missing values,
#' or with infinite ones for `"mean"` or `"sd"`, is refused and named. On
#' single-cell data most genes are 0 in most cells and so have a MAD of 0:
#' `"mad"` scales them by 1 and leaves their zeros tied. The scores are those of passing the same
#' per-feature vectors explicitly.
#'
#' @param x Profiles of numeric feature values: a named numeric vector (one
#'   profile), or a numeric matrix, data frame of numeric columns, sparse
#'   `dgCMatrix`, `DelayedMatrix` (such as an `HDF5Matrix`),
#'   `SummarizedExperiment` (such as a `SingleCellExperiment`),
#'   `ExpressionSet` (its [Biobase::exprs()]) or `Seurat` object (the
#'   normalised data of an assay), with features in rows and profiles in
#'   columns, row names being feature names. Logical and integer values count
#'   as numbers, and `bit64::integer64` values as the numbers they hold.
#'   Sparse and delayed matrices are densified a block of columns at a time,
#'   never whole.
#' @param sets The feature sets: a named list of character vectors of feature
#'   names (or of feature positions, see below); a data frame with one row per
#'   (set, feature) pair; the path of a GMT file (see [read_gmt()]), as a
#'   single unnamed string; or a `GeneSetCollection` from \pkg{GSEABase}. A
#'   data frame's set column is the first one named `set`, `set_name`,
#'   `set_id`, `gene_set`, `geneset`, `gs_name`, `pathway` or `term`, and its
#'   feature column the first one named `feature`, `feature_name`,
#'   `feature_id`, `gene`, `gene_name`, `gene_symbol`, `symbol`, `gene_id`,
#'   `entrez_id`, `ensembl_id` or `member` (ignoring case, with dots as
#'   underscores); when either is missing, the first two columns are set and
#'   feature.
#'
#'   A signed set (an up/down signature) is given as `list(up = ..., down =
#'   ...)` in place of a vector, as in `list(EMT = list(up = c(...), down =
#'   c(...)))`, or as rows of a long data frame with a column `direction` or
#'   `sign` holding `"up"` or `"down"` (or 1 and -1); plain and signed sets
#'   can be mixed, and rows with a missing direction belong to plain sets. A
#'   signed set scores `(score(up) - score(down)) / 2`, which stays between
#'   -1 and 1. Each half is matched, filtered by size and scored as a set of
#'   its own; the set is kept only when both halves pass `min_size` and
#'   `max_size`.
#' @param center A number, one value per feature (matched by name when
#'   named), or `"mean"` or `"median"` to compute it per feature. Must be
#'   finite. The defaults `center = 0` and `scale = 1` leave the values as
#'   they are, so each profile is ranked by its values alone, as suits
#'   values already comparable across features (log fold changes, z-scores).
#'   Centring each feature on its level across the profiles (`"mean"`,
#'   `"median"`, or a vector such as [base::rowMeans()] of a larger data set)
#'   ranks instead what a profile holds more or less of than the others do;
#'   see the Ties section for what it does to tied zeros. Give values on a
#'   scale where a difference means the same for every feature, such as
#'   log-normalised expression (`log2(counts + 1)`, logcounts) or log fold
#'   changes: ranks within a profile are the same for counts and their
#'   logarithms, but a mean across profiles is not, and on raw counts
#'   `center = "mean"` is dominated by a few very high values.
#' @param scale A number, one value per feature (matched by name when named),
#'   or `"sd"` or `"mad"` to compute it per feature. Must be positive and
#'   finite.
#' @param min_size,max_size The smallest and largest set size, after
#'   matching, that is scored; by default every set with at least one member
#'   among the features, so that no set is left out without being asked
#'   for. Gene-set analyses usually keep sets of 5-15 to 500 genes (the
#'   examples do), since small sets vary a lot by chance and very large ones
#'   say little. With `min_size = 0`, sets with no matching member are kept and
#'   score -1 (the routine's convention for an empty set), with a message
#'   saying how many.
#' @param ties How tied standardised values are walked: `"orders"` (the
#'   default) averages the scores of four orders of the largest run of tied
#'   features, set by their names; `"expected"` walks the mean over all
#'   their orders, `"average"` gives them one shared place, `"stable"`
#'   orders them by row and `"random"` by a seeded hash of the feature names
#'   (see the Ties section of [wks_score()]).
#' @param positions `TRUE` to read numbers in `sets` as row positions of `x`
#'   even though `x` has feature names.
#' @param block_size The number of profiles (columns) scored together, which
#'   bounds the memory a block takes once densified. By default a block's
#'   values and its scores together take about 32 MB (for a `DelayedMatrix`,
#'   at most [DelayedArray::getAutoBlockSize()] bytes of doubles), and there
#'   are at least as many blocks as there are workers.
#' @param assay For a `SummarizedExperiment` `x`, the assay to score, by name
#'   or number (by default `"logcounts"` when it has one, else the first, with
#'   a message naming it); for a `Seurat` object, the assay whose
#'   normalised data (layer or slot `"data"`) is scored (by default its
#'   default assay; a message says when its data are its counts, not yet
#'   normalised).
#' @param new_assay For a `Seurat` object `x`, the name of the assay the
#'   scores are added as.
#' @param BPPARAM `NULL` to score blocks under the current [future::plan()],
#'   or a `BiocParallelParam` (such as `BiocParallel::MulticoreParam(4)`) to
#'   score them through [BiocParallel::bplapply()] with it.
#' @param null `NULL` for scores alone; K, the number of random sets per
#'   size against which each score's significance is judged (such as 1000);
#'   or [wks_null()] to choose how they are drawn. Where the profiles are
#'   zero-heavy (at least a quarter of the values of `x` are 0, as in single
#'   cells), `null = K` draws random sets matched to the members' expression;
#'   elsewhere random features alike. See [wks_p()] for what each null is,
#'   assumes, costs and reports.
#' @param null_sizes The sizes of the null's random sets; by default at most
#'   6 of the kept sets' sizes, spread evenly in log-size (see [wks_p()]).
#' @param out `NULL` to return the scores in memory, or the path of an HDF5
#'   file to create (such as `"scores.h5"`), for results larger than memory:
#'   the scores are written to it block by block (dataset `"score"`) and
#'   returned as an HDF5-backed `DelayedMatrix` of sets by profiles (for a
#'   `SummarizedExperiment` or `ExpressionSet` `x`, the experiment described
#'   under Value, whose assay `score` is one), with the same values as in
#'   memory. The file is written under a temporary
#'   name beside `out` and renamed once complete, so a call that fails leaves
#'   nothing under that name; an existing file is never replaced. Each
#'   worker or batch job writes its blocks' scores where it scores them, to
#'   a part file in a hidden folder beside `out` (a job, to its registry),
#'   read back once written; one process of the call's copies each part into
#'   the file as it comes and reads it back, so the calling session holds no
#'   more than a few blocks' scores and writing keeps up with the workers.
#'   The result is one self-contained file, its dataset `"score"` stored
#'   uncompressed in chunks of 256 sets by 512 profiles, so that a
#'   profile's scores and a set's across all profiles are both read in
#'   little time; scores are doubles that gzip shrinks by 4 to 12% only, at
#'   15 to 25 times the writing time (`bench/out-write.R`). Needs
#'   \pkg{HDF5Array}.
#' @param scratch `NULL`, or an existing folder that every worker can read
#'   (on a cluster, on a shared file system). An `x` held in memory is then
#'   written there once as an HDF5 file, which each worker or job reads its
#'   own blocks from instead of being sent them, and which is removed when
#'   the call ends. Ignored for an `x` already on disk. Needs \pkg{HDF5Array}.
#' @param resume `NULL`, or the registry folder that a failed call on a batch
#'   scheduler kept, as its error names it: the same call then submits jobs
#'   only for the blocks not scored there (see "Batch schedulers").
#' @return Scores of class `wks_scores`: for a vector `x`, a numeric vector
#'   with one score per kept set, named by set; otherwise a numeric matrix with
#'   one row per kept set and one column per profile. The attribute `set_size`
#'   holds each kept set's size after matching, the attribute `description`
#'   the kept sets' descriptions when `sets` has them (see [read_gmt()]), the
#'   attribute `members` each kept set's members after matching, and
#'   [as.data.frame()] gives the scores in long form. Subsetting gives plain numbers.
#'   With signed sets, the attributes `size_up` and `size_down` hold each
#'   set's halves' sizes (`NA` for plain sets), and `set_size` their sum. With
#'   `null`, the attributes `p`, `z` and `fdr` hold matrices (vectors for one
#'   profile) shaped as the scores, read by [wks_p()], [wks_z()] and [wks_fdr()].
#'
#'   For a `SummarizedExperiment` `x` (or a `SingleCellExperiment`) or an
#'   `ExpressionSet`, a `SummarizedExperiment` of sets by profiles: its assay
#'   `score` is the plain matrix of scores, its `colData` is that of `x` (the
#'   `pData()` of an `ExpressionSet`), its `rowData` holds each set's
#'   `set_size`, its `members` after matching and its `description` (when the
#'   sets carry descriptions), and `metadata()$varnolitex` records how the
#'   scores were made, one line per fact when printed: the package
#'   `version`, the `assay` read, `ties`, `center` and `scale` (their name,
#'   or `"given"`), `min_size`, `max_size`, the number of `sets` given and of
#'   `sets_dropped` by size. [as.data.frame()] and [plot()] take
#'   it, and it goes back into a `SingleCellExperiment` as
#'   `SingleCellExperiment::altExp(sce, "sets") <- result` or
#'   `SingleCellExperiment::reducedDim(sce, "sets") <- t(assay(result))`.
#'
#'   For a `Seurat` object `x`, `x` with the scores added as the assay
#'   `new_assay` (its `data`), one feature per set: Seurat's own plots and
#'   tests take them as they take genes. Set names with `"_"` or `"|"`,
#'   which Seurat does not allow, are written with `"-"`; the feature
#'   metadata of the assay keeps each set's name as given (`set`), its
#'   `set_size` and its `description`, and its `misc` slot the record above.
#'   With `null`, the p-values, z-scores and FDRs are added beside it as the
#'   assays `<new_assay>_p`, `<new_assay>_z` and `<new_assay>_fdr` (the same
#'   features), which [wks_p()], [wks_z()] and [wks_fdr()] read.
#'
#' @section Parallel and distributed scoring:
#' Blocks of profiles are scored where the user's [future::plan()] says:
#' sequentially by default, in several processes (`multicore`,
#' `multisession`), or on other machines (`cluster`, and batch schedulers
#' through \pkg{future.batchtools}). With `BPPARAM`, they are scored through
#' \pkg{BiocParallel} instead. With several workers there are at least four
#' blocks per forked worker and two per other worker (sending a block to
#' another process costs time), and a worker takes the next block when it
#' finishes one; unless `block_size` is given, the blocks narrow steadily towards the
#' end (the last a third as wide as the first), so that no worker waits long
#' for the slowest. Work of a few hundred thousand
#' features and members in all (for example 10 profiles of 20,000 features)
#' is scored in the calling process under every plan but a batch scheduler's,
#' and with a `MulticoreParam`, since starting workers would take longer; a
#' call of at most 4 profiles of at most 2^18 values in all, without `block_size`, `BPPARAM`, `out` or
#' `scratch`, is scored there without progress. Results are identical, bit
#' for bit, whatever the backend and the block size.
#'
#' Under the `multicore` plan and with a `MulticoreParam`, the workers are
#' forked once per call, after the sets are matched: they read the sets and
#' `x` in place and are sent only the number of each block (of the
#' `MulticoreParam`, only the number of workers is used). The calling
#' process scores blocks too, so `n` workers take `n - 1` forks. Other
#' workers are sent their blocks of `x`; the matched sets go to each worker once per
#' call. Under the sequential plan a block is extracted only when it is
#' scored. An on-disk `DelayedMatrix` (such as an `HDF5Matrix` or a
#' `TENxMatrix`, whose blocks, cut to their columns, are smaller than their
#' values) is not extracted here: each worker reads its own blocks from the
#' file, so the file must be reachable from the workers.
#'
#' A worker that dies (killed, or out of memory) ends the call with an error
#' of class `varnolitex_backend_error` naming the profiles it was scoring
#' (its fields `profiles` and `unscored` number them; `backend_message` keeps
#' what the backend said); no partial scores are returned, and the session
#' can score again at once.
#'
#' @section Batch schedulers:
#' Under a \pkg{future.batchtools} plan (such as `batchtools_slurm`) or a
#' `BiocParallel::BatchtoolsParam`, blocks are scored as batch jobs that the
#' call submits itself through \pkg{batchtools}, with the plan's or the
#' parameter's template, resources and number of workers. The scorer
#' is written once per call; every job is submitted before any is waited
#' for; a message says how many jobs there are. There are at most as many
#' jobs as workers, and no job holds fewer than 250 profiles (set another
#' floor with `options(Varnolitex.job_profiles = )`), since a job takes
#' seconds to start. Unless the resources give `memory`, each job asks for
#' memory in megabytes worked out from its size: 160 MB for R (640 MB for
#' jobs that read HDF5), plus 24 bytes per value of a block, plus 16 bytes
#' per score of a block, plus twice its largest block file and twice the
#' scorer, rounded up to 100 MB. A job reads its blocks one at a time:
#' its own blocks of an on-disk `x` (or of `x` written to `scratch`);
#' otherwise the blocks sent with it.
#'
#' Jobs are submitted as one array job where \pkg{batchtools} can (Slurm),
#' and each writes every block's scores as soon as it has them, which the
#' call takes as they appear, a few blocks at a time (with `out`, only their
#' place: they are copied into `out` from there, and the registry holds the
#' one copy that `resume` needs); while they wait to be read, the progress
#' message counts them. When a job fails, ends without a result
#' (cancelled, or killed for its limits) or waits for what its scheduler can
#' never give it, the call cancels its other jobs and stops with a
#' `varnolitex_backend_error` that names the job and its profiles; the
#' registry is kept, with the scores written so far, and the error names
#' it. The same call with `resume = ` that folder submits jobs only for the
#' blocks not scored there, and returns the scores a call without failures
#' would have, bit for bit; another `x`, `block_size`, sets or scoring
#' arguments are refused, and kept scores are checked against their digests
#' (see [wks_cluster_clean()], "Kept registries and `resume`"). The registry
#' is removed when the resumed call succeeds, and [wks_cluster_clean()]
#' lists and removes kept ones. An interrupted call or an error in the data (a
#' missing value, say) removes its registry. Jobs check that they load the
#' caller's build of Varnolitex (the same version, R code and compiled code;
#' the same tarball installed elsewhere passes); when they do not, the error
#' says what differs and where each one loaded it from. A job that runs out
#' of memory stops the call with a `varnolitex_memory_error` naming it and
#' the memory it asked for. [wks_cluster_template()] gives job
#' script templates for Slurm and SGE.
#'
#' @section Progress:
#' Progress is signalled through \pkg{progressr}, one step for matching the
#' sets and one per profile; it is shown only when the user asks, with
#' [progressr::handlers()] or [progressr::with_progress()] (in `Rscript`,
#' also `options(progressr.enable = TRUE)`). Steps taken on
#' workers reach the user under the sequential, multisession, multicore and
#' cluster plans and under `BiocParallel::SerialParam()`; under batch
#' schedulers (see above) progress advances as each block's scores appear;
#' other `BiocParallel` backends do not pass them on, so use their own progress
#' bar (`progressbar = TRUE`).
#' @seealso [Varnolitex-package] for the functions by task;
#'   [read_gmt()] and [write_gmt()] for set files; [wks_p()], [wks_z()] and
#'   [wks_fdr()] for significance; [wks_walk()] for the walk behind one score
#'   and [wks_leading_edge()] for the members that drive it;
#'   [wks_heatmap()] and [plot()][plot.wks_scores] for pictures;
#'   [wks_compare()] for which sets differ between groups of profiles;
#'   [wks_map_ids()] for sets in another kind of id than the features;
#'   [as.data.frame()][as.data.frame.wks_scores] for the long form;
#'   `vignette("questions")` and `vignette("parallel")`.
#' @export
#' @examples
#' profiles <- read.csv(system.file("extdata", "example-profiles.csv",
#'                                  package = "Varnolitex"), row.names = 1)
#' sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
#' scores <- wks_score(profiles, sets, min_size = 5)
#' scores[1:3, 1:4]
#'
#' # Standardised per feature across the profiles.
#' scores <- wks_score(profiles, sets, center = "median", scale = "mad", min_size = 5)
#'
#' # One profile, sets given by name and by position.
#' x <- c(a = 2.1, b = -0.3, c = 1.7, d = -1.2, e = 0.4)
#' wks_score(x, list(up = c("a", "c"), down = c(2, 4)), positions = TRUE)
#'
#' # The tie modes on the worked cases of the Ties section.
#' x <- c(a = 3, b = 2, g1 = 0, g2 = 0, g3 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0,
#'        n5 = 0, c = -1)
#' by_mode <- sapply(c("orders", "expected", "average", "stable"), function(ties) {
#'   suppressWarnings(wks_score(x, list(g = c("g1", "g2", "g3")), ties = ties))
#' })
#' by_mode
#' reversed <- suppressWarnings(wks_score(rev(x), list(g = c("g1", "g2", "g3")),
#'                                       ties = "stable"))
#' stopifnot(all.equal(unname(by_mode), c(-0.1631944, -0.125, -0.125, -0.75),
#'                     tolerance = 1e-6),
#'           all.equal(unclass(unname(reversed))[1], 0.5))
#' zeros <- c(c(a = 5, b = 4, c = 3, d = 2), setNames(numeric(16), paste0("z", 1:16)))
#' z3 <- list(z = c("z1", "z2", "z3"))
#' stopifnot(round(wks_score(zeros, z3, ties = "expected"), 4) == -0.3041,
#'           round(wks_score(zeros, z3, ties = "average"), 4) == -0.2353,
#'           round(wks_score(zeros, z3), 4) == -0.2353)
wks_score <- function(x, sets, center = 0, scale = 1, min_size = 1, max_size = Inf,
                      ties = c("orders", "expected", "average", "stable", "random"), positions = FALSE, block_size = NULL,
                      assay = NULL, BPPARAM = NULL, null = NULL, null_sizes = NULL,
                      new_assay = "sets", out = NULL, scratch = NULL, resume = NULL) {
  # Checked once the common arguments are, before the sets are read.
  call_frame <- environment()
  check <- function(profiles) {
    out <- check_out(out, profiles)
    if (!is.null(out) && !is.null(null)) {
      abort("`out` holds scores alone, and the significance that `null` asks for is ",
            "computed in memory: give one of them.", class = "varnolitex_out_error")
    }
    check_bpparam(BPPARAM)
    small <- is.null(resume) && small_call(profiles, block_size, BPPARAM, out, scratch)
    # One step for matching the sets, one per profile; the bar ends with
    # this call, not with this check.
    list(out = out, small = small, progress = if (small) quiet_progress else
      progressr::progressor(steps = profiles$n_profiles + 1, envir = call_frame))
  }
  prepared <- prepare_call(x, sets, center, scale, min_size, max_size, ties, positions, assay,
                           new_assay, check, null, null_sizes)
  profiles <- prepared$profiles
  out <- prepared$checked$out
  progress <- prepared$checked$progress
  if (prepared$checked$small) {
    scored <- score_part(local_part(profiles, seq_len(profiles$n_profiles)),
                         profile_labels(profiles), prepared$scoring, quiet_progress)
  } else {
    # Written only once every argument has been checked.
    profiles <- scratch_profiles(profiles, scratch)
    on.exit(unlink(profiles$scratch), add = TRUE)
    progress(message = "scoring profiles")
    scored <- score_blocks(profiles, finished_rows(prepared$kept, prepared$null), block_size,
                           BPPARAM, progress, prepared$scoring, out, resume)
  }
  warn_ties(scored$tied)
  result <- score_result(scored$scores, prepared, center, scale)
  if (!is.null(out)) return(out_scores(x, result))
  as_result(x, result, assay = assay, new_assay = new_assay)
}

# A call small enough to be scored at once in this process, with no future
# plan, progress, column blocks or result store: a few profiles of modest
# length, kept in memory.
# Starting workers or a progress bar would cost more than the scoring.
small_call <- function(profiles, block_size, BPPARAM, out, scratch, few = 4L) {
  is.null(block_size) && is.null(BPPARAM) && is.null(out) && is.null(scratch) &&
    profiles$n_profiles <= few && profiles$n_profiles * profiles$n_features <= 2^18
}

