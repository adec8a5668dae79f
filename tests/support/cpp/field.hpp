// A generated field, for the driver's tests and the merge benchmark: straight
// crop rows, each found as several overlapping segments, every segment's
// connected crop row linking its neighbours on the same crop row.  Point
// keys carry a fraction (they convert to the same key as the records'), and
// a fifth column numbers the points, so that no two rows are alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/matrix.hpp"

namespace rowmerge::test {

struct FieldShape {
  std::size_t crop_rows = 300;
  std::size_t segments_per_row = 4;
  std::size_t points_per_segment = 834;  // at least 2
  std::uint64_t seed = 7;
  bool shuffle_points = true;    // false: crop row after crop row, segment after segment
  bool shuffle_records = false;  // false: record i belongs to connected crop row i
};

struct Field {
  Matrix connected;  // connected_crop_rows: one per segment, 11 columns
  Matrix points;     // points_in_rows: 5 columns (keys, x, y, number)
  Matrix records;    // row_information: one per segment, 11 columns
};

Field generate_field(const FieldShape& shape);

}  // namespace rowmerge::test
