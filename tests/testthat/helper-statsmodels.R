# run_statsmodels(data, code): runs the Python lines `code` with the system's
# python3 (the one Debian's python3-statsmodels installs into), after
#   import sys, warnings; warnings.simplefilter('ignore'); import pandas as pd
#   import statsmodels.api as sm; d = pd.read_csv(sys.argv[1])
# with `data` written to that CSV file, and returns what it prints, one
# string per line.  Skips the test when statsmodels is not installed, and
# under R CMD check unless NOT_CRAN is set (before python3 is started).
run_statsmodels <- function(data, code) {
  skip_on_cran()
  python <- "/usr/bin/python3"
  if (!file.exists(python) ||
      system2(python, c("-c", shQuote("import statsmodels.api")), stdout = FALSE,
              stderr = FALSE) != 0)
    skip("statsmodels (python3-statsmodels) is not installed")
  csv <- tempfile(fileext = ".csv")
  script <- tempfile(fileext = ".py")
  on.exit(unlink(c(csv, script)))
  utils::write.csv(data, csv, row.names = FALSE)
  writeLines(c("import sys, warnings",
               "warnings.simplefilter('ignore')",
               "import pandas as pd",
               "import statsmodels.api as sm",
               "d = pd.read_csv(sys.argv[1])",
               code), script)
  system2(python, c(script, csv), stdout = TRUE, stderr = FALSE)
}
