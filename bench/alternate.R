# Builds side by side: each child of a benchmark script run in a fresh
# Rscript under each build in turn, so that a change in the machine's load
# falls on both, and the median of each figure per build.

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_character_)
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

# One row per figure a child printed, with its build and the load when it
# started. `child_var` names the environment variable that tells `script`
# which child it is; `parse` turns a child's output lines into a data frame
# of `figure` and `value`.
alternate_builds <- function(script, child_var, children, builds, rounds, parse) {
  runs <- list()
  for (name in children) {
    for (round in seq_len(rounds)) {
      for (build in names(builds)) {
        libs <- paste(c(builds[[build]], Sys.getenv("R_LIBS")), collapse = ":")
        load <- load_average()
        out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                       env = c(paste0("R_LIBS=", libs), paste0(child_var, "=", name)))
        runs[[length(runs) + 1L]] <- cbind(parse(out), build = build, load = load)
      }
    }
  }
  do.call(rbind, runs)
}

# Each figure's median per build (4 significant digits), in the order first
# printed; with `loads`, the load when each build's first run of it started.
build_medians <- function(runs, builds, loads = FALSE) {
  table <- unique(runs["figure"])
  for (build in names(builds)) {
    mine <- runs[runs$build == build, ]
    table[[build]] <- signif(vapply(table$figure, function(f) {
      median(mine$value[mine$figure == f])
    }, 0), 4)
    if (loads) {
      table[[paste0("load_", build)]] <- vapply(table$figure, function(f) {
        mine$load[mine$figure == f][1L]
      }, "")
    }
  }
  table
}
