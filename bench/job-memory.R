# Memory a Slurm job asks for by default against what it uses at its peak
# (maximum resident size, from GNU time around each job's R), for an `x` of
# 20,000 features x 500 profiles against 1,000 sets held in memory (dense,
# sparse), on disk (HDF5), and written to `scratch`: 2 jobs of 250 profiles
# each. Needs the test Slurm of tools/slurm.sh (source its env file first)
# and /usr/bin/time. Prints a table; asserts nothing.
# Run from the package root: Rscript bench/job-memory.R
suppressPackageStartupMessages({
  library(Varnolitex)
  library(future.batchtools)
})
set.seed(1)
n <- 20000
profiles <- 500
x <- matrix(rnorm(n * profiles), n,
            dimnames = list(paste0("g", seq_len(n)), paste0("c", seq_len(profiles))))
sparse <- x
sparse[abs(sparse) < 1] <- 0
sparse <- Matrix::Matrix(sparse, sparse = TRUE)
sets <- lapply(1:1000, function(i) sample(rownames(x), sample(15:300, 1)))
names(sets) <- paste0("s", seq_along(sets))
h5 <- tempfile(fileext = ".h5")
on_disk <- HDF5Array::writeHDF5Array(x, h5, "x", with.dimnames = TRUE)
scratch <- tempfile("scratch")
dir.create(scratch)
peaks <- tempfile("peaks")
dir.create(peaks)
rscript <- tempfile("rscript", fileext = ".sh")
writeLines(c("#!/bin/bash",
             sprintf("exec /usr/bin/time -f %%M -o %s/\"$SLURM_JOB_ID\" Rscript \"$@\"", peaks)),
             rscript)
Sys.chmod(rscript, "755")
options(future.cache.path = tempfile("cache"), Varnolitex.job_profiles = 250)
plan(batchtools_slurm, template = wks_cluster_template("slurm"), workers = 2,
     resources = list(rscript = rscript))
inputs <- list(dense = function() wks_score(x, sets), sparse = function() wks_score(sparse, sets),
               HDF5 = function() wks_score(on_disk, sets),
               scratch = function() wks_score(x, sets, scratch = scratch))
rows <- list()
for (name in names(inputs)) {
  unlink(list.files(peaks, full.names = TRUE))
  asked <- NA_character_
  withCallingHandlers(inputs[[name]](), message = function(m) {
    said <- regmatches(conditionMessage(m), regexpr("[0-9,]+ MB each", conditionMessage(m)))
    if (length(said)) asked <<- sub(" each", "", said)
    invokeRestart("muffleMessage")
  })
  kb <- vapply(list.files(peaks, full.names = TRUE), function(f) as.numeric(readLines(f)[1]), 0)
  rows[[name]] <- data.frame(input = name, asked = asked, jobs = length(kb),
                             peak_mb = round(max(kb) / 1024),
                             ratio = round(as.numeric(gsub("[^0-9]", "", asked)) / (max(kb) / 1024), 2))
}
cat(sprintf("%s features x %s profiles x %s sets, jobs of 250 profiles, Slurm\n",
            format(n, big.mark = ","), profiles, format(length(sets), big.mark = ",")))
print(do.call(rbind, rows), row.names = FALSE)
