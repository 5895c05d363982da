# A synthetic single-cell atlas on disk, in the 10x layout (TENxMatrix), and
# what scoring it costs: cells per second, the peak resident memory of the
# calling process and of its workers or jobs, and the disk the call used
# (its `out =` file and everything it left in the temporary and cache
# folders while it ran), sequentially, on local workers and as batch jobs.
# Each run is a fresh process, so that its peak is its own. A job's peak is
# measured by /usr/bin/time around its R, a local worker's sampled every
# half second; what each job asked for is the call's own figure. Prints a
# table; asserts nothing, but exits with status 1 when a run fails, so that
# CI sees it.
#
#   BENCH_ATLAS_CELLS   cells of the atlas (20,000)
#   BENCH_ATLAS_GENES   genes (20,000)
#   BENCH_ATLAS_SETS    sets of 15-500 members, the 12 cell types' programs
#                       among them (2,000)
#   BENCH_ATLAS_PLANS   runs, comma-separated: sequential, multicore:K,
#                       multisession:K, slurm:K or sge:K (under the test
#                       Slurm of tools/slurm.sh or SGE of tools/sge.sh:
#                       `bash tools/slurm.sh run Rscript bench/atlas.R`);
#                       each optionally followed by "/stable" for
#                       ties = "stable" ("sequential,multicore:6")
#   BENCH_ATLAS_SEQ_CELLS  cells scored by the sequential run (5,000), whose
#                       rate the others are compared with
#   BENCH_ATLAS_OUT     1 to score into an HDF5 file with `out =` (1)
# Run from the package root: Rscript bench/atlas.R
options(width = 200)
cells <- as.integer(Sys.getenv("BENCH_ATLAS_CELLS", "20000"))
genes <- as.integer(Sys.getenv("BENCH_ATLAS_GENES", "20000"))
n_sets <- as.integer(Sys.getenv("BENCH_ATLAS_SETS", "2000"))
plans <- strsplit(Sys.getenv("BENCH_ATLAS_PLANS", "sequential,multicore:6"), ",")[[1]]
seq_cells <- min(cells, as.integer(Sys.getenv("BENCH_ATLAS_SEQ_CELLS", "5000")))
use_out <- Sys.getenv("BENCH_ATLAS_OUT", "1") == "1"
dir <- tempfile("bench-atlas")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
input <- file.path(dir, "atlas.h5")
rscript <- file.path(R.home("bin"), "Rscript")
# Jobs' R under /usr/bin/time, each writing its peak (KB) to a file of its own.
peaks <- file.path(dir, "peaks")
dir.create(peaks)
job_rscript <- file.path(dir, "rscript.sh")
writeLines(c("#!/bin/bash",
             if (file.exists("/usr/bin/time")) {
               sprintf("exec /usr/bin/time -f %%M -o %s/$$ %s \"$@\"", peaks, rscript)
             } else sprintf("exec %s \"$@\"", rscript)), job_rscript)
Sys.chmod(job_rscript, "755")

# 12 cell types, each raising its own 300 genes; a depth per cell; about 7%
# of entries non-zero, counts log-normalised as a user would.
make_input <- sprintf('
  suppressPackageStartupMessages({ library(HDF5Array); library(Matrix) })
  set.seed(1)
  genes <- %1$dL; cells <- %2$dL
  program <- lapply(1:12, function(t) sample.int(genes, 300))
  base <- rgamma(genes, shape = 0.3, rate = 4)
  sink <- TENxRealizationSink(c(genes, cells), list(sprintf("G%%05d", seq_len(genes)),
                              sprintf("cell%%07d", seq_len(cells))), filepath = "%3$s",
                              group = "atlas", level = 1L)
  for (start in seq(1L, cells, by = 5000L)) {
    j <- start:min(cells, start + 4999L)
    type <- sample.int(12, length(j), replace = TRUE)
    depth <- rlnorm(length(j), 0, 0.4)
    rate <- matrix(base, genes, length(j))
    for (t in 1:12) rate[program[[t]], type == t] <- rate[program[[t]], type == t] + 1.5
    counts <- rpois(length(rate), rate * rep(depth, each = genes))
    block <- as(Matrix(log1p(counts), genes, length(j), sparse = TRUE), "CsparseMatrix")
    viewport <- ArrayViewport(c(genes, cells), IRanges::IRanges(c(1L, start), c(genes, max(j))))
    write_block(sink, viewport, block)
  }
  close(sink)
  saveRDS(program, "%4$s")', genes, cells, input, file.path(dir, "programs.rds"))
made <- system.time(system2(rscript, c("-e", shQuote(make_input))))[["elapsed"]]

score <- function(plan, ties, n_cells, out) sprintf('
  suppressPackageStartupMessages({ library(Varnolitex); library(HDF5Array) })
  kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  x <- TENxMatrix("%1$s", "atlas")[, seq_len(%4$dL)]
  program <- readRDS("%2$s")
  set.seed(2)
  sizes <- round(exp(runif(%3$dL - 12L, log(15), log(500))))
  sets <- c(lapply(program, function(p) rownames(x)[p]),
            lapply(sizes, function(k) sample(rownames(x), k)))
  names(sets) <- c(sprintf("program%%02d", 1:12), sprintf("random%%04d", seq_along(sizes)))
  plan <- strsplit("%5$s", ":")[[1]]
  options(future.cache.path = file.path("%6$s", "cache"))
  if (plan[1] == "multicore") future::plan(future::multicore, workers = as.integer(plan[2]))
  if (plan[1] == "multisession") future::plan(future::multisession, workers = as.integer(plan[2]))
  if (plan[1] %%in%% c("slurm", "sge")) {
    suppressPackageStartupMessages(library(future.batchtools))
    strategy <- if (plan[1] == "slurm") batchtools_slurm else batchtools_sge
    future::plan(strategy, template = wks_cluster_template(plan[1]), workers = as.integer(plan[2]),
                 resources = list(rscript = "%9$s"))
  }
  out <- if (nzchar("%7$s")) "%7$s" else NULL
  start <- kb("VmRSS")
  # What each job asks for, from the message of the call.
  asked <- NA
  time <- system.time(scores <- withCallingHandlers(
    wks_score(x, sets, ties = "%8$s", out = out), message = function(m) {
      said <- regmatches(conditionMessage(m), regexpr("[0-9,]+ MB each", conditionMessage(m)))
      if (length(said)) asked <<- as.numeric(gsub("[^0-9]", "", said))
      invokeRestart("muffleMessage")
    }))[["elapsed"]]
  first <- as.matrix(scores[1:12, seq_len(min(200L, ncol(scores))), drop = FALSE])
  saveRDS(first, file.path("%6$s", "first.rds"))
  cat(sprintf("%%.0f %%.1f %%.0f\n", kb("VmHWM") / 1024, time, asked))',
  input, file.path(dir, "programs.rds"), n_sets, n_cells, plan, dir, out, ties, job_rscript)

# Disk used under `dir` beyond the input, sampled while the run goes: the
# registry and block files of batch jobs live in the cache folder.
disk_mb <- function() {
  files <- list.files(dir, recursive = TRUE, full.names = TRUE, all.files = TRUE)
  files <- files[files != input]
  sum(file.size(files), na.rm = TRUE) / 2^20
}

# The largest resident size (MB) among the processes under `pid`, not
# counting it: its local workers.
workers_mb <- function(pid) {
  stats <- list.files("/proc", "^[0-9]+$")
  parent <- vapply(stats, function(p) {
    line <- tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE)[1L],
                     error = function(e) NA_character_, warning = function(w) NA_character_)
    if (is.na(line)) NA_character_ else strsplit(sub("^.*\\) ", "", line), " ")[[1L]][2L]
  }, "")
  under <- character()
  front <- as.character(pid)
  while (length(front)) {
    front <- names(parent)[parent %in% front]
    under <- c(under, front)
  }
  kb <- vapply(under, function(p) {
    line <- tryCatch(grep("^VmRSS:", readLines(file.path("/proc", p, "status")), value = TRUE),
                     error = function(e) character(), warning = function(w) character())
    if (length(line)) as.numeric(gsub("[^0-9]", "", line)) else 0
  }, numeric(1))
  if (length(kb)) max(kb) / 1024 else 0
}

rows <- list()
failed <- FALSE
reference <- NULL
for (run_name in plans) {
  parts <- strsplit(run_name, "/")[[1]]
  plan <- parts[1]
  ties <- if (length(parts) > 1L) parts[2] else "expected"
  n_cells <- if (plan == "sequential") seq_cells else cells
  out <- if (use_out) file.path(dir, sprintf("scores-%d.h5", length(rows))) else ""
  child <- processx::process$new(rscript, c("-e", score(plan, ties, n_cells, out)),
                                 stdout = "|", stderr = "2>&1")
  unlink(list.files(peaks, full.names = TRUE))
  peak_disk <- 0
  peak_worker <- 0
  while (child$is_alive()) {
    peak_disk <- max(peak_disk, disk_mb())
    peak_worker <- max(peak_worker, workers_mb(child$get_pid()))
    Sys.sleep(0.5)
  }
  jobs_kb <- vapply(list.files(peaks, full.names = TRUE), function(f) {
    suppressWarnings(as.numeric(utils::tail(readLines(f, warn = FALSE), 1L)))
  }, numeric(1))
  if (length(jobs_kb)) peak_worker <- max(jobs_kb, na.rm = TRUE) / 1024
  peak_disk <- max(peak_disk, disk_mb())
  line <- child$read_all_output_lines()
  if (child$get_exit_status() != 0L) {
    cat(line, sep = "\n")
    failed <- TRUE
    next
  }
  # Peak, seconds and what a job asked for, "NA" where no job asks.
  value <- suppressWarnings(as.numeric(strsplit(line[length(line)], " ")[[1]]))
  first <- readRDS(file.path(dir, "first.rds"))
  if (is.null(reference)) reference <- first
  cols <- seq_len(min(ncol(first), ncol(reference)))
  rows[[length(rows) + 1L]] <- data.frame(
    run = run_name, cells = n_cells, seconds = value[2], cells_per_s = round(n_cells / value[2]),
    caller_peak_mb = value[1],
    worker_peak_mb = if (plan == "sequential") NA else round(peak_worker),
    job_asked_mb = value[3],
    disk_mb = round(peak_disk),
    same_scores = identical(first[, cols], reference[, cols]))
  print(rows[[length(rows)]], row.names = FALSE)
  if (nzchar(out)) unlink(out)
}
cat(sprintf("\nAtlas: %s genes x %s cells, %s sets, written in %.0f s (%.0f MB on disk); `out =` %s\n",
            format(genes, big.mark = ","), format(cells, big.mark = ","),
            format(n_sets, big.mark = ","), made, file.size(input) / 2^20,
            if (use_out) "an HDF5 file" else "not used"))
print(do.call(rbind, rows), row.names = FALSE)
if (failed || !all(do.call(rbind, rows)$same_scores)) quit(status = 1)
