# print() and summary() of a fit stay within 80 columns when coefficient
# names are up to 25 characters long, and each coefficient's row of the
# summary table stays one line (one block, one header), for every working
# correlation and variance type.

trial <- load_trial()
# names of 25 characters: the variable, and its level appended
long_name <- "lung_function_at_entry_zz"
trial[[long_name]] <- trial$age / 10
trial$treatment_arm_of_study <- trial$treat
levels(trial$treatment_arm_of_study) <- c("pla", "act")  # "...studyact": 25
complete <- trial[ave(trial$visit, trial$id, FUN = length) == 6, ]
corstr <- c("independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic",
            "unstructured", "equicorrelation", "equicorrelation.raw")
form <- stats::as.formula(sprintf("fev1 ~ treatment_arm_of_study + visit + %s + sex",
                                  long_name))

widths_ok <- function(lines) all(nchar(lines, type = "width") <= 80L)

for (cs in corstr) {
  test_that(sprintf("print() and summary() of a \"%s\" fit fit 80 columns", cs), {
    old <- options(width = 80L)
    on.exit(options(old))
    fit <- orbek(form, data = if (cs == "unstructured") complete else trial, id = id,
                 corstr = cs, time = visit)
    cn <- names(coef(fit))
    expect_identical(max(nchar(cn)), 25L)
    out <- capture.output(print(fit))
    expect_true(widths_ok(out), info = paste(out[nchar(out) > 80L], collapse = "\n"))
    for (type in c("robust", "naive", "mancl-derouen")) for (dist in c("normal", "t")) {
      out <- capture.output(print(summary(fit, vcov.type = type, dist = dist)))
      expect_true(widths_ok(out), info = paste(out[nchar(out) > 80L], collapse = "\n"))
      # one block: the column header once, each coefficient on one line
      # with its estimate and p-value
      expect_identical(sum(grepl("Estimate", out)), 1L)
      rows <- out[startsWith(out, cn[2L])]
      expect_length(rows, 1L)
      expect_match(rows, "[0-9.e+-]+ +[0-9.e+-]+ +[0-9.e+-]+ +[<0-9.e+-]+")
    }
  })
}
