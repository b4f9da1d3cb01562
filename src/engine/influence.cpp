// influence.cpp -- leverages, corrected sandwich variances and one-step
// cluster deletions at a fitted model (the mathematics is in influence.h).
//
// Two passes over the clusters.  The first is the engine's own: prepare(),
// the model's inverse builder and accumulate() in cluster order, so that H,
// G, M, and from them the naive and robust covariances, are those of the
// fit bit for bit.  The second needs H^-1 and computes, cluster by cluster,
// the corrected scores and the diagnostics; no per-cluster matrix outlives
// its cluster (the one-step deletions are results, one row per cluster).
#include "engine/influence.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "correlation/clusters.h"
#include "engine/cluster_pass.h"
#include "matrix/interrupt.h"
#include "matrix/kelim.h"

namespace {

using idx = std::size_t;

// Cholesky factor of the symmetric part of the m x m matrix a (row-major):
// l lower triangular with l l' = (a + a') / 2.  False when a pivot is not
// positive (or not finite).
bool cholesky_lower(const double* a, int m, std::vector<double>& l) {
    l.assign(static_cast<idx>(m) * m, 0.0);
    for (int j = 0; j < m; ++j) {
        for (int i = j; i < m; ++i) {
            double s = 0.5 * (a[static_cast<idx>(i) * m + j] + a[static_cast<idx>(j) * m + i]);
            for (int k = 0; k < j; ++k)
                s -= l[static_cast<idx>(i) * m + k] * l[static_cast<idx>(j) * m + k];
            if (i == j) {
                if (!(s > 0.0) || !std::isfinite(s)) return false;
                l[static_cast<idx>(j) * m + j] = std::sqrt(s);
            } else {
                l[static_cast<idx>(i) * m + j] = s / l[static_cast<idx>(j) * m + j];
            }
        }
    }
    return true;
}

// M += v v'.
void add_outer(matrix& M, const std::vector<double>& v) {
    const int p = M.rows;
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j)
            M.data[static_cast<idx>(i) * p + j] += v[i] * v[j];
}

}  // namespace

void symmetric_eigen(std::vector<double>& a, int m, std::vector<double>& values,
                     std::vector<double>& vectors) {
    vectors.assign(static_cast<idx>(m) * m, 0.0);
    for (int i = 0; i < m; ++i) vectors[static_cast<idx>(i) * m + i] = 1.0;
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0.0, diag = 0.0;
        for (int i = 0; i < m; ++i) {
            diag += a[static_cast<idx>(i) * m + i] * a[static_cast<idx>(i) * m + i];
            for (int j = i + 1; j < m; ++j)
                off += a[static_cast<idx>(i) * m + j] * a[static_cast<idx>(i) * m + j];
        }
        if (!(off > 1e-30 * (off + diag))) break;  // converged, or NaN
        for (int p = 0; p < m - 1; ++p)
            for (int q = p + 1; q < m; ++q) {
                const double apq = a[static_cast<idx>(p) * m + q];
                if (apq == 0.0) continue;
                // The rotation in the (p, q) plane that zeroes a_pq:
                // tau = (a_qq - a_pp) / (2 a_pq), t = tan of the angle, the
                // smaller root of t^2 + 2 tau t - 1 = 0.
                const double tau =
                    (a[static_cast<idx>(q) * m + q] - a[static_cast<idx>(p) * m + p]) / (2.0 * apq);
                const double t = (tau >= 0.0 ? 1.0 : -1.0) /
                                 (std::fabs(tau) + std::sqrt(1.0 + tau * tau));
                const double c = 1.0 / std::sqrt(1.0 + t * t), s = t * c;
                for (int k = 0; k < m; ++k) {  // columns p, q
                    double* row = a.data() + static_cast<idx>(k) * m;
                    const double akp = row[p], akq = row[q];
                    row[p] = c * akp - s * akq;
                    row[q] = s * akp + c * akq;
                }
                double* rp = a.data() + static_cast<idx>(p) * m;
                double* rq = a.data() + static_cast<idx>(q) * m;
                for (int k = 0; k < m; ++k) {  // rows p, q
                    const double apk = rp[k], aqk = rq[k];
                    rp[k] = c * apk - s * aqk;
                    rq[k] = s * apk + c * aqk;
                }
                rp[q] = 0.0;
                rq[p] = 0.0;
                for (int k = 0; k < m; ++k) {
                    double* row = vectors.data() + static_cast<idx>(k) * m;
                    const double vkp = row[p], vkq = row[q];
                    row[p] = c * vkp - s * vkq;
                    row[q] = s * vkp + c * vkq;
                }
            }
    }
    values.resize(static_cast<idx>(m));
    for (int i = 0; i < m; ++i) values[i] = a[static_cast<idx>(i) * m + i];
}

influence_result run_influence(const fit_data& data, const matrix& beta, const matrix& param,
                               double scale, const family_fns& fam, const corr_model& model,
                               const influence_request& request) {
    const int p = data.p;
    influence_result out;

    const matrix ID = from_S(data.id, data.n, 1);
    const matrix T = from_S(data.times, data.n, 1);
    const clusters cl(ID, {});
    const int K = cl.count();
    out.clusters = K;
    std::vector<matrix> Tb(static_cast<idx>(K));
    for (int j = 0; j < K; ++j) Tb[j] = rowseg(T, cl.first()[j], cl.size()[j]);

    // First pass: the engine's cluster pass at beta.
    cluster_pass pass(data, fam);
    matrix H = newmat(p, p), G = newmat(p, 1), M = newmat(p, p);
    double Q = 0.0, quad = 0.0;
    for (int j = 0; j < K; ++j) {
        const int n = cl.size()[j];
        pass.prepare(cl.first()[j], n, beta, Q);
        const matrix Rj = model.inverse(param, n, Tb[j]);
        pass.accumulate(Rj, H, G, M, quad);
        poll_interrupt(pass.work(n));
    }
    const matrix Hinv = sweep(H);
    out.naive = scale * Hinv;
    out.robust = (Hinv * M) * Hinv;
    out.Q = Q;
    out.quad = quad;

    const bool corrections = request.corrected || request.kauermann;
    if (!(corrections || request.leverage || request.fay_graubard)) {
        out.H = std::move(H);
        out.G = std::move(G);
        out.M = std::move(M);
        return out;
    }
    poll_interrupt_now();

    // H^-1 = L L' for the eigenproblems in the space of the coefficients.
    std::vector<double> L;
    if (corrections && !cholesky_lower(Hinv.data, p, L)) {
        out.information_not_pd = true;
        out.H = std::move(H);
        out.G = std::move(G);
        out.M = std::move(M);
        return out;
    }

    matrix Mmd = newmat(p, p), Mkc = newmat(p, p), Mfg = newmat(p, p);
    if (request.leverage) out.leverage.assign(static_cast<idx>(data.n), 0.0);
    if (request.corrected) {
        out.delta = newmat(K, p);
        out.cooks.assign(static_cast<idx>(K), 0.0);
    }

    // Scratch storage, reused from one cluster to the next.
    std::vector<double> A, Gi, u(static_cast<idx>(p)), DH, F, Dt, et, Ht, S, GL, B, lam, V,
        c(static_cast<idx>(p)), w, umd(static_cast<idx>(p)), ukc(static_cast<idx>(p)),
        ufg(static_cast<idx>(p)), dl(static_cast<idx>(p));
    double Qscratch = 0.0;
    const double* hinv = Hinv.data;
    const double tol = request.singular_tol;

    for (int j = 0; j < K; ++j) {
        const int n = cl.size()[j];
        const int first = cl.first()[j];
        pass.prepare(first, n, beta, Qscratch);
        const matrix Rj = model.inverse(param, n, Tb[j]);
        if (Rj.rows != n || Rj.cols != n) kelim_fail(30);
        const double* D = pass.D();
        const double* e = pass.e();
        const double* r = Rj.data;

        // A = D' R (p x n), G_i = A D, u_i = A e.
        A.assign(static_cast<idx>(p) * n, 0.0);
        for (int i = 0; i < p; ++i)
            for (int k = 0; k < n; ++k) {
                const double dki = D[static_cast<idx>(k) * p + i];
                const double* rk = r + static_cast<idx>(k) * n;
                double* ai = A.data() + static_cast<idx>(i) * n;
                for (int l = 0; l < n; ++l) ai[l] += dki * rk[l];
            }
        Gi.assign(static_cast<idx>(p) * p, 0.0);
        for (int i = 0; i < p; ++i) {
            const double* ai = A.data() + static_cast<idx>(i) * n;
            double acc = 0.0;
            for (int k = 0; k < n; ++k) {
                const double* dk = D + static_cast<idx>(k) * p;
                double* gi = Gi.data() + static_cast<idx>(i) * p;
                for (int l = 0; l < p; ++l) gi[l] += ai[k] * dk[l];
                acc += ai[k] * e[k];
            }
            u[i] = acc;
        }

        if (request.leverage) {
            // diag(P_i) = diag((D H^-1) (D' R)).
            DH.assign(static_cast<idx>(n) * p, 0.0);
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < p; ++l) {
                    const double dkl = D[static_cast<idx>(k) * p + l];
                    const double* hl = hinv + static_cast<idx>(l) * p;
                    double* dh = DH.data() + static_cast<idx>(k) * p;
                    for (int m = 0; m < p; ++m) dh[m] += dkl * hl[m];
                }
            for (int k = 0; k < n; ++k) {
                double acc = 0.0;
                for (int l = 0; l < p; ++l)
                    acc += DH[static_cast<idx>(k) * p + l] * A[static_cast<idx>(l) * n + k];
                out.leverage[static_cast<idx>(first) + k] = acc;
            }
        }

        if (request.fay_graubard) {
            for (int i = 0; i < p; ++i) {
                double acc = 0.0;
                for (int k = 0; k < p; ++k)
                    acc += Gi[static_cast<idx>(i) * p + k] * hinv[static_cast<idx>(k) * p + i];
                ufg[i] = u[i] / std::sqrt(1.0 - std::min(0.75, acc));
            }
            add_outer(Mfg, ufg);
        }

        if (corrections) {
            // The smaller eigenproblem: n x n with R_i = F F' when the
            // cluster has fewer rows than there are coefficients (and R_i is
            // positive definite), else p x p.
            const bool rows_space = n < p && cholesky_lower(r, n, F);
            if (rows_space) {
                // Dt = F' D (n x p), et = F' e, Ht = Dt H^-1 Dt'.
                Dt.assign(static_cast<idx>(n) * p, 0.0);
                et.assign(static_cast<idx>(n), 0.0);
                for (int i = 0; i < n; ++i)
                    for (int k = i; k < n; ++k) {
                        const double fki = F[static_cast<idx>(k) * n + i];
                        const double* dk = D + static_cast<idx>(k) * p;
                        double* di = Dt.data() + static_cast<idx>(i) * p;
                        for (int l = 0; l < p; ++l) di[l] += fki * dk[l];
                        et[i] += fki * e[k];
                    }
                DH.assign(static_cast<idx>(n) * p, 0.0);
                for (int k = 0; k < n; ++k)
                    for (int l = 0; l < p; ++l) {
                        const double dkl = Dt[static_cast<idx>(k) * p + l];
                        const double* hl = hinv + static_cast<idx>(l) * p;
                        double* dh = DH.data() + static_cast<idx>(k) * p;
                        for (int m = 0; m < p; ++m) dh[m] += dkl * hl[m];
                    }
                Ht.assign(static_cast<idx>(n) * n, 0.0);
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b <= a; ++b) {
                        double s1 = 0.0, s2 = 0.0;
                        for (int l = 0; l < p; ++l) {
                            s1 += DH[static_cast<idx>(a) * p + l] * Dt[static_cast<idx>(b) * p + l];
                            s2 += DH[static_cast<idx>(b) * p + l] * Dt[static_cast<idx>(a) * p + l];
                        }
                        Ht[static_cast<idx>(a) * n + b] = Ht[static_cast<idx>(b) * n + a] =
                            0.5 * (s1 + s2);
                    }
                symmetric_eigen(Ht, n, lam, V);
                if (*std::max_element(lam.begin(), lam.end()) > 1.0 - tol) {
                    out.singular_cluster = j;
                    break;
                }
                // c = V' et; score = Dt' V (c * f(1 - lambda)).
                w.assign(static_cast<idx>(n), 0.0);
                for (int k = 0; k < n; ++k)
                    for (int a = 0; a < n; ++a) w[a] += V[static_cast<idx>(k) * n + a] * et[k];
                std::fill(umd.begin(), umd.end(), 0.0);
                std::fill(ukc.begin(), ukc.end(), 0.0);
                for (int k = 0; k < n; ++k) {
                    // z_md = V (w / (1 - lambda)) and z_kc = V (w / sqrt(1 - lambda))
                    // at row k, then Dt' z.
                    double zmd = 0.0, zkc = 0.0;
                    for (int a = 0; a < n; ++a) {
                        const double one = 1.0 - lam[a];
                        const double va = V[static_cast<idx>(k) * n + a] * w[a];
                        zmd += va / one;
                        zkc += va / std::sqrt(one);
                    }
                    const double* dk = Dt.data() + static_cast<idx>(k) * p;
                    for (int l = 0; l < p; ++l) {
                        umd[l] += dk[l] * zmd;
                        ukc[l] += dk[l] * zkc;
                    }
                }
            } else {
                // S = L' G_i L (p x p), symmetrised.
                GL.assign(static_cast<idx>(p) * p, 0.0);
                for (int i = 0; i < p; ++i)
                    for (int k = 0; k < p; ++k) {
                        const double g = Gi[static_cast<idx>(i) * p + k];
                        const double* lk = L.data() + static_cast<idx>(k) * p;
                        double* gl = GL.data() + static_cast<idx>(i) * p;
                        for (int l = 0; l <= k; ++l) gl[l] += g * lk[l];
                    }
                S.assign(static_cast<idx>(p) * p, 0.0);
                for (int a = 0; a < p; ++a)
                    for (int b = 0; b < p; ++b) {
                        double acc = 0.0;
                        for (int k = a; k < p; ++k)  // L' row a = L column a, rows k >= a
                            acc += L[static_cast<idx>(k) * p + a] * GL[static_cast<idx>(k) * p + b];
                        S[static_cast<idx>(a) * p + b] = acc;
                    }
                for (int a = 0; a < p; ++a)
                    for (int b = 0; b < a; ++b) {
                        const double m2 =
                            0.5 * (S[static_cast<idx>(a) * p + b] + S[static_cast<idx>(b) * p + a]);
                        S[static_cast<idx>(a) * p + b] = S[static_cast<idx>(b) * p + a] = m2;
                    }
                symmetric_eigen(S, p, lam, V);
                if (*std::max_element(lam.begin(), lam.end()) > 1.0 - tol) {
                    out.singular_cluster = j;
                    break;
                }
                // c = W' L' u;  B = G_i L W;  score = u + B (c * g(lambda)).
                std::fill(dl.begin(), dl.end(), 0.0);
                for (int a = 0; a < p; ++a)
                    for (int k = a; k < p; ++k) dl[a] += L[static_cast<idx>(k) * p + a] * u[k];
                for (int a = 0; a < p; ++a) {
                    double acc = 0.0;
                    for (int k = 0; k < p; ++k) acc += V[static_cast<idx>(k) * p + a] * dl[k];
                    c[a] = acc;
                }
                B.assign(static_cast<idx>(p) * p, 0.0);
                for (int i = 0; i < p; ++i)
                    for (int k = 0; k < p; ++k) {
                        const double g = GL[static_cast<idx>(i) * p + k];
                        const double* vk = V.data() + static_cast<idx>(k) * p;
                        double* bi = B.data() + static_cast<idx>(i) * p;
                        for (int a = 0; a < p; ++a) bi[a] += g * vk[a];
                    }
                for (int i = 0; i < p; ++i) {
                    double smd = 0.0, skc = 0.0;
                    for (int a = 0; a < p; ++a) {
                        const double one = 1.0 - lam[a];
                        const double s = std::sqrt(one);
                        const double bc = B[static_cast<idx>(i) * p + a] * c[a];
                        smd += bc / one;
                        skc += bc / (s * (1.0 + s));
                    }
                    umd[i] = u[i] + smd;
                    ukc[i] = u[i] + skc;
                }
            }
            if (request.kauermann) add_outer(Mkc, ukc);
            if (request.corrected) {
                add_outer(Mmd, umd);
                // Delta_i = H^-1 u^MD;  Cook's distance Delta' H Delta / (p scale).
                double* di = out.delta.data + static_cast<idx>(j) * p;
                for (int a = 0; a < p; ++a) {
                    double acc = 0.0;
                    for (int k = 0; k < p; ++k) acc += hinv[static_cast<idx>(a) * p + k] * umd[k];
                    di[a] = acc;
                }
                double cd = 0.0;
                for (int a = 0; a < p; ++a) {
                    double acc = 0.0;
                    for (int k = 0; k < p; ++k) acc += H.data[static_cast<idx>(a) * p + k] * di[k];
                    cd += di[a] * acc;
                }
                out.cooks[j] = cd / (static_cast<double>(p) * scale);
            }
        }
        const double nn = n, pp = p;
        poll_interrupt(2.0 * nn * nn * pp + 4.0 * nn * pp * pp + 30.0 * pp * pp * pp);
    }

    if (out.singular_cluster >= 0) {
        out.leverage.clear();
        out.delta = matrix();
        out.cooks.clear();
    } else {
        if (request.corrected) {
            out.mancl = (Hinv * Mmd) * Hinv;
            // Jackknife: (K - p) / K times the centred cross-products of Delta.
            std::vector<double> mean(static_cast<idx>(p), 0.0);
            for (int i = 0; i < K; ++i)
                for (int a = 0; a < p; ++a) mean[a] += out.delta.data[static_cast<idx>(i) * p + a];
            for (int a = 0; a < p; ++a) mean[a] /= K;
            matrix J = newmat(p, p);
            for (int i = 0; i < K; ++i) {
                const double* di = out.delta.data + static_cast<idx>(i) * p;
                for (int a = 0; a < p; ++a) c[a] = di[a] - mean[a];
                add_outer(J, c);
            }
            out.jackknife = (static_cast<double>(K - p) / K) * J;
        }
        if (request.kauermann) out.kauermann = (Hinv * Mkc) * Hinv;
        if (request.fay_graubard) out.fay = (Hinv * Mfg) * Hinv;
    }
    out.H = std::move(H);
    out.G = std::move(G);
    out.M = std::move(M);
    return out;
}
