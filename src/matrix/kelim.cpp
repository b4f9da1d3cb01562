// kelim.cpp -- the failure convention and the one table of error codes.
#include "matrix/kelim.h"

#include <csetjmp>

extern "C" {
// Holds one recovery point at a time: a later setjmp on it replaces the earlier one. The function
// that called setjmp must still be running when a failure jumps here, since jumping into a frame
// that has returned is undefined behaviour.
jmp_buf kelim_env;
}

namespace {

// Pairs a code with its text. A code raised without a row here still travels normally, but
// kelim_condition can then give only its fallback text.
struct code_entry {
    int code;
    // Points to a string literal, so it stays valid for the whole run and must not be freed.
    const char* condition;
};

// Every code raised anywhere in the library.  One code, one condition, except
// 30 (both multiplications), 38/39 (both forms of split), 46 (cluscount and
// split apply one rule to identifiers) and 66 (every operation that obtains
// storage for a result, or forms a dimension or length as a sum or product).
const code_entry codes[] = {
    {2, "chol: argument not square"},
    {3, "chol: a diagonal radicand is negative or NaN"},
    {4, "chol: a zero pivot with rows still below it"},
    {5, "cluscount: identifier argument does not have exactly one column"},
    {8, "operator||: left operand has rows and the row counts differ"},
    {9, "operator/: left operand has columns and the column counts differ"},
    {11, "delete_col: fewer than 2 columns"},
    {12, "delete_row: fewer than 2 rows"},
    {14, "extract_diag: argument not square"},
    {15, "form_diag: argument has more than one row and more than one column"},
    {24, "matlog: an element is not greater than 0"},
    {26, "operator^: exponent other than -1"},
    {28, "operator-: dimensions differ"},
    {30, "operator* or mult_like_S: dimensions do not conform"},
    {31, "plug: block does not fit into the target at the given position"},
    {32, "operator+: dimensions differ"},
    {33, "operator+=: left operand has rows and the dimensions differ"},
    {36, "rowseg: start + count or start exceeds the row count"},
    {37, "seq: the step does not lead from start to end"},
    {38, "split: identifier argument does not have exactly one column"},
    {39, "split: data and identifiers have different row counts"},
    {40, "split: the block array cannot be obtained"},
    {41, "submat: row-index argument is neither a single row nor a single column"},
    {42, "submat: column-index argument is neither a single row nor a single column"},
    {43, "submat: a row index is not less than the row count"},
    {44, "submat: a column index is not less than the column count"},
    {45, "toeplitz: larger dimension not a whole multiple of the smaller"},
    {46, "cluscount/split: an identifier is NaN, infinite or outside the 32-bit range"},
    {47, "max: matrix without elements"},
    {48, "min: matrix without elements"},
    {49, "matmaxabs: matrix without elements"},
    {50, "trace: more rows than columns"},
    {51, "sweep: more rows than columns"},
    {52, "dapply_elwise: operands of different shapes"},
    {53, "rowseg: negative start or count"},
    {54, "submat: a row index is negative"},
    {55, "submat: a column index is negative"},
    {56, "Msort_on_col: negative column"},
    {57, "plug: negative row or column position"},
    {58, "corner: size negative or larger than the argument"},
    {59, "LDLt: more rows than columns"},
    {60, "lowutri: more rows than columns"},
    {61, "isweep: more rows than columns"},
    {62, "symdet: more rows than columns"},
    {63, "Heidel_unstr: a time value is not an index of the parameter matrix"},
    {64, "unstrinv: a time value is not an index of the parameter matrix"},
    {65, "Heidel_unstr: a time is observed by no more clusters than there are coefficients"},
    {66, "a matrix would have more elements than an int counts (rows x cols > 2^31 - 1)"},
    {67, "n_obs (the rows of x) is negative"},
    {68, "n_coef (the columns of x) is below 1"},
    {69, "n_alpha (the length of alpha_start) is below 1"},
};

}  // namespace

// Leaves by exception or by jump and does not come back, and callers rely on that: max, for
// instance, reads data[0] straight after its check for an empty matrix.
void kelim_fail(int code) {
    // The scope is tested first because a throw unwinds the stack: matrix destructors run, and the
    // catch block in split can delete its array before rethrowing.
    if (kelim_scope_active()) throw kelim_error{code};
    // setjmp returns a second time with this value, so toeplitz's 45 arrives as 45. A code of 0
    // would arrive as 1, so codes must be nonzero.
    longjmp(kelim_env, code);
}

// Does not return null; the result can be printed without a check.
const char* kelim_condition(int code) {
    // A linear scan that stops at the first match, so the rows need no sorting, but a repeated
    // code would hide its later row.
    for (const code_entry& e : codes)
        if (e.code == code) return e.condition;
    // Reached for a number without a row, such as 7.
    return "unknown error code";
}
