/*
 * Wraps Python exceptions as C++ PythonError values and sets them pending again. The pending
 * exception is taken in either the single-object or the three-part API, chosen at compile time.
 * fetch() is the one entry point: it replaces a missing error with a SystemError and turns a
 * PanicException back into an abort. expect_object and checked split failures into aborts and
 * thrown errors. The rendering helpers build abort text and fall back to placeholders, never
 * leaving an error pending.
 */
#include "cpython/py_error.hpp"

#include "common/abort.hpp"
#include "cpython/interned.hpp"
#include "cpython/panic_exception.hpp"

// The single-object form of the pending exception came with 3.12; a build
// on the stable ABI of an older version must keep to the three-part form,
// whatever the headers' version.
#if defined(Py_LIMITED_API)
#define ROWMERGE_RAISED_EXCEPTION_API (Py_LIMITED_API >= 0x030C0000)
#else
#define ROWMERGE_RAISED_EXCEPTION_API (PY_VERSION_HEX >= 0x030C0000)
#endif

namespace rowmerge::py {
namespace {

// The pending exception, normalised, with its traceback attached; or none.
PyRef take_raised_exception() noexcept {
#if ROWMERGE_RAISED_EXCEPTION_API
  // Already normalised, with its traceback attached; null when nothing is pending.
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
  // The three-part form keeps the traceback apart; attaching it makes the returned value alone
  // carry everything, as the newer API's result does.
  if (owned_value && owned_traceback) PyException_SetTraceback(owned_value.get(), owned_traceback.get());
  return owned_value;
#endif
}

// UTF-8 text of a str object; `fallback` (and no pending error) if it fails.
std::string text_of(PyRef object, const char* fallback) {
  if (object) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(object.get(), &size)) {
      return std::string(data, static_cast<std::size_t>(size));
    }
  }
  // Clears the error from a failed conversion, or, when `object` is empty, the error that left it
  // empty.
  PyErr_Clear();
  return fallback;
}

std::string render_traceback(PyObject* value) {
  PyRef traceback = PyRef::steal(PyException_GetTraceback(value));
  // An exception without a traceback renders as the literal text None.
  if (!traceback) return "None";
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback.get())) : PyRef();
  PyRef empty = PyRef::steal(PyUnicode_FromString(""));
  // A failure at any stage (import, format_tb or join) leaves `joined` empty, and text_of then
  // supplies the fallback.
  PyRef joined = (lines && empty) ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
  std::string text = text_of(std::move(joined), "<traceback could not be formatted>");
  // The leading newline starts the traceback on its own line after "traceback: ".
  text.insert(text.begin(), '\n');
  return text;
}

}  // namespace

PythonError PythonError::fetch() {
  PyRef value = take_raised_exception();
  if (!value) {
    // Covers a failure return with no error set, so `value` is non-empty from here on.
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    value = take_raised_exception();
  }
  PyObject* panic = panic_exception_type_if_made();
  // The type is compared exactly, so a subclass of PanicException is passed on as an ordinary
  // error.
  if (panic != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(value.get())) == panic) resume_panic(std::move(value));
  return PythonError(std::move(value));
}

PythonError PythonError::make(PyObject* type, std::string_view message) {
  PyRef text = expect_object(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyErr_SetObject(type, text.get());
  // The error is set and then fetched, so that it is normalised like any raised error.
  return fetch();
}

bool PythonError::is_instance_of(PyObject* type) const noexcept {
  return PyErr_GivenExceptionMatches(value_.get(), type) != 0;
}

std::string PythonError::render() const { return render_exception(value_.get()); }

void PythonError::add_note(std::string_view note) const {
  PyObject* name = name_add_note();
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  PyRef result = text ? PyRef::steal(PyObject_CallMethodObjArgs(value_.get(), name, text.get(), nullptr)) : PyRef();
  // A failure to make the text or to call add_note (say, on an object without it) is cleared and
  // ignored.
  if (!result) PyErr_Clear();
}

// Moves the value out and leaves this PythonError empty.
void PythonError::restore() && { set_pending(std::move(value_)); }

void set_pending(PyRef exception) noexcept {
  PyObject* value = exception.release();
#if ROWMERGE_RAISED_EXCEPTION_API
  PyErr_SetRaisedException(value);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  // PyErr_Restore takes over all three references: the type's added one, the released value, and
  // the new (possibly null) one from PyException_GetTraceback.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void throw_fetched() { throw PythonError::fetch(); }

PyRef expect_object(PyObject* object) {
  if (object == nullptr) {
    // Prints and clears the pending error, so its details reach standard error before the abort.
    if (PyErr_Occurred() != nullptr) PyErr_PrintEx(0);
    raise_abort("PyObject pointer is null");
  }
  return PyRef::steal(object);
}

PythonError cast_error(PyObject* object, const char* expected) {
  std::string message = "'";
  if (object == Py_None) {
    message += "None' is not";
  } else {
    // An int with expected "Foo" gives "'int' object is not an instance of 'Foo'"; a failed lookup
    // of the name uses the placeholder.
    message += text_of(PyRef::steal(PyType_GetQualName(Py_TYPE(object))), "<failed to extract type name>");
    message += "' object is not";
  }
  message += " an instance of '";
  message += expected;
  message += "'";
  return PythonError::make(PyExc_TypeError, message);
}

std::string render_exception(PyObject* value) {
  std::string text = "type ";
  // A ValueError("x") without a traceback renders as: type <class 'ValueError'>, value
  // ValueError('x'), traceback: None.
  text += text_of(PyRef::steal(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(value)))), "<unknown type>");
  text += ", value ";
  text += text_of(PyRef::steal(PyObject_Repr(value)), "<value could not be shown>");
  text += ", traceback: ";
  text += render_traceback(value);
  return text;
}

}  // namespace rowmerge::py
