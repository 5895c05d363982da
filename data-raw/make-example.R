# Makes the bundled example: 300 features by 24 profiles with a planted
# signal, and a GMT file of 40 sets. Run from the package root:
#   Rscript data-raw/make-example.R
set.seed(20261220)
n_features <- 300
features <- sprintf("F%03d", seq_len(n_features))
profiles <- c(sprintf("treated_%02d", 1:12), sprintf("control_%02d", 1:12))
x <- matrix(rnorm(n_features * length(profiles)), n_features,
            dimnames = list(features, profiles))

sizes <- c(15, 20, 25, 30, sample(5:40, 36, replace = TRUE))
members <- lapply(sizes, function(w) sample(features, w))
names(members) <- c("PLANTED_UP_A", "PLANTED_UP_B", "PLANTED_DOWN_A", "PLANTED_DOWN_B",
                    sprintf("RANDOM_%02d", 1:36))
treated <- 1:12
for (s in c("PLANTED_UP_A", "PLANTED_UP_B")) {
  x[members[[s]], treated] <- x[members[[s]], treated] + 1.5
}
for (s in c("PLANTED_DOWN_A", "PLANTED_DOWN_B")) {
  x[members[[s]], treated] <- x[members[[s]], treated] - 1.5
}
# A few names that match no feature, as real collections have.
members$RANDOM_01 <- c(members$RANDOM_01, "NOT_A_FEATURE_1", "NOT_A_FEATURE_2")

write.csv(round(x, 3), "inst/extdata/example-profiles.csv")
gmt <- vapply(names(members), function(s) {
  paste(c(s, paste("Example set", s), members[[s]]), collapse = "\t")
}, "")
writeLines(gmt, "inst/extdata/example-sets.gmt")
