# The native routine, unchanged: positions in `sets` count from 0 and
# `centers` and `scales` hold one value per feature.
wks_native <- function(values, sets, centers, scales) {
  .Call(`_Varnolitex_wks`, values, sets, centers, scales)
}
