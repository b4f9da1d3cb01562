\name{lungtrial}
\alias{lungtrial}
\docType{data}
\title{Lung Function in a Simulated Trial of an Inhaled Treatment}
\description{
  A simulated two-arm trial: 80 patients, half on an inhaled active
  treatment and half on placebo, seen at up to six visits (numbered 0 to
  5; most patients missed some, each was seen at 3 to 6), with one
  response for each family that \code{\link{orbek}} fits.  A shared patient
  effect and a first-order autoregressive visit effect make the responses
  of a patient correlated.
}
\usage{data(lungtrial)}
\format{
  A data frame with 384 rows, one per visit, sorted by patient and visit,
  and 9 columns:
  \describe{
    \item{\code{id}}{patient number, 1 to 80.}
    \item{\code{visit}}{visit number, 0 to 5.}
    \item{\code{treat}}{treatment arm, a factor with levels \code{placebo}
      and \code{active}.}
    \item{\code{age}}{age in years at entry.}
    \item{\code{sex}}{a factor with levels \code{female} and \code{male}.}
    \item{\code{fev1}}{forced expiratory volume in one second, in litres (a
      Gaussian response).}
    \item{\code{wheeze}}{1 if the patient reported wheeze since the last
      visit, else 0 (binomial).}
    \item{\code{attacks}}{number of asthma attacks since the last visit
      (Poisson).}
    \item{\code{recovery}}{hours to recover from the standard exercise test
      (positive, Gamma).}
  }
}
\source{
  Simulated by the script \file{data-raw/lungtrial.R} of the package
  sources.  On the active arm lung function rises and wheeze and attacks
  become rarer with each visit.
}
\examples{
data(lungtrial)
str(lungtrial)
table(table(lungtrial$id))   # visits per patient
summary(orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
              corstr = "exchangeable"))
}
\keyword{datasets}
