// influence.cpp -- leverages, corrected sandwich variances and one-step
// cluster deletions at a fitted model (the mathematics is in influence.h).
//
// Two passes over the clusters, each in chunks.  The first is the engine's
// own (cluster_sums.h: prepare(), the model's inverse builder through the
// same cache of inverses, and the canonical block sums), so that H, G, M --
// and from them the naive and robust covariances -- are those of the fit's
// cluster pass at the same beta bit for bit, on any number of threads.
// The second needs H^-1: the clusters of a chunk compute their corrected
// scores, leverages and deletions into places of their own (on several
// threads), then the scores' outer products are added in cluster order,
// each element of the sums on one thread (outer_sums), so these results too
// do not depend on the number of threads.  The main thread polls for an
// interrupt between chunks.
#include "engine/influence.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "correlation/clusters.h"
#include "engine/cluster_pass.h"
#include "engine/cluster_sums.h"
#include "engine/inverse_cache.h"
#include "matrix/kelim.h"
#include "matrix/symmetric.h"
#include "support/block_sums.h"
#include "support/interrupt.h"
#include "support/parallel.h"

namespace {

using idx = std::size_t;

qic_result qic_sums(const fit_data& data, const clusters& cl, const double* beta,
                    const double* prior, const family_fns& fam, int threads);

// Chunks of about this much work (rough operation counts) or clusters.
constexpr double kChunkWork = 2e7;
constexpr int kChunkClusters = 8192;
// Pieces of a chunk per thread of the second pass.
constexpr int kPiecesPerThread = 4;
// The kept inverse working correlations hold at most this many doubles.
constexpr size_t kInverseBudget = size_t(1) << 21;

// The products of the cluster terms below are sums of terms in a fixed
// order, each formed in a register from 0.0: element (i, l) of A B is
// 0.0 + a_i0 b_0l + a_i1 b_1l + ... in increasing order of the inner index.
// The functions of a dimension are instantiated for the fixed p of the
// engine's kernels (pass_terms::with_fixed_p: P = p, the loops' bounds
// known to the compiler) and for any p (P = 0); both do the same
// operations in the same order.
template <int P>
constexpr int dim(int runtime) {
    return P > 0 ? P : runtime;
}

// x <- W' x and z <- W z for the m x m matrix W (row-major); t scratch.
template <int P>
void times_wt(const std::vector<double>& W, int m_, double* x, std::vector<double>& t) {
    const int m = dim<P>(m_);
    t.resize(static_cast<idx>(m));
    for (int a = 0; a < m; ++a) {
        double acc = 0.0;
        for (int k = 0; k < m; ++k) acc += W[static_cast<idx>(k) * m + a] * x[k];
        t[a] = acc;
    }
    std::copy(t.begin(), t.end(), x);
}

template <int P>
void times_w(const std::vector<double>& W, int m_, double* z, std::vector<double>& t) {
    const int m = dim<P>(m_);
    t.assign(static_cast<idx>(m), 0.0);
    for (int k = 0; k < m; ++k) {
        const double* wk = W.data() + static_cast<idx>(k) * m;
        double acc = 0.0;
        for (int a = 0; a < m; ++a) acc += wk[a] * z[a];
        t[k] = acc;
    }
    std::copy(t.begin(), t.end(), z);
}

// Whitened rows of a cluster: Dt = F' D (n x p) and et = F' e (n) with F the
// lower Cholesky factor of the inverse working correlation (R = F F'),
// written into Dt and et.  Then Dt' Dt = D' R D and Dt' et = D' R e.
template <int P>
void whiten(const std::vector<double>& F, const double* D, const double* e, int n, int p_,
            double* Dt, double* et) {
    const int p = dim<P>(p_);
    for (int i = 0; i < n; ++i) {
        double* di = Dt + static_cast<idx>(i) * p;
        for (int l = 0; l < p; ++l) {
            double acc = 0.0;
            for (int k = i; k < n; ++k)
                acc += F[static_cast<idx>(k) * n + i] * D[static_cast<idx>(k) * p + l];
            di[l] = acc;
        }
        double acc = 0.0;
        for (int k = i; k < n; ++k) acc += F[static_cast<idx>(k) * n + i] * e[k];
        et[i] = acc;
    }
}

// DH = D H^-1 (n x p) for the n x p D.
template <int P>
void times_hinv(const double* D, const double* hinv, int n, int p_, std::vector<double>& DH) {
    const int p = dim<P>(p_);
    DH.resize(static_cast<idx>(n) * p);
    for (int k = 0; k < n; ++k) {
        const double* dk = D + static_cast<idx>(k) * p;
        double* dh = DH.data() + static_cast<idx>(k) * p;
        for (int m = 0; m < p; ++m) {
            double acc = 0.0;
            for (int l = 0; l < p; ++l) acc += dk[l] * hinv[static_cast<idx>(l) * p + m];
            dh[m] = acc;
        }
    }
}

// Scratch of one cluster in work (a thread works on two at a time).
struct scratch {
    scratch(const fit_data& data, const family_fns& fam) : pass(data, fam) {}
    cluster_pass pass;
    matrix built;  // R_j when the cache does not keep it
    int n = 0;
    std::vector<double> A, Gi, DH, F, Dt, et, M, GL, lam, sub, c, w1, w2, t, delta;
};

// What the second pass needs, shared read-only by the threads.
struct second_pass {
    const fit_data& data;
    const corr_model& model;
    const matrix& param;
    const matrix& T;
    const clusters& cl;
    const inverse_cache& cache;
    const matrix& beta;
    const double* H;
    const double* Hinv;
    const std::vector<double>& L;  // H^-1 = L L'
    const influence_request& req;
    double scale;
};

// A = D' R (p x n; unless `formed`), G_j = A D (p x p) and u_j = A e (p) of
// a cluster of n rows: each element a sum over k < n in increasing order
// from 0.0.  Instantiated for the cluster sizes 1 ... pass_terms::kFixed
// (N = n: the sums over k written out, their terms in registers) and for
// any n (N = 0).
template <int N>
void cluster_products(int p, int n_, const double* D, const double* r, const double* e, bool formed,
                      double* A, double* G, double* u) {
    const int n = dim<N>(n_);
    if (!formed)
        for (int i = 0; i < p; ++i)
            for (int l = 0; l < n; ++l) {
                double acc = 0.0;
                for (int k = 0; k < n; ++k)
                    acc += D[static_cast<idx>(k) * p + i] * r[static_cast<idx>(k) * n + l];
                A[static_cast<idx>(i) * n + l] = acc;
            }
    for (int i = 0; i < p; ++i) {
        const double* ai = A + static_cast<idx>(i) * n;
        for (int l = 0; l < p; ++l) {
            double acc = 0.0;
            for (int k = 0; k < n; ++k) acc += ai[k] * D[static_cast<idx>(k) * p + l];
            G[static_cast<idx>(i) * p + l] = acc;
        }
        double acc = 0.0;
        for (int k = 0; k < n; ++k) acc += ai[k] * e[k];
        u[i] = acc;
    }
}

// Where a cluster's outputs go: its leverages (n), its whitened rows (n x p)
// and residuals (n) (zeros on entry; NaN when the inverse working
// correlation is not positive definite), its Fay-Graubard, Mancl-DeRouen
// and Kauermann-Carroll scores (p each), its deletion (p) and its Cook's
// distance; null where not requested.
struct cluster_out {
    double *lev, *wx, *we, *ufg, *umd, *ukc, *delta, *cook;
};

// What a cluster still needs after corrections_first: nothing, or the
// eigen decomposition of s.M (n x n or p x p) and corrections_last.
enum class next_step { done, eigen_n, eigen_p };

// Scores of a cluster whose eigenproblem met a value that is not a number.
bool nan_scores(double* umd, double* ukc, int p) {
    for (int i = 0; i < p; ++i) {
        if (umd) umd[i] = std::nan("");
        if (ukc) ukc[i] = std::nan("");
    }
    return true;
}

// The terms of cluster j up to its eigenproblem: G_j, u_j, the leverages,
// the whitened rows and the Fay-Graubard scores into `o`, and, when a
// correction is requested, the symmetric matrix of the eigenproblem into
// s.M (with what corrections_last needs from it in s).
template <int P>
next_step corrections_first(const second_pass& sp, scratch& s, int j, const cluster_out& o) {
    const int p = dim<P>(sp.data.p);
    const int n = sp.cl.size()[j];
    const int first = sp.cl.first()[j];
    s.n = n;
    s.pass.prepare(first, n, sp.beta, false);
    const matrix* Rp = sp.cache.of(j);
    if (!Rp) {
        s.built = sp.model.inverse(sp.param, n, rowseg(sp.T, first, n));
        Rp = &s.built;
    }
    if (Rp->rows != n || Rp->cols != n) kelim_fail(30);
    const double* D = s.pass.D();
    const double* e = s.pass.e();
    const double* r = Rp->data;
    const double* hinv = sp.Hinv;

    // A = D' R (p x n), G_j = A D, u_j = A e.  Under independence (R the
    // identity from mident) and D finite, A's sum of n terms is
    // 0.0 + D[l][i] plus zeros that leave it unchanged: 0.0 + D[l][i]
    // without the products.
    std::vector<double>& A = s.A;
    A.resize(static_cast<idx>(p) * n);
    bool formed = false;
    if (sp.model.inverse == mident) {
        formed =
            std::all_of(D, D + static_cast<idx>(n) * p, [](double x) { return std::isfinite(x); });
        if (formed)
            for (int i = 0; i < p; ++i)
                for (int l = 0; l < n; ++l)
                    A[static_cast<idx>(i) * n + l] = 0.0 + D[static_cast<idx>(l) * p + i];
    }
    std::vector<double>& G = s.Gi;
    G.resize(static_cast<idx>(p) * p);
    std::vector<double>& u = s.c;
    u.resize(static_cast<idx>(p));
    pass_terms::with_fixed_p(n, [&](auto fixed) {
        cluster_products<decltype(fixed)::value>(p, n, D, r, e, formed, A.data(), G.data(),
                                                 u.data());
    });

    if (o.lev) {
        // diag(P_j) = diag((D H^-1) (D' R)).
        times_hinv<P>(D, hinv, n, p, s.DH);
        for (int k = 0; k < n; ++k) {
            double acc = 0.0;
            for (int l = 0; l < p; ++l)
                acc += s.DH[static_cast<idx>(k) * p + l] * A[static_cast<idx>(l) * n + k];
            o.lev[k] = acc;
        }
    }

    if (o.wx) {
        if (cholesky_lower(r, n, s.F)) {
            whiten<P>(s.F, D, e, n, p, o.wx, o.we);
        } else {
            std::fill(o.wx, o.wx + static_cast<idx>(n) * p, std::nan(""));
            std::fill(o.we, o.we + n, std::nan(""));
        }
    }

    if (o.ufg) {
        for (int i = 0; i < p; ++i) {
            double acc = 0.0;
            for (int k = 0; k < p; ++k)
                acc += G[static_cast<idx>(i) * p + k] * hinv[static_cast<idx>(k) * p + i];
            o.ufg[i] = u[i] / std::sqrt(1.0 - std::min(0.75, acc));
        }
    }

    if (!o.umd && !o.ukc) return next_step::done;
    // The smaller eigenproblem: n x n with R_j = F F' when the cluster has
    // fewer rows than there are coefficients (and R_j is positive definite),
    // else p x p.
    if (n < p && cholesky_lower(r, n, s.F)) {
        // Dt = F' D (n x p), et = F' e, Ht = Dt H^-1 Dt' (symmetrised).
        s.Dt.resize(static_cast<idx>(n) * p);
        s.et.resize(static_cast<idx>(n));
        whiten<P>(s.F, D, e, n, p, s.Dt.data(), s.et.data());
        times_hinv<P>(s.Dt.data(), hinv, n, p, s.DH);
        s.M.assign(static_cast<idx>(n) * n, 0.0);
        for (int a = 0; a < n; ++a)
            for (int b = 0; b <= a; ++b) {
                double s1 = 0.0, s2 = 0.0;
                for (int l = 0; l < p; ++l) {
                    s1 += s.DH[static_cast<idx>(a) * p + l] * s.Dt[static_cast<idx>(b) * p + l];
                    s2 += s.DH[static_cast<idx>(b) * p + l] * s.Dt[static_cast<idx>(a) * p + l];
                }
                s.M[static_cast<idx>(a) * n + b] = s.M[static_cast<idx>(b) * n + a] =
                    0.5 * (s1 + s2);
            }
        return next_step::eigen_n;
    }
    // S = L' G_j L (p x p, symmetrised); GL = G_j L.
    const std::vector<double>& L = sp.L;
    s.GL.resize(static_cast<idx>(p) * p);
    for (int i = 0; i < p; ++i) {
        const double* gi = G.data() + static_cast<idx>(i) * p;
        double* gl = s.GL.data() + static_cast<idx>(i) * p;
        for (int l = 0; l < p; ++l) {
            double acc = 0.0;
            for (int k = l; k < p; ++k) acc += gi[k] * L[static_cast<idx>(k) * p + l];
            gl[l] = acc;
        }
    }
    s.M.assign(static_cast<idx>(p) * p, 0.0);
    for (int a = 0; a < p; ++a)
        for (int b = 0; b <= a; ++b) {
            // (L' GL)_ab and (L' GL)_ba; L' row a = L column a, rows k >= a.
            double s1 = 0.0, s2 = 0.0;
            for (int k = a; k < p; ++k)
                s1 += L[static_cast<idx>(k) * p + a] * s.GL[static_cast<idx>(k) * p + b];
            for (int k = b; k < p; ++k)
                s2 += L[static_cast<idx>(k) * p + b] * s.GL[static_cast<idx>(k) * p + a];
            s.M[static_cast<idx>(a) * p + b] = s.M[static_cast<idx>(b) * p + a] = 0.5 * (s1 + s2);
        }
    return next_step::eigen_p;
}

// The rest of cluster j's terms once s.M holds its eigen decomposition
// (eigenvectors in its columns, eigenvalues in s.lam): the corrected
// scores, the deletion and Cook's distance into `o`.  False when I - P_j
// is singular.
template <int P>
bool corrections_last(const second_pass& sp, scratch& s, next_step step, const cluster_out& o) {
    const int p = dim<P>(sp.data.p);
    const int n = s.n;
    const double one_minus = 1.0 - sp.req.singular_tol;
    if (!(*std::max_element(s.lam.begin(), s.lam.end()) <= one_minus)) {
        if (std::isnan(s.lam[0])) return nan_scores(o.umd, o.ukc, p);
        return false;
    }
    if (step == next_step::eigen_n) {
        // x = W' et; score_f = Dt' W (x * f(1 - lambda)).
        times_wt<0>(s.M, n, s.et.data(), s.t);
        s.w1.assign(static_cast<idx>(n), 0.0);
        s.w2.assign(static_cast<idx>(n), 0.0);
        for (int a = 0; a < n; ++a) {
            const double x = s.et[a], one = 1.0 - s.lam[a];
            s.w1[a] = x / one;
            s.w2[a] = x / std::sqrt(one);
        }
        times_w<0>(s.M, n, s.w1.data(), s.t);
        times_w<0>(s.M, n, s.w2.data(), s.t);
        for (int l = 0; l < p; ++l) {
            double a1 = 0.0, a2 = 0.0;
            for (int k = 0; k < n; ++k) {
                const double dkl = s.Dt[static_cast<idx>(k) * p + l];
                a1 += dkl * s.w1[k];
                a2 += dkl * s.w2[k];
            }
            if (o.umd) o.umd[l] = a1;
            if (o.ukc) o.ukc[l] = a2;
        }
    } else {
        // x = W' L' u;  score_g = u + GL W (x * g(lambda)),
        // g(l) = 1 / (1 - l) and 1 / (r (1 + r)), r = sqrt(1 - l).
        const std::vector<double>& L = sp.L;
        const std::vector<double>& u = s.c;
        s.w1.resize(static_cast<idx>(p));
        for (int a = 0; a < p; ++a) {
            double acc = 0.0;
            for (int k = a; k < p; ++k) acc += L[static_cast<idx>(k) * p + a] * u[k];
            s.w1[a] = acc;
        }
        times_wt<P>(s.M, p, s.w1.data(), s.t);
        s.w2.assign(static_cast<idx>(p), 0.0);
        for (int a = 0; a < p; ++a) {
            const double x = s.w1[a], one = 1.0 - s.lam[a], rt = std::sqrt(one);
            s.w1[a] = x / one;
            s.w2[a] = x / (rt * (1.0 + rt));
        }
        times_w<P>(s.M, p, s.w1.data(), s.t);
        times_w<P>(s.M, p, s.w2.data(), s.t);
        for (int i = 0; i < p; ++i) {
            const double* gl = s.GL.data() + static_cast<idx>(i) * p;
            double a1 = 0.0, a2 = 0.0;
            for (int k = 0; k < p; ++k) {
                a1 += gl[k] * s.w1[k];
                a2 += gl[k] * s.w2[k];
            }
            if (o.umd) o.umd[i] = u[i] + a1;
            if (o.ukc) o.ukc[i] = u[i] + a2;
        }
    }
    if (o.delta) {
        // Delta_j = H^-1 u^MD;  Cook's distance Delta' H Delta / (p scale).
        const double* hinv = sp.Hinv;
        for (int a = 0; a < p; ++a) {
            double acc = 0.0;
            for (int k = 0; k < p; ++k) acc += hinv[static_cast<idx>(a) * p + k] * o.umd[k];
            o.delta[a] = acc;
        }
        double cd = 0.0;
        for (int a = 0; a < p; ++a) {
            double acc = 0.0;
            for (int k = 0; k < p; ++k) acc += sp.H[static_cast<idx>(a) * p + k] * o.delta[k];
            cd += o.delta[a] * acc;
        }
        *o.cook = cd / (static_cast<double>(p) * sp.scale);
    }
    return true;
}

// The eigen decomposition that a cluster's next step asks for.
int eigen_size(const scratch& s, next_step step, int p) {
    return step == next_step::eigen_n ? s.n : step == next_step::eigen_p ? p : 0;
}

// Clusters j0 and j1 (j1 = -1: j0 alone) with the scratch s0 and s1: each
// cluster's terms as cluster_corrections of one cluster would form them,
// the two eigenproblems solved together when they are of one size
// (eigen_in_place_pair: the bits of two single solutions).  ok0 and ok1
// false when I - P_j is singular.
template <int P>
void cluster_corrections(const second_pass& sp, scratch& s0, scratch& s1, int j0, int j1,
                         const cluster_out& o0, const cluster_out& o1, bool& ok0, bool& ok1) {
    const int p = dim<P>(sp.data.p);
    const next_step st0 = corrections_first<P>(sp, s0, j0, o0);
    const next_step st1 = j1 >= 0 ? corrections_first<P>(sp, s1, j1, o1) : next_step::done;
    const int m0 = eigen_size(s0, st0, p), m1 = eigen_size(s1, st1, p);
    if (m0 > 0 && m0 == m1) {
        eigen_in_place_pair(s0.M, s1.M, m0, s0.lam, s1.lam, s0.sub, s1.sub);
    } else {
        if (m0 > 0) eigen_in_place(s0.M, m0, s0.lam, s0.sub);
        if (m1 > 0) eigen_in_place(s1.M, m1, s1.lam, s1.sub);
    }
    ok0 = st0 == next_step::done || corrections_last<P>(sp, s0, st0, o0);
    ok1 = st1 == next_step::done || corrections_last<P>(sp, s1, st1, o1);
}

// sums[a] += v v' for each of the `count` rows v of rows[a] (p each), on the
// threads: task (a, i) adds row i of the lower triangle of sums[a] (elements
// j <= i) over the rows in row order, so each element receives its terms
// x_i x_j in the order of the serial loop, whatever the threads.  The upper
// triangle is left to mirror_lower(): x_i x_j = x_j x_i exactly, so the
// mirrored matrix is the serial loop's sum of the full outer products.
struct outer_sums {
    std::vector<matrix*> sums;
    std::vector<const double*> rows;

    void add(int count, int threads) {
        if (sums.empty() || count == 0) return;
        const int p = sums[0]->rows;
        const int tasks = static_cast<int>(sums.size()) * p;
        parallel_for(tasks, threads, [&](int task, int) {
            matrix& M = *sums[static_cast<idx>(task / p)];
            const double* v = rows[static_cast<idx>(task / p)];
            const int i = task % p;
            // (Summed in a copy of the row: the rows of M share cache lines.)
            double* mi = M.data + static_cast<idx>(i) * p;
            std::vector<double> acc(mi, mi + i + 1);
            for (int r = 0; r < count; ++r) {
                const double* x = v + static_cast<idx>(r) * p;
                const double xi = x[i];
                for (int j = 0; j <= i; ++j) acc[j] += xi * x[j];
            }
            std::copy(acc.begin(), acc.end(), mi);
        });
    }
};

void mirror_lower(matrix& M) {
    const int p = M.rows;
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < i; ++j)
            M.data[static_cast<idx>(j) * p + i] = M.data[static_cast<idx>(i) * p + j];
}

// Rough operation count of the second pass for a cluster of n rows.
double second_work(int n, int p) {
    const double nn = n, pp = p, m = n < p ? nn : pp;
    return 2.0 * nn * nn * pp + 4.0 * nn * pp * pp + 2.0 * pp * pp * pp + 60.0 * m * m * m;
}

}  // namespace

influence_result run_influence(const fit_data& data, const matrix& beta, const matrix& param,
                               double scale, const family_fns& fam, const corr_model& model,
                               const influence_request& request) {
    const int p = data.p;
    influence_result out;

    const int threads = threads_available(request.threads);
    const matrix T = time_column(data, threads);
    const clusters cl(data.id, data.id_int, data.n);
    const int K = cl.count();
    out.clusters = K;
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    inverse_cache cache(cl, T, model.inverse_reads_times, kInverseBudget);
    cache.refresh(model.inverse, param, threads);
    // Two clusters' scratch per thread: scr[2 t] and scr[2 t + 1].
    std::vector<scratch> scr;
    scr.reserve(2 * static_cast<idx>(threads));
    for (int t = 0; t < 2 * threads; ++t) {
        scr.emplace_back(data, fam);
        scr.back().delta.resize(static_cast<idx>(p));
    }

    // Chunks of clusters [start, end) of bounded work (`cost` of a cluster
    // of n rows).
    auto chunk_end = [&](int start, auto cost, double& work) {
        int end = start;
        work = 0.0;
        while (end < K && end - start < kChunkClusters && work < kChunkWork)
            work += cost(size[end++]);
        return end;
    };

    // First pass: the engine's cluster sums at beta.
    matrix H = newmat(p, p), G = newmat(p, 1), M = newmat(p, p);
    double Q = 0.0, quad = 0.0;
    if (request.fit_sums) {
        const double* s = request.fit_sums;
        const size_t pp = static_cast<size_t>(p) * p;
        H = from_S(s, p, p);
        G = from_S(s + pp, p, 1);
        M = from_S(s + pp + p, p, p);
        quad = s[2 * pp + p];
        Q = std::nan("");
    } else {
        std::vector<cluster_pass*> passes;
        for (int t = 0; t < threads; ++t) passes.push_back(&scr[2 * static_cast<idx>(t)].pass);
        cluster_sums_scratch sums_scratch;
        std::vector<double> sums(cluster_pass::record_size(p));
        cluster_sums(
            cl, T, model, param, cache, passes, sums_scratch, true, p,
            [&](cluster_pass& pass, int j) { return pass.prepare(first[j], size[j], beta); },
            sums.data());
        const size_t pp = static_cast<size_t>(p) * p;
        std::copy(sums.begin(), sums.begin() + pp, H.data);
        std::copy(sums.begin() + pp, sums.begin() + pp + p, G.data);
        std::copy(sums.begin() + pp + p, sums.begin() + 2 * pp + p, M.data);
        quad = sums[2 * pp + p];
        Q = sums[2 * pp + p + 1];
    }
    matrix Hinv = H;
    const bool information_pd = isweep_pd(Hinv) == 0;
    out.naive = scale * Hinv;
    out.robust = (Hinv * M) * Hinv;
    out.Q = Q;
    out.quad = quad;

    const bool corrections = request.corrected || request.kauermann;
    const auto finish = [&]() {
        if (request.qic_beta)
            out.qic = qic_sums(data, cl, request.qic_beta, request.qic_prior, fam, threads);
        out.H = H;
        out.G = std::move(G);
        out.M = std::move(M);
        return std::move(out);
    };
    if (!(corrections || request.leverage || request.whitened || request.fay_graubard))
        return finish();
    if (!information_pd) {
        out.information_not_pd = true;
        return finish();
    }
    poll_interrupt_now();

    // H^-1 = L L' for the eigenproblems in the space of the coefficients.
    std::vector<double> L;
    if (corrections && !cholesky_lower(Hinv.data, p, L)) {
        out.information_not_pd = true;
        return finish();
    }

    // Second pass.
    const second_pass sp{data, model, param, T, cl, cache, beta, H.data, Hinv.data, L,
                         request, scale};
    matrix Mmd = newmat(p, p), Mkc = newmat(p, p), Mfg = newmat(p, p);
    // The per-observation and per-cluster outputs: the caller's storage, or
    // the result's own.
    double* lev_out = request.into.leverage;
    double* cluster_lev_out = request.into.cluster_leverage;
    double* delta_out = request.into.delta;  // K x p, column by column
    double* cooks_out = request.into.cooks;
    std::vector<double> delta_columns;
    if (request.leverage) {
        if (!lev_out) {
            out.leverage.resize(static_cast<idx>(data.n));
            lev_out = out.leverage.data();
        }
        if (!cluster_lev_out) {
            out.cluster_leverage.resize(static_cast<idx>(K));
            cluster_lev_out = out.cluster_leverage.data();
        }
    }
    if (request.whitened) {
        out.whitened_x = newmat(data.n, p);
        out.whitened_e.assign(static_cast<idx>(data.n), 0.0);
    }
    if (request.corrected) {
        if (!delta_out) {
            delta_columns.resize(static_cast<idx>(K) * p);
            delta_out = delta_columns.data();
        }
        if (!cooks_out) {
            out.cooks.resize(static_cast<idx>(K));
            cooks_out = out.cooks.data();
        }
    }
    std::vector<double> umd, ukc, ufg;
    std::vector<char> ok;
    for (int start = 0; start < K && out.singular_cluster < 0;) {
        double work;
        const int end = chunk_end(start, [p](int n) { return second_work(n, p); }, work);
        const int count = end - start;
        const idx cp = static_cast<idx>(count) * p;
        if (request.corrected) umd.resize(cp);
        if (request.kauermann) ukc.resize(cp);
        if (request.fay_graubard) ufg.resize(cp);
        ok.assign(static_cast<idx>(count), 1);
        // A few pieces per thread, dealt to the threads as they become free.
        const int pieces = std::min(count, kPiecesPerThread * threads);
        // The clusters of a piece two at a time (their eigenproblems solved
        // together); each cluster's outputs are its own.
        const auto outputs = [&](int j, scratch& s) {
            const idx c = static_cast<idx>(j - start);
            cluster_out o{};
            o.lev = request.leverage ? lev_out + first[j] : nullptr;
            o.wx =
                request.whitened ? out.whitened_x.data + static_cast<idx>(first[j]) * p : nullptr;
            o.we = request.whitened ? out.whitened_e.data() + first[j] : nullptr;
            o.ufg = request.fay_graubard ? ufg.data() + c * p : nullptr;
            o.umd = request.corrected ? umd.data() + c * p : nullptr;
            o.ukc = request.kauermann ? ukc.data() + c * p : nullptr;
            o.delta = request.corrected ? s.delta.data() : nullptr;
            o.cook = request.corrected ? cooks_out + j : nullptr;
            // (A cluster whose eigenproblem meets a value that is not a
            // number leaves its deletion and Cook's distance at 0.)
            if (request.corrected) {
                std::fill(s.delta.begin(), s.delta.end(), 0.0);
                cooks_out[j] = 0.0;
            }
            return o;
        };
        const auto finish_cluster = [&](int j, const scratch& s, bool fine) {
            ok[static_cast<idx>(j - start)] = fine;
            if (request.corrected && fine)
                for (int a = 0; a < p; ++a)
                    delta_out[static_cast<idx>(a) * K + j] = s.delta[static_cast<idx>(a)];
            if (request.leverage) {
                const double* lev = lev_out + first[j];
                double sum = 0.0;
                for (int k = 0; k < size[j]; ++k) sum += lev[k];
                cluster_lev_out[j] = sum;
            }
        };
        parallel_for(pieces, threads, [&](int piece, int thread) {
            scratch& s0 = scr[2 * static_cast<idx>(thread)];
            scratch& s1 = scr[2 * static_cast<idx>(thread) + 1];
            const int from = start + range_bound(count, pieces, piece);
            const int to = start + range_bound(count, pieces, piece + 1);
            pass_terms::with_fixed_p(p, [&](auto fixed) {
                constexpr int P = decltype(fixed)::value;
                for (int j = from; j < to; j += 2) {
                    const int j1 = j + 1 < to ? j + 1 : -1;
                    const cluster_out o0 = outputs(j, s0);
                    const cluster_out o1 = j1 >= 0 ? outputs(j1, s1) : cluster_out{};
                    bool ok0 = true, ok1 = true;
                    cluster_corrections<P>(sp, s0, s1, j, j1, o0, o1, ok0, ok1);
                    finish_cluster(j, s0, ok0);
                    if (j1 >= 0) finish_cluster(j1, s1, ok1);
                }
            });
        });
        for (int c = 0; c < count; ++c)
            if (!ok[static_cast<idx>(c)]) {
                out.singular_cluster = start + c;
                break;
            }
        if (out.singular_cluster >= 0) break;
        outer_sums chunk_sums;
        if (request.corrected) {
            chunk_sums.sums.push_back(&Mmd);
            chunk_sums.rows.push_back(umd.data());
        }
        if (request.kauermann) {
            chunk_sums.sums.push_back(&Mkc);
            chunk_sums.rows.push_back(ukc.data());
        }
        if (request.fay_graubard) {
            chunk_sums.sums.push_back(&Mfg);
            chunk_sums.rows.push_back(ufg.data());
        }
        chunk_sums.add(count, threads);
        poll_interrupt(work);
        start = end;
    }

    if (out.singular_cluster >= 0) {
        out.leverage.clear();
        out.cluster_leverage.clear();
        out.whitened_x = matrix();
        out.whitened_e.clear();
        out.cooks.clear();
        return finish();
    }
    mirror_lower(Mmd);
    mirror_lower(Mkc);
    mirror_lower(Mfg);
    if (request.corrected) {
        out.mancl = (Hinv * Mmd) * Hinv;
        // Jackknife: (K - p) / K times the centred cross-products of Delta.
        // Each element of the mean and of the lower triangle of J is one
        // sum over the clusters in cluster order, from 0.0, on one thread
        // (the columns of Delta read in place), so the same bits on any
        // number of threads.  Row a of J is a + 1 columns' work: the longest
        // rows go first.
        const auto column = [&](int a) { return delta_out + static_cast<idx>(a) * K; };
        std::vector<double> mean(static_cast<idx>(p));
        parallel_for(p, threads, [&](int a, int) {
            const double* d = column(a);
            double m = 0.0;
            for (int i = 0; i < K; ++i) m += d[i];
            mean[static_cast<idx>(a)] = m / K;
        });
        matrix J = newmat(p, p);
        parallel_for(p, threads, [&](int task, int) {
            const int a = p - 1 - task;
            const double* da = column(a);
            const double ma = mean[static_cast<idx>(a)];
            std::vector<double> acc(static_cast<idx>(a) + 1, 0.0);
            for (int b = 0; b <= a; ++b) {
                const double* db = column(b);
                const double mb = mean[static_cast<idx>(b)];
                double sum = 0.0;
                for (int i = 0; i < K; ++i) sum += (da[i] - ma) * (db[i] - mb);
                acc[static_cast<idx>(b)] = sum;
            }
            std::copy(acc.begin(), acc.end(), J.data + static_cast<idx>(a) * p);
        });
        mirror_lower(J);
        out.jackknife = (static_cast<double>(K - p) / K) * J;
        if (!delta_columns.empty()) {
            out.delta = newmat(K, p);
            for (int i = 0; i < K; ++i)
                for (int a = 0; a < p; ++a)
                    out.delta.data[static_cast<idx>(i) * p + a] = column(a)[i];
        }
    }
    if (request.kauermann) out.kauermann = (Hinv * Mkc) * Hinv;
    if (request.fay_graubard) out.fay = (Hinv * Mfg) * Hinv;
    return finish();
}

qic_result run_qic(const fit_data& data, const matrix& beta, const double* prior,
                   const family_fns& fam, int threads) {
    const clusters cl(data.id, data.id_int, data.n);
    return qic_sums(data, cl, beta.data, prior, fam, threads);
}

namespace {

qic_result qic_sums(const fit_data& data, const clusters& cl, const double* beta,
                    const double* prior, const family_fns& fam, int threads) {
    const int p = data.p;
    const size_t N = static_cast<size_t>(data.n);
    const int K = cl.count();
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    // The record: [quasi | the lower triangle of omega, row by row].
    const size_t width = 1 + static_cast<size_t>(p) * (p + 1) / 2;
    std::vector<double> total(width, 0.0), slots;
    const int blocks = block_count(K);
    // Blocks in chunks of about kChunkWork, with a poll between them.
    const double block_work = static_cast<double>(kBlockItems) * (N / K + 1) * width;
    const int per_chunk = std::max(1, static_cast<int>(kChunkWork / block_work));
    for (int b = 0; b < blocks; b += per_chunk) {
        const int end = std::min(blocks, b + per_chunk);
        block_fold(b, end, K, width, threads_available(threads), slots, total.data(),
                   [&](int j, int, double* sum) {
                       for (int i = 0; i < size[j]; ++i) {
                           const size_t row = static_cast<size_t>(first[j]) + i;
                           const double eta = data.linear_predictor(row, beta);
                           const double mu = fam.h(eta);
                           const double d = fam.d_mu ? fam.d_mu(mu) : fam.d(eta);
                           const double w = prior[row];
                           sum[0] += w * fam.quasi(data.y[row], mu);
                           const double dw = w * d * d / fam.variance(mu);
                           double* o = sum + 1;
                           for (int a = 0; a < p; ++a) {
                               const double xa = dw * data.x[a * N + row];
                               for (int c = 0; c <= a; ++c) *o++ += xa * data.x[c * N + row];
                           }
                       }
                   });
        poll_interrupt(static_cast<double>(end - b) * block_work);
    }
    qic_result out;
    out.quasi = total[0];
    out.omega = newmat(p, p);
    const double* o = total.data() + 1;
    for (int a = 0; a < p; ++a)
        for (int c = 0; c <= a; ++c, ++o)
            out.omega.data[static_cast<idx>(a) * p + c] =
                out.omega.data[static_cast<idx>(c) * p + a] = *o;
    return out;
}

}  // namespace
