// calls.h -- the front end's .Call entry points.  SEXP is R's: this header
// includes Rinternals.h and belongs to the host layer, the only one that
// sees R.
#ifndef ORBEK_HOST_CALLS_H
#define ORBEK_HOST_CALLS_H

#include <Rinternals.h>

// ---------------------------------------------------------------------------
// The front end's .Call entry points (host/r_calls.cpp, host/r_scans.cpp).
// ---------------------------------------------------------------------------

// Declarations laid out by hand, their comments aligned:
// clang-format off
extern "C" SEXP orbek_fit(SEXP data, SEXP settings, SEXP n_alpha_out);
// Processors, OpenMP's thread limit and whether OpenMP is built in (host/r_calls.cpp).
extern "C" SEXP orbek_thread_limits();
// Properties of this build that change results in their last bits (host/r_calls.cpp).
extern "C" SEXP orbek_build_info();
// The engine's codes and limits, read when the package loads (host/r_calls.cpp).
extern "C" SEXP orbek_native_table();
// Leverages, corrected variances and one-step deletions at a fit (computed
// by engine/influence.h).
extern "C" SEXP orbek_influence(SEXP data, SEXP settings);
// One-pass scans of the identifier and time checks (host/r_scans.cpp).
extern "C" SEXP orbek_runs(SEXP key);
extern "C" SEXP orbek_gaps(SEXP tm, SEXP index);
extern "C" SEXP orbek_within_pairs(SEXP sizes);
extern "C" SEXP orbek_magnitudes(SEXP x);
extern "C" SEXP orbek_design_scan(SEXP x, SEXP y, SEXP xty, SEXP threads);
extern "C" SEXP orbek_numeric_design(SEXP columns, SEXP intercept, SEXP threads);
extern "C" SEXP orbek_pair_counts(SEXP index, SEXP tm, SEXP t);
extern "C" SEXP orbek_lag_counts(SEXP index, SEXP tm, SEXP M);
extern "C" SEXP orbek_nest_runs(SEXP cluster, SEXP nest);
extern "C" SEXP orbek_time_values(SEXP tm);
extern "C" SEXP orbek_rounding_sums(SEXP e, SEXP y, SEXP eta, SEXP mu, SEXP w, SEXP code,
                                    SEXP theta, SEXP A, SEXP ratio, SEXP threads);
// The sums of one pass over a shard of the data, their fold and the finish
// of a fit over shards, and the socket option of a worker of a socket cluster
// (host/r_calls.cpp).
extern "C" SEXP orbek_shard_pass(SEXP data, SEXP settings, SEXP kind);
extern "C" SEXP orbek_shard_finish(SEXP record, SEXP settings);
extern "C" SEXP orbek_shard_moments(SEXP total, SEXP settings);
extern "C" SEXP orbek_shard_workspace();
extern "C" SEXP orbek_shard_fold(SEXP parts);
extern "C" SEXP orbek_socket_nodelay(SEXP port);
// The root search of a fit over shards on sums folded by R (host/r_calls.cpp).
extern "C" SEXP orbek_shard_search(SEXP settings, SEXP evaluate);
// clang-format on

#endif  // ORBEK_HOST_CALLS_H
