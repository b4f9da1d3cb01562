# load_trial(): a fresh copy of the lungtrial data set that the package ships.
load_trial <- function() {
  env <- new.env()
  utils::data("lungtrial", package = "orbek", envir = env)
  env$lungtrial
}

# A data set of one of Debian's R packages (lme4, nlme), or a skip when the
# package is absent.
package_data <- function(name, package) {
  skip_if_not_installed(package)
  env <- new.env()
  utils::data(list = name, package = package, envir = env)
  as.data.frame(env[[name]])
}
