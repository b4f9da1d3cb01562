// cluster.cpp -- partition of a sample into clusters.
//
// A cluster is a maximal run of adjacent rows whose identifiers, truncated
// toward zero to a 32-bit integer, are equal; clusters are numbered in the
// order of their first rows.  cluscount and both forms of split use this one
// rule, so the count always matches the blocks that split fills.  An
// identifier that cannot be truncated to a 32-bit integer (NaN, infinite,
// out of range) fails with code 46.
#include <cstddef>
#include <new>

#include "matrix/matrix.h"

namespace {

int cluster_key(double v) {
    // Every double strictly between -2^31 - 1 and 2^31 truncates into int32.
    if (!(v > -2147483649.0 && v < 2147483648.0)) kelim_fail(46);
    return static_cast<int>(v);
}

// Calls emit(start, count) for each run of equal keys, in order; returns the
// number of runs.  Every identifier is checked before the first emit.
template <class Emit>
int for_each_run(const matrix& id, Emit emit) {
    const int n = id.rows;
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) cluster_key(id.data[i]);
    int k = 0, s = 0;
    for (int i = 1; i <= n; ++i) {
        if (i == n || cluster_key(id.data[i]) != cluster_key(id.data[i - 1])) {
            emit(s, i - s);
            ++k;
            s = i;
        }
    }
    return k;
}

}  // namespace

int cluscount(const matrix& id) {
    if (id.cols != 1) kelim_fail(5);
    return for_each_run(id, [](int, int) {});
}

matrix* split(const matrix& m, const matrix& id) {
    if (id.cols != 1) kelim_fail(38);
    if (m.rows != id.rows) kelim_fail(39);
    const int k = cluscount(id);
    matrix* blocks = new (std::nothrow) matrix[k > 0 ? k : 1];
    if (!blocks) kelim_fail(40);
    int at = 0;
    try {
        for_each_run(id, [&](int start, int count) { blocks[at++] = rowseg(m, start, count); });
    } catch (...) {
        delete[] blocks;
        throw;
    }
    return blocks;
}

int split(const matrix& m, const matrix& id, matrix* blocks) {
    if (id.cols != 1) kelim_fail(38);
    if (m.rows != id.rows) kelim_fail(39);
    int at = 0;
    for_each_run(id, [&](int start, int count) { blocks[at++] = rowseg(m, start, count); });
    return at;
}

matrix rowseg(const matrix& m, int start, int count) {
    if (start < 0 || count < 0) kelim_fail(53);
    if (static_cast<long long>(start) + count > m.rows || start > m.rows) kelim_fail(36);
    matrix r = newmat(count, m.cols);
    const size_t w = m.cols > 0 ? static_cast<size_t>(m.cols) : 0;
    for (int i = 0; i < count; ++i)
        for (size_t j = 0; j < w; ++j)
            r.data[static_cast<size_t>(i) * w + j] =
                m.data[(static_cast<size_t>(start) + i) * w + j];
    return r;
}
