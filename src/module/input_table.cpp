/*
 * Builds the view of an input array over its own memory, with element steps taken from the byte
 * strides. It copies into a contiguous Matrix only when the start or a stride is not a multiple of
 * 8 bytes.
 */
#include "module/input_table.hpp"

#include <cstdint>

#include "common/row_copy.hpp"
#include "numpy_access/numpy_abi.hpp"

namespace rowmerge::module {
namespace {

using numpy::npy_intp;
constexpr npy_intp kItem = sizeof(double);

// A row stride of 20 bytes fails (20 % 8 = 4) and forces the copy, since 20 bytes is not a whole
// number of elements.
bool float64_aligned(const char* data, npy_intp row_stride, npy_intp col_stride) noexcept {
  return reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0 && row_stride % kItem == 0 &&
         col_stride % kItem == 0;
}

}  // namespace

InputTable::InputTable(PyObject* object) {
  const numpy::ArrayObject* array = numpy::as_array(object);
  const auto rows = static_cast<std::size_t>(array->dimensions[0]);
  const auto cols = static_cast<std::size_t>(array->dimensions[1]);
  const npy_intp row_stride = array->strides[0];
  const npy_intp col_stride = array->strides[1];
  const char* data = array->data;
  (void)checked_element_count(rows, cols);  // std::bad_alloc when the size cannot be addressed

  if (rows == 0 || cols == 0 || float64_aligned(data, row_stride, col_stride)) {
    // No element of an empty array is ever read, whatever its pointer.
    view_ = MatrixView(reinterpret_cast<const double*>(data), rows, cols, row_stride / kItem, col_stride / kItem);
    return;
  }
  copy_ = Matrix::uninitialized(rows, cols);
  copy_unaligned(data, rows, cols, row_stride, col_stride, copy_);
  // The view then reads copy_, which lives as long as the table.
  view_ = copy_;
}

}  // namespace rowmerge::module
