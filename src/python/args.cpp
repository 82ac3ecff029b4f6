#include "args.h"

#include <climits>

#include "../core/text.h"
#include "arrays.h"

namespace pelmor::py {
namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

[[noreturn]] void raise_type_error(const std::string& message) {
  // The whole text, NULs included (a keyword's name can hold one).
  UserError{UserError::Kind::Type, message}.restore();
  throw_set();
}

[[noreturn]] void raise_overflow() {
  PyErr_SetString(PyExc_OverflowError, kOutOfRange);
  throw_set();
}

std::string was_were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += cat("'", names[i], "'");
  }
  return out;
}

// The integer behind o (via __index__), or unwinds with CPython's TypeError.
Ref as_index(PyObject* o) { return Ref::check(PyNumber_Index(o)); }

// Sign and magnitude of an int: <0 negative, 0 fits in long long (value set), >0 too large.
int classify(PyObject* i, long long& value) {
  int overflow = 0;
  value = PyLong_AsLongLongAndOverflow(i, &overflow);
  if (value == -1 && PyErr_Occurred()) throw_set();
  if (overflow != 0) return overflow;
  return value < 0 ? -1 : 0;
}

}  // namespace

void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const auto nparams = static_cast<Py_ssize_t>(sig.params.size());
  const auto required = static_cast<Py_ssize_t>(sig.required);
  if (nargs > nparams) {
    if (required == nparams)
      raise_type_error(cat(sig.qualname, " takes ", nparams, " positional arguments but ", nargs, " ",
                           was_were(nargs), " given"));
    raise_type_error(cat(sig.qualname, " takes from ", required, " to ", nparams, " positional arguments but ", nargs,
                         " ", was_were(nargs), " given"));
  }
  for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (!key) throw_set();
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < nparams && slot < 0; ++i)
      if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) slot = i;
    if (slot < 0) {
      // A name that is not valid UTF-8 (a lone surrogate) is shown escaped rather than failing the message.
      Ref bytes = Ref::check(PyUnicode_AsEncodedString(key, "utf-8", "backslashreplace"));
      std::string name(PyBytes_AsString(bytes.get()), static_cast<std::size_t>(PyBytes_Size(bytes.get())));
      raise_type_error(cat(sig.qualname, " got an unexpected keyword argument '", name, "'"));
    }
    if (out[slot]) raise_type_error(cat(sig.qualname, " got multiple values for argument '", sig.params[slot], "'"));
    out[slot] = args[nargs + k];
  }
  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < required; ++i)
    if (!out[i]) missing.push_back(sig.params[i]);
  if (!missing.empty())
    raise_type_error(cat(sig.qualname, " missing ", missing.size(), " required positional ",
                         missing.size() == 1 ? "argument" : "arguments", ": ", name_list(missing)));
}

void reraise_with_argument(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  if (trace) PyException_SetTraceback(v.get(), trace.get());
  Ref message = Ref::check(PyUnicode_FromFormat("argument '%s': %S", name, v.get()));
  Ref error = Ref::check(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  PyException_SetCause(error.get(), v.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, error.get());
  throw_set();
}

namespace {

// The text of a str argument, valid while the object lives.
std::string_view str_text(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_type_error(cat("'", type_name(o), "' object cannot be converted to 'str'"));
  return utf8(o);
}

}  // namespace

std::string Convert<std::string>::from(PyObject* o) { return std::string(str_text(o)); }

namespace {

// The rows of the last factor conversion with the very items they came from. A caller asks query after query with
// one factor list (one row per trip of the feed, ~200k on a large one), so the next conversion meets the same items
// in the same list and hands out the same rows, which also lets a network keep the factors it looked up for them.
// Items are kept only when nothing can change what they convert to: a tuple whose id is a str and whose factor is
// a float, or an int of the exact type (whose conversion runs no code of the caller's).
struct LastFactorRows {
  std::vector<Ref> items;
  TripFactorRows rows;
};

// Touched only with the interpreter lock held, and never across a call into Python code (which may let another
// thread convert meanwhile). Never freed: it would drop Python objects after the interpreter has gone.
std::shared_ptr<const LastFactorRows>& last_factor_rows() {
  static auto* last = new std::shared_ptr<const LastFactorRows>();
  return *last;
}

bool immutable_factor_row(PyObject* item) {
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) return false;
  PyObject* factor = PyTuple_GetItem(item, 1);
  return PyUnicode_Check(PyTuple_GetItem(item, 0)) && (PyFloat_Check(factor) || PyLong_CheckExact(factor));
}

void push_factor_row(TripFactorRows& out, PyObject* item) {
  check_tuple(item, 2);
  // The item holds its id while the factor is read (a tuple cannot change, whatever Python code that runs).
  const std::string_view trip = str_text(PyTuple_GetItem(item, 0));
  const double factor = Convert<double>::from(PyTuple_GetItem(item, 1));
  out.push_back(trip, factor);
}

}  // namespace

TripFactorRows Convert<TripFactorRows>::from(PyObject* o) {
  check_sequence(o);
  // A list or tuple of the exact type iterates as it indexes, and its items can be compared without touching them.
  if (const auto last = last_factor_rows(); last && (PyList_CheckExact(o) || PyTuple_CheckExact(o))) {
    const bool is_list = PyList_CheckExact(o);
    const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
    if (n >= 0 && static_cast<std::size_t>(n) == last->items.size()) {
      Py_ssize_t i = 0;
      while (i < n && (is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i)) == last->items[i].get()) ++i;
      if (i == n) return last->rows;
    }
  }
  Ref it = Ref::check(PyObject_GetIter(o));
  TripFactorRows out;
  std::vector<Ref> items;  // while every item so far could be kept
  bool keep = true;
  // A length is only a hint, as for any list argument; ids are some twenty bytes.
  if (const std::size_t rows = reserve_hint(o); rows > 0) {
    out.reserve(rows, rows * 24);
    items.reserve(rows);
  }
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    push_factor_row(out, item.get());
    if (!keep) continue;
    if (immutable_factor_row(item.get())) {
      items.push_back(std::move(item));
    } else {
      keep = false;
      items = {};
    }
  }
  if (PyErr_Occurred()) throw_set();
  if (keep) last_factor_rows() = std::make_shared<const LastFactorRows>(LastFactorRows{std::move(items), out});
  return out;
}

bool Convert<bool>::from(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw_set();
    return truth == 1;
  }
  raise_type_error(cat("'", type_name(o), "' object cannot be converted to 'bool'"));
}

double Convert<double>::from(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw_set();
  return v;
}

std::uint8_t Convert<std::uint8_t>::from(PyObject* o) {
  Ref i = as_index(o);
  long long v = 0;
  if (classify(i.get(), v) != 0 || v > 255) raise_overflow();
  return static_cast<std::uint8_t>(v);
}

std::uint32_t Convert<std::uint32_t>::from(PyObject* o) {
  Ref i = as_index(o);
  long long v = 0;
  int c = classify(i.get(), v);
  if (c < 0) {  // CPython's own error for negatives
    PyLong_AsUnsignedLong(i.get());
    throw_set();
  }
  if (c > 0 || v > static_cast<long long>(UINT32_MAX)) raise_overflow();
  return static_cast<std::uint32_t>(v);
}

std::uint64_t Convert<std::uint64_t>::from(PyObject* o) {
  Ref i = as_index(o);
  long long v = 0;
  int c = classify(i.get(), v);
  if (c < 0) {
    PyLong_AsUnsignedLongLong(i.get());
    throw_set();
  }
  if (c == 0) return static_cast<std::uint64_t>(v);
  unsigned long long u = PyLong_AsUnsignedLongLong(i.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow();
  }
  return u;
}

std::size_t reserve_hint(PyObject* o) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_set();
    PyErr_Clear();
    return 0;
  }
  return std::min<std::size_t>(static_cast<std::size_t>(n), std::size_t{1} << 20);
}

void check_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) raise_type_error("a string cannot be extracted as a list");
  if (!PySequence_Check(o)) raise_type_error(cat("'", type_name(o), "' object cannot be converted to 'Sequence'"));
}

void check_tuple(PyObject* o, std::size_t arity) {
  if (!PyTuple_Check(o)) raise_type_error(cat("'", type_name(o), "' object cannot be converted to 'tuple'"));
  auto n = static_cast<std::size_t>(PyTuple_Size(o));
  if (n != arity) {
    PyErr_SetString(PyExc_ValueError,
                    cat("expected tuple of length ", arity, ", but got tuple of length ", n).c_str());
    throw_set();
  }
}

}  // namespace pelmor::py
