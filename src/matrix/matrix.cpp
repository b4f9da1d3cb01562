// matrix.cpp -- the matrix value type, its arithmetic, the sweep inverse and
// the exchange with the host's column-major arrays.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "matrix/matrix.h"
#include "support/hooks.h"
#include "support/work_meter.h"

namespace {

// Storage for r x c doubles, or nullptr when the matrix has no elements.
// Negative sizes are not checked; they simply give no storage.  An element
// count beyond the int range (length() and every index the interfaces take
// are ints) fails with code 66 before anything is allocated; so every
// matrix with storage has at most INT_MAX elements.
double* storage_for(int r, int c) {
    if (r <= 0 || c <= 0) return nullptr;
    const size_t count = static_cast<size_t>(r) * static_cast<size_t>(c);
    if (count > static_cast<size_t>(INT_MAX)) kelim_fail(66);
    return new double[count];
}

size_t count_of(const matrix& m) {
    if (m.rows <= 0 || m.cols <= 0) return 0;
    return static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols);
}


// Matrices with more elements than this (8 MB) are taken not to stay in the
// caches when they are read by columns.
constexpr size_t kCachedElements = size_t(1) << 20;

// Operations between two reports of a product to the interrupt poll (well
// under a millisecond).
constexpr double kBlockWork = 1e6;

// Elements (i, j), i0 <= i < i1, j0 <= j < j1, of C = A B with A n columns
// wide and B and C m columns wide: each a sum from 0 over k = 0, 1, ... n-1.
void product_block(const double* a, const double* b, double* c, int n, int m, int i0, int i1,
                   int j0, int j1) {
    for (int i = i0; i < i1; ++i) {
        const double* ai = a + static_cast<size_t>(i) * n;
        double* ci = c + static_cast<size_t>(i) * m;
        for (int j = j0; j < j1; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += ai[k] * b[static_cast<size_t>(k) * m + j];
            ci[j] = s;
        }
    }
}

bool same_shape(const matrix& a, const matrix& b) {
    return a.rows == b.rows && a.cols == b.cols;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

matrix::matrix() : rows(0), cols(0), data(nullptr) {}

matrix::matrix(const matrix& other)
    : rows(other.rows), cols(other.cols), data(storage_for(other.rows, other.cols)) {
    if (data) std::memcpy(data, other.data, count_of(other) * sizeof(double));
}

matrix::matrix(matrix&& other) noexcept
    : rows(other.rows), cols(other.cols), data(other.data) {
    other.rows = 0;
    other.cols = 0;
    other.data = nullptr;
}

matrix::~matrix() { delete[] data; }

void matrix::operator=(const matrix& source) {
    if (this == &source) return;
    double* fresh = storage_for(source.rows, source.cols);
    if (fresh) std::memcpy(fresh, source.data, count_of(source) * sizeof(double));
    delete[] data;
    data = fresh;
    rows = source.rows;
    cols = source.cols;
}

void matrix::operator=(matrix&& source) noexcept {
    if (this == &source) return;
    delete[] data;
    data = source.data;
    rows = source.rows;
    cols = source.cols;
    source.data = nullptr;
    source.rows = 0;
    source.cols = 0;
}

void kill(matrix& m) {
    delete[] m.data;
    m.data = nullptr;
    m.rows = 0;
    m.cols = 0;
}

matrix shaped(int r, int c) {
    matrix m;
    m.data = storage_for(r, c);
    m.rows = r;
    m.cols = c;
    return m;
}

matrix newmat(int r, int c) {
    matrix m = shaped(r, c);
    if (m.data) std::memset(m.data, 0, count_of(m) * sizeof(double));
    return m;
}

matrix mat11(double v) {
    matrix m = shaped(1, 1);
    m.data[0] = v;
    return m;
}

matrix mat11(int v) { return mat11(static_cast<double>(v)); }

matrix ident(int n) {
    matrix m = newmat(n, n);
    for (int i = 0; i < n; ++i) m.data[static_cast<size_t>(i) * n + i] = 1.0;
    return m;
}

// ---------------------------------------------------------------------------
// Queries and summaries
// ---------------------------------------------------------------------------

int is_square(const matrix& m) { return m.rows == m.cols ? 1 : 0; }

// rows * cols; code 66 when that does not fit an int (possible only for a
// matrix without storage, with a negative dimension).
int length(const matrix& m) {
    const long long n = static_cast<long long>(m.rows) * m.cols;
    if (n > INT_MAX || n < INT_MIN) kelim_fail(66);
    return static_cast<int>(n);
}

// The running value starts at element (0, 0) and is replaced only by an
// element strictly greater (smaller): a NaN never replaces it, and a NaN at
// (0, 0) is the result.
double max(const matrix& m) {
    size_t n = count_of(m);
    if (n == 0) kelim_fail(47);
    double best = m.data[0];
    for (size_t i = 1; i < n; ++i)
        if (m.data[i] > best) best = m.data[i];
    return best;
}

double min(const matrix& m) {
    size_t n = count_of(m);
    if (n == 0) kelim_fail(48);
    double best = m.data[0];
    for (size_t i = 1; i < n; ++i)
        if (m.data[i] < best) best = m.data[i];
    return best;
}

double matmaxabs(const matrix& m) {
    size_t n = count_of(m);
    if (n == 0) kelim_fail(49);
    double best = std::fabs(m.data[0]);
    for (size_t i = 1; i < n; ++i) {
        double v = std::fabs(m.data[i]);
        if (v > best) best = v;
    }
    return best;
}

double elsum(const matrix& m) {
    double s = 0.0;
    size_t n = count_of(m);
    for (size_t i = 0; i < n; ++i) s += m.data[i];
    return s;
}

double trace(const matrix& m) {
    if (m.rows > m.cols) kelim_fail(50);
    double s = 0.0;
    for (int i = 0; i < m.rows; ++i) s += m.data[static_cast<size_t>(i) * m.cols + i];
    return s;
}

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

matrix operator+(const matrix& a, const matrix& b) {
    if (!same_shape(a, b)) kelim_fail(32);
    matrix r = shaped(a.rows, a.cols);
    size_t n = count_of(a);
    for (size_t i = 0; i < n; ++i) r.data[i] = a.data[i] + b.data[i];
    return r;
}

matrix operator+(double s, const matrix& m) {
    matrix r = shaped(m.rows, m.cols);
    size_t n = count_of(m);
    for (size_t i = 0; i < n; ++i) r.data[i] = m.data[i] + s;
    return r;
}

matrix operator-(const matrix& a, const matrix& b) {
    if (!same_shape(a, b)) kelim_fail(28);
    matrix r = shaped(a.rows, a.cols);
    size_t n = count_of(a);
    for (size_t i = 0; i < n; ++i) r.data[i] = a.data[i] - b.data[i];
    return r;
}

matrix operator-(double s, const matrix& m) {
    matrix r = shaped(m.rows, m.cols);
    size_t n = count_of(m);
    for (size_t i = 0; i < n; ++i) r.data[i] = s - m.data[i];
    return r;
}

// C(i, j) starts at 0 and gains A(i, k) * B(k, j) for k = 0, 1, ... in order.
//
// The work goes to the interrupt poll once per call, or, for a product of
// more than kBlockWork operations, once per block of rows (of elements of a
// row when one row is more than that).  Each element reads a column of B
// (stride m): once B outgrows the caches, every term of the sum is a cache
// (and TLB) miss and costs about ten times its two operations, which the
// count reflects, so that a look still comes every few milliseconds.  The
// blocks only group the elements; each is the same sum as without them.
matrix operator*(const matrix& a, const matrix& b) {
    if (a.cols != b.rows) kelim_fail(30);
    matrix c = newmat(a.rows, b.cols);
    const int n = a.cols, m = b.cols;
    const double term_work = count_of(b) > kCachedElements ? 20.0 : 2.0;
    const double element_work = term_work * n, row_work = element_work * m;
    if (row_work * a.rows <= kBlockWork) {
        product_block(a.data, b.data, c.data, n, m, 0, a.rows, 0, m);
        poll_interrupt(row_work * a.rows);
        return c;
    }
    if (row_work <= kBlockWork) {
        const int rows = static_cast<int>(kBlockWork / row_work);
        for (int i0 = 0; i0 < a.rows; i0 += rows) {
            const int i1 = a.rows - i0 > rows ? i0 + rows : a.rows;
            product_block(a.data, b.data, c.data, n, m, i0, i1, 0, m);
            poll_interrupt(row_work * (i1 - i0));
        }
        return c;
    }
    const int cols = element_work < kBlockWork ? static_cast<int>(kBlockWork / element_work) : 1;
    for (int i = 0; i < a.rows; ++i)
        for (int j0 = 0; j0 < m; j0 += cols) {
            const int j1 = m - j0 > cols ? j0 + cols : m;
            product_block(a.data, b.data, c.data, n, m, i, i + 1, j0, j1);
            poll_interrupt(element_work * (j1 - j0));
        }
    return c;
}

matrix operator*(double s, const matrix& m) {
    matrix r = shaped(m.rows, m.cols);
    size_t n = count_of(m);
    for (size_t i = 0; i < n; ++i) r.data[i] = s * m.data[i];
    return r;
}

matrix operator*(const matrix& m, double s) { return s * m; }

void operator+=(matrix& a, const matrix& b) {
    if (a.rows == 0) {
        a = b;
        return;
    }
    if (!same_shape(a, b)) kelim_fail(33);
    size_t n = count_of(a);
    for (size_t i = 0; i < n; ++i) a.data[i] += b.data[i];
}

void operator-=(matrix& a, const matrix& b) {
    if (!same_shape(a, b)) {
        host_print_error("Kelim: -= encounters improp dimensioned args. Die.\n");
        return;
    }
    size_t n = count_of(a);
    for (size_t i = 0; i < n; ++i) a.data[i] -= b.data[i];
}

// A column times a matrix of as many rows, in either order: row i of the
// matrix is scaled by element i of the column.
matrix mult_like_S(const matrix& a, const matrix& b) {
    if (a.rows != b.rows) kelim_fail(30);
    const matrix* m;  // the operand whose rows are scaled
    const matrix* c;  // the column that scales them
    if (b.cols >= 1 && a.cols == 1) {
        m = &b;
        c = &a;
    } else if (b.cols == 1 && a.cols >= 1) {
        m = &a;
        c = &b;
    } else {
        kelim_fail(30);
    }
    matrix r = shaped(m->rows, m->cols);
    for (int i = 0; i < m->rows; ++i)
        for (int j = 0; j < m->cols; ++j) {
            size_t at = static_cast<size_t>(i) * m->cols + j;
            r.data[at] = m->data[at] * c->data[i];
        }
    return r;
}

// ---------------------------------------------------------------------------
// Transformations
// ---------------------------------------------------------------------------

matrix transp(const matrix& m) {
    matrix t = shaped(m.cols, m.rows);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            t.data[static_cast<size_t>(j) * m.rows + i] =
                m.data[static_cast<size_t>(i) * m.cols + j];
    return t;
}

matrix apply_elwise(const matrix& m, double (*f)(double)) {
    matrix r = shaped(m.rows, m.cols);
    size_t n = count_of(m);
    for (size_t i = 0; i < n; ++i) r.data[i] = f(m.data[i]);
    return r;
}

matrix dapply_elwise(const matrix& a, const matrix& b, double (*f)(double, double)) {
    if (!same_shape(a, b)) kelim_fail(52);
    matrix r = shaped(a.rows, a.cols);
    size_t n = count_of(a);
    for (size_t i = 0; i < n; ++i) r.data[i] = f(a.data[i], b.data[i]);
    return r;
}

// Inverse by the sweep operator: the Gauss-Jordan elimination of isweep
// (matrix/factor.cpp, which states its arithmetic) on a copy of the
// argument, pivots on the diagonal in order, no pivoting and no singularity
// test; a zero pivot gives infinities or NaN.  Only the first n = rows
// columns take part.  Code 51 when the argument has more rows than columns
// (the elimination would index past its storage).  Each pivot reports its
// 2 n^2 operations to the interrupt poll.
matrix sweep(const matrix& a) {
    if (a.rows > a.cols) kelim_fail(51);
    matrix r = a;
    isweep(r);
    return r;
}

// ---------------------------------------------------------------------------
// Host exchange.  The host stores an r x c array column by column (element
// (i, j) at i + j*r); the library stores row by row (element (i, j) at
// i*c + j).  These two functions are the only place where the orders meet.
// ---------------------------------------------------------------------------

matrix from_S(const double* src, int r, int c) {
    matrix m = shaped(r, c);
    for (int j = 0; j < c; ++j)
        for (int i = 0; i < r; ++i)
            m.data[static_cast<size_t>(i) * c + j] = src[i + static_cast<size_t>(j) * r];
    return m;
}

void to_S(const matrix& m, double* dst) {
    for (int j = 0; j < m.cols; ++j)
        for (int i = 0; i < m.rows; ++i)
            dst[i + static_cast<size_t>(j) * m.rows] =
                m.data[static_cast<size_t>(i) * m.cols + j];
}
