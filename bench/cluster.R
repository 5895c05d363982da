# Time of one wks_score() call on a workload of 20,000 features x
# BENCH_PROFILES profiles (5,000 by default, about a minute on one core) x
# 5,000 sets: sequentially, on multisession workers, and as Slurm jobs under
# batchtools_slurm (x sent with the jobs, or written once to `scratch`) and
# BatchtoolsParam, at 2 and 4 jobs. Needs the test Slurm of tools/slurm.sh
# (source its env file first). Prints a table; asserts nothing.
# Run from the package root: Rscript bench/cluster.R
suppressPackageStartupMessages({
  library(Varnolitex)
  library(future.batchtools)
})
profiles <- as.integer(Sys.getenv("BENCH_PROFILES", "5000"))
set.seed(1)
n <- 20000
x <- matrix(rnorm(n * profiles), n,
            dimnames = list(paste0("g", seq_len(n)), paste0("c", seq_len(profiles))))
sets <- lapply(1:5000, function(i) sample(rownames(x), sample(15:300, 1)))
names(sets) <- paste0("s", seq_along(sets))
scratch <- tempfile("scratch")
dir.create(scratch)
options(future.cache.path = tempfile("cache"), Varnolitex.job_profiles = 1)
template <- wks_cluster_template("slurm")

seconds <- function(f) {
  start <- Sys.time()
  value <- suppressMessages(f())
  list(time = as.numeric(Sys.time() - start, units = "secs"), value = value)
}
rows <- list()
want <- NULL
run <- function(backend, workers, f) {
  got <- seconds(f)
  if (is.null(want)) want <<- got$value
  rows[[length(rows) + 1L]] <<- data.frame(backend = backend, workers = workers,
                                           seconds = round(got$time, 1),
                                           identical = identical(got$value, want))
  print(rows[[length(rows)]])
}

plan(sequential)
run("sequential", 1, function() wks_score(x, sets))
for (k in c(2, 4)) {
  plan(multisession, workers = k)
  run("multisession", k, function() wks_score(x, sets))
  plan(batchtools_slurm, template = template, workers = k, resources = list(walltime = 3000))
  run("batchtools_slurm", k, function() wks_score(x, sets))
  run("batchtools_slurm, scratch", k, function() wks_score(x, sets, scratch = scratch))
  plan(sequential)
  param <- BiocParallel::BatchtoolsParam(workers = k, cluster = "slurm", template = template,
                                         resources = list(walltime = 3000))
  run("BatchtoolsParam", k, function() wks_score(x, sets, BPPARAM = param))
}
table <- do.call(rbind, rows)
table$vs_multisession <- round(table$seconds /
                                 table$seconds[match(paste("multisession", table$workers),
                                                     paste(table$backend, table$workers))], 2)
cat(sprintf("\n%s features x %s profiles x %s sets\n", format(n, big.mark = ","),
            format(profiles, big.mark = ","), format(length(sets), big.mark = ",")))
print(table, row.names = FALSE)
