# Centers and scales computed per feature from a 47,192 x 271 matrix (about
# 101 MB dense): seconds and peak resident memory above the input, each call
# in a fresh process (Linux; VmHWM after a reset of the peak). Run from the
# package root: Rscript bench/centres.R. Prints figures; asserts nothing.
child <- Sys.getenv("BENCH_CENTRES_CHILD")
if (nzchar(child)) {
  suppressPackageStartupMessages(library(Varnolitex))
  source("bench/workloads.R")
  parts <- strsplit(child, ":")[[1]]
  x <- workload_single_cell()$x
  if (parts[1] == "sparse") x <- Matrix::Matrix(x, sparse = TRUE)
  profiles <- Varnolitex:::as_profiles(x)
  invisible(gc())
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  writeLines("5", "/proc/self/clear_refs")
  before <- status("VmRSS")
  s <- system.time(suppressMessages(
    Varnolitex:::standardisers(parts[2], parts[3], profiles)))[["elapsed"]]
  cat(sprintf("%s,%.1f,%.3f,%.1f\n", child, as.numeric(object.size(x)) / 2^20, s,
              status("VmHWM") - before))
  quit(save = "no")
}
cases <- c("dense:median:mad", "dense:mean:sd", "sparse:median:mad", "sparse:mean:sd")
rows <- lapply(cases, function(case) {
  out <- system2(file.path(R.home("bin"), "Rscript"), "bench/centres.R", stdout = TRUE,
                 env = paste0("BENCH_CENTRES_CHILD=", case))
  read.csv(text = out[grepl(",", out)], header = FALSE,
           col.names = c("input", "input_mb", "seconds", "peak_mb_above"))
})
print(do.call(rbind, rows), row.names = FALSE)
