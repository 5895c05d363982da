# Tie modes: the choice, what each mode does (chosen once, in the scoring
# plan), the order under "random", and the check for many ties under
# "stable" with its warning.

choose_ties <- function(ties) {
  choices <- c("orders", "expected", "average", "stable", "random")
  if (identical(ties, choices)) return("orders")
  if (!is.character(ties) || length(ties) != 1L || !ties %in% choices) {
    abort("`ties` must be \"orders\", \"expected\", \"average\", \"stable\" or \"random\"; not ",
          if (is.character(ties)) show_values(ties) else describe(ties), ".",
          class = "varnolitex_ties_error")
  }
  ties
}

# What a tie mode does, chosen once per call: `score` takes one profile to
# its scores (the routine, or the kernel's walk through tied runs with the
# routine for untied profiles); `walks` says whether tied runs are walked
# (`kernel` numbers the walk for k_tie_walk), `mean_walk` whether that walk
# is the mean over all orders of tied features, with fractional hits.
tie_mode <- function(ties) {
  switch(ties,
         expected = list(name = ties, score = walk_scores, walks = TRUE, kernel = 0L,
                         mean_walk = TRUE),
         average = list(name = ties, score = walk_scores, walks = TRUE, kernel = 1L,
                        mean_walk = FALSE),
         orders = list(name = ties, score = orders_scores, walks = FALSE, mean_walk = FALSE,
                       orders = TRUE),
         list(name = ties, score = routine_scores, walks = FALSE, mean_walk = FALSE))
}

# What every block needs to score, built once per call and passed unchanged
# to wherever the blocks are scored. Under "random" ties the features are
# permuted once, the same way for every profile: members' positions, centers
# and scales here, each profile's values as it is scored.
make_scorer <- function(positions, centers, scales, ties, features) {
  n <- length(centers)
  scorer <- list(positions = positions, centers = centers, scales = scales, order = NULL,
                 features = features, tie_sample = NULL, ties = ties, mode = tie_mode(ties))
  if (ties == "random") {
    order <- random_order(features, n)
    moved <- integer(n)
    moved[order] <- seq_len(n)
    size <- lengths(positions)
    flat <- moved[unlist(positions, use.names = FALSE) + 1L] - 1L
    scorer$positions <- unname(split(flat, set_factor(rep.int(seq_along(size), size),
                                                    length(size))))
    scorer$order <- order
    scorer$centers <- centers[order]
    scorer$scales <- scales[order]
  } else if (ties == "stable") {
    # Ties are looked for in an evenly spread sample of features, then
    # counted exactly over the whole profile for the few frequent values.
    scorer$tie_sample <- unique(round(seq(1, n, length.out = min(n, 300))))
    # With one center and one scale, standardised ties are the values' ties.
    scorer$uniform <- n > 0L && all(centers == centers[1L]) && all(scales == scales[1L])
  }
  if (scorer$mode$walks) scorer$members <- kernel_members(scorer$positions, n)
  # A short profile at center 0 and scale 1 is its own standardised values:
  # with no two equal it goes to the routine without the kernel's ranking.
  scorer$short_plain <- n < 256L && (scorer$mode$walks || ties == "orders") &&
    isTRUE(all(centers == 0)) && isTRUE(all(scales == 1))
  if (ties == "orders") {
    scorer$listing <- c(feature_listing(features, n),
                        list(flat = as.integer(unlist(positions, use.names = FALSE)),
                             start = as.integer(c(0, cumsum(lengths(positions))))))
  }
  scorer
}

# ---- "orders": the features listed once by keys from their names ----

# The list that orders tied features under "orders": by `name_hash(name, 0)`,
# then by the names' bytes, smallest first; without names, by the hash of
# each row's number. `upper` counts the keys below 2^31: the list ranks
# from there on (from 0) hold the keys that a turn by half the circle brings
# to the front of a run.
feature_listing <- function(features, n) {
  if (is.null(features)) features <- as.character(seq_len(n))
  .Call(k_name_listing$address, enc2utf8(as.character(features)))
}

# ---- "random": one order of the features, from their names ----

# The order that breaks ties under "random": by a seeded hash of the
# feature names, so that it follows the features wherever their rows are,
# or by a permutation of the rows when there are no names. One number is
# drawn from R's generator either way, and then the seed is that number.
random_order <- function(features, n) {
  if (is.null(features)) return(sample.int(n))
  seed <- floor(stats::runif(1L) * 2^32)
  # Equal hashes (rare) fall back on the names, in byte order.
  order(name_hash(features, seed), features, method = "radix")
}

# A 32-bit hash of each name's UTF-8 bytes (FNV-1a from a seeded start, then
# a final mix), as a double; NA hashes as "".
name_hash <- function(names, seed) {
  .Call(k_name_hash$address, enc2utf8(as.character(names)), as.double(seed))
}

# ---- the tie check and warning under "stable" ----

warn_ties <- function(tied, limit = 0.1) {
  heavy <- tied > limit
  if (!any(heavy)) return(invisible())
  warn(sum(heavy), " of ", length(tied), if (length(tied) == 1L) " profile" else " profiles",
       " of `x` ", if (sum(heavy) == 1L) "has" else "have", " more than ", percent(limit),
       " of their features tied at one value (at most ", percent(max(tied)), "). Under ",
       "`ties = \"stable\"` tied features are walked from the last row to the first, so ",
       "members in earlier rows come after the tied non-members and their sets' scores are ",
       "pulled down (sorted ids put annotated genes first); `ties = \"orders\"` (the ",
       "default) averages four orders of the tied features, set by their names, and does ",
       "not depend on the order of the rows.",
       class = "varnolitex_ties_warning")
}
