// The copies of whole rows of a table into a row-major output, which the
// merge's output and the module's inputs are made of.  Each copies bits
// (NaN payloads and signed zeros included) and reads through the view's
// steps, whatever the source's layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/matrix.hpp"

namespace rowmerge {

// Rows first .. first + n - 1 of `from` to consecutive rows at `to`.
void copy_rows(const MatrixView& from, std::size_t first, std::size_t n, double* to) noexcept;

// Rows rows[0 .. count - 1] of `from`, in that order, to consecutive rows at
// `to`.
void copy_listed_rows(const MatrixView& from, const std::uint32_t* rows, std::size_t count, double* to) noexcept;

// Rows listed group after group, counts[g] of them for group g, each
// group's to consecutive rows from row at[g] of `to`, a row-major matrix of
// the table's width.
void copy_grouped_rows(const MatrixView& from, const std::uint32_t* rows, const std::uint32_t* counts,
                       const std::uint32_t* at, std::size_t groups, double* to) noexcept;

// Of rows first .. first + n - 1 of `from`, those whose mark is not
// `dropped`, `kept` of them, in order to consecutive rows at `to`.  Nothing
// is written past the last kept row.  Copied without a branch on the marks,
// which may alternate as often as they like.
void copy_marked_rows(const MatrixView& from, std::size_t first, const std::uint16_t* marks, std::size_t n,
                      std::size_t kept, std::uint16_t dropped, double* to) noexcept;

// The float64 elements of a `rows` x `cols` array at `data` whose strides
// (in bytes, any sign) or address are not multiples of 8, to `to`, a
// row-major matrix of that shape.
void copy_unaligned(const char* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                    std::ptrdiff_t col_stride, Matrix& to) noexcept;

}  // namespace rowmerge
