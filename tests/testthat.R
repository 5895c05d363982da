library(testthat)
library(Varnolitex)

test_check("Varnolitex")
