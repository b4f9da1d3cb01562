// init.cpp -- registers orbek_engine with R as a .C routine and the front
// end's .Call entry points, and installs R's routines as the library's
// host hooks.
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "host/r_hooks.h"
#include "host/r_threads.h"
#include "orbek.h"

namespace {

// Tables laid out by hand:
// clang-format off
// The 34 argument types in call order.  Position 32 carries nothing the
// engine reads; .C cannot pass an untyped argument, so callers give it an
// integer (the front end passes 0L).
R_NativePrimitiveArgType engine_types[34] = {
    INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    INTSXP,  REALSXP, INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  REALSXP, REALSXP, INTSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  REALSXP, INTSXP};

const R_CMethodDef c_methods[] = {
    {"orbek_engine", (DL_FUNC)&orbek_engine, 34, engine_types},
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_methods[] = {
    {"orbek_fit", (DL_FUNC)&orbek_fit, 3},
    {"orbek_thread_limits", (DL_FUNC)&orbek_thread_limits, 0},
    {"orbek_build_info", (DL_FUNC)&orbek_build_info, 0},
    {"orbek_native_table", (DL_FUNC)&orbek_native_table, 0},
    {"orbek_influence", (DL_FUNC)&orbek_influence, 2},
    {"orbek_shard_pass", (DL_FUNC)&orbek_shard_pass, 3},
    {"orbek_shard_finish", (DL_FUNC)&orbek_shard_finish, 2},
    {"orbek_shard_moments", (DL_FUNC)&orbek_shard_moments, 2},
    {"orbek_shard_workspace", (DL_FUNC)&orbek_shard_workspace, 0},
    {"orbek_shard_fold", (DL_FUNC)&orbek_shard_fold, 1},
    {"orbek_socket_nodelay", (DL_FUNC)&orbek_socket_nodelay, 1},
    {"orbek_shard_search", (DL_FUNC)&orbek_shard_search, 2},
    {"orbek_runs", (DL_FUNC)&orbek_runs, 1},
    {"orbek_gaps", (DL_FUNC)&orbek_gaps, 2},
    {"orbek_within_pairs", (DL_FUNC)&orbek_within_pairs, 1},
    {"orbek_magnitudes", (DL_FUNC)&orbek_magnitudes, 1},
    {"orbek_design_scan", (DL_FUNC)&orbek_design_scan, 4},
    {"orbek_numeric_design", (DL_FUNC)&orbek_numeric_design, 3},
    {"orbek_pair_counts", (DL_FUNC)&orbek_pair_counts, 3},
    {"orbek_lag_counts", (DL_FUNC)&orbek_lag_counts, 3},
    {"orbek_nest_runs", (DL_FUNC)&orbek_nest_runs, 2},
    {"orbek_time_values", (DL_FUNC)&orbek_time_values, 1},
    {"orbek_rounding_sums", (DL_FUNC)&orbek_rounding_sums, 10},
    {nullptr, nullptr, 0}};
// clang-format on

}  // namespace

extern "C" void R_init_orbek(DllInfo* dll) {
    R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    install_r_hooks();
    register_fork_handler();
}
