# Demonstration fit on the lungtrial data: lung function (FEV1) over visits by
# treatment arm, Gaussian family, independence working model, through the
# native engine.
library(orbek)
data("lungtrial", package = "orbek")
X <- model.matrix(~ treat * visit + age + sex, lungtrial)
n <- nrow(X); p <- ncol(X)
start <- unname(coef(lm.fit(X, lungtrial$fev1)))
r <- .C("orbek_engine", n_obs = n, n_coef = p, n_alpha = 1L, as.double(X),
        as.double(lungtrial$fev1), as.double(lungtrial$id), as.double(lungtrial$visit),
        as.double(start), beta = double(p), iter = 50L, 1e-10, 1L, 1L, 0,
        alpha = double(1), scale = double(1), naive = double(p * p),
        robust = double(p * p), double(1), double(1), double(1), 1e-8, 1L, 0L,
        0, 1, 20L, 0.01, rep(1, n), quad = double(1), qic = double(1), 0L,
        double(n), 0L, PACKAGE = "orbek")
tab <- cbind(Estimate = r$beta,
             `Naive S.E.` = sqrt(diag(matrix(r$naive, p))),
             `Robust S.E.` = sqrt(diag(matrix(r$robust, p))))
rownames(tab) <- colnames(X)
cat("orbek fit of fev1 on", n, "visits of", length(unique(lungtrial$id)), "patients\n")
print(round(tab, 4))
cat("scale", format(r$scale), " iterations", r$iter, " information criterion", format(r$qic), "\n")
