# The scoring routine of an earlier revision, to time side by side with this
# one: BENCH_BEFORE names a git revision (make bench BENCH_BEFORE=main). Its
# package is built into a temporary library and only its shared object is
# loaded, under another name, so both routines run in this one process.
# Defines before_wks and before_lib, the library holding that build, for
# whole calls in other processes (both NULL when BENCH_BEFORE is unset).
before_wks <- NULL
before_lib <- NULL
before_ref <- Sys.getenv("BENCH_BEFORE")
if (nzchar(before_ref)) {
  local({
    work <- tempfile("before")
    dir.create(file.path(work, "src"), recursive = TRUE)
    dir.create(file.path(work, "lib"))
    archive <- file.path(work, "src.tar")
    status <- system2("git", c("archive", "--format=tar", "-o", shQuote(archive),
                               shQuote(before_ref)))
    if (status != 0) stop("git archive failed for BENCH_BEFORE = ", before_ref)
    utils::untar(archive, exdir = file.path(work, "src"))
    status <- system2(file.path(R.home("bin"), "R"),
                      c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(file.path(work, "lib")),
                        shQuote(file.path(work, "src"))), stdout = FALSE, stderr = FALSE)
    if (status != 0) stop("could not build BENCH_BEFORE = ", before_ref)
    so <- file.path(work, paste0("before", .Platform$dynlib.ext))
    file.copy(file.path(work, "lib", "Varnolitex", "libs",
                        paste0("Varnolitex", .Platform$dynlib.ext)), so)
    before_lib <<- file.path(work, "lib")
    loadNamespace("Rcpp")
    symbol <- getNativeSymbolInfo("_Varnolitex_wks", dyn.load(so))
    before_wks <<- function(values, sets, centers, scales) {
      .Call(symbol, values, sets, centers, scales)
    }
  })
  cat("Timed side by side with revision", before_ref, "\n\n")
}
