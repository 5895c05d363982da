# Installs or upgrades every package that DESCRIPTION names and this
# library lacks or holds below its stated minimum: first from R's configured
# repository (with whatever the new versions need in turn), then from
# Debian's r-cran-* / r-bioc-* packages for whatever that could not provide.
# Extra package names may be passed as arguments; with --debian they come
# from Debian's packages only (tools whose builds from source would need
# system libraries first). With --check it installs nothing and fails if any
# package is missing or below its minimum.
args <- commandArgs(TRUE)
check_only <- "--check" %in% args
debian_only <- "--debian" %in% args
extra <- setdiff(args, c("--check", "--debian"))

# Package names and minimum versions ("" for none) from dependency fields.
parse_requirements <- function(fields) {
  entries <- trimws(unlist(strsplit(fields[!is.na(fields)], ",")))
  entries <- entries[nzchar(entries)]
  minimum <- ifelse(grepl(">=", entries), sub(".*>=\\s*([^) ]+).*", "\\1", entries), "")
  data.frame(package = trimws(sub("\\(.*", "", entries)), minimum = minimum,
             stringsAsFactors = FALSE)
}

# The version the first library in .libPaths() holds, as R would load it.
found_version <- function(package) {
  path <- find.package(package, quiet = TRUE)
  if (!length(path)) return(NA_character_)
  unname(read.dcf(file.path(path[1L], "DESCRIPTION"), "Version")[1L, 1L])
}

meets <- function(found, minimum) {
  vapply(seq_along(found), function(k) {
    !is.na(found[k]) && (!nzchar(minimum[k]) ||
                           package_version(found[k]) >= package_version(minimum[k]))
  }, logical(1))
}

# Requirements not met, one row each, with the version found.
unmet <- function(req) {
  req <- req[req$package != "R", , drop = FALSE]
  if (!nrow(req)) return(cbind(req, found = character(0)))
  req <- aggregate(minimum ~ package, req, function(m) {
    m <- m[nzchar(m)]
    if (length(m)) as.character(max(package_version(m))) else ""
  })
  req$found <- vapply(req$package, found_version, "")
  req[!meets(req$found, req$minimum), , drop = FALSE]
}

describe_unmet <- function(bad) {
  paste(sprintf("%s (found %s, needs %s)", bad$package,
                ifelse(is.na(bad$found), "none", bad$found),
                ifelse(nzchar(bad$minimum), paste(">=", bad$minimum), "any version")),
        collapse = "; ")
}

desc <- read.dcf("DESCRIPTION", fields = c("Depends", "Imports", "LinkingTo", "Suggests"))
wanted <- rbind(parse_requirements(desc),
                data.frame(package = extra, minimum = rep("", length(extra))))
r_min <- wanted$minimum[wanted$package == "R"]
if (length(r_min) && nzchar(r_min[1L]) && getRversion() < r_min[1L]) {
  stop("Varnolitex needs R >= ", r_min[1L], "; this is R ", getRversion(), ".", call. = FALSE)
}

todo <- unmet(wanted)
if (check_only) {
  if (nrow(todo)) stop("Not installed or below the minimum: ", describe_unmet(todo), call. = FALSE)
  message("Every package DESCRIPTION names is installed at its minimum version or above.")
  quit(status = 0)
}

before <- character(0)
if (nrow(todo)) {
  db <- tryCatch(utils::available.packages(), error = function(e) NULL)
  # What the repository's versions of these need, recursively, where this
  # library is short of it: install.packages() adds missing dependencies but
  # never upgrades an old one, and the new package would then fail to load.
  first <- todo$package
  queue <- first
  needs_of <- list()
  base <- rownames(installed.packages(priority = "base"))
  while (!is.null(db) && length(queue)) {
    package <- queue[1L]
    queue <- queue[-1L]
    if (package %in% names(needs_of) || !package %in% rownames(db)) next
    needs <- unmet(parse_requirements(db[package, c("Depends", "Imports", "LinkingTo")]))
    needs <- needs[!needs$package %in% base, , drop = FALSE]
    needs_of[[package]] <- needs$package
    todo <- rbind(todo, needs[!needs$package %in% todo$package, , drop = FALSE])
    queue <- c(queue, needs$package)
  }
  # A package that needs what the repository cannot give (a version it holds
  # only for a newer R, or a Bioconductor package) would fail to build after
  # all the others had: it comes from Debian instead, with what needs it.
  stuck <- setdiff(unlist(needs_of), rownames(db))
  repeat {
    more <- setdiff(names(needs_of)[vapply(needs_of, function(n) any(n %in% stuck), NA)], stuck)
    if (!length(more)) break
    stuck <- c(stuck, more)
  }
  if (debian_only) stuck <- c(stuck, extra)
  from_repo <- character(0)
  queue <- setdiff(first, stuck)
  while (length(queue)) {
    package <- queue[1L]
    queue <- queue[-1L]
    if (package %in% c(from_repo, stuck) || !package %in% names(needs_of)) next
    from_repo <- c(from_repo, package)
    queue <- c(queue, needs_of[[package]])
  }
  todo <- todo[todo$package %in% c(first, from_repo), , drop = FALSE]
  before <- setNames(todo$found, todo$package)
  if (length(from_repo)) {
    message("Installing from R's repository: ", paste(from_repo, collapse = ", "))
    try(utils::install.packages(from_repo, Ncpus = max(1L, parallel::detectCores() - 1L)))
  }
  todo <- unmet(wanted)
}
# apt-get's own arguments only: system2()'s are named, so none reaches apt-get.
apt <- function(..., stdout = "") {
  system2("apt-get", c("-o", "DPkg::Lock::Timeout=900", ...), stdout = stdout)
}
# Under tools/fresh-library.sh, Debian's site library is seen through a view
# that holds only the image's own packages: a package apt-get installed for
# this run (or found installed by an earlier one) joins it, with what it needs.
show_debian <- function(packages) {
  view <- Sys.getenv("VARNOLITEX_SITE_VIEW")
  if (!nzchar(view) || !length(packages)) return(invisible())
  site <- Sys.getenv("VARNOLITEX_DEBIAN_SITE", "/usr/lib/R/site-library")
  db <- utils::installed.packages(lib.loc = site)
  needed <- unlist(tools::package_dependencies(packages, db, which = c("Depends", "Imports", "LinkingTo"),
                                               recursive = TRUE))
  for (name in intersect(c(packages, needed), rownames(db))) {
    link <- file.path(view, name)
    if (!file.exists(link)) file.symlink(file.path(site, name), link)
  }
}
# The names Debian gives an R package, CRAN's first.
debian_names <- function(package) paste0(c("r-cran-", "r-bioc-"), tolower(package))
# A fresh machine has never read the package lists: without them nothing installs.
apt_update <- local({
  done <- FALSE
  function() {
    if (!done && apt("update", stdout = FALSE) != 0) stop("apt-get update failed", call. = FALSE)
    done <<- TRUE
  }
})
if (nrow(todo) && nzchar(Sys.which("apt-get"))) {
  message("Falling back to Debian packages for: ", paste(todo$package, collapse = ", "))
  apt_update()
  # One apt-get call for every package Debian has under either name: each
  # call reads the package lists again, which costs seconds.
  known <- suppressWarnings(tryCatch(system2("apt-cache", c("pkgnames", "r-"), stdout = TRUE),
                                     error = function(e) character(0)))
  debs <- vapply(todo$package, function(package) {
    deb <- intersect(debian_names(package), known)
    if (length(deb)) deb[[1L]] else NA_character_
  }, "")
  if (any(!is.na(debs)) &&
      apt("install", "-y", "--no-install-recommends", unname(debs[!is.na(debs)])) == 0) {
    show_debian(todo$package[!is.na(debs)])
  }
  todo <- unmet(wanted)
  for (package in todo$package) {
    for (deb in debian_names(package)) {
      if (apt("install", "-y", "--no-install-recommends", deb) == 0) {
        show_debian(package)
        break
      }
    }
  }
  todo <- unmet(wanted)
}
if (nrow(todo)) {
  stop("Could not install or upgrade: ", describe_unmet(todo), call. = FALSE)
}
changed <- names(before)
if (length(changed)) {
  now <- vapply(changed, found_version, "")
  message("Installed or upgraded: ",
          paste(sprintf("%s %s -> %s", changed, ifelse(is.na(before), "(none)", before), now),
                collapse = ", "))
}
broken <- wanted$package[wanted$package != "R" &
                           !vapply(wanted$package, requireNamespace, logical(1), quietly = TRUE)]
if (length(broken)) {
  stop("Installed but cannot be loaded: ", paste(broken, collapse = ", "), call. = FALSE)
}

# R CMD build needs pandoc to build the vignette.
if (!nzchar(Sys.which("pandoc")) && nzchar(Sys.which("apt-get"))) {
  message("Installing pandoc from Debian's packages")
  apt_update()
  apt("install", "-y", "--no-install-recommends", "pandoc")
}
if (!nzchar(Sys.which("pandoc"))) {
  stop("Building the vignette needs pandoc; install it (Debian: apt-get install pandoc).",
       call. = FALSE)
}

# The fuzz of damaged set files compares with the command-line gzip, bzip2
# and xz (it is skipped without them).
tools <- c(bzip2 = "bzip2", xz = "xz-utils", gzip = "gzip")
missing_tools <- tools[!nzchar(Sys.which(names(tools)))]
if (length(missing_tools) && nzchar(Sys.which("apt-get"))) {
  message("Installing ", paste(missing_tools, collapse = ", "), " from Debian's packages")
  apt_update()
  apt("install", "-y", "--no-install-recommends", unname(missing_tools))
}
