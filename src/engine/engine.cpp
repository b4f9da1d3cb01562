// engine.cpp -- run_fit(), one GEE fit by Fisher scoring, and orbek_engine,
// its .C entry point.
//
// Model.  Cluster j has responses Y_j (n_j x 1), design X_j (n_j x p),
// offset O_j, variance multipliers W_j and times T_j.  With eta = X beta + O,
// mu = h(eta), delta = dmu/deta, v = V(mu) * W and s = 1/sqrt(v):
//   D_j = diag(s) diag(delta) X_j,      e_j = diag(s) (Y_j - mu_j),
//   R_j = inverse working correlation of the cluster,
//   H   = sum_j D_j' R_j D_j            (information),
//   G   = sum_j D_j' R_j e_j            (score),
//   M   = sum_j D_j' R_j e_j e_j' R_j D_j (middle of the sandwich),
// and the step is beta += H^-1 G.  After the last iteration
//   naive = scale * H^-1,   robust = H^-1 M H^-1.
// The grouping of every product below is fixed: it determines the floating-
// point results, which must not change from one build of this code to the
// next.
//
// Failures.  The fit runs under a kelim_scope, so a library error is thrown,
// every matrix is released, and only then is the code reported to R with
// host_fail (support/hooks.h; R's Rf_error).  Nothing is written to the
// output arrays unless the fit completes.  A user interrupt travels the same way (interrupt_error).
//
// The caller's contract.  orbek_engine sees the counts that it is given,
// not the lengths of the arrays: a count that contradicts itself is refused
// with a code before any work (n_obs < 0: 67, n_coef < 1: 68, n_alpha < 1:
// 69), but every array must have the length that the counts give it (x
// n_obs x n_coef; y, id, times, weights, offset n_obs; beta_start, beta_out
// n_coef; the covariances n_coef^2; alpha_start n_alpha; alpha_out 1, or
// T x T for the unstructured model with times 0 ... T - 1; the others 1).
// An array shorter than that is read or written past its end.
//
// Work of an iteration.  The clusters are partitioned once per fit, and the
// partition is handed to the scale, the correlation step and the cluster
// pass; the data are read in place.  The inverse working correlations of an
// iteration are built once per cluster shape (inverse_cache.h).  On several
// threads the whole-sample pass, the estimators, the grid of the root search
// and the cluster pass are shared among them; every sum still adds its terms
// in the order of the one-thread loop (parallel.h), so the results are the
// same bits on any number of threads.
//
// Valid means.  For a link that can leave the family's region (a row of the
// family table with a `valid` test), a step that takes some observation out
// of it is halved, as glm.fit does, until every observation is valid again;
// the rows without a test (links that cannot leave the region) keep their
// steps untouched.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/partitioned.h"
#include "correlation/rootsearch.h"
#include "engine/cluster_pass.h"
#include "engine/cluster_sums.h"
#include "engine/engine.h"
#include "engine/fit.h"
#include "engine/guarded.h"
#include "engine/inverse_cache.h"
#include "engine/models.h"
#include "matrix/kelim.h"
#include "support/block_sums.h"
#include "support/hooks.h"
#include "support/interrupt.h"
#include "support/parallel.h"

namespace {

// Rows below which a pass over the whole sample stays on one thread.
constexpr int kRowsPerPiece = 16384;

// Work shared among threads is cut into this many pieces per thread, handed
// out to the threads as they become free.
constexpr int kPiecesPerThread = 4;

// Rows per block of the cluster pass of a fit for its coefficients alone
// under independence (see run_fit).
constexpr int kRowBlock = 64;

// The kept inverse working correlations of an iteration hold at most this
// many doubles (16 MB).
constexpr size_t kInverseBudget = size_t(1) << 21;

// The doubles of dense inverses a cluster pass keeps: none for the models
// with structured products, which never read a dense inverse.
size_t inverse_budget(const corr_model& model) {
    return model.form == inverse_form::dense ? kInverseBudget : 0;
}

// Block sums of the squared Pearson residuals e, blocks first ... end - 1
// of the partition: each cluster's rows added in order to its block's sum.
void scale_sums(const double* e, const clusters& cl, int first, int end, int threads, double* out) {
    const int* start = cl.first().data();
    const int* size = cl.size().data();
    const int rows = cl.count() > 0 ? start[cl.count() - 1] + size[cl.count() - 1] : 0;
    const int use = threads > 1 && rows >= kRowsPerPiece ? threads : 1;
    block_sums_whole(first, end, cl.count(), 1, use, out, [&](int j, int, double* sum) {
        const double* ej = e + start[j];
        for (int i = 0; i < size[j]; ++i) sum[0] += ej[i] * ej[i];
    });
}

// Whole sample at beta: eta = X beta + O, mu = h(eta), r = Y - mu and the
// Pearson residuals e = r s with s = 1/sqrt(V(mu) W), with the products and
// sums of X * beta + O, apply_elwise and mult_like_S; and, for the cluster
// pass at the same beta, delta = d(eta) and s of every row, so that the link,
// the variance and the root are evaluated once per row and iteration; r
// into r_rows and mu into mu_rows unless null.  Every row is written once,
// whatever the threads.
// scale_out non-null: the scale's block sums of the partition cl (those of
// scale_sums) into scale_out[0 ... blocks - 1].  Where the partition has
// blocks enough for the threads (support/block_sums.h), the rows go block
// by block, and each block's sum is formed in the same sweep as its rows'
// residuals (its rows in order from 0.0, as scale_sums adds them), then
// after_block(b) is called on the same thread, while the block's rows are
// in its cache; the result is true.  Else the rows go in ranges of equal
// length, scale_sums follows, after_block is not called, and the result is
// false.
template <class AfterBlock>
bool whole_sample(const fit_data& d, const family_fns& fam, const clusters& cl, const matrix& beta,
                  double* r_rows, double* e, double* delta, double* s, double* mu_rows,
                  double* scale_out, int threads, AfterBlock&& after_block) {
    const int use = threads > 1 && d.n >= kRowsPerPiece ? threads_available(threads) : 1;
    // Rows [from, to); the result is the sum of their squared Pearson
    // residuals from 0.0 in row order when `squares`, else 0.0.
    auto rows = [&](size_t from, size_t to, bool squares) {
        double sum = 0.0;
        for (size_t i = from; i < to; ++i) {
            const double eta = d.linear_predictor(i, beta.data);
            const double mu = fam.h(eta);
            const double ri = d.y[i] - mu;
            const double si = reciproot(fam.variance(mu) * d.weights[i]);
            const double ei = ri * si;
            if (r_rows) r_rows[i] = ri;
            e[i] = ei;
            s[i] = si;
            delta[i] = fam.d_mu ? fam.d_mu(mu) : fam.d(eta);
            if (mu_rows) mu_rows[i] = mu;
            if (squares) sum += ei * ei;
        }
        return sum;
    };
    const int blocks = block_count(cl.count());
    if (scale_out && blocks >= kBlocksPerThread * use) {
        const int* start = cl.first().data();
        const int* size = cl.size().data();
        parallel_for(blocks, use, [&](int b, int) {
            const int last = block_end(b, cl.count()) - 1;
            scale_out[b] = rows(static_cast<size_t>(start[block_begin(b)]),
                                static_cast<size_t>(start[last]) + size[last], true);
            after_block(b);
        });
        return true;
    }
    const int pieces = use > 1 ? kPiecesPerThread * use : 1;
    parallel_for(pieces, use, [&](int piece, int) {
        rows(static_cast<size_t>(range_bound(d.n, pieces, piece)),
             static_cast<size_t>(range_bound(d.n, pieces, piece + 1)), false);
    });
    if (scale_out) scale_sums(e, cl, 0, blocks, threads, scale_out);
    return false;
}

// Whether every observation is inside the family's region at beta: ranges
// of rows on up to `threads` threads, each stopping at its first row
// outside the region, or as soon as another range has found one.
bool means_valid(const fit_data& d, const family_fns& fam, const matrix& beta, int threads) {
    const int use = threads > 1 && d.n >= kRowsPerPiece ? threads_available(threads) : 1;
    const int pieces = use > 1 ? kPiecesPerThread * use : 1;
    std::atomic<bool> valid(true);
    parallel_for(pieces, use, [&](int piece, int) {
        const size_t to = static_cast<size_t>(range_bound(d.n, pieces, piece + 1));
        for (size_t i = static_cast<size_t>(range_bound(d.n, pieces, piece)); i < to; ++i) {
            const double eta = d.linear_predictor(i, beta.data);
            if (!fam.valid(eta, fam.h(eta))) {
                valid.store(false, std::memory_order_relaxed);
                return;
            }
            if ((i & 4095) == 0 && !valid.load(std::memory_order_relaxed)) return;
        }
    });
    return valid.load(std::memory_order_relaxed);
}

// Whether every element of the step is finite.
bool finite_step(const matrix& delta) {
    const size_t count = static_cast<size_t>(delta.rows) * delta.cols;
    for (size_t k = 0; k < count; ++k)
        if (!std::isfinite(delta.data[k])) return false;
    return true;
}

// The correlation model's estimating function on the fit's residuals, its
// partition and times: the partitioned form where the model has one, else
// the exported function on the whole-sample columns.  Its values at several
// points are the folded block sums of value_sums where the model has them.
class fit_estimating_function : public estimating_function {
public:
    fit_estimating_function(const corr_model& m, const matrix& e, const matrix& ID,
                            const clusters& cl, const matrix& T, double scale, int p)
        : m_(m), e_(e), ID_(ID), cl_(cl), T_(T), scale_(scale), p_(p) {}
    matrix at(double a, int threads) const override {
        if (m_.estimate_part) return m_.estimate_part(e_, cl_, T_, scale_, a, threads);
        return m_.estimate(e_, ID_, T_, scale_, p_, mat11(a));
    }
    void values(const double* a, int count, double* v) const override {
        if (!block_values(a, count, v, 1)) estimating_function::values(a, count, v);
    }
    bool block_values(const double* a, int count, double* v, int threads) const override {
        if (!m_.value_sums) return false;
        const int blocks = block_count(cl_.count());
        std::vector<double> sums(static_cast<size_t>(blocks) * static_cast<size_t>(count));
        m_.value_sums(e_, cl_, T_, scale_, a, count, threads, sums.data());
        for (int k = 0; k < count; ++k) v[k] = 0.0;
        fold_blocks(sums.data(), blocks, static_cast<size_t>(count), v);
        return true;
    }
    bool screen(const double* a, int count, double* v, double* bound, int threads) const override {
        if (!m_.screen_part) return false;
        m_.screen_part(e_, cl_, T_, scale_, a, count, v, bound, threads);
        return true;
    }
    double value(double a, int threads) const override {
        double v;
        if (!block_values(&a, 1, &v, threads)) v = estimating_function::value(a, threads);
        return v;
    }

private:
    const corr_model& m_;
    const matrix &e_, &ID_;
    const clusters& cl_;
    const matrix& T_;
    double scale_;
    int p_;
};

// The per-row values of the whole-sample pass at the iteration's beta, read
// by the cluster pass.
struct row_values {
    const double *delta, *s, *e;
};

// Block sums of the quasi-likelihood at the means mu (one per row), blocks
// first ... end - 1 of the partition (support/block_sums.h): for each
// cluster the sum of q(Y, mu) over its rows in order from 0.0, added to its
// piece's sum.  `slots` is block_sums' scratch.
void quasi_sums(const fit_data& d, const family_fns& fam, const clusters& cl, const double* mu,
                int first, int end, int threads, std::vector<double>& slots, double* out) {
    const int* start = cl.first().data();
    const int* size = cl.size().data();
    const bool shared = threads > 1 && d.n >= kRowsPerPiece;
    block_sums(first, end, cl.count(), 1, shared ? threads : 1, slots, out,
               [&](int j, int, double* sum) {
                   double q = 0.0;
                   for (int i = 0; i < size[j]; ++i) {
                       const size_t row = static_cast<size_t>(start[j]) + i;
                       q += fam.quasi(d.y[row], mu[row]);
                   }
                   sum[0] = sum[0] + q;
               });
}

// The quasi-likelihood at the means mu of the last pass over the whole
// sample: the canonical block sums of quasi_sums, folded.  Computed once, at
// the coefficients of the last iteration, where it enters the information
// criterion.
double quasi_likelihood(const fit_data& d, const family_fns& fam, const clusters& cl,
                        const double* mu, int threads) {
    const int blocks = block_count(cl.count());
    std::vector<double> sums(static_cast<size_t>(blocks)), slots;
    quasi_sums(d, fam, cl, mu, 0, blocks, threads, slots, sums.data());
    double Q = 0.0;
    fold_blocks(sums.data(), blocks, 1, &Q);
    return Q;
}

}  // namespace

matrix fit_step(const matrix& H, const matrix& G) { return sweep(H) * G; }

void fit_finish(const matrix& H, const matrix& M, double scale, double Q, double N,
                const family_fns& fam, fit_result& out) {
    matrix Hinv = H;
    out.status.information_pivot = isweep_pd(Hinv);
    const double t = trace(M * Hinv);
    out.info_crit = fam.v == const1 ? N * std::log(-2.0 * Q / N) + 2.0 * t : -2.0 * Q + 2.0 * t;
    out.naive = scale * Hinv;
    out.robust = (Hinv * M) * Hinv;
}

namespace {

// The N x 1 column of v (doubles, or integers where v_int is non-null),
// copied in ranges of rows on up to `threads` threads, each range's pages
// first touched by the thread that fills them.  (A column of N rows is the
// same in R's order and the matrix's.)
matrix column_of(const double* v, const int* v_int, int n, int threads) {
    matrix m = shaped(n, 1);
    const int use = threads > 1 && n >= kRowsPerPiece ? threads_available(threads) : 1;
    const int pieces = use > 1 ? kPiecesPerThread * use : 1;
    parallel_for(pieces, use, [&](int piece, int) {
        const int from = range_bound(n, pieces, piece), to = range_bound(n, pieces, piece + 1);
        if (v_int)
            for (int i = from; i < to; ++i) m.data[i] = v_int[i];
        else
            std::copy(v + from, v + to, m.data + from);
    });
    return m;
}

}  // namespace

matrix cluster_column(const fit_data& data, int threads) {
    return column_of(data.id, data.id_int, data.n, threads);
}

matrix time_column(const fit_data& data, int threads) {
    return column_of(data.times, nullptr, data.n, threads);
}

fit_result run_fit(const fit_data& data, const fit_settings& a, const family_fns& fam,
                   const corr_model& model) {
    const int p = data.p;
    fit_result out;
    fit_status& st = out.status;

    // Set-up.  The time column is an argument of the estimators and the
    // inverse builders, the identifier column one of the estimators that
    // take the whole-sample columns (a model without the partitioned forms
    // of its correlation step) alone; the design, the responses, the
    // weights, the offset and the identifiers of the partition are read in
    // place.  A model whose correlation step is a partitioned closed form
    // and whose products are structured but not Markov's (independence,
    // exchangeable) reads no times: its time column has no rows.
    const int threads = threads_available(a.threads);
    const bool whole_columns = !model.closed_form_a0_part && !model.closed_form_part &&
                               (model.closed_form || !model.estimate_part);
    const bool reads_times = model.inverse_reads_times || !model.closed_form_part ||
                             model.closed_form_a0_part || model.form == inverse_form::dense ||
                             model.form == inverse_form::markov;
    matrix ID = whole_columns ? cluster_column(data, threads) : matrix();
    matrix T = reads_times ? time_column(data, threads) : matrix();
    matrix beta = from_S(a.beta_start, p, 1);
    matrix A0 = from_S(a.alpha_start, a.n_alpha, 1);
    double alpha = A0.data[0];

    // Under independence the sums H, G and quad of a fit's cluster pass are
    // sums over rows, whatever the grouping, which enters only the order of
    // the additions (and M, the one sum of cross-cluster products, is not
    // formed for a fit whose only use is its coefficients).  Such a fit goes
    // over blocks of kRowBlock rows: far fewer, longer terms than clusters
    // of a few rows.
    clusters cl = a.coefficients_only && model.inverse == mident
                      ? clusters::blocks(data.n, kRowBlock)
                      : clusters(data.id, data.id_int, data.n);
    cl.group_by_size();
    inverse_cache cache(cl, T, model.inverse_reads_times, inverse_budget(model));

    matrix H = newmat(p, p), G = newmat(p, 1), M = newmat(p, p);
    matrix P;
    // The whole-sample pass writes every row of these before anything reads
    // them: left unset, their pages are first touched by that pass's threads,
    // not by a serial zero fill; shared with another fit of the data
    // (a.buffers), they are touched once for both.  The raw residuals r
    // are kept only for a model whose correlation step reads them.
    fit_buffers own;
    fit_buffers& buf = a.buffers ? *a.buffers : own;
    const size_t N = static_cast<size_t>(data.n);
    if (buf.e.rows != data.n) {
        buf.e = shaped(data.n, 1);
        buf.delta.reset(buf.lent_delta ? nullptr : new double[N]);
        buf.s.reset(buf.lent_s ? nullptr : new double[N]);
        buf.r = matrix();
        buf.mu.reset();
    }
    if (model.raw_residuals && buf.r.rows != data.n) buf.r = shaped(data.n, 1);
    // The means of the last pass, for the quasi-likelihood.
    if (!a.coefficients_only && !buf.mu) buf.mu.reset(new double[N]);
    matrix& r = buf.r;
    matrix& e = buf.e;
    double* const r_rows = model.raw_residuals ? r.data : nullptr;
    double* const delta_rows = buf.lent_delta ? buf.lent_delta : buf.delta.get();
    double* const s_rows = buf.lent_s ? buf.lent_s : buf.s.get();
    double* const mu_rows = a.coefficients_only ? nullptr : buf.mu.get();
    const row_values rows{delta_rows, s_rows, e.data};
    matrix beta_cov = beta;
    double scale = 0.0, Q = 0.0, quad = 0.0, aux1 = 0.0, aux2 = 0.0, aux3 = 0.0;
    int iter = 0;
    // Scratch of the cluster pass, one per thread, and the records of a chunk.
    thread_passes passes(data, fam, threads);
    cluster_sums_scratch sums_scratch;
    // The scale's block sums of an iteration, and those of the correlation
    // step's moments where the model splits its closed form into moment
    // sums and a finish: formed in the whole-sample sweep, block by block.
    const int blocks = block_count(cl.count());
    std::vector<double> scale_blocks(static_cast<size_t>(blocks));
    // (The models whose closed form is their moment sums and finish over no
    // times: their sums need nothing but the block's residuals.)
    const bool split = !model.closed_form_a0_part && model.closed_form_part && model.moments &&
                       !model.moments->dim && !model.inverse_reads_times && !model.nests_in_times;
    const int mw = split ? model.moments->width(0) : 0;
    std::vector<double> moment_blocks(static_cast<size_t>(blocks) * (mw > 0 ? mw : 0));
    std::vector<double> sums(cluster_pass::record_size(p));
    const size_t pp = static_cast<size_t>(p) * p;

    // The loop test with a starting convergence value of 1.0: no iteration at
    // all when tol >= 1 or max_iter <= 0.
    double conv = 1.0, threshold = a.tol;
    using clock = std::chrono::steady_clock;
    while (conv > threshold && iter < a.max_iter) {
        const clock::time_point started = clock::now();
        poll_interrupt_now();
        // Whole sample: residuals for the scale and the correlation step.
        const matrix& resid = model.raw_residuals ? r : e;
        const bool by_blocks = whole_sample(
            data, fam, cl, beta, r_rows, e.data, delta_rows, s_rows, mu_rows, scale_blocks.data(),
            threads, [&](int b) {
                if (mw > 0)
                    if (const int code = model.moments->sums(
                            resid, cl, T, 0, b, b + 1, 1,
                            moment_blocks.data() + static_cast<size_t>(b) * mw))
                        kelim_fail(code);
            });
        double squares = 0.0;
        fold_blocks(scale_blocks.data(), blocks, 1, &squares);
        scale = squares / (static_cast<double>(data.n) - static_cast<double>(p));
        if (a.fix_scale == 1 || model.unit_scale) scale = 1.0;

        const clock::time_point corr_started = clock::now();
        if (mw > 0 && by_blocks) {
            std::vector<double> total(static_cast<size_t>(mw), 0.0);
            fold_blocks(moment_blocks.data(), blocks, static_cast<size_t>(mw), total.data());
            if (const int code = model.moments->finish(total.data(), 0, scale, p, A0, P))
                kelim_fail(code);
        } else if (model.closed_form_a0_part) {
            P = model.closed_form_a0_part(resid, cl, T, scale, p, A0, threads);
        } else if (model.closed_form_part) {
            P = model.closed_form_part(resid, cl, T, scale, p, threads);
        } else if (model.closed_form) {
            P = model.closed_form(resid, ID, T, scale, p, A0, a.secant_tol, a.secant_gate);
        } else {
            search_report report;
            const fit_estimating_function U(model, resid, ID, cl, T, scale, p);
            if (a.search_points) {
                // The change of sign nearest the last root is preferred.
                const double near = P.rows > 0 ? P.data[0] : A0.data[0];
                P = bracket_search(U, a.search_points, a.search_n, near, threads, &report);
                if (report.no_root) {
                    ++st.no_root;
                    st.no_root_scan[0] = report.lowest;
                    st.no_root_scan[1] = report.lowest_value;
                    st.no_root_scan[2] = report.highest;
                    st.no_root_scan[3] = report.highest_value;
                    st.no_root_scan[4] = report.poles;
                }
            } else {
                P = secant_search(U, a.grid_lo, a.grid_hi, a.grid_n, a.secant_step,
                                  a.secant_tol, a.secant_gate, threads, &report);
                st.grid_miss += report.grid_miss;
                st.secant_limit += report.step_limit;
            }
        }
        st.corr_seconds += std::chrono::duration<double>(clock::now() - corr_started).count();
        alpha = P.data[0];
        if (model.markov_transform) alpha = 2.0 * alpha / (alpha * alpha + 1.0);
        if (model.reports_aux) {
            aux1 = P.data[1 * P.cols];
            aux2 = P.data[2 * P.cols];
            aux3 = P.data[3 * P.cols];
        }

        H = newmat(p, p);
        G = newmat(p, 1);
        M = newmat(p, p);
        quad = 0.0;
        ++iter;
        if (a.verbose != 0) host_print("starting iter %d\n", iter);

        const matrix alpha11 = mat11(alpha);
        const matrix& param = model.whole_parameter ? P : alpha11;
        poll_interrupt_now();
        cache.refresh(model.inverse, param, threads);
        const int* first = cl.first().data();
        const int* size = cl.size().data();
        cluster_sums(
            cl, T, model, param, cache, passes.of(), sums_scratch, !a.coefficients_only, p,
            [&](cluster_pass& pass, int j) {
                pass.prepare(first[j], size[j], rows.delta, rows.s, rows.e);
                return 0.0;
            },
            sums.data());
        std::copy(sums.begin(), sums.begin() + pp, H.data);
        std::copy(sums.begin() + pp, sums.begin() + pp + p, G.data);
        std::copy(sums.begin() + pp + p, sums.begin() + 2 * pp + p, M.data);
        quad = sums[2 * pp + p];

        matrix delta = fit_step(H, G);
        conv = matmaxabs(delta);
        beta_cov = beta;
        matrix next = beta + delta;
        st.halved_last = false;
        // A step with an element that is not finite (a parameter of the
        // correlation step that is not a number makes every one NaN) cannot
        // be halved into the region: it is not halved, and the fit ends
        // with it as a breakdown.
        if (fam.valid && finite_step(delta) && !means_valid(data, fam, next, threads)) {
            int k = 0;
            for (; k < kMaxHalvings && !means_valid(data, fam, next, threads); ++k) {
                next = 0.5 * (next + beta);
                ++st.halvings;
            }
            st.halved_last = true;
            if (!means_valid(data, fam, next, threads)) {
                st.halving_failed = true;
                next = beta;
            }
            conv = matmaxabs(next - beta);
        }
        beta = std::move(next);
        if (a.relative_tol) {
            const double size = matmaxabs(beta);
            threshold = size > 0.0 ? a.tol * size : a.tol;
        }
        const double seconds = std::chrono::duration<double>(clock::now() - started).count();
        st.iter_seconds.push_back(seconds);
        st.iter_alpha.push_back(alpha);
        if (a.progress) a.progress(a.progress_context, iter, seconds, alpha, conv, threshold);
        if (st.halving_failed) break;
    }
    st.step = iter > 0 ? conv : 0.0;
    st.threshold = threshold;
    st.converged = iter == 0 || (conv <= threshold && !st.halving_failed);

    // Outputs.
    out.beta = std::move(beta);
    out.beta_cov = std::move(beta_cov);
    out.P = std::move(P);
    out.alpha = alpha;
    out.scale = std::isnan(a.fixed_scale) ? scale : a.fixed_scale;
    out.quad = quad;
    out.aux1 = aux1;
    out.aux2 = aux2;
    out.aux3 = aux3;
    out.iterations = iter;
    if (a.coefficients_only) {
        const double nan = std::nan("");
        out.info_crit = out.quad = nan;
        out.naive = newmat(p, p);
        out.robust = newmat(p, p);
        for (size_t k = 0; k < static_cast<size_t>(p) * p; ++k)
            out.naive.data[k] = out.robust.data[k] = nan;
        return out;
    }
    // The quasi-likelihood where the last cluster pass was made (none: 0).
    if (iter > 0) Q = quasi_likelihood(data, fam, cl, mu_rows, threads);
    fit_finish(H, M, out.scale, Q, static_cast<double>(data.n), fam, out);
    if (iter > 0) {
        out.H = std::move(H);
        out.G = std::move(G);
        out.M = std::move(M);
    }
    return out;
}

namespace {

bool same_key(const sweep_key& k, const fit_data& d, const family_fns& fam, const double* beta,
              bool raw) {
    return k.held && (k.raw || !raw) && k.n == d.n && k.p == d.p && k.x == d.x && k.y == d.y &&
           k.id == d.id && k.times == d.times && k.weights == d.weights && k.offset == d.offset &&
           k.fam == &fam && std::memcmp(&k.theta, &fam.theta, sizeof k.theta) == 0 &&
           std::memcmp(k.beta.data(), beta, static_cast<size_t>(d.p) * sizeof(double)) == 0;
}

// The workspace's columns and partition for `data`: the identifier and
// time columns copied, and the partition made, unless the workspace holds
// those of the same columns.
clusters& shard_columns(const fit_data& data, shard_workspace& w) {
    const size_t N = static_cast<size_t>(data.n);
    const sweep_key& k = w.sweep;
    const bool same = w.partition && w.id.rows == data.n && w.id.cols == 1 &&
                      w.times.rows == data.n && w.times.cols == 1 && k.id == data.id &&
                      k.times == data.times;
    if (same) return *w.partition;
    // (A column of n rows is the same in R's order and the matrix's.)
    auto column = [&](matrix& m, const double* src) {
        if (m.rows != data.n || m.cols != 1) m = shaped(data.n, 1);
        std::copy(src, src + N, m.data);
    };
    column(w.id, data.id);
    column(w.times, data.times);
    w.partition.reset(new clusters(w.id, {}));
    // (The rows of the last sweep belong to other columns.)
    w.sweep = sweep_key();
    w.sweep.id = data.id;
    w.sweep.times = data.times;
    return *w.partition;
}

// The rows e, delta and s at beta (r where `raw`, mu where `with_mu`, the
// scale's block sums into `part` unless null) in the workspace: read from
// the last sweep where its key is this one and nothing more is asked,
// else swept and the key recorded.
void shard_sweep(const fit_data& data, const family_fns& fam, const clusters& cl,
                 const double* beta, bool raw, bool with_mu, double* part, int threads,
                 shard_workspace& w) {
    if (!with_mu && !part && same_key(w.sweep, data, fam, beta, raw)) return;
    const size_t N = static_cast<size_t>(data.n);
    if (raw && (w.r.rows != data.n || w.r.cols != 1)) w.r = shaped(data.n, 1);
    if (w.e.rows != data.n || w.e.cols != 1) w.e = shaped(data.n, 1);
    w.delta.resize(N);
    w.s.resize(N);
    if (with_mu) w.mu.resize(N);
    sweep_key& k = w.sweep;
    k.held = false;
    whole_sample(data, fam, cl, from_S(beta, data.p, 1), raw ? w.r.data : nullptr, w.e.data,
                 w.delta.data(), w.s.data(), with_mu ? w.mu.data() : nullptr, part, threads,
                 [](int) {});
    k.raw = raw;
    k.n = data.n;
    k.p = data.p;
    k.x = data.x;
    k.y = data.y;
    k.id = data.id;
    k.times = data.times;
    k.weights = data.weights;
    k.offset = data.offset;
    k.fam = &fam;
    k.theta = fam.theta;
    k.beta.assign(beta, beta + data.p);
    k.held = true;
}

}  // namespace

shard_sums shard_pass(const fit_data& data, const family_fns& fam, const corr_model& model,
                      shard_kind kind, const double* beta, const matrix& param, int threads,
                      int moment_dim, shard_workspace* workspace) {
    threads = threads_available(threads);
    const int p = data.p;
    shard_sums out;
    if (kind == shard_valid) {
        out.width = out.blocks = 1;
        out.sums.assign(
            1, !fam.valid || means_valid(data, fam, from_S(beta, p, 1), threads) ? 1.0 : 0.0);
        return out;
    }
    shard_workspace own;
    shard_workspace& w = workspace ? *workspace : own;
    clusters& cl = shard_columns(data, w);
    const matrix& T = w.times;
    const int K = cl.count(), blocks = block_count(K);
    out.blocks = blocks;
    const bool raw = kind == shard_residual && model.raw_residuals;
    // The scale's block sums, for the residual pass.
    std::vector<double> part(kind == shard_residual ? static_cast<size_t>(blocks) : 0);
    shard_sweep(data, fam, cl, beta, raw, kind == shard_quasi,
                kind == shard_residual ? part.data() : nullptr, threads, w);
    matrix& r = w.r;
    matrix& e = w.e;
    std::vector<double>& delta = w.delta;
    std::vector<double>& s = w.s;
    if (kind == shard_quasi) {
        out.width = 1;
        out.sums.resize(static_cast<size_t>(blocks));
        std::vector<double> slots;
        quasi_sums(data, fam, cl, w.mu.data(), 0, blocks, threads, slots, out.sums.data());
        return out;
    }
    if (kind == shard_residual) {
        const int mw = model.moments ? model.moments->width(moment_dim) : 0;
        out.width = 1 + mw;
        out.sums.assign(static_cast<size_t>(blocks) * out.width, 0.0);
        std::vector<double> moments(static_cast<size_t>(blocks) * mw);
        if (mw > 0)
            if (const int code = model.moments->sums(model.raw_residuals ? r : e, cl, T, moment_dim,
                                                     0, blocks, threads, moments.data()))
                kelim_fail(code);
        for (int b = 0; b < blocks; ++b) {
            out.sums[static_cast<size_t>(b) * out.width] = part[b];
            for (int k = 0; k < mw; ++k)
                out.sums[static_cast<size_t>(b) * out.width + 1 + k] =
                    moments[static_cast<size_t>(b) * mw + k];
        }
        return out;
    }
    if (!cl.grouped()) cl.group_by_size();
    inverse_cache cache(cl, T, model.inverse_reads_times, inverse_budget(model));
    cache.refresh(model.inverse, param, threads);
    thread_passes passes(data, fam, threads);
    cluster_sums_scratch scratch;
    out.width = static_cast<int>(cluster_pass::record_size(p));
    out.sums.assign(static_cast<size_t>(blocks) * out.width, 0.0);
    std::vector<double> total(static_cast<size_t>(out.width));
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    cluster_sums(
        cl, T, model, param, cache, passes.of(), scratch, true, p,
        [&](cluster_pass& pass, int j) {
            pass.prepare(first[j], size[j], delta.data(), s.data(), e.data);
            return 0.0;
        },
        total.data(), out.sums.data());
    return out;
}

shard_sums shard_search_pass(const fit_data& data, const family_fns& fam, const corr_model& model,
                             shard_kind kind, const double* beta, const double* alphas, int count,
                             double scale, int threads, shard_workspace* workspace) {
    threads = threads_available(threads);
    shard_sums out;
    shard_workspace own;
    shard_workspace& ws = workspace ? *workspace : own;
    clusters& cl = shard_columns(data, ws);
    const matrix& T = ws.times;
    const int blocks = block_count(cl.count());
    out.blocks = blocks;
    shard_sweep(data, fam, cl, beta, model.raw_residuals, false, nullptr, threads, ws);
    if (!cl.grouped()) cl.group_by_size();
    const matrix& resid = model.raw_residuals ? ws.r : ws.e;
    if (kind == shard_screen) {
        model.screen_sums(resid, cl, T, threads, out.sums);
        out.width = kScreenWidth;
        out.blocks = static_cast<int>(out.sums.size() / kScreenWidth);
        return out;
    }
    if (kind == shard_estimate) {
        out.width = model.estimate_width;
        out.sums.assign(static_cast<size_t>(blocks) * out.width, 0.0);
        model.estimate_sums(resid, cl, T, scale, alphas[0], threads, out.sums.data());
        return out;
    }
    out.width = count;
    out.sums.assign(static_cast<size_t>(blocks) * count, 0.0);
    if (model.value_sums) {
        model.value_sums(resid, cl, T, scale, alphas, count, threads, out.sums.data());
        return out;
    }
    // (Element 0 of the whole evaluation's sums at each a: the same bits.)
    const size_t w = static_cast<size_t>(model.estimate_width);
    std::vector<double> one(static_cast<size_t>(blocks) * w);
    for (int k = 0; k < count; ++k) {
        model.estimate_sums(resid, cl, T, scale, alphas[k], threads, one.data());
        for (int b = 0; b < blocks; ++b)
            out.sums[static_cast<size_t>(b) * count + k] = one[static_cast<size_t>(b) * w];
    }
    return out;
}

start_point check_start(const fit_data& d, const family_fns& fam, const double* beta,
                        const mean_region& region, double* scratch, int threads) {
    threads = threads_available(threads);
    const int pieces = threads > 1 && d.n >= kRowsPerPiece ? kPiecesPerThread * threads : 1;
    std::vector<char> inside(static_cast<size_t>(pieces), 1);
    parallel_for(pieces, threads, [&](int piece, int) {
        const size_t from = static_cast<size_t>(range_bound(d.n, pieces, piece));
        const size_t to = static_cast<size_t>(range_bound(d.n, pieces, piece + 1));
        bool ok = true;
        for (size_t i = from; i < to; ++i) {
            const double eta = d.linear_predictor(i, beta);
            const double mu = fam.h(eta);
            ok = ok && std::isfinite(eta) && std::isfinite(mu) && mu > region.lo &&
                 mu < region.hi && (region.eta_rule != 1 || eta != 0.0) &&
                 (region.eta_rule != 2 || eta > 0.0);
            scratch[i] = (d.y[i] - mu) * reciproot(fam.variance(mu) * d.weights[i]);
        }
        inside[static_cast<size_t>(piece)] = ok;
    });
    start_point out;
    out.valid = std::all_of(inside.begin(), inside.end(), [](char c) { return c != 0; });
    long double sum = 0.0L;
    for (size_t i = 0; i < static_cast<size_t>(d.n); ++i) {
        const double sq = scratch[i] * scratch[i];
        sum += sq;
    }
    out.squares = static_cast<double>(sum);
    return out;
}

void fit_outputs(const fit_data& d, const double* beta, double* eta, double* resid, int threads) {
    threads = threads_available(threads);
    const int pieces = threads > 1 && d.n >= kRowsPerPiece ? kPiecesPerThread * threads : 1;
    parallel_for(pieces, threads, [&](int piece, int) {
        const size_t from = static_cast<size_t>(range_bound(d.n, pieces, piece));
        const size_t to = static_cast<size_t>(range_bound(d.n, pieces, piece + 1));
        for (size_t i = from; i < to; ++i) {
            eta[i] = d.linear_predictor(i, beta);
            if (resid) resid[i] = d.y[i] - eta[i];
        }
    });
}

// The correlation codes after 8 take their setting in alpha_start and write
// their whole parameter to alpha_out: 9 ("fixed") the T x T correlation
// matrix column by column in alpha_start (n_alpha = T * T) and the same
// matrix out; 10 ("stationary") the lag bound M as alpha_start[0] and
// (1, alpha_1, ..., alpha_M) out; 11 ("nonstationary") M as alpha_start[0]
// and the T x T matrix out; 12 ("nested") each row's nest in `times` and
// (alpha within a nest, alpha between nests) out.
extern "C" void orbek_engine(
    int* n_obs, int* n_coef, int* n_alpha, double* x, double* y, double* id,
    double* times, double* beta_start, double* beta_out, int* max_iter, double* tol,
    int* family, int* corr_model_code, double* alpha_start, double* alpha_out,
    double* scale_out, double* naive_var_out, double* robust_var_out,
    double* ee_out_1, double* ee_out_2, double* ee_out_3, double* secant_tol,
    int* secant_gate, int* verbose, double* grid_lo, double* grid_hi, int* grid_n,
    double* secant_step, double* weights, double* quad_form_out,
    double* info_crit_out, void* /* position 32: never used */, double* offset,
    int* fix_scale) {
    // Reject unserved codes before any work; nothing is written.
    const family_fns* fam = family_for(*family);
    if (!fam)
        host_fail("orbek_engine: 'family' must be a code from 1 to %d, not %d", family_count(),
                  *family);
    if (fam->needs_theta())
        host_fail(
            "orbek_engine: family code %d needs a value of theta, which this entry does "
            "not take; fit it with orbek()",
            *family);
    const corr_model* model = corr_model_for(*corr_model_code);
    if (!model)
        host_fail("orbek_engine: 'corr_model' must be a code from 1 to %d, not %d",
                  corr_model_count(), *corr_model_code);

    char message[256] = "";
    bool interrupted = false;
    {
        fit_data data;
        data.n = *n_obs;
        data.p = *n_coef;
        data.x = x;
        data.y = y;
        data.id = id;
        data.times = times;
        data.weights = weights;
        data.offset = offset;
        fit_settings s;
        s.beta_start = beta_start;
        s.alpha_start = alpha_start;
        s.n_alpha = *n_alpha;
        s.max_iter = *max_iter;
        s.tol = *tol;
        s.secant_tol = *secant_tol;
        s.secant_gate = *secant_gate;
        s.verbose = *verbose;
        s.grid_lo = *grid_lo;
        s.grid_hi = *grid_hi;
        s.grid_n = *grid_n;
        s.secant_step = *secant_step;
        s.fix_scale = *fix_scale;
        guarded(message, interrupted, [&] {
            if (*n_obs < 0) kelim_fail(67);
            if (*n_coef < 1) kelim_fail(68);
            if (*n_alpha < 1) kelim_fail(69);
            fit_result r = run_fit(data, s, *fam, *model);

            to_S(r.beta, beta_out);
            if (model->whole_parameter)
                to_S(r.P, alpha_out);
            else
                *alpha_out = r.alpha;
            *scale_out = r.scale;
            to_S(r.naive, naive_var_out);
            to_S(r.robust, robust_var_out);
            *max_iter = r.iterations;
            *ee_out_1 = r.aux1;
            *ee_out_2 = r.aux2;
            *ee_out_3 = r.aux3;
            *secant_gate = 0;
            *quad_form_out = r.quad;
            *info_crit_out = r.info_crit;
        });
    }
    // Every C++ object of the fit is gone by now; host_fail and
    // host_report_stop may jump.
    if (interrupted) host_report_stop("orbek_engine");
    if (message[0] != '\0') host_fail("orbek_engine: %s", message);
}
