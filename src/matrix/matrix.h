// matrix.h -- the matrix library: the dense `matrix` value type with its
// arithmetic, the exchange with the host's arrays, the cluster partition,
// the factorisations, shape utilities and builders, and the failure
// convention with its numbered codes.
//
// Conventions shared by every declaration below:
//   * matrices are row-major: element (i, j) of an r x c matrix is data[i*c + j];
//     indices count from 0;
//   * a `matrix` owns its storage and copies deeply; arguments that an
//     operation only reads are taken by const reference, arguments that it
//     works on are taken by value (the callee's own copy);
//   * an operation that meets one of its numbered conditions stops through
//     kelim_fail() (see the table of codes in matrix/kelim.cpp); it never
//     returns a partial result and never changes an operand it reads;
//   * dimensions and indices are ints, and so is every element count: a
//     matrix with storage has at most INT_MAX = 2^31 - 1 elements.  Any
//     operation whose result would have more (newmat, ident, from_S, a
//     product, a join, form_diag, toeplitz, seq, ...) fails with code 66
//     before it allocates; index arithmetic inside the library is done in
//     size_t, so it never overflows on the way.
//   * the long loops (operator*, sweep, isweep, chol, LDLt, symdet, fominv
//     and the first-order Markov estimating functions) report their work to
//     poll_interrupt() (support/interrupt.h): under a kelim_scope a user
//     interrupt ends them with interrupt_error within some tens of
//     milliseconds of further work; outside one they never throw.
#ifndef ORBEK_MATRIX_MATRIX_H
#define ORBEK_MATRIX_MATRIX_H

#include <csetjmp>

// ---------------------------------------------------------------------------
// Failure convention
// ---------------------------------------------------------------------------

// The process-wide recovery point.  The library never establishes it: a C++
// caller that wants the codes does `if (int code = setjmp(kelim_env)) ...`
// before calling into the library.  Inside the engine (an active kelim_scope,
// matrix/kelim.h) failures are thrown as C++ exceptions instead, so that
// destructors run.
extern "C" jmp_buf kelim_env;

// Deliver error `code`: longjmp(kelim_env, code), or throw under a kelim_scope.
[[noreturn]] void kelim_fail(int code);

// Human-readable condition of an error code ("unknown error code" otherwise).
const char* kelim_condition(int code);

// ---------------------------------------------------------------------------
// The matrix value type
// ---------------------------------------------------------------------------

// Declarations laid out by hand, their comments aligned:
// clang-format off
class matrix {
public:
    int rows;      // number of rows
    int cols;      // number of columns
    double* data;  // rows*cols doubles, row-major; nullptr when rows*cols <= 0
                   // (rows*cols <= INT_MAX whenever there is storage)

    matrix();                          // 0 x 0, no storage
    matrix(const matrix& other);       // deep copy
    matrix(matrix&& other) noexcept;   // takes other's storage; other -> 0 x 0
    ~matrix();

    // The target becomes a copy of the source (its old storage released).
    // Self-assignment leaves the matrix unchanged.  Yields no value.
    void operator=(const matrix& source);
    void operator=(matrix&& source) noexcept;

    // Rows R, columns C (index vectors of doubles, truncated toward zero).
    // Codes, in this order: 41/42 R/C neither a single row nor a single
    // column; 43/44 largest R/C index not below the row/column count;
    // 54/55 an R/C index negative.
    matrix submat(const matrix& R, const matrix& C) const;
    // Every row, columns C; the int is ignored.  Codes 42, 44, 55.
    matrix submat(int, const matrix& C) const;
    // Rows R, every column; the int is ignored.  Codes 41, 43, 54.
    matrix submat(const matrix& R, int) const;
};

// ---- Construction, queries, arithmetic ----

void kill(matrix& m);                 // release storage; m becomes 0 x 0
matrix newmat(int r, int c);          // r x c zeros; code 66 when r*c > INT_MAX
matrix shaped(int r, int c);          // r x c, elements unset for the caller to fill; code 66 as newmat
matrix mat11(double v);               // 1 x 1 holding v
matrix mat11(int v);                  // 1 x 1 holding (double) v
matrix ident(int n);                  // n x n identity; code 66 when n*n > INT_MAX

int is_square(const matrix& m);
int length(const matrix& m);          // rows * cols; code 66 outside the int range
double max(const matrix& m);          // largest element; NaN never replaces
double min(const matrix& m);          // smallest element; NaN never replaces
double matmaxabs(const matrix& m);    // max of |elements|
double elsum(const matrix& m);        // sum in storage order from 0
double trace(const matrix& m);        // sum of (i, i), i < rows; needs rows <= cols

matrix operator+(const matrix& a, const matrix& b);   // code 32
matrix operator+(double s, const matrix& m);
matrix operator-(const matrix& a, const matrix& b);   // code 28
matrix operator-(double s, const matrix& m);
matrix operator*(const matrix& a, const matrix& b);   // codes 30, 66 (result too large)
matrix operator*(double s, const matrix& m);
matrix operator*(const matrix& m, double s);
void operator+=(matrix& a, const matrix& b);          // code 33
void operator-=(matrix& a, const matrix& b);          // message, no code
matrix mult_like_S(const matrix& a, const matrix& b); // code 30

matrix transp(const matrix& m);
matrix apply_elwise(const matrix& m, double (*f)(double));
matrix dapply_elwise(const matrix& a, const matrix& b, double (*f)(double, double));
matrix sweep(const matrix& a);        // inverse by sweeping the diagonal pivots

// Exchange with the host's column-major arrays: element (i, j) of an r x c
// host array is src[i + j*r].
matrix from_S(const double* src, int r, int c);  // code 66 when r*c > INT_MAX
void to_S(const matrix& m, double* dst);

// Cluster partition of an identifier column (identifiers truncated toward zero).
int cluscount(const matrix& id);                                 // codes 5, 46
matrix* split(const matrix& m, const matrix& id);                // caller delete[]s
int split(const matrix& m, const matrix& id, matrix* blocks);
matrix rowseg(const matrix& m, int start, int count);            // codes 36, 53

// ---- Factorisations and special matrices ----

// Each is documented with its mathematics in matrix/factor.cpp.  LDLt,
// lowutri, isweep and symdet take the row count as the order; an argument
// with more rows than columns would index past its storage and fails.
matrix chol(matrix a);                // U upper, U'U = A; codes 2, 3, 4
matrix LDLt(matrix a);                // compact L D L' form; code 59
matrix lowutri(matrix x);             // unit lower factor of that form; code 60
matrix Kmat(int n);                   // n x n exchange matrix; Kmat(0) is 0 x 0
void isweep(matrix& a);               // a becomes its inverse; code 61
int isweep_pd(matrix& a);             // isweep; k + 1 for pivot k not positive, else 0
matrix symdet(const matrix& a);       // 1 x 1 pivot product; (1) without rows; code 62
matrix band(const matrix& x, int k);  // |i - j| < k kept; negative k acts as 0
matrix toeplitz(matrix x);            // block Toeplitz; 0 x 0 without elements; codes 45, 66

// ---- Shape and construction utilities ----

matrix corner(const matrix& x, int r, int c);            // top-left r x c; code 58
matrix delete_row(matrix x, int k);                      // code 12; bad k: last row goes
matrix delete_col(matrix x, int k);                      // code 11; bad k: last col goes
matrix operator||(const matrix& a, const matrix& b);     // [A B]; codes 8, 66
matrix operator/(const matrix& a, const matrix& b);      // A over B; codes 9, 66
void plug(const matrix& p, matrix& t, int row, int col); // codes 31, then 57
matrix col_1s(int n);
// a, a+s, ... not passing b; codes 37, 66.  Equal ends give (a) for every s, 0 too.
matrix seq(int a, int b, int s);
// Rows ordered on column k; 0 x 0 for k > cols; codes 56 (k < 0), 44 (k = cols).
matrix Msort_on_col(const matrix& x, int k);
matrix operator++(matrix x);          // transpose
matrix matlog(const matrix& x);       // code 24
matrix matexp(const matrix& x);
matrix matsqrt(const matrix& x);
matrix matabs(const matrix& x);
matrix operator^(const matrix& x, int p);  // p = -1 only (sweep); code 26

// ---- Row and diagonal builders ----

matrix make_row(double a1);
matrix make_row(double a1, double a2);
matrix make_row(double a1, double a2, double a3);
matrix make_row(double a1, double a2, double a3, double a4);
matrix make_row(double a1, double a2, double a3, double a4, double a5);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12,
                double a13);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12,
                double a13, double a14);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12,
                double a13, double a14, double a15);
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12,
                double a13, double a14, double a15, double a16);
matrix extract_diag(matrix x);        // code 14
matrix form_diag(matrix v);           // codes 15, 66
// A row v is left transposed into a column; a shape that is neither a single
// row nor a single column writes a line to stderr and gives 0 x 0.
matrix vec2diag(matrix& v);
// clang-format on

#endif  // ORBEK_MATRIX_MATRIX_H
