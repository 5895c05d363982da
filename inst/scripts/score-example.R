# Scores the bundled example sets against the bundled example profiles and
# prints the highest- and lowest-scoring sets.
library(Varnolitex)

profiles <- read.csv(system.file("extdata", "example-profiles.csv", package = "Varnolitex"),
                     row.names = 1)
sets <- system.file("extdata", "example-sets.gmt", package = "Varnolitex")
scores <- wks_score(profiles, sets, min_size = 5)

treated <- startsWith(colnames(scores), "treated")
summary <- data.frame(
  mean_treated = rowMeans(scores[, treated, drop = FALSE]),
  mean_control = rowMeans(scores[, !treated, drop = FALSE])
)
summary <- summary[order(summary$mean_treated, decreasing = TRUE), ]

cat(sprintf("Scored %d sets against %d profiles of %d features.\n\n",
            nrow(scores), ncol(scores), nrow(profiles)))
cat("Highest-scoring sets in the treated profiles:\n")
print(round(head(summary, 5), 3))
cat("\nLowest-scoring sets in the treated profiles:\n")
print(round(tail(summary, 5)[5:1, ], 3))
