# The package as users get it: installed from its tarball, with the vignette
# and the help index, and tests that leave the system's python3 alone under
# R CMD check.  An installation from the source directory (R CMD INSTALL .)
# builds no vignette, so the first checks run where the package was installed
# from its tarball: under R CMD check, and in scripts/test.sh, which says so
# by ORBEK_TARBALL_INSTALL=true.

test_that("the installed package has its vignette and its help index", {
  skip_if_not(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) ||
                identical(Sys.getenv("ORBEK_TARBALL_INSTALL"), "true"),
              "installed from the source directory, which builds no vignette")
  expect_identical(unname(utils::vignette(package = "orbek")$results[, "Item"]), "orbek")
  doc <- utils::vignette("orbek", package = "orbek")
  html <- file.path(doc$Dir, "doc", doc$PDF)
  expect_identical(basename(html), "orbek.html")
  text <- paste(readLines(html, warn = FALSE), collapse = "\n")
  # The built vignette, with the output of its code: the fitted summary.
  expect_match(text, "A GEE analysis with orbek", fixed = TRUE)
  expect_match(text, "Observations: [0-9]+ in 59 clusters")
  index <- help(package = "orbek")$info[[2L]]
  for (topic in c("orbek", "orbek.control", "orbek-internals", "orbek-inference", "lungtrial"))
    expect_true(any(startsWith(index, paste0(topic, " "))), label = topic)
})

test_that("tests that start python3 skip under R CMD check unless NOT_CRAN is set", {
  old <- Sys.getenv("NOT_CRAN", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("NOT_CRAN") else Sys.setenv(NOT_CRAN = old))
  Sys.unsetenv("NOT_CRAN")
  expect_condition(run_statsmodels(data.frame(x = 1), "print(1)"), class = "skip")
})
