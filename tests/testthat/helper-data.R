# load_trial(): a fresh copy of the lungtrial data set that the package ships.
load_trial <- function() {
  env <- new.env()
  utils::data("lungtrial", package = "orbek", envir = env)
  env$lungtrial
}
