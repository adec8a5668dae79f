/*
 * Finds NumPy's C-API function table through the _ARRAY_API capsule of the core multiarray module,
 * whose package name depends on the major version of the installed NumPy. It checks the table's
 * ABI version, feature version and byte order once, then keeps the table. The wrappers below call
 * table entries by their fixed index, casting each to its function type. Any Python error while
 * locating the table becomes an abort.
 */
#include "numpy_access/api_table.hpp"

#include <cstdio>

#include "common/abort.hpp"
#include "cpython/py_error.hpp"
#include "cpython/py_once.hpp"

namespace rowmerge::numpy {
namespace {

using py::checked;
using py::PyRef;
using py::PythonError;

// Each cell is filled on first use and reused afterwards, so the imports and checks run once.
py::OnceCell<const char*> CORE_NAME;
py::OnceCell<ApiTable> API_TABLE;

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

const char* find_core_name() {
  PyRef numpy = checked(PyImport_ImportModule("numpy"));
  PyRef version = checked(PyObject_GetAttrString(numpy.get(), "__version__"));
  PyRef lib = checked(PyImport_ImportModule("numpy.lib"));
  PyRef numpy_version = checked(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
  // The major number is read from NumpyVersion's parse of __version__ rather than from the raw
  // text.
  PyRef parsed = checked(PyObject_CallFunctionObjArgs(numpy_version.get(), version.get(), nullptr));
  PyRef major_object = checked(PyObject_GetAttrString(parsed.get(), "major"));
  const long major = PyLong_AsLong(major_object.get());
  if (major == -1 && PyErr_Occurred() != nullptr) py::throw_fetched();
  // A major number outside 0 to 255 is refused as an OverflowError before it is used.
  if (major < 0 || major > 255) {
    throw PythonError::make(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  // Major 1 gives numpy.core; major 2 or later gives numpy._core.
  return major >= 2 ? "numpy._core" : "numpy.core";
}

const char* core_name() {
  return CORE_NAME.get_or_init(find_core_name);
}

template <class Fn>
Fn slot(void* const* slots, std::size_t index) {
  return reinterpret_cast<Fn>(slots[index]);
}

ApiTable locate_table() {
  const std::string module_name = array_module_name();
  PyRef module = checked(PyImport_ImportModule(module_name.c_str()));
  PyRef capsule = checked(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
  if (!PyCapsule_CheckExact(capsule.get())) throw py::cast_error(capsule.get(), "PyCapsule");
  auto slots = static_cast<void* const*>(PyCapsule_GetPointer(capsule.get(), nullptr));
  // A null pointer comes with a pending error, which is raised.
  if (slots == nullptr) py::throw_fetched();

  const unsigned abi = slot<GetVersionFn>(slots, api_index::kGetNDArrayCVersion)();
  // Only a table newer than kAbiVersion is refused; an equal or older one passes.
  if (abi > kAbiVersion) {
    throw PythonError::make(PyExc_RuntimeError,
                            "module compiled against ABI version 0x2000000 but this version of numpy is 0x" + hex(abi));
  }
  const unsigned feature = slot<GetVersionFn>(slots, api_index::kGetNDArrayCFeatureVersion)();
  // The check runs the other way for the feature version, which must be at least
  // kMinFeatureVersion.
  if (feature < kMinFeatureVersion) {
    throw PythonError::make(PyExc_RuntimeError,
                            "module was compiled against NumPy C-API version 0xc (NumPy 1.15) but the running "
                            "NumPy has C-API version 0x" + hex(feature));
  }
  if (slot<GetEndiannessFn>(slots, api_index::kGetEndianness)() != kCpuLittleEndian) {
    throw PythonError::make(PyExc_RuntimeError,
                            "module compiled as little endian, but detected different endianness at runtime");
  }
  // NumPy keeps the capsule (and so the table) alive as long as the array
  // module lives, which is until the process ends.
  return ApiTable{slots, feature};
}

}  // namespace

std::string array_module_name() { return std::string(core_name()) + ".multiarray"; }

const ApiTable& api() {
  // Once the table exists, calls return it without entering the try.
  if (const ApiTable* table = API_TABLE.get()) return *table;
  try {
    return API_TABLE.get_or_init(locate_table);
  } catch (const PythonError& error) {
    // A Python error during location is rendered into the abort's text.
    raise_abort("Failed to access NumPy array API capsule: " + error.render());
  }
}

PyTypeObject* array_type() { return static_cast<PyTypeObject*>(api().slots[api_index::kArrayType]); }

// PyObject_TypeCheck also accepts subclasses of ndarray.
bool is_array(PyObject* object) { return PyObject_TypeCheck(object, array_type()) != 0; }

py::PyRef descr_float64() {
  return py::expect_object(slot<DescrFromTypeFn>(api().slots, api_index::kDescrFromType)(kTypeDouble));
}

bool equiv_types(PyObject* a, PyObject* b) {
  return slot<EquivTypesFn>(api().slots, api_index::kEquivTypes)(a, b) != 0;
}

npy_intp item_size(PyObject* array) {
  PyObject* descr = as_array(array)->descr;
  // Descriptor layouts differ between feature versions, so elsize is read through the layout that
  // matches the running table's feature version.
  if (api().feature_version < kFeatureVersion2) return reinterpret_cast<const Descr1x*>(descr)->elsize;
  return reinterpret_cast<const Descr2x*>(descr)->elsize;
}

PyObject* new_from_descr(PyTypeObject* type, PyObject* descr, int nd, const npy_intp* dims, const npy_intp* strides,
                         void* data, int flags, PyObject* obj) {
  return slot<NewFromDescrFn>(api().slots, api_index::kNewFromDescr)(type, descr, nd, dims, strides, data, flags,
                                                                      obj);
}

int set_base_object(PyObject* array, PyObject* base) {
  return slot<SetBaseObjectFn>(api().slots, api_index::kSetBaseObject)(array, base);
}

}  // namespace rowmerge::numpy
