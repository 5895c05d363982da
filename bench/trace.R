# How a call moves through the files of R/: every namespace function is
# traced during one sequential wks_score() of 10 profiles, and each call from
# a function of one file into a function of another counts as a crossing.
# Then the name-level graph of R/ (which file's functions name which other
# file's functions) is searched for loops through more than two files.
# Prints figures; asserts nothing. Run from the package root, with the
# package installed: Rscript bench/trace.R
suppressPackageStartupMessages(library(Varnolitex))
ns <- asNamespace("Varnolitex")

# Which file defines each top-level function, read from the sources.
defined_in <- function(dir = "R") {
  where <- character()
  for (file in list.files(dir, "[.]R$", full.names = TRUE)) {
    for (e in parse(file, keep.source = FALSE)) {
      if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.name(e[[2L]]) &&
          is.call(e[[3L]]) && identical(e[[3L]][[1L]], as.name("function"))) {
        where[as.character(e[[2L]])] <- basename(file)
      }
    }
  }
  where
}
where <- defined_in()
traced <- intersect(names(where), ls(ns, all.names = TRUE))
traced <- traced[vapply(traced, function(f) is.function(get(f, ns)), TRUE)]

stack <- character()
calls <- list()
enter <- function(name) {
  from <- if (length(stack)) stack[length(stack)] else NA_character_
  calls[[length(calls) + 1L]] <<- c(from, name)
  stack <<- c(stack, name)
}
leave <- function() stack <<- stack[-length(stack)]

set.seed(1)
features <- sprintf("g%04d", 1:1000)
x <- matrix(rnorm(1000 * 10), 1000, dimnames = list(features, sprintf("s%d", 1:10)))
sets <- lapply(setNames(1:20, sprintf("set%02d", 1:20)), function(i) sample(features, 30))
for (ties in c("expected", "stable")) {
  invisible(wks_score(x, sets, ties = ties))  # loads lazily loaded code first
  for (f in traced) {
    suppressMessages(trace(f, tracer = bquote(enter(.(f))), exit = quote(leave()),
                           where = ns, print = FALSE))
  }
  stack <- character()
  calls <- list()
  invisible(wks_score(x, sets, ties = ties))
  for (f in traced) suppressMessages(untrace(f, where = ns))
  edges <- do.call(rbind, calls)
  files <- cbind(where[edges[, 1L]], where[edges[, 2L]])
  crossing <- !is.na(files[, 1L]) & files[, 1L] != files[, 2L]
  cat(sprintf("ties = \"%s\": %d calls, %d crossings between %d files\n", ties,
              nrow(edges), sum(crossing), length(unique(c(files[!is.na(files)])))))
  path <- paste(files[crossing, 1L], "->", files[crossing, 2L])
  print(sort(table(path), decreasing = TRUE))
}

# The name-level graph: file A -> file B when a function of A uses one of B.
file_edges <- unique(do.call(rbind, lapply(names(where), function(f) {
  fun <- get0(f, ns, inherits = FALSE)
  if (!is.function(fun)) return(NULL)
  # Names bound locally (a variable `middle` beside a function middle()) are
  # not the functions of that name.
  named <- intersect(unlist(codetools::findGlobals(fun, merge = FALSE)), names(where))
  named <- named[where[named] != where[[f]]]
  if (length(named)) cbind(where[[f]], unname(where[named]))
})))
# Strongly connected parts of the file graph, by repeated reachability.
file_names <- sort(unique(c(file_edges)))
reach <- matrix(FALSE, length(file_names), length(file_names), dimnames = list(file_names, file_names))
reach[file_edges] <- TRUE
for (k in file_names) reach <- reach | outer(reach[, k], reach[k, ], "&")
loops <- unique(lapply(file_names, function(f) sort(file_names[reach[f, ] & reach[, f]])))
loops <- loops[lengths(loops) > 1L]
cat(sprintf("\nname-level graph of R/: %d files, %d edges between files\n",
            length(file_names), nrow(file_edges)))
if (!length(loops)) cat("no loop between files\n")
for (l in loops) {
  cat(sprintf("loop through %d files: %s\n", length(l), paste(l, collapse = ", ")))
  inner <- file_edges[file_edges[, 1L] %in% l & file_edges[, 2L] %in% l, , drop = FALSE]
  cat(paste0("  ", inner[, 1L], " -> ", inner[, 2L], collapse = "\n"), "\n")
}
