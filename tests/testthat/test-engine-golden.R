# The engine's outputs for every family code 1-4 and correlation code 1-8,
# pinned bit for bit (17 significant digits) against golden/engine.txt.
read_golden <- function()
  utils::read.table(test_path("golden", "engine.txt"), sep = " ",
                    colClasses = c("character", "character", "integer", "character"),
                    col.names = c("case", "output", "index", "value"),
                    quote = "", comment.char = "")

test_that("orbek_engine reproduces its golden outputs exactly", {
  golden <- read_golden()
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

# The same fits through the .Call entry of the front end, on 1, 2, 4 and 8
# threads (1 and 2 where R CMD check limits the cores): the cluster passes
# and the grid of the root search are shared among the threads, and every
# output keeps its golden bits.
test_that("the .Call fit reproduces the golden outputs on any number of threads", {
  golden <- read_golden()
  data <- golden_data()
  cases <- golden_cases()
  for (threads in test_thread_counts(c(1L, 2L, 4L, 8L))) {
    for (i in seq_len(nrow(cases))) {
      cs <- cases[i, ]
      g <- golden[golden$case == cs$case, ]
      start <- as.double(g$value[g$output == "start"])
      out <- tryCatch(golden_run_call(data[[cs$data]], cs$family, cs$corr, start, threads),
                      error = function(e) e)
      label <- sprintf("%s on %d threads", cs$case, threads)
      if (any(g$output == "error")) {
        expect_s3_class(out, "error")
        next
      }
      want <- g[g$output != "start", ]
      expect_identical(golden_lines(cs$case, out),
                       sprintf("%s %s %d %s", want$case, want$output, want$index, want$value),
                       label = label)
    }
  }
})
