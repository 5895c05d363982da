# Peak resident memory of one call, in a fresh process, above what the
# process held once its inputs were made. Usage: Rscript bench/peak.R CALL
# where CALL is one of the names below (the hdf5 ones take the file's path
# next). Prints megabytes.
source("bench/workloads.R")
native <- Varnolitex:::wks_native
call <- commandArgs(TRUE)[1]
w <- switch(sub("_.*", "", call),
            profile = workload_profile(), matrix = workload_matrix(), sparse = workload_sparse(),
            hdf5 = workload_hdf5(commandArgs(TRUE)[2]),
            centers = list(profiles = Varnolitex:::as_profiles(workload_single_cell()$x)))
run <- switch(call,
  profile_rank = function() native(w$values, list(), w$centers, w$scales),
  profile_call = function() native(w$values, w$sets, w$centers, w$scales),
  matrix_score = function() wks_score(w$x, w$sets1, ties = "stable"),
  sparse_score = function() wks_score(w$x, w$sets1, ties = "stable"),
  hdf5_score = function() wks_score(w$x, w$sets1),
  hdf5_whole = function() wks_score(as.matrix(w$x), w$sets1),
  centers_mean_sd = function() suppressMessages(Varnolitex:::standardisers("mean", "sd", w$profiles)),
  centers_median_mad = function() suppressMessages(Varnolitex:::standardisers("median", "mad", w$profiles))
)
kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
before <- kb("VmRSS")
invisible(run())
cat((kb("VmHWM") - before) / 1024, "\n")
