// Tests of the pass at a fitted model (engine/influence.h): its robust
// covariance is the fit's bit for bit; the corrected scores, leverages and
// deletions equal dense computations from their definitions; a cluster with a
// leverage of 1 is reported; an interrupt unwinds it.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "console.h"
#include "engine/fit.h"
#include "engine/influence.h"
#include "engine/models.h"
#include "fit_view.h"
#include "matrix/kelim.h"
#include "matrix/symmetric.h"
#include "orbek.h"
#include "same_bits.h"
#include "support/interrupt.h"

namespace {

using dense = std::vector<std::vector<double>>;

dense zeros(int r, int c) { return dense(r, std::vector<double>(c, 0.0)); }

// Takes the column count from the first row of b, so b needs at least one row. The inner
// dimensions are not compared; the number of rows of b decides how far each row of a is read.
dense mul(const dense& a, const dense& b) {
    dense c = zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t k = 0; k < b.size(); ++k)
            for (size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
    return c;
}

dense transpose(const dense& a) {
    dense t = zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
    return t;
}

// Inverse by Gauss-Jordan elimination with partial pivoting.
dense inverse(dense a) {
    // The argument is a copy, reduced to the identity while the same row operations turn inv into
    // the inverse. There is no test for a singular matrix: a zero pivot gives non-finite values.
    const int n = static_cast<int>(a.size());
    dense inv = zeros(n, n);
    for (int i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
        // Both matrices swap the same rows, otherwise inv would no longer record the operations
        // done on a.
        std::swap(a[c], a[piv]);
        std::swap(inv[c], inv[piv]);
        // The pivot is saved because the loop overwrites a[c][c] at j = c; the factor f below is
        // saved for the same reason.
        const double d = a[c][c];
        for (int j = 0; j < n; ++j) a[c][j] /= d, inv[c][j] /= d;
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (int j = 0; j < n; ++j) a[r][j] -= f * a[c][j], inv[r][j] -= f * inv[c][j];
        }
    }
    return inv;
}

// The principal inverse square root by the Denman-Beavers iteration
// (Y -> A^1/2, Z -> A^-1/2), which needs no symmetry.
dense inverse_sqrt(const dense& a) {
    const int n = static_cast<int>(a.size());
    dense y = a, z = zeros(n, n);
    for (int i = 0; i < n; ++i) z[i][i] = 1.0;
    for (int it = 0; it < 100; ++it) {
        // Both inverses come from the old pair before either matrix changes. For the 1 x 1 matrix
        // 0.25, y goes 0.25, 0.625, 0.5125 towards 0.5 and z goes 1, 2.5, 2.05 towards 2.
        const dense yi = inverse(y), zi = inverse(z);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                y[i][j] = 0.5 * (y[i][j] + zi[i][j]);
                z[i][j] = 0.5 * (z[i][j] + yi[i][j]);
            }
    }
    return z;
}

// Engine matrices are stored row by row, unlike the covariate array x of data_set, which is stored
// column by column.
dense from_matrix(const matrix& m) {
    dense d = zeros(m.rows, m.cols);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) d[i][j] = m.data[i * m.cols + j];
    return d;
}

// A data set of clusters of the given sizes with an intercept and two
// covariates, from a fixed linear congruential sequence.
struct data_set {
    int n = 0, p = 3;
    std::vector<double> x, y, id, times, weights, offset;
    std::vector<int> sizes;

    data_set(const std::vector<int>& cluster_sizes, int family) : sizes(cluster_sizes) {
        unsigned state = 12345u;
        auto uniform = [&state]() {
            // Unsigned arithmetic wraps modulo 2^32 by definition when unsigned has 32 bits, so
            // the sequence is repeatable there. Sixteen bits above the lowest eight are kept,
            // which gives values from 0 up to 65535 / 65536, below 1.
            state = state * 1103515245u + 12345u;
            return ((state >> 8) & 0xFFFF) / 65536.0;
        };
        for (int s : sizes) n += s;
        // Filling with ones makes the first column the intercept; the loop then overwrites the
        // second column from x[n] and the third from x[2 * n].
        x.assign(static_cast<size_t>(n) * p, 1.0);
        int row = 0;
        for (size_t j = 0; j < sizes.size(); ++j)
            for (int t = 0; t < sizes[j]; ++t, ++row) {
                // The draws are taken in the order a, b, u, so adding or moving one changes the
                // data of the later rows. b grows by 0.5 per time within a cluster.
                const double a = uniform() - 0.5, b = t * 0.5 + uniform();
                x[n + row] = a;
                x[2 * n + row] = b;
                // cl is one shift shared by the rows of a cluster, which makes their responses
                // correlated. A binary response compares u with a logistic probability; a count is
                // the floor of a mean times a factor from 0.5 up to 2, so it is not negative.
                const double u = uniform(), cl = 0.3 * std::sin(3.0 * j);
                double yv;
                if (family == 2)
                    yv = u < 1.0 / (1.0 + std::exp(-(0.2 + a - 0.3 * b + cl))) ? 1.0 : 0.0;
                else if (family == 3)
                    yv = std::floor(std::exp(0.3 + 0.5 * a + 0.2 * b + cl) * (0.5 + 1.5 * u));
                else
                    yv = 1.0 + a - 0.5 * b + cl + (u - 0.5);
                y.push_back(yv);
                id.push_back(static_cast<double>(j + 1));
                times.push_back(t);
                // The weights cycle through 1, 1.25 and 1.5, so a calculation that left them out
                // would show. They multiply the variance in direct().
                weights.push_back(1.0 + 0.25 * (row % 3));
                offset.push_back(0.0);
            }
    }

    // Built anew at each call, so a test that edits x or offset must do so before it fits, and
    // pass the same data to the fit and to the later pass.
    fit_data view() const { return fit_view(n, p, x, y, id, times, weights, offset); }
};

struct fitted {
    fit_result fit;
    // The correlation parameter in the form the model's inverse and run_influence take: a whole
    // matrix or a 1 x 1 one.
    matrix param;
};

fitted fit_of(const data_set& ds, int family, int corr) {
    // The settings hold pointers into these two vectors, which therefore have to outlive the call
    // of run_fit.
    const std::vector<double> beta0(ds.p, 0.0), alpha0{0.0};
    fit_settings s;
    s.beta_start = beta0.data();
    s.alpha_start = alpha0.data();
    s.max_iter = 50;
    // A tight tolerance, because the tests compare scores and covariances at the solution to about
    // 1e-8 or better.
    s.tol = 1e-12;
    s.secant_tol = 1e-10;
    s.secant_gate = 1;
    s.grid_lo = 0.02;
    s.grid_hi = 1.0;
    s.grid_n = 49;
    s.secant_step = 0.01;
    kelim_scope scope;
    fitted f{run_fit(ds.view(), s, *family_for(family), *corr_model_for(corr)), matrix()};
    // A model described by a whole matrix passes on P; the others pass their single alpha. Mixing
    // the two up would give the correlation builder a parameter of the wrong shape.
    f.param = corr_model_for(corr)->whole_parameter ? f.fit.P : mat11(f.fit.alpha);
    return f;
}

// Sets the four flags for leverages and corrected covariances. Whitened rows, QIC inputs, threads
// and caller storage keep their defaults, and the tests that need them set them.
influence_request everything() {
    influence_request r;
    r.leverage = r.corrected = r.kauermann = r.fay_graubard = true;
    return r;
}

// The quantities of the pass from their definitions, cluster by cluster.
struct reference {
    dense mancl, kauermann, fay, jackknife, delta;
    std::vector<double> leverage, cooks;
};

// Works in two passes because the inverse of H, summed over the clusters, enters the leverage
// matrix of each single cluster. Everything is formed densely and without shortcuts, so agreement
// with run_influence is evidence from separate arithmetic.
reference direct(const data_set& ds, const fitted& f, int family, int corr) {
    const family_fns& fam = *family_for(family);
    const corr_model& model = *corr_model_for(corr);
    const int p = ds.p, K = static_cast<int>(ds.sizes.size());
    // The point at which the fit formed its covariances, and the one the tests give to
    // run_influence. Using fit.beta instead would compare quantities at two different points.
    const matrix& beta = f.fit.beta_cov;
    std::vector<dense> D(K), e(K), R(K);
    dense H = zeros(p, p);
    int first = 0;
    for (int j = 0; j < K; ++j) {
        const int n = ds.sizes[j];
        D[j] = zeros(n, p);
        e[j] = zeros(n, 1);
        for (int i = 0; i < n; ++i) {
            const int row = first + i;
            double eta = ds.offset[row];
            for (int k = 0; k < p; ++k) eta += ds.x[k * ds.n + row] * beta.data[k];
            const double mu = fam.h(eta);
            // Rows are scaled by one over the standard deviation, the root of variance function
            // times weight, so that the correlation inverse alone is left between D' and D. The
            // scale parameter enters later, in Cook's distance.
            const double s = 1.0 / std::sqrt(fam.v(mu) * ds.weights[row]);
            for (int k = 0; k < p; ++k) D[j][i][k] = ds.x[k * ds.n + row] * fam.d(eta) * s;
            e[j][i][0] = (ds.y[row] - mu) * s;
        }
        matrix tj = newmat(n, 1);
        for (int i = 0; i < n; ++i) tj.data[i] = ds.times[first + i];
        // R holds the inverse of the working correlation, not the correlation itself. It is built
        // from the times of this cluster, so it also covers clusters of different sizes.
        R[j] = from_matrix(model.inverse(f.param, n, tj));
        const dense g = mul(mul(transpose(D[j]), R[j]), D[j]);
        for (int a = 0; a < p; ++a)
            for (int b = 0; b < p; ++b) H[a][b] += g[a][b];
        first += n;
    }
    const dense Hinv = inverse(H);
    reference out;
    out.mancl = out.kauermann = out.fay = zeros(p, p);
    out.delta = zeros(K, p);
    dense mmd = zeros(p, p), mkc = zeros(p, p), mfg = zeros(p, p);
    for (int j = 0; j < K; ++j) {
        const int n = ds.sizes[j];
        const dense DtR = mul(transpose(D[j]), R[j]);
        // P = D H^-1 D' R is the cluster's block of the leverage matrix. It is not symmetric in
        // general, which is why inverse_sqrt must cope with such matrices.
        const dense P = mul(mul(D[j], Hinv), DtR);
        dense I_P = zeros(n, n);
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) I_P[a][b] = (a == b) - P[a][b];
            // Appended in row order over the clusters, so the index is the row number in the data,
            // as in the leverage vector of the result.
            out.leverage.push_back(P[a][a]);
        }
        // The three scores differ in how they treat the residuals: umd applies (I - P)^-1, ukc its
        // square root, and u leaves them as they are.
        const dense umd = mul(DtR, mul(inverse(I_P), e[j]));
        const dense ukc = mul(DtR, mul(inverse_sqrt(I_P), e[j]));
        const dense u = mul(DtR, e[j]);
        const dense GH = mul(mul(DtR, D[j]), Hinv);
        // One-step change of the coefficients for leaving the cluster out, up to sign. Its outer
        // products summed over clusters give the mancl matrix, and the jackknife uses the same
        // changes centred.
        const dense dl = mul(Hinv, umd);
        double cd = 0.0;
        const dense Hd = mul(H, dl);
        for (int a = 0; a < p; ++a) {
            out.delta[j][a] = dl[a][0];
            cd += dl[a][0] * Hd[a][0];
        }
        // Cook's distance: the change measured in the metric of H, divided by the number of
        // coefficients and the scale.
        out.cooks.push_back(cd / (p * f.fit.scale));
        for (int a = 0; a < p; ++a)
            for (int b = 0; b < p; ++b) {
                mmd[a][b] += umd[a][0] * umd[b][0];
                mkc[a][b] += ukc[a][0] * ukc[b][0];
                // The diagonal of GH is the cluster's share of the information on a coefficient. A
                // share of 0.36 gives the factor 1 / 0.8 = 1.25; the cap of 0.75 limits the factor
                // to 2 when a cluster dominates.
                const double fa = 1.0 / std::sqrt(1.0 - std::fmin(0.75, GH[a][a]));
                const double fb = 1.0 / std::sqrt(1.0 - std::fmin(0.75, GH[b][b]));
                mfg[a][b] += fa * u[a][0] * fb * u[b][0];
            }
    }
    out.mancl = mul(mul(Hinv, mmd), Hinv);
    out.kauermann = mul(mul(Hinv, mkc), Hinv);
    out.fay = mul(mul(Hinv, mfg), Hinv);
    std::vector<double> mean(p, 0.0);
    // The mean must be complete before the centred products below are formed, hence two loops over
    // the clusters. For 16 clusters and 3 coefficients the factor in front is 13 / 16 = 0.8125.
    for (int j = 0; j < K; ++j)
        for (int a = 0; a < p; ++a) mean[a] += out.delta[j][a] / K;
    out.jackknife = zeros(p, p);
    for (int j = 0; j < K; ++j)
        for (int a = 0; a < p; ++a)
            for (int b = 0; b < p; ++b)
                out.jackknife[a][b] += (K - p) / static_cast<double>(K) *
                                       (out.delta[j][a] - mean[a]) * (out.delta[j][b] - mean[b]);
    return out;
}

void expect_close(const matrix& got, const dense& want, double tol, const char* what) {
    ASSERT_EQ(got.rows, static_cast<int>(want.size())) << what;
    // Tolerances are relative to the largest element wanted, so small off-diagonal values are not
    // held to their own size. If the wanted matrix is zero, the tolerance is 0 and the match has
    // to be exact.
    double scale = 0.0;
    for (const auto& row : want)
        for (double v : row) scale = std::fmax(scale, std::fabs(v));
    for (int i = 0; i < got.rows; ++i)
        for (int j = 0; j < got.cols; ++j)
            EXPECT_NEAR(got.data[i * got.cols + j], want[i][j], tol * scale)
                << what << " (" << i << ", " << j << ")";
}

struct model_case {
    int family, corr;
    const char* name;
};

// Cluster sizes 1 and 2 (fewer rows than the 3 coefficients: the rows-space
// eigenproblem) next to sizes 3 to 5 (the coefficient-space one).
const std::vector<int> kSizes = {4, 1, 5, 3, 2, 4, 5, 3, 1, 4, 2, 5, 3, 4, 4, 2};

TEST(Influence, MatchesTheDefinitionsForEveryKindOfModel) {
    const model_case cases[] = {{1, 1, "gaussian independence"},
                                {1, 2, "gaussian exchangeable"},
                                {2, 3, "binomial ar1"},
                                {3, 7, "poisson equicorrelation"},
                                {3, 4, "poisson ar1.gaussian"}};
    for (const model_case& c : cases) {
        SCOPED_TRACE(c.name);
        const data_set ds(kSizes, c.family);
        // The fit supplies what the pass needs: the coefficients of its covariance point, the
        // correlation parameter and the scale. The pass and the reference start from the same
        // three.
        const fitted f = fit_of(ds, c.family, c.corr);
        ASSERT_TRUE(f.fit.status.converged);
        kelim_scope scope;
        const influence_result r =
            run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                          *family_for(c.family), *corr_model_for(c.corr), everything());
        // -1 says that no cluster had a singular I - P. It is checked first, since otherwise the
        // corrected matrices would be empty.
        ASSERT_EQ(r.singular_cluster, -1);
        ASSERT_EQ(r.clusters, static_cast<int>(kSizes.size()));
        // The engine's own covariances, bit for bit.
        for (int i = 0; i < ds.p * ds.p; ++i) {
            EXPECT_EQ(r.robust.data[i], f.fit.robust.data[i]);
            EXPECT_EQ(r.naive.data[i], f.fit.naive.data[i]);
        }
        const reference want = direct(ds, f, c.family, c.corr);
        expect_close(r.mancl, want.mancl, 1e-10, "mancl-derouen");
        expect_close(r.kauermann, want.kauermann, 1e-9, "kauermann-carroll");
        expect_close(r.fay, want.fay, 1e-10, "fay-graubard");
        expect_close(r.jackknife, want.jackknife, 1e-10, "jackknife");
        expect_close(r.delta, want.delta, 1e-10, "one-step deletions");
        ASSERT_EQ(r.leverage.size(), want.leverage.size());
        for (size_t i = 0; i < want.leverage.size(); ++i)
            EXPECT_NEAR(r.leverage[i], want.leverage[i], 1e-12) << "leverage " << i;
        // The bound is absolute for small distances and relative for large ones.
        for (size_t j = 0; j < want.cooks.size(); ++j)
            EXPECT_NEAR(r.cooks[j], want.cooks[j], 1e-10 * (1.0 + want.cooks[j]));
        // Each cluster's leverages added in row order.
        ASSERT_EQ(r.cluster_leverage.size(), kSizes.size());
        // Runs on over the clusters and is not reset, because leverage is one vector for the whole
        // data set.
        size_t row = 0;
        for (size_t j = 0; j < kSizes.size(); ++j) {
            double sum = 0.0;
            for (int k = 0; k < kSizes[j]; ++k) sum += r.leverage[row++];
            EXPECT_EQ(r.cluster_leverage[j], sum) << "cluster " << j;
        }
    }
}

TEST(Influence, UnstructuredModelWithItsParameterMatrix) {
    // Complete clusters of 4 times: the T x T parameter goes to the builder.
    const data_set ds(std::vector<int>(12, 4), 1);
    const fitted f = fit_of(ds, 1, 6);
    // Confirms that fit_of took the whole-matrix branch; a 1 x 1 parameter would mean the scalar
    // alpha had been passed.
    ASSERT_EQ(f.param.rows, 4);
    kelim_scope scope;
    const influence_result r = run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                                             *family_for(1), *corr_model_for(6), everything());
    for (int i = 0; i < ds.p * ds.p; ++i) EXPECT_EQ(r.robust.data[i], f.fit.robust.data[i]);
    const reference want = direct(ds, f, 1, 6);
    expect_close(r.mancl, want.mancl, 1e-10, "mancl-derouen");
    expect_close(r.kauermann, want.kauermann, 1e-9, "kauermann-carroll");
}

TEST(Influence, TheFirstPassAloneGivesTheEngineSums) {
    const data_set ds(kSizes, 2);
    const fitted f = fit_of(ds, 2, 2);
    kelim_scope scope;
    const influence_result r = run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                                             *family_for(2), *corr_model_for(2),
                                             influence_request());
    EXPECT_EQ(r.H.rows, ds.p);
    EXPECT_EQ(r.G.rows, ds.p);
    EXPECT_EQ(r.mancl.rows, 0);
    EXPECT_TRUE(r.leverage.empty());
    // At the fit's covariance point the score is its last step's H times
    // that step, nearly zero at convergence.
    for (int i = 0; i < ds.p; ++i) EXPECT_LT(std::fabs(r.G.data[i]), 1e-8);
    for (int i = 0; i < ds.p * ds.p; ++i) EXPECT_EQ(r.robust.data[i], f.fit.robust.data[i]);
}

TEST(Influence, WhitenedRowsAreLeastSquaresBlocksOfTheFit) {
    // Per cluster, Dt' Dt and Dt' et are its terms of H and G, and the
    // outer products of the sums of the rows' Dt_k et_k make M.
    for (int corr : {1, 2, 3}) {
        SCOPED_TRACE(corr);
        const data_set ds(kSizes, 2);
        const fitted f = fit_of(ds, 2, corr);
        kelim_scope scope;
        // whitened is the one flag set, so the rows are requested without leverages or corrected
        // covariances.
        influence_request req;
        req.whitened = true;
        const influence_result r = run_influence(ds.view(), f.fit.beta_cov, f.param,
                                                 f.fit.scale, *family_for(2),
                                                 *corr_model_for(corr), req);
        const int p = ds.p;
        ASSERT_EQ(r.whitened_x.rows, ds.n);
        ASSERT_EQ(static_cast<int>(r.whitened_e.size()), ds.n);
        dense h = zeros(p, p), m = zeros(p, p);
        std::vector<double> g(p, 0.0);
        int row = 0;
        for (int size : kSizes) {
            // Starts from zero for each cluster. M needs the outer product of a cluster's finished
            // sum, while h can take the products row by row; carrying u over would add cross terms
            // between clusters.
            std::vector<double> u(p, 0.0);
            for (int k = row; k < row + size; ++k) {
                // whitened_x is stored row by row, so row k starts at k * p.
                const double* xk = r.whitened_x.data + static_cast<size_t>(k) * p;
                for (int a = 0; a < p; ++a) {
                    u[a] += xk[a] * r.whitened_e[k];
                    for (int b = 0; b < p; ++b) h[a][b] += xk[a] * xk[b];
                }
            }
            for (int a = 0; a < p; ++a) {
                g[a] += u[a];
                for (int b = 0; b < p; ++b) m[a][b] += u[a] * u[b];
            }
            row += size;
        }
        for (int a = 0; a < p; ++a) {
            EXPECT_NEAR(g[a], r.G.data[a], 1e-10);
            for (int b = 0; b < p; ++b) {
                const double ha = r.H.data[a * p + b], ma = r.M.data[a * p + b];
                EXPECT_NEAR(h[a][b], ha, 1e-10 * (1.0 + std::fabs(ha)));
                EXPECT_NEAR(m[a][b], ma, 1e-10 * (1.0 + std::fabs(ma)));
            }
        }
    }
}

TEST(Influence, LeverageOfOneIsReportedWithItsCluster) {
    // The third covariate is an indicator of the third cluster: that cluster
    // alone determines its coefficient, and I - P_3 is singular.
    data_set ds({3, 3, 3, 3, 3, 3}, 1);
    // The identifiers are small whole numbers held exactly as doubles, so the comparison is exact.
    // It marks rows 6 to 8 and replaces the random third column before the fit sees it.
    for (int row = 0; row < ds.n; ++row) ds.x[2 * ds.n + row] = ds.id[row] == 3.0 ? 1.0 : 0.0;
    const fitted f = fit_of(ds, 1, 1);
    kelim_scope scope;
    const influence_result r = run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                                             *family_for(1), *corr_model_for(1), everything());
    // Clusters are counted from 0 here, so identifier 3 is reported as 2. The matrices that need
    // the inverse stay empty.
    EXPECT_EQ(r.singular_cluster, 2);
    EXPECT_EQ(r.mancl.rows, 0);
    // Fay-Graubard and the leverages alone do not need the inverse.
    influence_request fg;
    fg.fay_graubard = fg.leverage = true;
    const influence_result s = run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                                             *family_for(1), *corr_model_for(1), fg);
    EXPECT_EQ(s.singular_cluster, -1);
    EXPECT_EQ(s.fay.rows, ds.p);
    double trace3 = 0.0;
    // With six clusters of three rows, the third one takes rows 6, 7 and 8.
    for (int row = 6; row < 9; ++row) trace3 += s.leverage[row];
    EXPECT_GT(trace3, 1.0 - 1e-9);  // the cluster's leverages sum to at least 1
}

TEST(Influence, SymmetricEigenDecomposition) {
    // A full matrix, a diagonal one, zeros, a repeated eigenvalue (the
    // exchangeable pattern), one element, and a 7 x 7 Gram matrix of rank 3.
    std::vector<std::pair<int, std::vector<double>>> cases = {
        {3, {4, 1, -2, 1, 2, 0.5, -2, 0.5, 3}},
        {3, {3, 0, 0, 0, -1, 0, 0, 0, 2}},
        {4, std::vector<double>(16, 0.0)},
        {4, {1, .3, .3, .3, .3, 1, .3, .3, .3, .3, 1, .3, .3, .3, .3, 1}},
        {1, {2.5}},
    };
    // Sums of outer products of three vectors of length 7, so the rank is below the size and
    // several eigenvalues are zero up to rounding. The checks must hold without distinct or
    // positive values.
    std::vector<double> gram(49, 0.0);
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j)
            for (int k = 0; k < 3; ++k) gram[i * 7 + j] += std::sin(i + 3.0 * k) * std::sin(j + 3.0 * k);
    cases.push_back({7, gram});
    for (const auto& c : cases) {
        const int m = c.first;
        SCOPED_TRACE(m);
        // The routine gets a copy, and the checks read the original in c.second, so they hold
        // whether or not it overwrites its input.
        std::vector<double> a = c.second, values, vectors;
        symmetric_eigen(a, m, values, vectors);
        double trace = 0.0, sum = 0.0;
        for (int i = 0; i < m; ++i) {
            trace += c.second[i * m + i];
            sum += values[i];
            for (int j = 0; j < m; ++j) {
                double back = 0.0, orth = 0.0;
                for (int k = 0; k < m; ++k) {
                    // Eigenvectors are the columns: vectors[i * m + k] is element i of vector k.
                    // back rebuilds V diag(values) V', and orth is the product of columns i and j.
                    // Neither depends on the order of the eigenvalues.
                    back += vectors[i * m + k] * values[k] * vectors[j * m + k];
                    orth += vectors[k * m + i] * vectors[k * m + j];
                }
                EXPECT_NEAR(back, c.second[i * m + j], 1e-13);
                EXPECT_NEAR(orth, i == j ? 1.0 : 0.0, 1e-14);
            }
        }
        EXPECT_NEAR(sum, trace, 1e-13);
    }
    // Not a number in, not a number out.
    std::vector<double> bad = {1, std::nan(""), std::nan(""), 1}, values, vectors;
    // The call must also return: an iteration that waited for a NaN to become small would not end.
    symmetric_eigen(bad, 2, values, vectors);
    EXPECT_TRUE(std::isnan(values[0]));
}

TEST(Influence, AnInterruptUnwindsThePass) {
    const data_set ds(std::vector<int>(400, 5), 1);
    const fitted f = fit_of(ds, 1, 2);
    shim_reset();
    // Armed after the fit, so that the fit itself is not interrupted and the exception can come
    // from the pass alone.
    shim_interrupt_after = 0;
    bool interrupted = false;
    try {
        // Declared inside the try block, so the scope is closed while the exception unwinds and
        // before the handler runs.
        kelim_scope scope;
        // Enough work for the budget to be passed: many passes.
        for (int k = 0; k < 2000 && !interrupted; ++k)
            run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale, *family_for(1),
                          *corr_model_for(2), everything());
    } catch (const interrupt_error&) {
        interrupted = true;
    }
    // Reached with or without an exception. The variable is global, and leaving it armed would
    // interrupt later tests.
    shim_interrupt_after = -1;
    EXPECT_TRUE(interrupted);
}

}  // namespace

namespace {

TEST(Influence, TheSameBitsOnAnyNumberOfThreads) {
    // Enough clusters for several chunks.
    std::vector<int> sizes;
    // Sizes cycle from 1 to 6, 69996 rows in total, which mixes clusters with fewer rows than
    // coefficients with larger ones in the work that is shared out.
    for (int j = 0; j < 20000; ++j) sizes.push_back(1 + j % 6);
    const data_set ds(sizes, 2);
    const fitted f = fit_of(ds, 2, 2);
    kelim_scope scope;
    influence_request one = everything();
    influence_request four = everything();
    four.threads = 4;
    const influence_result a = run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                                             *family_for(2), *corr_model_for(2), one);
    const influence_result b = run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                                             *family_for(2), *corr_model_for(2), four);
    // A fatal assertion inside the lambda leaves the lambda alone, so a mismatch in one matrix is
    // reported once and the next ones are still compared.
    auto same = [](const matrix& x, const matrix& y) {
        ASSERT_EQ(x.rows * x.cols, y.rows * y.cols);
        for (int i = 0; i < x.rows * x.cols; ++i) ASSERT_EQ(x.data[i], y.data[i]);
    };
    same(a.robust, b.robust);
    // Ties the threaded runs to the fit as well: two runs that agreed with each other but not with
    // the fit would pass the line above.
    same(a.robust, f.fit.robust);
    same(a.mancl, b.mancl);
    same(a.kauermann, b.kauermann);
    same(a.fay, b.fay);
    same(a.jackknife, b.jackknife);
    same(a.delta, b.delta);
    EXPECT_EQ(a.leverage, b.leverage);
    EXPECT_EQ(a.cluster_leverage, b.cluster_leverage);
    EXPECT_EQ(a.cooks, b.cooks);
}

TEST(Influence, TheFitsSumsAndTheCallersStorageGiveTheSameBits) {
    // Several chunks of the second pass, on four threads.
    std::vector<int> sizes;
    for (int j = 0; j < 20000; ++j) sizes.push_back(1 + j % 6);
    const data_set ds(sizes, 2);
    const fitted f = fit_of(ds, 2, 2);
    const int p = ds.p, K = static_cast<int>(sizes.size());
    // The fit must have kept its sums; the copies made from them further down rely on this shape.
    ASSERT_EQ(f.fit.H.rows, p);
    std::vector<double> prior(static_cast<size_t>(ds.n), 1.0);
    kelim_scope scope;
    influence_request own = everything();
    // QIC takes the final coefficients, not those of the covariance point given as the argument.
    // The request keeps raw pointers, so f and prior must live until both runs are done.
    own.qic_beta = f.fit.beta.data;
    own.qic_prior = prior.data();
    const influence_result a = run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                                             *family_for(2), *corr_model_for(2), own);
    // The fit's sums as the host holds them (column by column), and the
    // caller's storage for the per-observation and per-cluster outputs.
    const size_t pp = static_cast<size_t>(p) * p;
    // One array holds H, G, M and the quadratic form in that order. With p = 3 they start at 0, 9,
    // 12 and 21, and the length is 2 * 9 + 3 + 1 = 22.
    std::vector<double> sums(2 * pp + p + 1);
    to_S(f.fit.H, sums.data());
    to_S(f.fit.G, sums.data() + pp);
    to_S(f.fit.M, sums.data() + pp + p);
    sums[2 * pp + p] = f.fit.quad;
    std::vector<double> lev(static_cast<size_t>(ds.n)), clev(static_cast<size_t>(K)),
        delta(static_cast<size_t>(K) * p), cooks(static_cast<size_t>(K));
    influence_request given = own;
    given.threads = 4;
    given.fit_sums = sums.data();
    // Pointers in the order leverages, cluster leverages, deletions and Cook's distances. The
    // vectors have to be sized beforehand, with one value per row, one per cluster, K * p and one
    // per cluster.
    given.into = {lev.data(), clev.data(), delta.data(), cooks.data()};
    const influence_result b = run_influence(ds.view(), f.fit.beta_cov, f.param, f.fit.scale,
                                             *family_for(2), *corr_model_for(2), given);
    for (const auto& m :
         {std::make_pair(&a.H, &b.H), std::make_pair(&a.G, &b.G), std::make_pair(&a.M, &b.M),
          std::make_pair(&a.robust, &b.robust), std::make_pair(&a.naive, &b.naive),
          std::make_pair(&a.mancl, &b.mancl), std::make_pair(&a.kauermann, &b.kauermann),
          std::make_pair(&a.fay, &b.fay), std::make_pair(&a.jackknife, &b.jackknife),
          std::make_pair(&a.qic.omega, &b.qic.omega)})
        EXPECT_TRUE(same_bits(*m.first, *m.second));
    // The quadratic form returns from the last slot of the sums. They have no slot for Q, which is
    // therefore NaN in this run.
    EXPECT_TRUE(same_bits(a.quad, b.quad));
    EXPECT_TRUE(same_bits(a.qic.quasi, b.qic.quasi));
    EXPECT_TRUE(std::isnan(b.Q));
    // The caller's storage holds the values; the result's own vectors stay empty.
    EXPECT_TRUE(b.leverage.empty() && b.cluster_leverage.empty() && b.cooks.empty());
    EXPECT_EQ(b.delta.rows, 0);
    for (int i = 0; i < ds.n; ++i) ASSERT_TRUE(same_bits(lev[i], a.leverage[i])) << i;
    for (int j = 0; j < K; ++j) {
        ASSERT_TRUE(same_bits(clev[j], a.cluster_leverage[j])) << j;
        ASSERT_TRUE(same_bits(cooks[j], a.cooks[j])) << j;
        // The caller's array is stored column by column with K rows, the result's matrix row by
        // row with p columns, so element (j, c) is at c * K + j in one and at j * p + c in the
        // other.
        for (int c = 0; c < p; ++c)
            ASSERT_TRUE(same_bits(delta[static_cast<size_t>(c) * K + j], a.delta.data[j * p + c]));
    }
    // QIC's sums are those of its own pass.
    const qic_result q = run_qic(ds.view(), f.fit.beta, prior.data(), *family_for(2), 1);
    EXPECT_TRUE(same_bits(q.quasi, a.qic.quasi));
    EXPECT_TRUE(same_bits(q.omega, a.qic.omega));
}

TEST(Influence, QicSumsAreTheirDefinitionOnAnyNumberOfThreads) {
    // Clusters for several blocks of the canonical sums; prior weights with
    // zeros and an offset.
    std::vector<int> sizes;
    for (int j = 0; j < 5000; ++j) sizes.push_back(1 + j % 5);
    const int cases[][2] = {{2, 2}, {3, 1}, {1, 2}};  // (family, correlation)
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        data_set ds(sizes, c[0]);
        // Changed before the fit, so that the fit, run_qic and the sums below use the same
        // offsets, from 0 to 0.06.
        for (int i = 0; i < ds.n; ++i) ds.offset[i] = 0.01 * (i % 7);
        const fitted f = fit_of(ds, c[0], c[1]);
        std::vector<double> prior(static_cast<size_t>(ds.n));
        // Every fourth weight is 0 and the rest are 0.5, 1 or 1.5. A row with weight 0 must add
        // nothing to either sum.
        for (int i = 0; i < ds.n; ++i) prior[i] = i % 4 == 0 ? 0.0 : 0.5 * (1 + i % 3);
        const family_fns& fam = *family_for(c[0]);
        kelim_scope scope;
        const qic_result one = run_qic(ds.view(), f.fit.beta, prior.data(), fam, 1);
        const qic_result four = run_qic(ds.view(), f.fit.beta, prior.data(), fam, 4);
        // Exact, so the order in which partial sums are combined may not depend on the number of
        // threads. The plain loop below adds in another order and is compared with a tolerance.
        EXPECT_EQ(one.quasi, four.quasi);
        for (int i = 0; i < ds.p * ds.p; ++i) EXPECT_EQ(one.omega.data[i], four.omega.data[i]);
        double quasi = 0.0;
        dense omega = zeros(ds.p, ds.p);
        for (int i = 0; i < ds.n; ++i) {
            double eta = ds.offset[i];
            for (int k = 0; k < ds.p; ++k) eta += ds.x[k * ds.n + i] * f.fit.beta.data[k];
            const double mu = fam.h(eta), d = fam.d(eta);
            quasi += prior[i] * fam.q(ds.y[i], mu);
            // The information weight of a row under independence is the prior weight times
            // (dmu/deta)^2 over the variance. The weights of the data set do not enter here.
            const double dw = prior[i] * d * d / fam.v(mu);
            for (int a = 0; a < ds.p; ++a)
                for (int b = 0; b < ds.p; ++b)
                    omega[a][b] += dw * ds.x[a * ds.n + i] * ds.x[b * ds.n + i];
        }
        EXPECT_NEAR(one.quasi, quasi, 1e-12 * std::fabs(quasi));
        expect_close(one.omega, omega, 1e-12, "omega");
    }
}

}  // namespace
