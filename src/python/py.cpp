/*
 * Supports the RAII layer. It takes the interpreter lock back without letting a forced thread exit
 * unwind through C++ frames. It turns a deferred UserError into the Python error indicator. It
 * also converts type names and UTF-8 views and issues user warnings. Apart from take_back and
 * park_thread, every function here calls the Python API and so needs the lock held.
 */
#include "py.h"

#include <chrono>
#include <thread>

namespace pelmor::py {

void take_back(PyThreadState* state) noexcept {
  try {
    // Blocks until this thread holds the lock again; state must be the value PyEval_SaveThread
    // returned on this thread.
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only pthread_exit's forced unwind gets here (taking the lock throws nothing else).
    park_thread();
  }
}

void park_thread() noexcept {
  // Sleeps in day-long steps forever, so the thread neither returns into frames that expect the
  // lock nor ends.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void UserError::restore() const {
  // ValueError is preset so that type is never null, even for a kind value outside the listed
  // enumerators.
  PyObject* type = PyExc_ValueError;
  switch (kind) {
    case Kind::Value: type = PyExc_ValueError; break;
    case Kind::Key: type = PyExc_KeyError; break;
    case Kind::Type: type = PyExc_TypeError; break;
    case Kind::Overflow: type = PyExc_OverflowError; break;
    case Kind::Runtime: type = PyExc_RuntimeError; break;
    case Kind::Import: type = PyExc_ImportError; break;
    case Kind::Memory: type = PyExc_MemoryError; break;
  }
  // KeyError's argument must be the message itself (args[0]), so build it from a str object.
  PyObject* msg = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  // If the message cannot become a str, the failed call has already set its own Python error, and
  // that error is left in place of the intended one.
  if (!msg) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

std::string type_name(PyObject* o) {
  // Used only to build messages, so every failure is cleared and reported as "<unknown>" rather
  // than unwinding.
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<unknown>";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "<unknown>";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  // Fails for a non-str object or one that cannot be encoded, with the error already set; the
  // returned pointer is kept by the str object itself.
  if (!p) throw_set();
  return {p, static_cast<std::size_t>(n)};
}

void warn_user(std::string_view message) {
  Ref name = str("warnings");
  Ref module = Ref::check(PyImport_Import(name.get()));
  Ref warn = Ref::check(PyObject_GetAttrString(module.get(), "warn"));
  Ref msg = str(message);
  // r is held only so the call's result is released; when a filter turns the warning into an error
  // the call returns null and Ref::check unwinds.
  Ref r = Ref::check(PyObject_CallFunction(warn.get(), "OOi", msg.get(), PyExc_UserWarning, 2));
}

}  // namespace pelmor::py
