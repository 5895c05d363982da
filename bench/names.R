# Sets given by name against sets given by position: 50,000 named features,
# 10,000 sets of 20, 2 profiles; then matching alone for 10^4..10^6 sets.
# Assumes bench/run.R's helpers (median_time, seconds) or defines its own.
suppressPackageStartupMessages(library(Varnolitex))
if (!exists("median_time")) {
  seconds <- function(f) {
    start <- Sys.time()
    f()
    as.numeric(Sys.time() - start, units = "secs")
  }
  median_time <- function(f, times = 5) {
    f()
    median(vapply(seq_len(times), function(i) seconds(f), 0))
  }
}

# Each set's members are distinct: a random start and gaps that add up to
# less than n. Drawing them with sample.int(n, size) set by set would take
# longer than the matching at a million sets.
name_workload <- function(n_sets, n = 50000, size = 20) {
  set.seed(9)
  features <- sprintf("ENSG%011d", sample.int(1e9, n))
  gaps <- cumsum(as.double(sample.int(n %/% size, size * n_sets, replace = TRUE)))
  last <- gaps[seq(size, by = size, length.out = n_sets)]
  from <- rep(c(0, last[-n_sets]) - sample.int(n, n_sets, replace = TRUE), each = size)
  at <- unname(split(as.integer((gaps - from) %% n + 1), rep(seq_len(n_sets), each = size)))
  list(features = features,
       by_position = setNames(at, sprintf("set%07d", seq_len(n_sets))),
       by_name = setNames(lapply(at, function(p) features[p]), sprintf("set%07d", seq_len(n_sets))))
}

w <- name_workload(10000)
x <- matrix(rnorm(50000 * 2), 50000, 2, dimnames = list(w$features, c("a", "b")))
by_name <- median_time(function() wks_score(x, w$by_name), times = 5)
by_position <- median_time(function() wks_score(x, w$by_position, positions = TRUE), times = 5)
cat(sprintf(paste0("Names: 50,000 features, 10,000 sets of 20, 2 profiles: by name %.0f ms, ",
                   "by position %.0f ms, ratio %.2f\n"),
            1000 * by_name, 1000 * by_position, by_name / by_position))

# Matching alone, by name, from the list as given (its checks included) and
# from checked sets; its peak is the resident memory above what the process
# held before (Linux only), against the matched sets and one pass over the
# names (8 bytes a member).
resident_mb <- function(field) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
sizes <- c(1e4, 1e5, 1e6)
matching <- do.call(rbind, lapply(sizes, function(k) {
  w <- name_workload(k)
  w$by_position <- NULL
  checked <- Varnolitex:::as_set_list(w$by_name)
  whole <- seconds(function() {
    Varnolitex:::match_sets(Varnolitex:::as_set_list(w$by_name), w$features, 50000)
  })
  invisible(gc())
  if (file.exists("/proc/self/clear_refs")) writeLines("5", "/proc/self/clear_refs")
  before <- resident_mb("VmRSS")
  alone <- seconds(function() matched <<- Varnolitex:::match_sets(checked, w$features, 50000))
  data.frame(whole = whole, alone = alone, peak = resident_mb("VmHWM") - before,
             matched = as.numeric(object.size(matched)) / 2^20, names = 8 * 20 * k / 2^20)
}))
members <- 20 * sizes
print(data.frame(sets = format(sizes, big.mark = ",", scientific = FALSE),
                 members = format(members, big.mark = ",", scientific = FALSE),
                 matching_s = signif(matching$whole, 3),
                 ns_per_member = signif(1e9 * matching$whole / members, 3),
                 match_alone_ns = signif(1e9 * matching$alone / members, 3),
                 peak_mb = signif(matching$peak, 3), matched_mb = signif(matching$matched, 3),
                 names_pass_mb = signif(matching$names, 3)),
      row.names = FALSE)
rm(w, x)
invisible(gc())
