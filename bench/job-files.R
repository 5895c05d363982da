# What a batch job is sent for an on-disk `x` as the profiles grow: the
# size of each block file and the memory each job asks for, without running
# a job. A TENx file of 20,000 genes x 50,000 cells is bound to itself by
# columns to make 50k to 1M cells (BENCH_JOB_FILES_CELLS, in thousands),
# scored against 2,000 sets under batchtools' interactive functions; the
# call stops once its jobs are about to be submitted. Prints a table;
# asserts nothing. Run from the package root: Rscript bench/job-files.R
suppressPackageStartupMessages({
  library(Varnolitex)
  library(HDF5Array)
  library(future.batchtools)
})
thousands <- as.numeric(strsplit(Sys.getenv("BENCH_JOB_FILES_CELLS", "50,200,1000"), ",")[[1]])
dir <- tempfile("job-files")
dir.create(dir)
file <- file.path(dir, "tenx.h5")
genes <- 20000L
cells <- 50000L
# Written by another process: HDF5Array cannot open, in the process that
# wrote it, a TENx group it has just written.
make_input <- sprintf('
  suppressPackageStartupMessages(library(HDF5Array))
  set.seed(1)
  genes <- %1$dL; cells <- %2$dL
  sink <- TENxRealizationSink(c(genes, cells), list(sprintf("G%%05d", seq_len(genes)),
                              sprintf("cell%%07d", seq_len(cells))), filepath = "%3$s",
                              group = "atlas", level = 1L)
  for (start in seq(1L, cells, by = 5000L)) {
    j <- start:(start + 4999L)
    block <- Matrix::rsparsematrix(genes, length(j), 0.002)
    block@x <- abs(block@x)
    write_block(sink, ArrayViewport(c(genes, cells),
                                    IRanges::IRanges(c(1L, start), c(genes, max(j)))), block)
  }
  close(sink)', genes, cells, file)
system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(make_input)))
one <- TENxMatrix(file, "atlas")
sets <- lapply(1:2000, function(i) sample(rownames(one), sample(15:500, 1)))
names(sets) <- sprintf("s%04d", seq_along(sets))
options(future.cache.path = file.path(dir, "cache"))
plan(batchtools_interactive)
rows <- list()
for (k in thousands) {
  copies <- ceiling(k * 1000 / cells)
  x <- do.call(cbind, rep(list(one), copies))[, seq_len(k * 1000)]
  colnames(x) <- sprintf("cell%08d", seq_len(ncol(x)))
  got <- NULL
  try(withCallingHandlers(wks_score(x, sets), message = function(m) {
    said <- conditionMessage(m)
    if (!grepl("^Scoring", said)) return()
    blocks <- list.files(getOption("future.cache.path"), "^block-[0-9]+[.]rds$",
                         recursive = TRUE, full.names = TRUE)
    sizes <- file.size(blocks)
    got <<- data.frame(cells = format(ncol(x), big.mark = ","), blocks = length(blocks),
                       block_file_kb = round(max(sizes) / 1024, 1),
                       all_files_mb = round(sum(sizes) / 2^20, 1),
                       asked = regmatches(said, regexpr("[0-9,]+ MB each", said)))
    stop("enough")
  }), silent = TRUE)
  rows[[length(rows) + 1L]] <- got
}
cat(sprintf("TENx %s genes, 2,000 sets; package from %s\n", format(genes, big.mark = ","),
            find.package("Varnolitex")))
print(do.call(rbind, rows), row.names = FALSE)
unlink(dir, recursive = TRUE)
