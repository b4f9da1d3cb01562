library(testthat)
library(orbek)

test_check("orbek")
