// A small RAII layer over the CPython limited API. Python errors travel through C++ as exceptions: PyErrorSet
// when the Python error indicator is already set, UserError when the message was built where the interpreter lock
// may not be held; the method entry turns both into the raised exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pelmor::py {

// The Python error indicator is set; unwind to the method entry.
struct PyErrorSet {};

// A Python exception to raise at the method entry; safe to throw without the interpreter lock.
struct UserError {
  enum class Kind : std::uint8_t { Value, Key, Type, Overflow, Runtime, Import, Memory };
  Kind kind;
  std::string message;
  void restore() const;  // sets the Python error indicator; needs the lock
};

[[noreturn]] inline void throw_set() { throw PyErrorSet{}; }
// For long loops under the lock (building millions of result objects): Ctrl-C stops them too.
inline void check_signals() {
  if (PyErr_CheckSignals() != 0) throw_set();
}
[[noreturn]] inline void value_error(std::string m) { throw UserError{UserError::Kind::Value, std::move(m)}; }
[[noreturn]] inline void key_error(std::string m) { throw UserError{UserError::Kind::Key, std::move(m)}; }
[[noreturn]] inline void type_error(std::string m) { throw UserError{UserError::Kind::Type, std::move(m)}; }
[[noreturn]] inline void overflow_error(std::string m) { throw UserError{UserError::Kind::Overflow, std::move(m)}; }
[[noreturn]] inline void runtime_error(std::string m) { throw UserError{UserError::Kind::Runtime, std::move(m)}; }
[[noreturn]] inline void memory_error(std::string m) { throw UserError{UserError::Kind::Memory, std::move(m)}; }

// An owned reference.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  // Steals a new reference, or unwinds when it is null (the call that returned it set the error).
  static Ref check(PyObject* o) {
    if (!o) throw_set();
    return Ref(o);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// Takes the interpreter lock back. A thread that asks for it while the interpreter is shutting down (a daemon
// thread still inside a call) is ended by CPython with pthread_exit; unwinding the C++ frames above would run their
// cleanups without the lock, and leaving a destructor that way terminates the process. Such a thread is parked
// instead, until the process exits.
void take_back(PyThreadState* state) noexcept;

// Never returns: where pthread_exit's forced unwind is caught, which may be neither swallowed (the process would
// abort) nor run on.
[[noreturn]] void park_thread() noexcept;

// Releases the interpreter lock for its scope. Nothing inside may touch a Python object.
class NoGil {
 public:
  NoGil() : state_(PyEval_SaveThread()) {}
  ~NoGil() { take_back(state_); }
  // Runs f with the lock taken back for the call, then releases it again.
  template <class F>
  auto locked(F&& f) {
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    };
    take_back(state_);
    Release release{state_};
    return f();
  }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* state_;
};

// Value constructors; each unwinds with the Python error on failure.
inline Ref str(std::string_view s) {
  return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref integer(std::uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }
inline Ref integer_signed(std::int64_t v) { return Ref::check(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return Ref::check(PyFloat_FromDouble(v)); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref list(Py_ssize_t n) { return Ref::check(PyList_New(n)); }
inline Ref dict() { return Ref::check(PyDict_New()); }
// Stores `item` at i of a fresh list or tuple (steals the reference).
inline void list_set(const Ref& l, Py_ssize_t i, Ref item) {
  if (PyList_SetItem(l.get(), i, item.release()) != 0) throw_set();
}
inline void tuple_set(const Ref& t, Py_ssize_t i, Ref item) {
  if (PyTuple_SetItem(t.get(), i, item.release()) != 0) throw_set();
}
template <class... R>
Ref tuple(R... items) {
  Ref t = Ref::check(PyTuple_New(sizeof...(R)));
  Py_ssize_t i = 0;
  (tuple_set(t, i++, std::move(items)), ...);
  return t;
}
inline void dict_set(const Ref& d, const char* key, const Ref& value) {
  if (PyDict_SetItemString(d.get(), key, value.get()) != 0) throw_set();
}
inline void dict_set(const Ref& d, const Ref& key, const Ref& value) {
  if (PyDict_SetItem(d.get(), key.get(), value.get()) != 0) throw_set();
}

// The name of an object's type, for messages.
std::string type_name(PyObject* o);

// UTF-8 view of a str object, valid while the object lives.
std::string_view utf8(PyObject* s);

// warnings.warn(message, UserWarning, stacklevel=2); unwinds when the warning was turned into an error.
void warn_user(std::string_view message);

}  // namespace pelmor::py
