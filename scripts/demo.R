# Demonstration fit on the lungtrial data: lung function (FEV1) over visits
# by treatment arm, Gaussian family, exchangeable working correlation.
library(orbek)
data("lungtrial", package = "orbek")
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "exchangeable")
print(summary(fit))
