# Installs the packages that DESCRIPTION names and this library lacks: first
# from R's configured repository, then from Debian's r-cran-* / r-bioc-*
# packages for whatever that could not provide. Extra names may be passed as
# arguments.
fields <- c("Depends", "Imports", "LinkingTo", "Suggests")
desc <- read.dcf("DESCRIPTION", fields = fields)
wanted <- unlist(strsplit(desc[!is.na(desc)], ","))
wanted <- trimws(sub("\\(.*", "", wanted))
wanted <- setdiff(c(wanted[nzchar(wanted)], commandArgs(TRUE)), "R")

is_missing <- function(pkgs) {
  pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
}

missing <- is_missing(wanted)
if (length(missing)) {
  message("Installing from R's repository: ", paste(missing, collapse = ", "))
  try(utils::install.packages(missing, Ncpus = max(1L, parallel::detectCores() - 1L)))
  missing <- is_missing(missing)
}
if (length(missing) && nzchar(Sys.which("apt-get"))) {
  message("Falling back to Debian packages for: ", paste(missing, collapse = ", "))
  system2("apt-get", "update", stdout = FALSE)
  for (pkg in missing) {
    for (deb in paste0(c("r-cran-", "r-bioc-"), tolower(pkg))) {
      if (system2("apt-get", c("install", "-y", "--no-install-recommends", deb)) == 0) break
    }
  }
  missing <- is_missing(missing)
}
if (length(missing)) {
  stop("Could not install: ", paste(missing, collapse = ", "), call. = FALSE)
}
# R CMD build needs pandoc to build the vignette.
if (!nzchar(Sys.which("pandoc")) && nzchar(Sys.which("apt-get"))) {
  message("Installing pandoc from Debian's packages")
  system2("apt-get", "update", stdout = FALSE)
  system2("apt-get", c("install", "-y", "--no-install-recommends", "pandoc"))
}
if (!nzchar(Sys.which("pandoc"))) {
  stop("Building the vignette needs pandoc; install it (Debian: apt-get install pandoc).",
       call. = FALSE)
}
