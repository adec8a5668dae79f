// The row copies and the pieces of a table, against plain loops, in the
// layouts a caller's array can have.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/pieces.hpp"
#include "common/row_copy.hpp"

namespace {

using rowmerge::Matrix;
using rowmerge::MatrixView;

// Distinct bit patterns, a NaN with a payload and -0.0 among them.
double value(std::size_t r, std::size_t c) {
  if ((r + c) % 11 == 3) return std::bit_cast<double>(0x7ff8'0000'0000'1234ull + r);
  if ((r + c) % 13 == 5) return -0.0;
  return static_cast<double>(r) * 100.0 + static_cast<double>(c);
}

// A rows x cols table held row-major, column-major and reversed; the views
// read the same values.
struct Layouts {
  std::vector<double> row_major, col_major;
  std::vector<MatrixView> views;
  Layouts(std::size_t rows, std::size_t cols) : row_major(rows * cols), col_major(rows * cols) {
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) {
        row_major[r * cols + c] = value(r, c);
        col_major[c * rows + r] = value(r, c);
      }
    const auto n = static_cast<std::ptrdiff_t>(cols), m = static_cast<std::ptrdiff_t>(rows);
    views = {MatrixView(row_major.data(), rows, cols, n, 1), MatrixView(col_major.data(), rows, cols, 1, m),
             MatrixView(row_major.data() + (rows - 1) * cols, rows, cols, -n, 1)};
  }
};

bool same_bits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

TEST(RowCopy, RangesAndListsCopyTheRowsBitForBit) {
  const std::size_t rows = 40, cols = 5;
  for (const MatrixView& from : Layouts(rows, cols).views) {
    std::vector<double> expected, got(12 * cols);
    for (std::size_t r = 7; r < 19; ++r)
      for (std::size_t c = 0; c < cols; ++c) expected.push_back(from(r, c));
    rowmerge::copy_rows(from, 7, 12, got.data());
    EXPECT_TRUE(same_bits(got.data(), expected.data(), expected.size())) << from.row_step();

    const std::vector<std::uint32_t> listed = {39, 0, 5, 5, 21};
    expected.clear();
    for (const std::uint32_t r : listed)
      for (std::size_t c = 0; c < cols; ++c) expected.push_back(from(r, c));
    got.assign(listed.size() * cols, 0.0);
    rowmerge::copy_listed_rows(from, listed.data(), listed.size(), got.data());
    EXPECT_TRUE(same_bits(got.data(), expected.data(), expected.size())) << from.row_step();
  }
}

// Every width on either side of the branch-free ones, every layout, marks
// that alternate at random: the kept rows in order, and not one value
// written past them.
TEST(RowCopy, MarkedRowsKeepTheirOrderAndWriteNothingPastTheLast) {
  constexpr std::uint16_t kDropped = 0xffff;
  std::mt19937 rng(5);
  for (std::size_t cols = 1; cols <= 10; ++cols) {
    const std::size_t rows = 300, first = 17, n = 250;
    for (const MatrixView& from : Layouts(rows, cols).views) {
      std::vector<std::uint16_t> marks(n);
      std::vector<double> expected;
      for (std::size_t r = 0; r < n; ++r) {
        marks[r] = rng() % 3 == 0 ? kDropped : static_cast<std::uint16_t>(rng() % 4);
        if (marks[r] == kDropped) continue;
        for (std::size_t c = 0; c < cols; ++c) expected.push_back(from(first + r, c));
      }
      const std::size_t kept = expected.size() / cols;
      const double fence = std::bit_cast<double>(0x7ff4'dead'beef'0001ull);
      std::vector<double> got(expected.size() + 2 * cols, fence);
      rowmerge::copy_marked_rows(from, first, marks.data(), n, kept, kDropped, got.data());
      EXPECT_TRUE(same_bits(got.data(), expected.data(), expected.size())) << cols << " columns";
      for (std::size_t i = expected.size(); i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(fence))
            << cols << " columns: written past the last kept row";
    }
  }
}

// Groups of every size (none, one row, longer than the copy fetches ahead),
// written to places in no order, for widths on either side of the fixed
// ones and every layout: each group's rows at its place, and nothing
// written between or after the groups.
TEST(RowCopy, GroupedRowsLandAtTheirGroupsPlaces) {
  std::mt19937 rng(9);
  for (std::size_t cols = 1; cols <= 19; ++cols) {
    const std::size_t rows = 120;
    for (const MatrixView& from : Layouts(rows, cols).views) {
      const std::size_t groups = 1 + rng() % 30;
      std::vector<std::uint32_t> counts(groups), listed;
      for (std::uint32_t& n : counts) {
        n = rng() % 4 == 0 ? 0 : rng() % 3 == 0 ? 12 + rng() % 20 : rng() % 4;
        for (std::uint32_t k = 0; k < n; ++k) listed.push_back(static_cast<std::uint32_t>(rng() % rows));
      }
      // Places in a shuffled order of the groups, a spare row between any two.
      std::vector<std::size_t> order(groups);
      for (std::size_t g = 0; g < groups; ++g) order[g] = g;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<std::uint32_t> at(groups);
      std::uint32_t next = 0;
      for (const std::size_t g : order) {
        at[g] = next;
        next += counts[g] + 1;
      }
      const double fence = std::bit_cast<double>(0x7ff4'dead'beef'0002ull);
      std::vector<double> expected(next * cols, fence), got(next * cols, fence);
      std::size_t k = 0;
      for (std::size_t g = 0; g < groups; ++g)
        for (std::uint32_t i = 0; i < counts[g]; ++i, ++k)
          for (std::size_t c = 0; c < cols; ++c) expected[(at[g] + i) * cols + c] = from(listed[k], c);
      rowmerge::copy_grouped_rows(from, listed.data(), counts.data(), at.data(), groups, got.data());
      EXPECT_TRUE(same_bits(got.data(), expected.data(), expected.size()))
          << cols << " columns, row step " << from.row_step();
    }
  }
}

TEST(RowCopy, UnalignedElementsArriveWhole) {
  const std::size_t rows = 6, cols = 3;
  // Column-major, one byte off an 8-byte boundary, with a stride that is no
  // multiple of 8 either.
  const std::ptrdiff_t col_stride = 61, row_stride = 9;
  std::vector<char> bytes(1 + col_stride * cols + row_stride * rows + 8);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = value(r, c);
      std::memcpy(bytes.data() + 1 + r * row_stride + c * col_stride, &v, sizeof v);
    }
  Matrix to = Matrix::uninitialized(rows, cols);
  rowmerge::copy_unaligned(bytes.data() + 1, rows, cols, row_stride, col_stride, to);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = value(r, c);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(to(r, c)), std::bit_cast<std::uint64_t>(v)) << r << ", " << c;
    }
}

TEST(Pieces, EveryRowInExactlyOnePieceInOrder) {
  for (const auto& [rows, per_piece] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 5}, {1, 5}, {5, 5}, {6, 5}, {100, 7}, {3, std::numeric_limits<std::size_t>::max()}}) {
    const rowmerge::PieceRanges pieces = rowmerge::piece_ranges(rows, per_piece);
    std::size_t next = 0;
    for (std::size_t p = 0; p < pieces.count(); ++p) {
      const rowmerge::RowRange range = pieces[p];
      EXPECT_EQ(range.first, next) << rows << " by " << per_piece;
      EXPECT_GT(range.last, range.first) << "no empty piece";
      EXPECT_LE(range.last - range.first, per_piece);
      next = range.last;
    }
    EXPECT_EQ(next, rows) << rows << " by " << per_piece;
  }
  // About 2 MiB a piece, within the bounds asked for.
  EXPECT_EQ(rowmerge::rows_per_piece(8), std::size_t{32768});
  EXPECT_EQ(rowmerge::rows_per_piece(5, 32768), std::size_t{32768});
  EXPECT_EQ(rowmerge::rows_per_piece(1 << 20), std::size_t{1}) << "rows wider than a piece: one each";
  EXPECT_EQ(rowmerge::rows_per_piece(0, 100), std::size_t{100});
}

}  // namespace
