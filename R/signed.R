# Signed sets: a set given as list(up = ..., down = ...), or as rows of a long
# data frame with a direction column, scores (score(up) - score(down)) / 2.
# Each half is matched, filtered and scored as a set of its own, as one more
# entry of the scorer; finish_block() puts the halves back together.

direction_column_names <- c("direction", "sign")

# `sets` with every signed set replaced by its two halves, named "NAME$up"
# and "NAME$down", and the layout that puts them back together (NULL when
# no set is signed, in which case `sets` is returned as it was given).
signed_sets <- function(sets) {
  if (is.data.frame(sets)) {
    at <- match(direction_column_names, tolower(names(sets)))
    at <- at[!is.na(at)][1L]
    if (is.na(at)) return(list(sets = sets, layout = NULL))
    sets <- direction_frame(sets, at)
  }
  if (!is.list(sets) || is.data.frame(sets) || is.object(sets)) {
    return(list(sets = sets, layout = NULL))
  }
  # Only a set that is itself a list can be signed.
  if (!any(vapply(sets, is.list, NA, USE.NAMES = FALSE))) return(list(sets = sets, layout = NULL))
  signed <- vapply(sets, is_signed_pair, logical(1), USE.NAMES = FALSE)
  if (!any(signed)) return(list(sets = sets, layout = NULL))
  set_names <- names(sets)
  if (is.null(set_names)) set_names <- rep("", length(sets))
  for (i in which(signed)) check_halves(sets[[i]], set_names[i])
  again <- unique(set_names[duplicated(set_names) & nzchar(set_names) & !is.na(set_names)])
  if (length(again)) {
    kinds <- vapply(again, function(name) {
      kind <- signed[set_names %in% name]
      count <- function(n, what) {
        if (n == 1L) paste("a", what, "set") else if (n) paste(n, what, "sets")
      }
      paste(c(count(sum(kind), "signed"), count(sum(!kind), "plain")), collapse = " and ")
    }, "")
    abort("`sets` has duplicated set names: ",
          paste0(vapply(again, show_values, ""), " (", kinds, ")", collapse = ", "), ".",
          class = "varnolitex_set_error")
  }
  halves <- ifelse(signed, 2L, 1L)
  entry_names <- rep(set_names, halves)
  half <- unlist(lapply(signed, function(s) if (s) c("up", "down") else ""))
  is_half <- half != ""
  entry_names[is_half] <- paste0(entry_names[is_half], "$", half[is_half])
  # A plain set may itself be named "S$up": the halves' names give way.
  while (any(clash <- is_half & entry_names %in% entry_names[!is_half])) {
    entry_names[clash] <- paste0(entry_names[clash], "'")
  }
  entries <- unlist(lapply(seq_along(sets), function(i) {
    if (signed[i]) unname(sets[[i]][c("up", "down")]) else sets[i]
  }), recursive = FALSE)
  names(entries) <- entry_names
  first <- cumsum(halves) - halves + 1L
  list(sets = entries,
       layout = list(names = set_names, signed = signed, up = first,
                     down = ifelse(signed, first + 1L, NA_integer_)))
}

# A set that is a list naming a direction is meant as a signed set.
is_signed_pair <- function(s) {
  is.list(s) && !is.data.frame(s) && any(tolower(names(s)) %in% c("up", "down"))
}

check_halves <- function(s, name, arg = "sets") {
  given <- names(s)
  if (length(s) != 2L || is.null(given) || !setequal(given, c("up", "down"))) {
    abort("set \"", name, "\" of `", arg, "` is read as a signed set, which must be ",
          "`list(up = ..., down = ...)` with the members of each direction; it has the ",
          "names ", show_values(given), ".", class = "varnolitex_set_error")
  }
  for (half in c("up", "down")) {
    if (length(s[[half]]) == 0L) {
      abort("signed set \"", name, "\" of `", arg, "` has ",
            if (is.null(s[[half]])) "NULL as" else "no members in", " its \"", half,
            "\" half; both halves need members (a set with one direction is a plain set).",
            class = "varnolitex_set_error")
    }
  }
}

# A long data frame with a direction column as a list of sets: a set whose
# rows all lack a direction is plain, one with directions is signed.
direction_frame <- function(sets, at) {
  direction <- sets[[at]]
  rest <- sets[-at]
  if (is.factor(direction)) direction <- as.character(direction)
  up <- if (is.numeric(direction)) direction == 1 else
    tolower(direction) %in% c("up", "+", "1", "+1")
  down <- if (is.numeric(direction)) direction == -1 else
    tolower(direction) %in% c("down", "-", "-1")
  up[is.na(up)] <- FALSE
  down[is.na(down)] <- FALSE
  none <- is.na(direction)
  bad <- !(up | down | none)
  if (any(bad)) {
    abort("`sets` has a direction column \"", names(sets)[at], "\" whose values must be ",
          "\"up\" or \"down\" (or 1 and -1); it has ", show_values(unique(direction[bad])),
          ".", class = "varnolitex_set_error")
  }
  by_set <- function(keep) long_sets(rest[keep, , drop = FALSE])
  plain <- by_set(none)
  ups <- by_set(up)
  downs <- by_set(down)
  signed_names <- union(names(ups), names(downs))
  mixed <- intersect(names(plain), signed_names)
  if (length(mixed)) {
    abort("`sets` has sets with rows both with and without a direction: ",
          show_values(mixed), ".", class = "varnolitex_set_error")
  }
  empty <- rest[[1L]][0]
  signed <- lapply(signed_names, function(name) {
    list(up = if (is.null(ups[[name]])) empty else ups[[name]],
         down = if (is.null(downs[[name]])) empty else downs[[name]])
  })
  names(signed) <- signed_names
  # Sets in the order of their first row.
  all_sets <- c(plain, signed)
  all_sets[intersect(names(long_sets(rest)), names(all_sets))]
}

# A signed set as wks_walk()'s `set`: list(up =, down =) or a named list
# holding one.
signed_walk_halves <- function(set) {
  if (!is.list(set) || is.data.frame(set)) return(NULL)
  name <- "set"
  if (length(set) == 1L && is_signed_pair(set[[1L]])) {
    if (!is.null(names(set)) && nzchar(names(set))) name <- names(set)
    set <- set[[1L]]
  }
  if (!setequal(names(set), c("up", "down")) || length(set) != 2L) return(NULL)
  check_halves(set, name, "set")
  list(name = name, up = set[["up"]], down = set[["down"]])
}

# Both walks of a signed set: `call` is the wks_walk() call, evaluated once
# per half in `env` with that half as its set.
walk_signed <- function(call, env, halves) {
  walks <- lapply(c("up", "down"), function(h) {
    call$set <- stats::setNames(list(halves[[h]]), sprintf("%s (%s)", halves$name, h))
    eval(call, env)
  })
  names(walks) <- c("up", "down")
  structure(list(set = halves$name, profile = walks$up$profile, up = walks$up,
                 down = walks$down, score = (walks$up$score - walks$down$score) / 2),
            class = "wks_walk_signed")
}

#' @export
print.wks_walk_signed <- function(x, ...) {
  cat(sprintf("<wks_walk> signed set \"%s\" in profile \"%s\": score %s\n", x$set, x$profile,
              format(x$score, digits = 4)))
  cat(sprintf("  %-4s %d members, score %s\n", c("up", "down"), c(x$up$size, x$down$size),
              vapply(c(x$up$score, x$down$score), format, "", digits = 4)), sep = "")
  invisible(x)
}

#' @export
plot.wks_walk_signed <- function(x, ...) {
  # Columns by string: a column is not a function of the same name.
  sums <- list(up = c(0, x$up$walk[["running_sum"]]), down = c(0, x$down$walk[["running_sum"]]))
  places <- c(0, x$up$walk$place)
  range_y <- range(unlist(sums))
  colours <- c(up = "firebrick", down = "navy")
  defaults <- list(
    type = "l", lwd = 1.5, col = colours[["up"]],
    ylim = range_y + c(-0.08, 0.04) * max(diff(range_y), 0.1),
    xlab = "Place in the ordering (highest standardised value first)", ylab = "Running sum",
    main = sprintf("%s (signed)\nin %s, score %s", x$set, x$profile,
                   format(x$score, digits = 3))
  )
  given <- list(...)
  defaults <- defaults[setdiff(names(defaults), names(given))]
  do.call(graphics::plot.default, c(list(places, sums$up), given, defaults))
  graphics::lines(places, sums$down, lwd = 1.5, col = colours[["down"]])
  graphics::abline(h = 0, lty = 2, col = "grey55")
  for (h in c("up", "down")) {
    walk <- x[[h]]$walk
    graphics::rug(walk$place[walk$member], side = if (h == "up") 1 else 3, ticksize = 0.04,
                  col = colours[[h]])
  }
  graphics::legend("topright", bty = "n", lwd = 1.5, col = colours,
                   legend = sprintf("%s: %s", c("up", "down"),
                                    format(c(x$up$score, x$down$score), digits = 3)))
  invisible(x)
}
