// parallel.h -- independent pieces of work on several threads, with the
// failures of a serial loop.
//
// A result that must not depend on the number of threads is computed in two
// steps: the terms of every item (a cluster, a grid point) in parallel, each
// into a place of its own, then their sum on the calling thread in item
// order, exactly as the serial loop adds them.  Each term is independent of
// the sums, so the results are the same bits on any number of threads.
//
// parallel_for(count, threads, body) runs body(i, thread) for i = 0 ...
// count - 1; `thread` (0 ... threads - 1) names the caller's scratch.  The
// items are handed out one at a time to the threads that are free, so that
// a thread the system has set aside does not hold up the others: items are
// meant to be pieces of work of some size (a block of clusters, a grid
// point), a few of them per thread.  With
// one thread, or without OpenMP, it is the plain loop: items in order, and
// a failure ends it.  With several, every item runs inside its own catch;
// once all threads are done, the failure of the first failing item in item
// order is thrown again on the calling thread, as the serial loop would have
// thrown it (items after a failure may or may not have run; their results
// are never used).  No R API and no interrupt poll may be used inside the
// body (poll_interrupt() returns at once inside a parallel region).
#ifndef ORBEK_SUPPORT_PARALLEL_H
#define ORBEK_SUPPORT_PARALLEL_H

#include <atomic>
#include <exception>

#ifdef _OPENMP
#include <omp.h>
#endif

// True in a process made by fork() (set by the host's fork handler).  The
// OpenMP runtime of the child still believes in the thread pool of its
// parent, whose threads do not exist there: a parallel region in the child
// can wait for them forever.  Every loop of a forked child runs on the
// calling thread, with the same results.
inline std::atomic<bool> forked_child{false};

// The number of threads that parallel_for can use for `wanted`: 1 without
// OpenMP and in a forked child; else at most the processors available to
// the process and OpenMP's limit on the threads of a region
// (OMP_THREAD_LIMIT).  Threads beyond the processors only wait for one
// another, and asking the runtime for hundreds of them can make it end the
// process when it cannot create them.
inline int threads_available(int wanted) {
#ifdef _OPENMP
    if (wanted <= 1 || forked_child.load(std::memory_order_relaxed)) return 1;
    const int procs = omp_get_num_procs();
    const int limit = omp_get_thread_limit();
    if (wanted > procs) wanted = procs;
    if (wanted > limit) wanted = limit;
    return wanted > 1 ? wanted : 1;
#else
    (void)wanted;
    return 1;
#endif
}

template <class Body>
void parallel_for(int count, int threads, Body&& body) {
    threads = threads_available(threads);
    if (threads > count) threads = count;
    if (threads <= 1) {
        for (int i = 0; i < count; ++i) body(i, 0);
        return;
    }
#ifdef _OPENMP
    std::atomic<int> failed_at(count);
    std::exception_ptr failure;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int i = 0; i < count; ++i) {
        if (i > failed_at.load(std::memory_order_relaxed)) continue;
        try {
            body(i, omp_get_thread_num());
        } catch (...) {
#pragma omp critical(orbek_parallel_failure)
            {
                if (i < failed_at.load(std::memory_order_relaxed)) {
                    failed_at.store(i, std::memory_order_relaxed);
                    failure = std::current_exception();
                }
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
#endif
}

// parallel_ordered(count, threads, compute, commit) runs compute(i, thread)
// for every item on the threads and, after each item's compute, commit(i,
// thread) on the same thread, the commits one at a time in item order: a sum
// that the commits form is added in the serial loop's order, while the
// terms are computed in parallel and stay in the cache of the thread that
// computed them.  Items are dealt to the threads in turn (item i to thread
// i mod threads), so a thread commits item i before it computes item
// i + threads and can reuse its storage.  With one thread, or without
// OpenMP, it is the loop compute(i), commit(i) in order.  Failures as in
// parallel_for: the first failing item's exception (in item order) is thrown
// on the calling thread once all threads are done, and no commit runs for
// that item or any after it.
template <class Compute, class Commit>
void parallel_ordered(int count, int threads, Compute&& compute, Commit&& commit) {
    threads = threads_available(threads);
    if (threads > count) threads = count;
    if (threads <= 1) {
        for (int i = 0; i < count; ++i) {
            compute(i, 0);
            commit(i, 0);
        }
        return;
    }
#ifdef _OPENMP
    std::atomic<int> failed_at(count);
    std::exception_ptr failure;
    auto fail = [&](int i) {
#pragma omp critical(orbek_parallel_failure)
        {
            if (i < failed_at.load(std::memory_order_relaxed)) {
                failed_at.store(i, std::memory_order_relaxed);
                failure = std::current_exception();
            }
        }
    };
#pragma omp parallel for ordered schedule(static, 1) num_threads(threads)
    for (int i = 0; i < count; ++i) {
        const int thread = omp_get_thread_num();
        bool ok = i < failed_at.load(std::memory_order_relaxed);
        if (ok) {
            try {
                compute(i, thread);
            } catch (...) {
                fail(i);
                ok = false;
            }
        }
#pragma omp ordered
        {
            // Every item before i has passed here: a failure among them is
            // recorded by now.
            if (ok && i < failed_at.load(std::memory_order_relaxed)) {
                try {
                    commit(i, thread);
                } catch (...) {
                    fail(i);
                }
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
#endif
}

// Items [0, count) cut into `pieces` contiguous ranges of nearly equal
// length: range k is [bound(k), bound(k + 1)).
inline int range_bound(int count, int pieces, int k) {
    return static_cast<int>(static_cast<long long>(count) * k / pieces);
}

#endif  // ORBEK_SUPPORT_PARALLEL_H
