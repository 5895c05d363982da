# Draws the figures of the README and the site's home page (man/figures/)
# from the bundled example with the installed package, and checks what the
# README says of them. Run from the package root:
#   Rscript data-raw/figures.R           # redraw man/figures/ (make figures)
#   Rscript data-raw/figures.R --check   # fail if a committed figure differs
#                                        # from a fresh drawing (make figures-check)
# Every figure is drawn by one device (png(type = "cairo")) at a fixed size
# and resolution, so a drawing is the same on machines with the same R,
# cairo and fonts; the check compares the images' pixels (png::readPNG(),
# when png is installed; otherwise the files' bytes), not their metadata.
library(Varnolitex)
check <- "--check" %in% commandArgs(trailingOnly = TRUE)
out <- if (check) tempfile("figures") else "man/figures"
dir.create(out, showWarnings = FALSE, recursive = TRUE)

profiles <- read.csv("inst/extdata/example-profiles.csv", row.names = 1)
sets <- read_gmt("inst/extdata/example-sets.gmt")

draw <- function(name, width, height, code) {
  grDevices::png(file.path(out, name), width = width, height = height, res = 110,
                 type = "cairo", family = "sans")
  on.exit(grDevices::dev.off())
  code
  invisible()
}

# README: "The running sum of PLANTED_UP_A in the first treated profile".
walk <- wks_walk(profiles[, "treated_01", drop = FALSE], sets["PLANTED_UP_A"])
draw("walk.png", 800, 480, plot(walk))
stopifnot(walk$score > 0.6, walk$highest$place < 100)

# README: the planted sets against the random ones, treated against control.
scores <- wks_score(profiles, sets, min_size = 5)
treatment <- sub("_.*", "", colnames(scores))
draw("heatmap.png", 900, 640, plot(scores, groups = treatment, max_sets = 20))
shift <- rowMeans(scores[, treatment == "treated"]) - rowMeans(scores[, treatment == "control"])
planted <- startsWith(names(shift), "PLANTED")
stopifnot(shift[c("PLANTED_UP_A", "PLANTED_UP_B")] > 0.45,
          shift[c("PLANTED_DOWN_A", "PLANTED_DOWN_B")] < -0.45,
          abs(shift[!planted]) < 0.2)

if (check) {
  committed <- list.files("man/figures", pattern = "[.]png$")
  drawn <- list.files(out, pattern = "[.]png$")
  same <- function(a, b) {
    if (requireNamespace("png", quietly = TRUE)) {
      return(identical(png::readPNG(a), png::readPNG(b)))
    }
    identical(unname(tools::md5sum(a)), unname(tools::md5sum(b)))
  }
  differ <- vapply(drawn, function(f) {
    !file.exists(file.path("man/figures", f)) || !same(file.path("man/figures", f), file.path(out, f))
  }, logical(1))
  stale <- c(drawn[differ], setdiff(committed, drawn))
  if (length(stale)) {
    stop("These figures of man/figures/ differ from what the code draws now, or no ",
         "script draws them: ", paste(stale, collapse = ", "), ". Run `make figures` ",
         "and commit them.", call. = FALSE)
  }
  cat(sprintf("The %d figures of man/figures/ are what the code draws now (%s).\n",
              length(drawn), if (requireNamespace("png", quietly = TRUE)) "pixels" else "bytes"))
} else {
  cat("Drew", paste(list.files(out, pattern = "[.]png$"), collapse = ", "), "in", out, "\n")
}
