# progress.R -- what a fit tells the user while it runs.
#
# The engine calls the reporter at the end of every scoring iteration, on R's
# thread, with the iteration, its seconds, the correlation parameter (in the
# engine's units: for a Markov model the correlation at a lag of one time
# step), the largest coefficient step and the bound it is compared with.  The
# reporter writes a message(), so suppressMessages() and message handlers
# see it; an error or a handler that exits from it ends the fit, whose native
# objects are released first.
#
# verbose = TRUE: a message every iteration; FALSE: none; NA (orbek()'s
# default): in an interactive session, messages once the fit has run for
# `delay` seconds (counted from `started`, proc.time()'s elapsed seconds);
# otherwise none.  Without messages to give
# there is no reporter (NULL), and the engine calls nothing.
progress_reporter <- function(verbose, started, delay = 2, interactive = base::interactive()) {
  if (isFALSE(verbose) || (is.na(verbose) && !interactive)) return(NULL)
  function(iteration, seconds, alpha, step, threshold) {
    if (is.na(verbose) && proc.time()[["elapsed"]] - started < delay) return(invisible())
    message(sprintf(paste("orbek: iteration %d: working-correlation parameter %.6g,",
                          "largest coefficient step %.3g (tolerance %.3g); %.2f s"),
                    iteration, alpha, step, threshold, seconds))
  }
}
