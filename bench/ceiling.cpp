// ceiling.cpp -- how far the machine lets a pass like the engine's scale:
// `units` pieces of arithmetic alone (no memory beyond a few registers),
// each about `work` multiply-adds, handed out one at a time to the threads
// as they become free (the engine's parallel_for), timed on 1 and on
// `threads` threads.  The speed-up of this loop is the most any pass of the
// engine can reach at that moment on those processors.  Built by
// bench_engine.R with R CMD SHLIB; not part of the package.
#include <omp.h>

#include <chrono>

namespace {

// About `work` multiply-adds in 16 independent chains: enough to keep the
// processor's floating-point units busy every cycle (as the engine's
// products do), so that a processor whose core is shared with other work
// shows its loss here too.
double unit(long work, double seed) {
    double x[16];
    for (int c = 0; c < 16; ++c) x[c] = seed + c;
    for (long k = 0; k < work / 16; ++k)
        for (int c = 0; c < 16; ++c) x[c] = x[c] * 0.999999 + 1e-7;
    double sum = 0.0;
    for (int c = 0; c < 16; ++c) sum += x[c];
    return sum;
}

double timed(int threads, int units, long work, double* keep) {
    const auto t0 = std::chrono::steady_clock::now();
    double sum = 0.0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(+ : sum)
    for (int u = 0; u < units; ++u) sum += unit(work, u * 1e-9);
    *keep += sum;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// seconds[0]: one thread, seconds[1]: `threads` threads, for the same units.
extern "C" void compute_ceiling(int* threads, int* units, double* work, double* seconds) {
    double keep = 0.0;
    seconds[0] = timed(1, *units, static_cast<long>(*work), &keep);
    seconds[1] = timed(*threads, *units, static_cast<long>(*work), &keep);
    if (keep == 0.123456789) seconds[0] = -seconds[0];  // keeps the sums alive
}
