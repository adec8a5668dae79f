// A table cut into pieces of consecutive rows, the unit of the parallel
// passes over it: each piece is one job, and touches only its own rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace rowmerge {

// Rows first .. last - 1.
struct RowRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

// About this much of a table per piece: it stays in the cache of the core
// that reads it while its thread works on it.
inline constexpr std::size_t kPieceBytes = std::size_t{2} << 20;

// Rows per piece of about kPieceBytes of a table of `cols` float64 columns,
// at least 1 and at most `max_rows`.
constexpr std::size_t rows_per_piece(std::size_t cols, std::size_t max_rows = SIZE_MAX) noexcept {
  const std::size_t rows = cols == 0 ? max_rows : kPieceBytes / (cols * sizeof(double));
  return std::clamp<std::size_t>(rows, 1, std::max<std::size_t>(max_rows, 1));
}

// `rows` rows in pieces of `per_piece` (at least 1) rows each, the last
// one shorter.
class PieceRanges {
 public:
  constexpr PieceRanges(std::size_t rows, std::size_t per_piece) noexcept : rows_(rows), per_piece_(per_piece) {}
  constexpr std::size_t count() const noexcept { return rows_ / per_piece_ + (rows_ % per_piece_ != 0); }
  constexpr RowRange operator[](std::size_t piece) const noexcept {
    const std::size_t first = piece * per_piece_;
    return {first, rows_ - first > per_piece_ ? first + per_piece_ : rows_};
  }

 private:
  std::size_t rows_;
  std::size_t per_piece_;
};

constexpr PieceRanges piece_ranges(std::size_t rows, std::size_t per_piece) noexcept {
  return PieceRanges(rows, per_piece);
}

}  // namespace rowmerge
