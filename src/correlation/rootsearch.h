// rootsearch.h -- the root search with a report of how it ended, for the
// engine.  vra_secant_solve is this search without the report.
#ifndef ORBEK_CORRELATION_ROOTSEARCH_H
#define ORBEK_CORRELATION_ROOTSEARCH_H

#include "orbek.h"

struct search_report {
    bool grid_miss = false;   // no grid point had |U| below 100000: the scan gave 0
    bool step_limit = false;  // the secant steps stopped at their bound, not converged
};

// vra_secant_solve(f, ..., gate), filling *report (which may be null).
matrix secant_search(estfun_fn f, const matrix& m1, const matrix& m2, const matrix& m3,
                     double s, int p, double lo, double hi, int n, double step, double tol,
                     int gate, search_report* report);

#endif  // ORBEK_CORRELATION_ROOTSEARCH_H
