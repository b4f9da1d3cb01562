# Makes data/epilepsy.rda: the seizure counts of the progabide trial of Thall
# and Vail (1990), one row per patient as the counts were published, from the
# copy in the MASS package (data set 'epil', long format, one row per patient
# and two-week period).  Run from the package root:  Rscript data-raw/epilepsy.R
epil <- MASS::epil
epil <- epil[order(epil$subject, epil$period), ]
first <- epil[epil$period == 1, ]
counts <- matrix(epil$y, ncol = 4, byrow = TRUE)
stopifnot(identical(unique(epil$subject), first$subject),
          identical(as.vector(t(counts)), epil$y))
epilepsy <- data.frame(id = first$subject,
                       treat = factor(first$trt, levels = c("placebo", "progabide")),
                       age = first$age,
                       base = first$base,
                       y1 = counts[, 1], y2 = counts[, 2],
                       y3 = counts[, 3], y4 = counts[, 4])
rownames(epilepsy) <- NULL
save(epilepsy, file = "data/epilepsy.rda", compress = "xz", version = 2)
