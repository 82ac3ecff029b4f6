// The one path of every method call: a noexcept CPython entry that runs the method's _impl under a trap, so that no
// C++ exception ever crosses into CPython, plus the borrow guards of the network object.
#pragma once

#include <exception>
#include <new>

#include "../core/invariant.h"
#include "py.h"

namespace pelmor::py {

// Raises the process-wide PanicException (derived from BaseException) with `text`.
void raise_panic(const char* text);

// Converts the exception in flight into the Python error indicator. Call from a catch block only.
void set_error_from_current_exception() noexcept;

template <class F>
PyObject* trap(F&& f) noexcept {
  try {
    return f().release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Entry points for the three calling conventions; Impl returns an owned Ref.
template <Ref (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return trap([&] { return Impl(self, args, nargs, kwnames); });
}
template <Ref (*Impl)(PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return trap([&] { return Impl(self); });
}
template <Ref (*Impl)(PyObject*)>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return trap([&] { return Impl(self); });
}

}  // namespace pelmor::py
