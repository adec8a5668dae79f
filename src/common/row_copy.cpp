#include "common/row_copy.hpp"

#include <cstring>
#include <iterator>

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

void copy_listed_rows(const MatrixView& from, const std::uint32_t* rows, std::size_t count, double* to) noexcept {
  const std::size_t width = from.cols();
  if (from.col_step() == 1) {
    for (std::size_t k = 0; k < count; ++k, to += width)
      std::memcpy(to, from.element(rows[k], 0), width * sizeof(double));
  } else {
    for (std::size_t k = 0; k < count; ++k, to += width)
      for (std::size_t c = 0; c < width; ++c) to[c] = from(rows[k], c);
  }
}

namespace {

// copy_marked_rows for a table of kWidth columns.  Every row is copied to the
// next free row of the output, which moves on only past a kept row: a
// dropped row is overwritten by the kept row after it.  The copy ends with
// the last kept row, so nothing is written past its row.  Rows that lie
// packed are copied whole, others value by value.
template <std::size_t kWidth, bool kPacked>
void compact_rows(const MatrixView& from, std::size_t first, const std::uint16_t* marks, std::size_t n,
                  std::size_t kept, std::uint16_t dropped, double* to) noexcept {
  const double* src = from.element(first, 0);
  const std::ptrdiff_t row_step = from.row_step(), col_step = from.col_step();
  std::size_t written = 0;
  for (std::size_t r = 0; r < n && written < kept; ++r, src += row_step) {
    double* const dst = to + written * kWidth;
    if constexpr (kPacked) {
      std::memcpy(dst, src, kWidth * sizeof(double));
    } else {
      for (std::size_t c = 0; c < kWidth; ++c)
        std::memcpy(dst + c, src + static_cast<std::ptrdiff_t>(c) * col_step, sizeof(double));
    }
    written += marks[r] != dropped;
  }
}

using CompactRows = void (*)(const MatrixView&, std::size_t, const std::uint16_t*, std::size_t, std::size_t,
                             std::uint16_t, double*) noexcept;
// By layout and number of columns: the narrow tables detectors write.
constexpr std::size_t kMinCompactWidth = 4;
constexpr CompactRows kCompactRows[2][5] = {
    {&compact_rows<4, false>, &compact_rows<5, false>, &compact_rows<6, false>, &compact_rows<7, false>,
     &compact_rows<8, false>},
    {&compact_rows<4, true>, &compact_rows<5, true>, &compact_rows<6, true>, &compact_rows<7, true>,
     &compact_rows<8, true>}};

}  // namespace

void copy_marked_rows(const MatrixView& from, std::size_t first, const std::uint16_t* marks, std::size_t n,
                      std::size_t kept, std::uint16_t dropped, double* to) noexcept {
  const std::size_t width = from.cols();
  if (width - kMinCompactWidth < std::size(kCompactRows[0])) {
    kCompactRows[from.rows_packed()][width - kMinCompactWidth](from, first, marks, n, kept, dropped, to);
    return;
  }
  for (std::size_t r = 0; r < n;) {
    if (marks[r] == dropped) {
      ++r;
      continue;
    }
    // A run of kept rows: consecutive rows in and out.
    std::size_t run = 1;
    while (r + run < n && marks[r + run] != dropped) ++run;
    copy_rows(from, first + r, run, to);
    to += run * width;
    r += run;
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
