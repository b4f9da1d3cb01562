# The engine's outputs for every family code 1-4 and correlation code 1-8,
# pinned bit for bit (17 significant digits) against golden/engine.txt.
test_that("orbek_engine reproduces its golden outputs exactly", {
  golden <- utils::read.table(test_path("golden", "engine.txt"), sep = " ",
                              colClasses = c("character", "character", "integer",
                                             "character"),
                              col.names = c("case", "output", "index", "value"),
                              quote = "", comment.char = "")
  data <- golden_data()
  cases <- golden_cases()
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    g <- golden[golden$case == cs$case, ]
    start <- as.double(g$value[g$output == "start"])
    expect_identical(start, as.double(sprintf("%.17g", golden_start(data[[cs$data]], cs$family))))
    out <- tryCatch(golden_run(data[[cs$data]], cs$family, cs$corr, start),
                    error = function(e) e)
    if (any(g$output == "error")) {
      expect_s3_class(out, "error")
      next
    }
    want <- g[g$output != "start", ]
    got <- golden_lines(cs$case, out)
    expect_identical(got, sprintf("%s %s %d %s", want$case, want$output, want$index,
                                  want$value), label = cs$case)
  }
})
