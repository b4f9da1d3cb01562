\name{epilepsy}
\alias{epilepsy}
\docType{data}
\title{Seizure Counts in a Trial of Progabide for Epilepsy}
\description{
  A randomized, placebo-controlled trial of the anti-epileptic drug
  progabide in 59 patients with partial seizures (Leppik et al., 1987), as
  published by Thall and Vail (1990): the number of seizures in the eight
  weeks before randomization (the baseline) and in each of the four
  two-week periods that followed it, with the patient's treatment and age.
  One row per patient, the counts of the four periods in four columns;
  \code{\link{reshape}} gives the one row per period that
  \code{\link{orbek}} needs (see the examples and
  \code{vignette("orbek", package = "orbek")}).
}
\usage{data(epilepsy)}
\format{
  A data frame with 59 rows, one per patient, and 8 columns:
  \describe{
    \item{\code{id}}{patient number, 1 to 59.}
    \item{\code{treat}}{treatment, a factor with levels \code{placebo} (28
      patients) and \code{progabide} (31).}
    \item{\code{age}}{age in years at entry.}
    \item{\code{base}}{number of seizures in the 8 weeks before
      randomization.}
    \item{\code{y1}, \code{y2}, \code{y3}, \code{y4}}{number of seizures in
      the first to fourth two-week period after randomization.}
  }
}
\details{
  The counts are strongly overdispersed and correlated within patients.
  Patient 49 (\code{base} 151, 302 seizures in the eight weeks of
  treatment) has by far the largest counts and is influential in most
  models of these data.
}
\source{
  Thall, P. F. and Vail, S. C. (1990) Some covariance models for
  longitudinal count data with overdispersion. \emph{Biometrics}
  \bold{46}, 657--671 (Table 2), from the copy in data set \code{epil} of
  the \pkg{MASS} package (Venables and Ripley, 2002), rearranged to one row
  per patient by the script \file{data-raw/epilepsy.R} of the package
  sources.
}
\references{
  Leppik, I. E. et al. (1987) A double-blind crossover evaluation of
  progabide in partial seizures. \emph{Neurology} \bold{37}, 963.

  Venables, W. N. and Ripley, B. D. (2002) \emph{Modern Applied
  Statistics with S}, fourth edition. Springer.
}
\examples{
data(epilepsy)
# One row per patient and two-week period, the rows of a patient adjacent.
long <- reshape(epilepsy, direction = "long", varying = c("y1", "y2", "y3", "y4"),
                v.names = "seizures", timevar = "period", times = 1:4, idvar = "id")
long <- long[order(long$id, long$period), ]
long$lbase <- log(long$base / 4)          # baseline rate per two weeks, log
fit <- orbek(seizures ~ treat + lbase + period, data = long, id = id,
             family = poisson, corstr = "exchangeable")
coef(fit)
}
\keyword{datasets}
