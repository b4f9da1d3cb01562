// fit.h -- one GEE fit by Fisher scoring, shared by the entry points.
//
// The .C entry orbek_engine and the front end's .Call entry orbek_fit both
// run run_fit(); the .C entry leaves the front end's extra settings at their
// defaults, under which the fit is exactly the one the .C interface defines.
#ifndef ORBEK_ENGINE_FIT_H
#define ORBEK_ENGINE_FIT_H

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "correlation/clusters.h"

#include "engine/engine.h"
#include "engine/models.h"

// A step that leaves the family's region is halved at most this often
// (glm.fit's limit is about as many); the front end reads it through
// orbek_native_table().
constexpr int kMaxHalvings = 30;

// The data of a fit, read in place: x is N x p column-major (as R stores a
// matrix); every other column has N elements.  weights are the engine's
// variance multipliers W (the reciprocals of glm()'s prior weights).  A
// null offset is zero.
struct fit_data {
    int n = 0, p = 0;
    const double *x = nullptr, *y = nullptr, *id = nullptr, *times = nullptr,
                 *weights = nullptr, *offset = nullptr;
    // The cluster numbers as integers, where the host has them so (then id
    // is null): read by run_fit alone (its partition, cluster_column()).
    const int* id_int = nullptr;

    // eta of observation `row` at beta: (sum over k of x[row][k] beta[k],
    // added from 0 in column order, as X * beta does) + offset[row] (+ 0.0
    // without an offset, the same bits).
    double linear_predictor(size_t row, const double* beta) const {
        const size_t N = static_cast<size_t>(n);
        double acc = 0.0;
        for (int k = 0; k < p; ++k) acc += x[k * N + row] * beta[k];
        return acc + (offset ? offset[row] : 0.0);
    }
};

// The cluster numbers of the data as an N x 1 matrix, from id or id_int,
// and the times as an N x 1 matrix, copied on up to `threads` threads.
matrix cluster_column(const fit_data& data, int threads = 1);
matrix time_column(const fit_data& data, int threads = 1);

// The per-row storage of a fit (residuals, Pearson residuals, dmu/deta, the
// Pearson factors, the means), which fits of the same data in turn (a start
// and the fit) can share: each fit writes every row before it reads it.
// lent_delta, lent_s: storage of the caller's (N doubles each, or null)
// that holds dmu/deta and the Pearson factors instead of delta and s, for
// a caller that has row-sized storage it writes only once the fits are
// done (the host's outputs): the fits' pages the system must provide and
// take back are fewer.
struct fit_buffers {
    matrix r, e;
    std::unique_ptr<double[]> delta, s, mu;
    double *lent_delta = nullptr, *lent_s = nullptr;
};

struct fit_settings {
    const double* beta_start = nullptr;  // p values
    const double* alpha_start = nullptr;  // n_alpha values
    int n_alpha = 1;
    int max_iter = 0;
    double tol = 0.0;
    double secant_tol = 0.0;
    int secant_gate = 0;
    int verbose = 0;
    double grid_lo = 0.0, grid_hi = 0.0;
    int grid_n = 0;
    double secant_step = 0.0;
    int fix_scale = 0;
    // Front end only.  fixed_scale: a scale fixed by the user (NaN: none).
    // The correlation step divides by the scale estimated from the data, as
    // in a fit with a free scale, so that the coefficients, the correlation
    // parameter and the robust covariance are that fit's; the reported scale
    // and the naive covariance (fixed_scale * H^-1) take the fixed value.
    // (fix_scale = 1 instead gives the correlation step the scale 1.)
    double fixed_scale = std::numeric_limits<double>::quiet_NaN();
    // Front end only.  relative_tol: the step is compared with
    // tol * max|beta| (beta after the step) instead of tol, so that the
    // number of iterations does not depend on the units of the response.
    bool relative_tol = false;
    // progress: called at the end of every iteration, on the host's thread
    // outside any parallel region, with progress_context, the iteration
    // (from 1), its elapsed seconds, the correlation parameter, the largest
    // step and the bound it was compared with; null: no call.  It may throw
    // to end the fit.
    void (*progress)(void* context, int iteration, double seconds, double alpha, double step,
                     double threshold) = nullptr;
    void* progress_context = nullptr;
    // coefficients_only: the coefficients and how the fit ended, without the
    // middle of the sandwich, the covariances or the information criterion
    // (NaN): for a fit whose only use is its coefficients, as a start.
    bool coefficients_only = false;
    // search_points: the front end's search of a root-search model (codes
    // 3, 4, 5, 7, 8): the bracketing search over these search_n ascending
    // points (bracket_search) instead of the grid scan and secant steps of
    // grid_lo .. secant_gate, which it leaves unread.  nullptr: the secant
    // search.
    const double* search_points = nullptr;
    int search_n = 0;
    // threads: how many threads the cluster passes and the root search may
    // use (1 without OpenMP); the results are the same bits on any number.
    int threads = 1;
    // buffers: the per-row storage to use (allocated there where missing);
    // null: the fit's own.
    fit_buffers* buffers = nullptr;
};

// How the fit ended, beside its results.
struct fit_status {
    double step = 0.0;         // largest |step| of the last iteration (NaN possible)
    double threshold = 0.0;    // what it was compared with
    bool converged = false;    // step <= threshold (false for NaN), or no iteration
    int secant_limit = 0;      // root searches stopped at the bound on secant steps
    int grid_miss = 0;         // root searches whose grid found no usable point
    // Bracketing searches whose scan found no change of sign, and the scan
    // of the last of them: its lowest and highest points where U is a
    // number, with U there, and the number of changes of sign across poles.
    int no_root = 0;
    double no_root_scan[5] = {0.0, 0.0, 0.0, 0.0, 0.0};  // and the poles passed over
    int halvings = 0;          // scoring steps halved to keep the means valid
    bool halved_last = false;  // the last step was shortened
    bool halving_failed = false;  // 30 halvings did not reach valid means: stopped
    // The information H of the covariances is singular or not positive
    // definite: k + 1 for the first pivot k of its inverse that is not
    // positive relative to H[k][k] (isweep_pd); 0 when H passes.
    int information_pivot = 0;
    std::vector<double> iter_seconds, iter_alpha;
    double corr_seconds = 0.0;  // seconds of the correlation steps, all iterations
};

struct fit_result {
    matrix beta;       // final coefficients (after the last step)
    matrix beta_cov;   // coefficients at which the covariances were formed
    matrix P;          // the correlation step's last result
    double alpha = 0.0, scale = 0.0, quad = 0.0, aux1 = 0.0, aux2 = 0.0, aux3 = 0.0;
    double info_crit = 0.0;
    int iterations = 0;
    matrix naive, robust;
    // The sums H (p x p), G (p x 1) and M (p x p) of the last cluster pass,
    // at beta_cov: what the influence pass's first pass forms there, to the
    // bit.  Empty without an iteration and for a fit of the coefficients only.
    matrix H, G, M;
    fit_status status;
};

// The fit.  Throws kelim_error (library codes), interrupt_error (a user
// interrupt) and std::bad_alloc; the caller holds the kelim_scope.
fit_result run_fit(const fit_data& data, const fit_settings& settings,
                   const family_fns& fam, const corr_model& model);

// The region of a family's means as the front end states it: eta and
// mu = h(eta) finite, lo < mu < hi, and eta != 0 (eta_rule 1) or eta > 0
// (eta_rule 2); eta_rule 0 adds nothing.
struct mean_region {
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    int eta_rule = 0;
};

// The point where a fit starts, checked: whether every observation's eta
// and mean at beta lie in `region`, and S, the sum of the squared Pearson
// residuals (y - mu) / sqrt(V(mu) W) there, each square formed in double
// and added in row order in long double (R's sum() of the squares).
// `scratch` holds N doubles.
struct start_point {
    bool valid = false;
    double squares = 0.0;
};
start_point check_start(const fit_data& data, const family_fns& fam, const double* beta,
                        const mean_region& region, double* scratch, int threads);

// The linear predictors eta = X beta + O of every row at beta (the bits of
// R's X %*% beta + O), and, unless resid is null, y - eta (the response
// residuals of an identity link).
void fit_outputs(const fit_data& data, const double* beta, double* eta, double* resid, int threads);

// The finish of an iteration and of the fit, shared by run_fit and a fit
// over shards of the data (whose driver folds the shards' sums): the step
// H^-1 G, and from the last iteration's H and M, its scale and
// quasi-likelihood Q of N observations, out.naive = scale H^-1,
// out.robust = (H^-1 M) H^-1 and out.info_crit; out.status.information_pivot
// tells whether H is positive definite.
matrix fit_step(const matrix& H, const matrix& G);
void fit_finish(const matrix& H, const matrix& M, double scale, double Q, double N,
                const family_fns& fam, fit_result& out);

// The additive sums of one pass over a shard of whole clusters of the data,
// at coefficients beta (p values) and correlation parameter param, as block
// sums of the shard's own clusters (support/block_sums.h): `blocks` rows of
// `width` doubles, block after block.  Folded in block order, shard after
// shard, they give the sums of run_fit over the concatenated data bit for
// bit when every shard but the last holds a whole number of blocks.
//   shard_residual: [sum of squared Pearson residuals | the model's
//                    moment sums: moments->width(moment_dim) doubles
//                    (moment_dim as moments->dim gives it on the
//                    concatenated data: the largest of the shards'):
//                      independence, fixed: none;
//                      exchangeable: S (pair products), M (pairs);
//                      unstructured, nonstationary (moment_dim T): S, the
//                        T x T sums of products at two times, N, the T x T
//                        pair counts, both row by row, then C, the T
//                        counts of the clusters seen at each time;
//                      stationary (moment_dim M): S_1 ... S_M, N_1 ... N_M,
//                        products and pairs per lag;
//                      nested: S_1, S_2, N_1, N_2, products and pairs
//                        within a nest and between the nests of a cluster]
//   shard_cluster:  the cluster pass's record [H | G | M | quad | Q], upper
//                    triangles of H and M only (Q is 0)
//   shard_quasi:    [quasi-likelihood]
//   shard_valid:    one block, [1 if every mean is inside the family's region, else 0]
//   shard_values:   (shard_search_pass) the root search's scan: [U at a_1 |
//                    ... | U at a_m], element 0 of the estimating function
//                    at each of the m given values
//   shard_estimate: (shard_search_pass) the whole evaluation at one a: the
//                    model's estimate_width sums (corr_model::estimate_sums;
//                    (U, D_J, V_J) for "ar1", (U) for the others), whose
//                    folded total corr_model::estimate_finish turns into
//                    the estimating function's column
//   shard_screen:   (shard_search_pass) the screening statistics of the
//                    residuals (corr_model::screen_sums, the layout of
//                    correlation/partitioned.h): width kScreenWidth, one
//                    column more than the shard's blocks' time differences,
//                    not one per block
enum shard_kind {
    shard_residual = 0,
    shard_cluster = 1,
    shard_quasi = 2,
    shard_valid = 3,
    shard_values = 4,
    shard_estimate = 5,
    shard_screen = 6
};
struct shard_sums {
    std::vector<double> sums;
    int width = 0, blocks = 0;
};
// What the rows of a whole-sample sweep depend on: the coefficients' bits,
// the data's columns (addresses; their contents are fixed while a
// workspace serves them), the family and its theta, and whether the raw
// residuals were written.  `held` is false until a sweep has been recorded.
struct sweep_key {
    bool held = false, raw = false;
    int n = 0, p = 0;
    const double *x = nullptr, *y = nullptr, *id = nullptr, *times = nullptr, *weights = nullptr,
                 *offset = nullptr;
    const family_fns* fam = nullptr;
    double theta = 0.0;
    std::vector<double> beta;
};
// The row-sized storage of shard_pass over one shard, kept between its
// passes (by a worker that holds the shard resident) so that a pass writes
// into pages it already has instead of faulting in fresh ones: the
// identifier and time columns, the residuals, the per-row terms, and the
// cluster partition of the identifiers.  Made for one shard's data: the
// caller makes a new one when the data change.  `sweep` says at what the
// rows e, delta and s (and r where sweep.raw) were last formed: a pass
// whose key is the same reads them instead of sweeping again (the same
// bits: every row is a function of its key alone); any other pass sweeps
// and records its own key.
struct shard_workspace {
    matrix id, times, r, e;
    std::vector<double> delta, s, mu;
    std::unique_ptr<clusters> partition;
    sweep_key sweep;
};
// workspace: nullptr, or the shard's workspace.
shard_sums shard_pass(const fit_data& data, const family_fns& fam, const corr_model& model,
                      shard_kind kind, const double* beta, const matrix& param, int threads,
                      int moment_dim = 0, shard_workspace* workspace = nullptr);
// The root search's passes (shard_values, shard_estimate; shard_screen for
// a model with screen_sums) of a model with estimate_sums, at coefficients
// beta, the scale `scale` of the iteration and the `count` values alphas
// (one for shard_estimate; not read by shard_screen), on the model's
// residuals (raw_residuals: y - mu) and the shard's times.  With a
// workspace, the residuals of the last sweep at the same key (the
// iteration's residual pass, the search's earlier passes) are read again.
shard_sums shard_search_pass(const fit_data& data, const family_fns& fam, const corr_model& model,
                             shard_kind kind, const double* beta, const double* alphas, int count,
                             double scale, int threads, shard_workspace* workspace = nullptr);

#endif  // ORBEK_ENGINE_FIT_H
