#include "entry.h"

namespace pelmor::py {
namespace {

PyObject* panic_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "_pelmor.PanicException",
      "The exception raised when the extension meets a broken internal invariant.\n\n"
      "It derives from BaseException, like SystemExit, so that it propagates all the way up instead of being\n"
      "caught by handlers for Exception.",
      PyExc_BaseException, nullptr);
  return type;
}

}  // namespace

void raise_panic(const char* text) {
  PyObject* type = panic_type();
  if (!type) {
    // Creating the class failed: its error stays set the first time; later panics still report something.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, text);
    return;
  }
  PyErr_SetString(type, text);
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) raise_panic("a Python error was reported but none is set");
  } catch (const Stopped&) {
    // Only a signal poll stops a computation, and it leaves the signal's exception set.
    if (!PyErr_Occurred()) raise_panic("a computation was stopped but no Python error is set");
  } catch (const UserError& e) {
    e.restore();
  } catch (const InvariantError& e) {
    raise_panic(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("internal error in _pelmor");
  }
}

}  // namespace pelmor::py
