// inverse_cache.h -- the inverse working correlations of one iteration, built
// once per distinct cluster shape.
//
// An inverse builder's result depends on the parameter, the cluster size n
// and (for some builders) the cluster's times, nothing else.  Within one
// iteration the parameter is the same for every cluster, so clusters of one
// size -- or of one size and the same times, to the last bit -- get the same
// matrix; it is built once, for the first such cluster, and shared.  Which
// clusters share is fixed for the fit, so the keys are found once; the
// matrices are rebuilt on every iteration (refresh()).
//
// Kept matrices are bounded in total size; a cluster whose key did not fit
// (many distinct times, as with jittered observation times) has no entry,
// and its inverse is built where it is used.  Either way every
// cluster gets the bits its own builder call gives.
//
// Failures: a builder that fails in refresh() does not end it; its failure
// is kept with the key and thrown by of() for every cluster of the key, so
// that it arises at the first of them in the pass over the clusters, where
// the builder would have failed without the cache.  A user interrupt ends
// refresh() at once.
#ifndef ORBEK_ENGINE_INVERSE_CACHE_H
#define ORBEK_ENGINE_INVERSE_CACHE_H

#include <cstdint>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <vector>

#include "correlation/clusters.h"
#include "engine/cluster_pass.h"
#include "engine/engine.h"
#include "support/interrupt.h"
#include "support/parallel.h"

class inverse_cache {
public:
    // by_times: the builder reads the times, so clusters share only with
    // equal times.  `budget`: the most doubles kept.
    inverse_cache(const clusters& cl, const matrix& T, bool by_times, size_t budget)
        : cl_(cl), T_(T), index_(static_cast<size_t>(cl.count()), -1) {
        const int K = cl.count();
        const int* first = cl.first().data();
        const int* size = cl.size().data();
        size_t kept = 0;
        // (No budget: no cluster has an entry, and no key is looked for.)
        if (budget > 0 && !by_times) {
            std::vector<int> of_size;
            for (int j = 0; j < K; ++j) {
                const int n = size[j];
                if (static_cast<size_t>(n) >= of_size.size()) of_size.resize(n + 1, -1);
                if (of_size[n] < 0) {
                    const size_t need = static_cast<size_t>(n) * n;
                    if (kept + need > budget) continue;
                    kept += need;
                    of_size[n] = static_cast<int>(rep_.size());
                    rep_.push_back(j);
                }
                index_[j] = of_size[n];
            }
        } else if (budget > 0) {
            // Keys hashed from the size and the bits of the times; equal
            // hashes are told apart by comparing the times themselves.
            std::unordered_multimap<uint64_t, int> keys;
            bool full = false;
            for (int j = 0; j < K; ++j) {
                const int n = size[j];
                const double* t = T.data + first[j];
                const uint64_t h = hash(n, t);
                int found = -1;
                auto range = keys.equal_range(h);
                for (auto it = range.first; it != range.second; ++it) {
                    const int r = rep_[it->second];
                    if (size[r] == n &&
                        std::memcmp(T.data + first[r], t, sizeof(double) * n) == 0) {
                        found = it->second;
                        break;
                    }
                }
                if (found < 0 && !full) {
                    const size_t need = static_cast<size_t>(n) * n;
                    if (kept + need > budget) {
                        full = true;
                    } else {
                        kept += need;
                        found = static_cast<int>(rep_.size());
                        rep_.push_back(j);
                        keys.emplace(h, found);
                    }
                }
                index_[j] = found;
            }
        }
        inverses_.resize(rep_.size());
        identity_.resize(rep_.size());
        failures_.resize(rep_.size());
    }

    // Builds the kept matrices for the parameter `param`, on up to `threads`
    // threads.
    void refresh(invbuild_fn build, const matrix& param, int threads) {
        const int* first = cl_.first().data();
        const int* size = cl_.size().data();
        const int count = static_cast<int>(rep_.size());
        // On several threads (when the builds are large enough: n^3 each,
        // for the sweep), a key per thread at a time, and a look for an
        // interrupt between them (the builders cannot look).
        double work = 0.0;
        for (int k = 0; k < count; ++k) {
            const double n = size[rep_[k]];
            work += n * n * n;
        }
        if (work < 1e6) threads = 1;
        const int step = threads > 1 ? threads : (count > 0 ? count : 1);
        for (int k0 = 0; k0 < count; k0 += step) {
            const int m = count - k0 < step ? count - k0 : step;
            parallel_for(m, threads, [&](int i, int) {
                const int k = k0 + i;
                const int j = rep_[k];
                failures_[k] = nullptr;
                try {
                    inverses_[k] = build(param, size[j], rowseg(T_, first[j], size[j]));
                    const matrix& R = inverses_[k];
                    identity_[k] = R.rows == R.cols && pass_terms::is_identity(R.data, R.rows);
                } catch (const interrupt_error&) {
                    throw;
                } catch (...) {
                    kill(inverses_[k]);
                    failures_[k] = std::current_exception();
                }
            });
            if (threads > 1) poll_interrupt_now();
        }
    }

    // The inverse of cluster j, or nullptr when it has no entry; throws the
    // builder's failure for the cluster's key.
    const matrix* of(int j) const {
        const int k = index_[j];
        if (k < 0) return nullptr;
        if (failures_[k]) std::rethrow_exception(failures_[k]);
        return &inverses_[k];
    }

    // Whether the kept inverse of cluster j (of(j) not nullptr) is the
    // identity up to the signs of its zeros.
    bool identity(int j) const { return identity_[static_cast<size_t>(index_[j])] != 0; }

    // Number of kept matrices.
    int kept() const { return static_cast<int>(rep_.size()); }

private:
    static uint64_t hash(int n, const double* t) {
        uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(n);
        for (int i = 0; i < n; ++i) {
            uint64_t b;
            std::memcpy(&b, t + i, sizeof b);
            h = (h ^ b) * 1099511628211ULL;
            h ^= h >> 29;
        }
        return h;
    }

    const clusters& cl_;
    const matrix& T_;
    std::vector<int> index_;  // per cluster: its kept matrix, or -1
    std::vector<int> rep_;    // per kept matrix: the first cluster of its key
    std::vector<matrix> inverses_;
    std::vector<char> identity_;  // per kept matrix: pass_terms::is_identity()
    std::vector<std::exception_ptr> failures_;
};

#endif  // ORBEK_ENGINE_INVERSE_CACHE_H
