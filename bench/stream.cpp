// stream.cpp -- the machine's memory bandwidth as bench_engine.R uses it:
// streams over arrays far larger than the caches, on a given number of
// OpenMP threads, best of several runs.  Built by bench_engine.R with
// R CMD SHLIB; not part of the package.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <vector>

extern "C" void stream_bandwidth(int* threads, int* reps, double* read_gbs, double* write_gbs) {
    const size_t n = size_t(1) << 24;  // 128 MB per array
    std::vector<double> a(n, 1.0), b(n, 2.0), c(n, 0.0);
    double best_read = 1e9, best_write = 1e9, keep = 0.0;
    for (int r = 0; r < *reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        double sum = 0.0;
#pragma omp parallel for num_threads(*threads) reduction(+ : sum) schedule(static)
        for (size_t i = 0; i < n; ++i) sum += a[i] + b[i];
        const auto t1 = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(*threads) schedule(static)
        for (size_t i = 0; i < n; ++i) c[i] = 3.0;
        const auto t2 = std::chrono::steady_clock::now();
        keep += sum + c[n / 2];
        best_read = std::min(best_read, std::chrono::duration<double>(t1 - t0).count());
        best_write = std::min(best_write, std::chrono::duration<double>(t2 - t1).count());
    }
    *read_gbs = 2.0 * n * sizeof(double) / best_read / 1e9;
    *write_gbs = n * sizeof(double) / best_write / 1e9 + 0.0 * keep;
}
