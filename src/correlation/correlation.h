// correlation.h -- the working-correlation models: the three signatures of
// a model's functions, the moment estimators, the root search and the
// estimating functions, with their inverse builders.
#ifndef ORBEK_CORRELATION_CORRELATION_H
#define ORBEK_CORRELATION_CORRELATION_H

#include "matrix/matrix.h"

// ---------------------------------------------------------------------------
// Working-correlation models
// ---------------------------------------------------------------------------

// Declarations laid out by hand, their comments aligned:
// clang-format off
// Closed-form estimator: (residuals, id, times, scale, p, initial parameters,
// real setting, integer setting) -> parameter matrix.
typedef matrix (*closed_form_fn)(const matrix&, const matrix&, const matrix&, double,
                                 int, const matrix&, double, int);
// Estimating function: (residuals, id, times, scale, p, alpha 1 x 1) -> column
// with at least three rows; element 0 is the value whose root is sought.
typedef matrix (*estfun_fn)(const matrix&, const matrix&, const matrix&, double, int,
                            const matrix&);
// Inverse builder: (parameter, cluster size n, cluster times) -> n x n inverse
// of the cluster's working correlation.
typedef matrix (*invbuild_fn)(const matrix&, int, const matrix&);

// Exchangeable and unstructured moment estimators.
matrix LZ_exchalp(const matrix& e, const matrix& id, const matrix& t, double scale,
                  int p, const matrix& a0, double s, int g);
matrix exinv(const matrix& a, int n, const matrix& tj);
matrix Heidel_unstr(const matrix& e, const matrix& id, const matrix& t, double scale,
                    int p, const matrix& a0, double s, int g);
matrix unstrinv(const matrix& u, int n, const matrix& tj);

// Fixed working correlation: the T x T matrix of the starting parameters
// (T * T values, column by column), returned on every iteration; its
// inverse builder is unstrinv.
matrix fixed_corr(const matrix& e, const matrix& id, const matrix& t, double scale,
                  int p, const matrix& a0, double s, int g);

// M-dependent working correlations, the lag bound M in element 0 of the
// starting parameters.  Stationary: the (M + 1) x 1 column (1, alpha_1, ...,
// alpha_M) of the correlations at lags 1 .. M, with its inverse builder;
// non-stationary: the unstructured U with the cells beyond lag M set to 0
// (inverse builder unstrinv).
matrix Toep_stat(const matrix& e, const matrix& id, const matrix& t, double scale,
                 int p, const matrix& a0, double s, int g);
matrix statinv(const matrix& a, int n, const matrix& tj);
matrix Band_unstr(const matrix& e, const matrix& id, const matrix& t, double scale,
                  int p, const matrix& a0, double s, int g);

// Nested exchangeable working correlation, the nest of each row in the
// time column: the 2 x 1 column (alpha within a nest, alpha between the
// nests of a cluster), with its inverse builder.
matrix Nest_exch(const matrix& e, const matrix& id, const matrix& t, double scale,
                 int p, const matrix& a0, double s, int g);
matrix nestinv(const matrix& a, int n, const matrix& tj);

// Root search for a scalar correlation parameter.
matrix vra_generic_eval(estfun_fn f, const matrix& m1, const matrix& m2,
                        const matrix& m3, double s, int p, const matrix& a);
matrix vra_grid_minabs(estfun_fn f, const matrix& m1, const matrix& m2,
                       const matrix& m3, double s, int p, const matrix& a, double lo,
                       double hi, int n);
matrix vra_secant_solve(estfun_fn f, const matrix& m1, const matrix& m2,
                        const matrix& m3, double s, int p, const matrix& a, double lo,
                        double hi, int n, double step, double tol, int gate);

// First-order Markov estimating functions and their inverse builder.
matrix UJ_fom_eval(const matrix& e, const matrix& id, const matrix& t, double scale,
                   int p, const matrix& a);
matrix UG_fom_eval(const matrix& e, const matrix& id, const matrix& t, double scale,
                   int p, const matrix& a);
matrix UQ_fom_eval(const matrix& e, const matrix& id, const matrix& t, double scale,
                   int p, const matrix& a);
matrix fominv(const matrix& a, int n, const matrix& tj);

// Equicorrelation estimating function and its forward-difference derivatives.
matrix diffL(invbuild_fn g, const matrix& a, int n, const matrix& x, double h);
matrix diffLK(invbuild_fn g, const matrix& a, int n, const matrix& x, double h);
matrix UJ_equi_eval(const matrix& e, const matrix& id, const matrix& t, double scale,
                    int p, const matrix& a);
// clang-format on

#endif  // ORBEK_CORRELATION_CORRELATION_H
