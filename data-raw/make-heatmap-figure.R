# Draws the README's heatmap of the bundled example. Run from the package
# root once the package is installed:
#   Rscript data-raw/make-heatmap-figure.R
library(Varnolitex)
profiles <- read.csv("inst/extdata/example-profiles.csv", row.names = 1)
scores <- wks_score(profiles, "inst/extdata/example-sets.gmt", min_size = 5)
treatment <- sub("_.*", "", colnames(scores))
grDevices::png("man/figures/heatmap.png", width = 900, height = 640, res = 110)
plot(scores, groups = treatment, max_sets = 20)
invisible(grDevices::dev.off())
