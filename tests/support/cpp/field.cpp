/*
 * Builds a synthetic field in which each crop row is a straight line made of overlapping segments.
 * The function fills three tables in one pass over (crop row, segment): one record per segment,
 * points spread along each segment with random jitter, and one connected row per segment that
 * lists its left and right neighbours. All random draws come from a single generator seeded from
 * the shape, so the same shape always gives the same tables. Points and then records may be
 * shuffled afterwards; the connected table keeps generation order.
 */
#include "field.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace rowmerge::test {
namespace {

// Rows of `m` in the order `order` gives.
Matrix reordered(const Matrix& m, const std::vector<std::size_t>& order) {
  // Row i of the result is row order[i] of `m`; `order` is expected to hold exactly m.rows()
  // indices.
  Matrix out = Matrix::uninitialized(m.rows(), m.cols());
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t c = 0; c < m.cols(); ++c) out(i, c) = m(order[i], c);
  return out;
}

std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

}  // namespace

Field generate_field(const FieldShape& shape) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The jitter draws and both shuffles all use this one generator, so turning point shuffling on
  // or off also changes the record shuffle.
  std::mt19937_64 rng(shape.seed);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  const std::size_t rows = shape.crop_rows, segments = shape.segments_per_row;
  const std::size_t per_segment = shape.points_per_segment;
  const std::size_t n_seg = rows * segments;
  Field f;
  f.records = Matrix::uninitialized(n_seg, 11);
  f.points = Matrix::uninitialized(n_seg * per_segment, 5);
  f.connected = Matrix::uninitialized(n_seg, 11);
  std::size_t p = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t s = 0; s < segments; ++s) {
      // The record and the connected row for a segment share this index, for example crop row 2 of
      // 4 segments, segment 1 gives 9.
      const std::size_t id = r * segments + s;
      const double k1 = static_cast<double>(r + 1), k2 = static_cast<double>(s + 1);
      // Segments 12 long every 10: each reaches 1 into its neighbours.
      const double x0 = 10.0 * static_cast<double>(s) - 1.0, x1 = x0 + 12.0, y = 3.0 * static_cast<double>(r);
      // The three reference points are the segment's start, its end, and the midpoint raised 0.1:
      // for s=1, r=0 they are (9,0), (21,0.2) and (15,0.1).
      const double ref[6] = {x0, y, x1, y + 0.2, (x0 + x1) / 2, y + 0.1};
      f.records(id, 0) = k1;
      f.records(id, 1) = f.records(id, 2) = f.records(id, 3) = 0.0;
      f.records(id, 4) = k2;
      for (int c = 0; c < 6; ++c) f.records(id, 5 + c) = ref[c];
      for (std::size_t i = 0; i < per_segment; ++i, ++p) {
        // Spreads points evenly from the start (t=0) to the end (t=1); the divisor needs
        // points_per_segment of at least 2.
        const double t = static_cast<double>(i) / static_cast<double>(per_segment - 1);
        f.points(p, 0) = k1 + 0.25;  // fractional keys convert to the same key
        f.points(p, 1) = k2;
        f.points(p, 2) = x0 + t * (x1 - x0) + jitter(rng);
        f.points(p, 3) = y + 0.2 * t + jitter(rng);
        // Numbered in generation order, before any shuffle, so the number stays unique after
        // shuffling.
        f.points(p, 4) = static_cast<double>(p);
      }
      f.connected(id, 0) = static_cast<double>(id);
      f.connected(id, 1) = k1;
      f.connected(id, 2) = k2;
      std::size_t c = 3;
      // The end segments have only one neighbour, so they use 5 columns rather than 7; the
      // remaining columns are filled with NaN, which ends the link list.
      if (s > 0) {
        f.connected(id, c++) = k1;
        f.connected(id, c++) = k2 - 1;
      }
      if (s + 1 < segments) {
        f.connected(id, c++) = k1;
        f.connected(id, c++) = k2 + 1;
      }
      for (; c < 11; ++c) f.connected(id, c) = kNaN;
    }
  }
  if (shape.shuffle_points) {
    std::vector<std::size_t> order = identity(f.points.rows());
    std::shuffle(order.begin(), order.end(), rng);
    f.points = reordered(f.points, order);
  }
  if (shape.shuffle_records) {
    std::vector<std::size_t> order = identity(f.records.rows());
    std::shuffle(order.begin(), order.end(), rng);
    f.records = reordered(f.records, order);
  }
  return f;
}

}  // namespace rowmerge::test
