# Random arguments of every shape the routine may meet, against the
# reference outcome. VARNOLITEX_FUZZ_CASES sets the number of cases and
# VARNOLITEX_FUZZ_SEED the seed.

special <- c(0, -0, Inf, -Inf, NA, NaN, 1e-300, -1e-300, 5e-324, 1e300, -1e300,
             .Machine$double.xmax)

random_numbers <- function(n) {
  kind <- sample(c("normal", "ties", "special", "mixed"), 1, prob = c(3, 3, 1, 3))
  switch(kind,
         normal = rnorm(n),
         ties = sample(c(-1, 0, -0, 1, 2), n, replace = TRUE),
         special = sample(special, n, replace = TRUE),
         mixed = ifelse(runif(n) < 0.1, sample(special, n, replace = TRUE),
                        round(rnorm(n, sd = 10), 1)))
}

random_column <- function(n, role) {
  if (runif(1) < 0.04) n <- max(0, n + sample(c(-1, 1, 5), 1))
  kind <- sample(c("double", "double", "double", "constant", "integer", "logical",
                   "raw", "complex", "bad"), 1, prob = c(5, 5, 5, 3, 1, 1, 0.5, 0.5, 0.3))
  finite <- function(v) {
    v <- round(v)
    v[!is.finite(v)] <- 0
    v
  }
  switch(kind,
         double = if (role == "scales" && runif(1) < 0.7) runif(n, 0.1, 3) else random_numbers(n),
         constant = rep(if (role == "scales") sample(c(1, 0, Inf, -1), 1) else 0, n),
         integer = {
           v <- as.integer(finite(rnorm(n, sd = 5)))
           if (role == "scales") v[v == 0L] <- 1L
           v[runif(n) < 0.02] <- NA
           v
         },
         logical = if (role == "scales") rep(TRUE, n) else sample(c(TRUE, FALSE, NA), n, TRUE,
                                                                  prob = c(5, 5, 0.1)),
         raw = as.raw(sample(if (role == "scales") 1:9 else 0:255, n, replace = TRUE)),
         complex = complex(real = if (role == "scales") rep(1, n) else rnorm(n)),
         bad = sample(list(NULL, "a", letters[seq_len(n)], list(1), sum, quote(x)), 1)[[1]])
}

random_set <- function(n) {
  w <- sample(c(0, 1, 2, 5, n, n - 1, n + 1, n + 3, sample.int(max(1, n), 1)), 1)
  w <- max(0, w)
  entries <- sample(-2:(n + 1), w, replace = TRUE,
                    prob = c(0.02, 0.02, rep(1, n), 0.02, 0.02))
  if (runif(1) < 0.5 && w <= n && n > 0) entries <- sample.int(n, w) - 1L
  if (runif(1) < 0.05 && w > 0) entries[sample(w, 1)] <- NA
  kind <- sample(c("integer", "double", "logical", "raw", "complex", "character", "NULL",
                   "list", "big"), 1, prob = c(10, 4, 1, 1, 1, 0.3, 0.3, 0.3, 0.3))
  switch(kind,
         integer = as.integer(entries),
         double = as.double(entries) + sample(c(0, 0, 0.25), 1),
         logical = as.logical(entries),
         raw = as.raw(pmax(0, pmin(255, entries[!is.na(entries)]))),
         complex = complex(real = entries),
         character = as.character(entries),
         "NULL" = NULL,
         list = as.list(entries),
         big = c(as.double(entries), 1e10))
}

random_sets <- function(n) {
  k <- sample(0:6, 1)
  sets <- lapply(seq_len(k), function(i) random_set(n))
  shape <- sample(c("list", "list", "list", "named", "atomic", "NULL", "frame"), 1)
  switch(shape,
         list = sets,
         named = setNames(sets, sprintf("s%d", seq_len(k))),
         atomic = sample(c(-1:(n + 1), NA), sample(0:4, 1), replace = TRUE),
         "NULL" = NULL,
         frame = as.data.frame(replicate(2, sample.int(n + 2, 2) - 2L)))
}

test_that("the routine agrees with the reference on random arguments", {
  cases <- as.integer(Sys.getenv("VARNOLITEX_FUZZ_CASES", "1500"))
  seed <- as.integer(Sys.getenv("VARNOLITEX_FUZZ_SEED", "20261220"))
  set.seed(seed)
  mismatches <- 0L
  for (case in seq_len(cases)) {
    n <- sample(c(0:5, 17, 40, 300), 1)
    args <- list(values = random_column(n, "values"), sets = random_sets(n),
                 centers = random_column(n, "centers"), scales = random_column(n, "scales"))
    got <- do.call(native_outcome, args, quote = TRUE)
    want <- do.call(ref_outcome, args, quote = TRUE)
    if (!identical(got, want)) {
      mismatches <- mismatches + 1L
      fail(paste0("fuzz seed ", seed, ", case ", case, ":\n",
                  paste(deparse(args, control = "digits17"), collapse = "\n"),
                  "\nnative: ", paste(deparse(got), collapse = ""),
                  "\nreference: ", paste(deparse(want), collapse = "")))
      if (mismatches >= 5L) break
    }
  }
  expect_identical(mismatches, 0L)
})
