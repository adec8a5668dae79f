#include "common/row_copy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace rowmerge {

void copy_rows(const MatrixView& from, std::size_t first, std::size_t n, double* to) noexcept {
  const std::size_t width = from.cols();
  if (from.rows_packed()) {
    std::memcpy(to, from.element(first, 0), n * width * sizeof(double));
  } else if (from.col_step() == 1) {
    for (std::size_t r = first; r < first + n; ++r, to += width)
      std::memcpy(to, from.element(r, 0), width * sizeof(double));
  } else {
    for (std::size_t r = first; r < first + n; ++r, to += width)
      for (std::size_t c = 0; c < width; ++c) to[c] = from(r, c);
  }
}

namespace {

// Tables of kMinFixedWidth .. kMaxFixedWidth columns get copies of their own
// width, by template: the compiler turns each row into a few vector moves
// where a copy of a width known only at run time calls memcpy per row.
constexpr std::size_t kMinFixedWidth = 4, kMaxFixedWidth = 16;
constexpr std::size_t kFixedWidths = kMaxFixedWidth - kMinFixedWidth + 1;

// copy_listed_rows for a table whose rows lie packed, kWidth columns wide.
// The listed rows are often far apart (a block's rows of a table in no
// order), so each is fetched kFetchAhead rows before its copy: the copies
// wait for memory together instead of one after the other.
constexpr std::size_t kFetchAhead = 8;

template <std::size_t kWidth>
void fetch_row(const double* origin, std::uint32_t row) noexcept {
  const double* at = origin + static_cast<std::size_t>(row) * kWidth;
  __builtin_prefetch(at);
  __builtin_prefetch(at + kWidth - 1);
}

template <std::size_t kWidth>
void copy_listed_packed(const MatrixView& from, const std::uint32_t* rows, std::size_t count, double* to) noexcept {
  const double* const origin = from.element(0, 0);
  for (std::size_t k = 0; k < std::min(count, kFetchAhead); ++k) fetch_row<kWidth>(origin, rows[k]);
  for (std::size_t k = 0; k < count; ++k, to += kWidth) {
    if (k + kFetchAhead < count) fetch_row<kWidth>(origin, rows[k + kFetchAhead]);
    std::memcpy(to, origin + static_cast<std::size_t>(rows[k]) * kWidth, kWidth * sizeof(double));
  }
}

// copy_grouped_rows for a packed table kWidth columns wide: one stream of
// fetches ahead over the whole list, across the groups, which are often
// only a few rows each.
template <std::size_t kWidth>
void copy_grouped_packed(const MatrixView& from, const std::uint32_t* rows, const std::uint32_t* counts,
                         const std::uint32_t* at, std::size_t groups, double* to) noexcept {
  const double* const origin = from.element(0, 0);
  std::size_t total = 0;
  for (std::size_t g = 0; g < groups; ++g) total += counts[g];
  for (std::size_t k = 0; k < std::min(total, kFetchAhead); ++k) fetch_row<kWidth>(origin, rows[k]);
  std::size_t k = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    double* dst = to + static_cast<std::size_t>(at[g]) * kWidth;
    for (const std::size_t end = k + counts[g]; k < end; ++k, dst += kWidth) {
      if (k + kFetchAhead < total) fetch_row<kWidth>(origin, rows[k + kFetchAhead]);
      std::memcpy(dst, origin + static_cast<std::size_t>(rows[k]) * kWidth, kWidth * sizeof(double));
    }
  }
}

using CopyListed = void (*)(const MatrixView&, const std::uint32_t*, std::size_t, double*) noexcept;

template <std::size_t... kOffsets>
constexpr std::array<CopyListed, sizeof...(kOffsets)> listed_table(std::index_sequence<kOffsets...>) {
  return {&copy_listed_packed<kMinFixedWidth + kOffsets>...};
}
constexpr auto kCopyListed = listed_table(std::make_index_sequence<kFixedWidths>());

using CopyGrouped = void (*)(const MatrixView&, const std::uint32_t*, const std::uint32_t*, const std::uint32_t*,
                             std::size_t, double*) noexcept;

template <std::size_t... kOffsets>
constexpr std::array<CopyGrouped, sizeof...(kOffsets)> grouped_table(std::index_sequence<kOffsets...>) {
  return {&copy_grouped_packed<kMinFixedWidth + kOffsets>...};
}
constexpr auto kCopyGrouped = grouped_table(std::make_index_sequence<kFixedWidths>());

}  // namespace

void copy_listed_rows(const MatrixView& from, const std::uint32_t* rows, std::size_t count, double* to) noexcept {
  const std::size_t width = from.cols();
  if (count == 0) return;
  if (from.rows_packed() && width - kMinFixedWidth < kFixedWidths) {
    kCopyListed[width - kMinFixedWidth](from, rows, count, to);
  } else if (from.col_step() == 1) {
    for (std::size_t k = 0; k < count; ++k, to += width)
      std::memcpy(to, from.element(rows[k], 0), width * sizeof(double));
  } else {
    for (std::size_t k = 0; k < count; ++k, to += width)
      for (std::size_t c = 0; c < width; ++c) to[c] = from(rows[k], c);
  }
}

void copy_grouped_rows(const MatrixView& from, const std::uint32_t* rows, const std::uint32_t* counts,
                       const std::uint32_t* at, std::size_t groups, double* to) noexcept {
  const std::size_t width = from.cols();
  if (from.rows_packed() && width - kMinFixedWidth < kFixedWidths) {
    kCopyGrouped[width - kMinFixedWidth](from, rows, counts, at, groups, to);
    return;
  }
  for (std::size_t g = 0; g < groups; ++g) {
    copy_listed_rows(from, rows, counts[g], to + static_cast<std::size_t>(at[g]) * width);
    rows += counts[g];
  }
}

namespace {

// copy_marked_rows for a table of kWidth columns (any, for kWidth 0).
// Every row is copied to the next free row of the output, which moves on
// only past a kept row: a dropped row is overwritten by the kept row after
// it.  The copy ends with the last kept row, so nothing is written past its
// row.  Rows that lie packed are copied whole, others value by value.
template <std::size_t kWidth, bool kPacked>
void compact_rows(const MatrixView& from, std::size_t first, const std::uint16_t* marks, std::size_t n,
                  std::size_t kept, std::uint16_t dropped, double* to) noexcept {
  const double* src = from.element(first, 0);
  const std::ptrdiff_t row_step = from.row_step(), col_step = from.col_step();
  const std::size_t width = kWidth != 0 ? kWidth : from.cols();
  std::size_t written = 0;
  for (std::size_t r = 0; r < n && written < kept; ++r, src += row_step) {
    double* const dst = to + written * width;
    if constexpr (kPacked) {
      std::memcpy(dst, src, width * sizeof(double));
    } else {
      for (std::size_t c = 0; c < width; ++c)
        std::memcpy(dst + c, src + static_cast<std::ptrdiff_t>(c) * col_step, sizeof(double));
    }
    written += marks[r] != dropped;
  }
}

using CompactRows = void (*)(const MatrixView&, std::size_t, const std::uint16_t*, std::size_t, std::size_t,
                             std::uint16_t, double*) noexcept;

template <bool kPacked, std::size_t... kOffsets>
constexpr std::array<CompactRows, sizeof...(kOffsets)> compact_table(std::index_sequence<kOffsets...>) {
  return {&compact_rows<kMinFixedWidth + kOffsets, kPacked>...};
}
// By layout and number of columns.
constexpr std::array<CompactRows, kFixedWidths> kCompactRows[2] = {
    compact_table<false>(std::make_index_sequence<kFixedWidths>()),
    compact_table<true>(std::make_index_sequence<kFixedWidths>())};

}  // namespace

void copy_marked_rows(const MatrixView& from, std::size_t first, const std::uint16_t* marks, std::size_t n,
                      std::size_t kept, std::uint16_t dropped, double* to) noexcept {
  const std::size_t width = from.cols();
  const bool packed = from.rows_packed();
  if (width - kMinFixedWidth < kFixedWidths) {
    kCompactRows[packed][width - kMinFixedWidth](from, first, marks, n, kept, dropped, to);
  } else if (packed) {
    compact_rows<0, true>(from, first, marks, n, kept, dropped, to);
  } else {
    compact_rows<0, false>(from, first, marks, n, kept, dropped, to);
  }
}

void copy_unaligned(const char* data, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                    std::ptrdiff_t col_stride, Matrix& to) noexcept {
  for (std::size_t r = 0; r < rows; ++r) {
    const char* row = data + static_cast<std::ptrdiff_t>(r) * row_stride;
    for (std::size_t c = 0; c < cols; ++c) {
      std::memcpy(&to(r, c), row + static_cast<std::ptrdiff_t>(c) * col_stride, sizeof(double));
    }
  }
}

}  // namespace rowmerge
