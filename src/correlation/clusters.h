// clusters.h -- the cluster partition of the estimating functions, read in
// place.
//
// The estimating functions are evaluated dozens of times per scoring
// iteration on the same whole-sample columns.  Counting the clusters and
// copying every one into a block of its own (cluscount and split) on each
// evaluation costs more than the arithmetic of the evaluation, so they find
// each cluster's first row and size instead and read the columns where they
// are.  The partition is the library's: maximal runs of adjacent identifiers
// that are equal after truncation toward zero, in the order of their first
// rows.
#ifndef ORBEK_CORRELATION_CLUSTERS_H
#define ORBEK_CORRELATION_CLUSTERS_H

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "correlation/correlation.h"

// A whole number that truncates to itself as a 32-bit integer.
inline bool whole_int32(double x) {
    return x >= -2147483648.0 && x <= 2147483647.0 &&
           x == static_cast<double>(static_cast<int>(x));
}

// The clusters of an identifier column: the first row and size of each, in
// cluster order.
//
// When id is one column of whole numbers in the 32-bit range (what every
// caller passes), equal truncations are equal doubles, so the runs are runs
// of equal doubles, and only the first identifier of a run needs checking.
// Any other id is left to cluscount, which raises the library's code for it
// (5: not one column; 46: NaN, infinite, out of range) or counts its runs,
// and to split, whose blocks of a matrix without columns (no elements) give
// the sizes.
//
// The data columns that the caller will read by these rows are checked as
// split would check them, in the order given: code 39 when a column's row
// count differs from id's.  Storage is released before a code is raised, so
// that a caller recovering with setjmp leaks nothing.
class clusters {
public:
    clusters(const matrix& id, std::initializer_list<const matrix*> columns) {
        if (!runs_of_whole_numbers(id)) library_partition(id);
        for (const matrix* m : columns)
            if (m->rows != id.rows) {
                release();
                kelim_fail(39);
            }
    }

    // The clusters of n identifiers read in place: doubles (id_int null) or
    // integers (id null; no NA), the partition of the N x 1 column of
    // their values, with its codes.
    clusters(const double* id, const int* id_int, int n) {
        const bool whole = id_int ? runs_of(id_int, n) : runs_of(id, n);
        if (!whole) {
            matrix column = shaped(n, 1);
            std::copy(id, id + n, column.data);
            library_partition(column);
        }
    }

    // Rows 0 .. rows - 1 in consecutive blocks of `block` rows (the last one
    // shorter), where the grouping does not matter but a caller wants one.
    static clusters blocks(int rows, int block) {
        clusters b;
        for (int s = 0; s < rows; s += block) {
            b.first_.push_back(s);
            b.size_.push_back(rows - s < block ? rows - s : block);
        }
        return b;
    }

    int count() const { return static_cast<int>(size_.size()); }
    // First row and size of each cluster, in cluster order.
    const std::vector<int>& first() const { return first_; }
    const std::vector<int>& size() const { return size_; }

    // The clusters grouped by size, in cluster order within a size: those of
    // n rows are by_size()[size_start()[n] ... size_start()[n + 1] - 1]
    // (n = 1 ... largest()).  Made on the first call of group_by_size().
    void group_by_size() {
        int largest = 0;
        for (int n : size_) largest = n > largest ? n : largest;
        largest_ = largest;
        start_.assign(static_cast<size_t>(largest) + 2, 0);
        order_.resize(size_.size());
        for (int n : size_) ++start_[n + 1];
        for (int n = 1; n <= largest + 1; ++n) start_[n] += start_[n - 1];
        std::vector<int> next(start_.begin(), start_.end() - 1);
        for (int i = 0; i < count(); ++i) order_[next[size_[i]]++] = i;
        grouped_ = true;
    }
    bool grouped() const { return grouped_; }
    int largest() const { return largest_; }
    const std::vector<int>& size_start() const { return start_; }
    const std::vector<int>& by_size() const { return order_; }

private:
    clusters() = default;

    bool runs_of_whole_numbers(const matrix& id) {
        if (id.cols != 1) return false;
        return runs_of(id.data, id.rows);
    }

    // The runs of v[0 .. n - 1]; for doubles, false (and nothing kept) when
    // a run's first identifier is not a whole number in the 32-bit range.
    template <class V>
    bool runs_of(const V* v, int n) {
        if (n <= 0) return true;
        // Every row after the first is written as the start of the next run
        // and kept when it differs from the row before (no branch per row).
        first_.resize(static_cast<size_t>(n));
        int k = 0;
        first_[0] = 0;
        for (int i = 1; i < n; ++i) {
            first_[k + 1] = i;
            k += v[i] != v[i - 1];
        }
        const int c = k + 1;
        first_.resize(static_cast<size_t>(c));
        for (int j = 0; j < c; ++j)
            if (!whole_value(v[first_[j]])) {
                release();
                return false;
            }
        size_.resize(static_cast<size_t>(c));
        for (int j = 0; j + 1 < c; ++j) size_[j] = first_[j + 1] - first_[j];
        size_[c - 1] = n - first_[c - 1];
        return true;
    }
    static bool whole_value(double x) { return whole_int32(x); }
    static bool whole_value(int) { return true; }

    void library_partition(const matrix& id) {
        const int c = cluscount(id);
        std::vector<matrix> blocks(static_cast<size_t>(c));
        split(newmat(id.rows, 0), id, blocks.data());
        int s = 0;
        for (const matrix& b : blocks) {
            first_.push_back(s);
            size_.push_back(b.rows);
            s += b.rows;
        }
    }

    void release() {
        std::vector<int>().swap(first_);
        std::vector<int>().swap(size_);
    }

    std::vector<int> first_, size_;
    bool grouped_ = false;
    int largest_ = 0;
    std::vector<int> start_, order_;
};

#endif  // ORBEK_CORRELATION_CLUSTERS_H
