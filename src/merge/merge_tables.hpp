// The inputs of one merge call, and the seam through which the merge's
// indexes spread their work over threads.
#pragma once

#include <cstddef>

#include "common/function_ref.hpp"
#include "common/matrix.hpp"

namespace rowmerge::merge {

// The inputs of one merge call, all read-only and shared by every step.
struct MergeTables {
  MatrixView connected_crop_rows;
  MatrixView points_in_rows;
  MatrixView row_information;
  double tolerance;
};

// Runs work(0) .. work(count - 1), in any order and possibly on several
// threads at once, and returns when all have run.
using ForEachIndex = FunctionRef<void(std::size_t count, FunctionRef<void(std::size_t)> work)>;

// The sequential ForEachIndex.
void for_each_in_turn(std::size_t count, FunctionRef<void(std::size_t)> work);

}  // namespace rowmerge::merge
