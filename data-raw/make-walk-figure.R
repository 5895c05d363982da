# Draws the README's picture of one walk from the bundled example. Run from
# the package root once the package is installed:
#   Rscript data-raw/make-walk-figure.R
library(Varnolitex)
profiles <- read.csv("inst/extdata/example-profiles.csv", row.names = 1)
sets <- read_gmt("inst/extdata/example-sets.gmt")
walk <- wks_walk(profiles[, "treated_01", drop = FALSE], sets["PLANTED_UP_A"])
grDevices::png("man/figures/walk.png", width = 800, height = 480, res = 110)
plot(walk)
invisible(grDevices::dev.off())
