// bench_eigen.cpp -- two symmetric eigenproblems at once against one at a
// time: eigen_in_place_pair() on pairs of 5 x 5 matrices of the influence
// pass's kind (B B' scaled to eigenvalues in (0, 1)) against eigen_in_place()
// on each, 200,000 matrices, the Householder reduction (tred2) and the QL
// sweeps (tql2) timed apart and together, medians of 11 runs; every output
// of the pair compared bit for bit with the single calls'.  It includes the
// library's source file to reach the two steps; not part of the package.
//
//   g++ -std=c++17 -O2 -Isrc bench/bench_eigen.cpp src/support/*.cpp -o build/bench_eigen
//   build/bench_eigen [matrices] [order] [runs]
#include "../src/matrix/symmetric.cpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using step = std::function<void()>;

double timed(const step& prepare, const step& work) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
}

// One against pair, the two alternating run by run so that both meet the
// same load: the medians of each and the median of the runs' ratios.
struct comparison {
    double one, pair, ratio;
};
comparison compare(int runs, const step& prepare_one, const step& one, const step& prepare_pair,
                   const step& pair) {
    std::vector<double> t1, t2, r;
    for (int k = 0; k < runs; ++k) {
        t1.push_back(timed(prepare_one, one));
        t2.push_back(timed(prepare_pair, pair));
        r.push_back(t2.back() / t1.back());
    }
    return {median(t1), median(t2), median(r)};
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int K = argc > 1 ? std::atoi(argv[1]) / 2 * 2 : 200000;
    const int n = argc > 2 ? std::atoi(argv[2]) : 5;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 11;
    const idx nn = static_cast<idx>(n) * n;
    std::mt19937_64 gen(1);
    std::normal_distribution<double> normal;
    std::vector<double> mats(nn * K), B(nn);
    for (int j = 0; j < K; ++j) {
        for (double& b : B) b = normal(gen);
        double* a = &mats[nn * j];
        double trace = 0.0;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                double s = 0.0;
                for (int k = 0; k < n; ++k) s += B[r * n + k] * B[c * n + k];
                a[r * n + c] = s;
                if (r == c) trace += s;
            }
        for (idx k = 0; k < nn; ++k) a[k] *= 0.5 / trace * (1 + (j % 7) * 0.1);
    }

    // The two steps apart, on the matrices in place.
    std::vector<double> V1, d1(static_cast<idx>(n) * K), e1(d1.size());
    std::vector<double> V2, d2(d1.size()), e2(d1.size());
    auto at = [&](std::vector<double>& x, int j, idx size) { return &x[size * j]; };
    const comparison tred2 = compare(runs, [&] { V1 = mats; }, [&] {
        for (int j = 0; j < K; ++j) householder_tridiagonal(n, at(V1, j, nn), at(d1, j, n), at(e1, j, n));
    }, [&] { V2 = mats; }, [&] {
        for (int j = 0; j < K; j += 2)
            householder_tridiagonal_pair(n, at(V2, j, nn), at(d2, j, n), at(e2, j, n),
                                         at(V2, j + 1, nn), at(d2, j + 1, n), at(e2, j + 1, n));
    });
    const comparison tql2 = compare(runs, [&] {
        V1 = mats;
        for (int j = 0; j < K; ++j) householder_tridiagonal(n, at(V1, j, nn), at(d1, j, n), at(e1, j, n));
    }, [&] {
        for (int j = 0; j < K; ++j) implicit_ql(n, at(V1, j, nn), at(d1, j, n), at(e1, j, n));
    }, [&] {
        V2 = mats;
        for (int j = 0; j < K; ++j) householder_tridiagonal(n, at(V2, j, nn), at(d2, j, n), at(e2, j, n));
    }, [&] {
        for (int j = 0; j < K; j += 2)
            implicit_ql_pair(n, at(V2, j, nn), at(d2, j, n), at(e2, j, n), at(V2, j + 1, nn),
                             at(d2, j + 1, n), at(e2, j + 1, n));
    });
    const bool steps_same = same(V1, V2) && same(d1, d2) && same(e1, e2);

    // Together, as the influence pass calls them: each matrix copied into the
    // caller's scratch vectors, its eigenvalues and vectors copied out.
    std::vector<double> out1(mats.size() + d1.size()), out2(out1.size());
    std::vector<double> a(nn), b(nn), la, lb, sa, sb;
    auto keep = [&](std::vector<double>& out, int j, const std::vector<double>& v, const std::vector<double>& l) {
        std::copy(v.begin(), v.end(), out.begin() + nn * j);
        std::copy(l.begin(), l.end(), out.begin() + mats.size() + static_cast<idx>(n) * j);
    };
    const comparison both = compare(runs, [] {}, [&] {
        for (int j = 0; j < K; ++j) {
            std::copy(&mats[nn * j], &mats[nn * (j + 1)], a.begin());
            eigen_in_place(a, n, la, sa);
            keep(out1, j, a, la);
        }
    }, [] {}, [&] {
        for (int j = 0; j < K; j += 2) {
            std::copy(&mats[nn * j], &mats[nn * (j + 1)], a.begin());
            std::copy(&mats[nn * (j + 1)], &mats[nn * (j + 2)], b.begin());
            eigen_in_place_pair(a, b, n, la, lb, sa, sb);
            keep(out2, j, a, la);
            keep(out2, j + 1, b, lb);
        }
    });
    const bool both_same = same(out1, out2);

    std::printf("%d matrices of order %d, medians of %d runs (ms; ratio: the median of the runs' pair / one)\n",
                K, n, runs);
    std::printf("%-10s %10s %10s %8s\n", "", "one", "pair", "ratio");
    const comparison* rows[] = {&tred2, &tql2, &both};
    const char* names[] = {"tred2", "tql2", "together"};
    for (int k = 0; k < 3; ++k)
        std::printf("%-10s %10.1f %10.1f %8.3f\n", names[k], rows[k]->one, rows[k]->pair, rows[k]->ratio);
    std::printf("bits: steps %s, together %s\n", steps_same ? "identical" : "DIFFERENT",
                both_same ? "identical" : "DIFFERENT");
    return steps_same && both_same ? 0 : 1;
}
