// Argument binding and conversion of the method calls, in CPython's own wording. Binding (TypeError for missing,
// surplus, repeated or unknown arguments) precedes the borrow; conversion follows it, in parameter order, and a
// conversion TypeError is raised again as "argument '{}': {}" with the original as its cause.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "../network/network.h"
#include "py.h"

namespace pelmor::py {

struct Signature {
  const char* qualname;                   // "TransportNetwork.from_gtfs()"
  std::span<const char* const> params;  // positional-or-keyword parameters, in order
  std::size_t required;                   // the leading parameters without a default
};

// Places positional arguments first and keywords by name into out[0 .. params) (borrowed, null when absent).
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Converters: each returns the value or unwinds with a Python error set.
template <class T>
struct Convert;

template <>
struct Convert<std::string> {
  static std::string from(PyObject* o);
};
template <>
struct Convert<bool> {
  static bool from(PyObject* o);
};
template <>
struct Convert<double> {
  static double from(PyObject* o);
};
template <>
struct Convert<std::uint8_t> {
  static std::uint8_t from(PyObject* o);
};
template <>
struct Convert<std::uint32_t> {
  static std::uint32_t from(PyObject* o);
};
template <>
struct Convert<std::uint64_t> {
  static std::uint64_t from(PyObject* o);
};
// A borrowed object, unconverted.
template <>
struct Convert<PyObject*> {
  static PyObject* from(PyObject* o) { return o; }
};

// Any sequence but str, items converted in iteration order.
template <class T>
struct Convert<std::vector<T>> {
  static std::vector<T> from(PyObject* o);
};

// A tuple of exactly the given arity; a wrong length is a ValueError.
template <class... T>
struct Convert<std::tuple<T...>> {
  static std::tuple<T...> from(PyObject* o);
};

// (trip_id, factor) tuples, converted as std::vector<std::tuple<std::string, double>> would be (same checks, same
// order, same messages) into one text buffer.
template <>
struct Convert<TripFactorRows> {
  static TripFactorRows from(PyObject* o);
};

// Helpers the templates share.
void check_sequence(PyObject* o);
// What to reserve for a list argument: its length, a hint only (a sequence may overstate it), capped at 2^20; 0
// when it has none (a TypeError, as for any length hint; any other error of its __len__ propagates).
std::size_t reserve_hint(PyObject* o);
void check_tuple(PyObject* o, std::size_t arity);
[[noreturn]] void reraise_with_argument(const char* name);

template <class T>
std::vector<T> Convert<std::vector<T>>::from(PyObject* o) {
  check_sequence(o);
  Ref it = Ref::check(PyObject_GetIter(o));
  std::vector<T> out;
  out.reserve(reserve_hint(o));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(Convert<T>::from(item.get()));
  if (PyErr_Occurred()) throw_set();
  return out;
}

template <class... T>
std::tuple<T...> Convert<std::tuple<T...>>::from(PyObject* o) {
  check_tuple(o, sizeof...(T));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<T...>{Convert<T>::from(PyTuple_GetItem(o, static_cast<Py_ssize_t>(I)))...};
  }(std::index_sequence_for<T...>{});
}

// The bound arguments of one call.
template <std::size_t N>
class Args {
 public:
  Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
    bind(sig, args, nargs, kwnames, v_.data());
  }

  // A required parameter (binding guarantees it is present).
  template <class T>
  T get(std::size_t i) const {
    return convert<T>(i, v_[i]);
  }
  // A parameter with a default.
  template <class T>
  T get_or(std::size_t i, T fallback) const {
    return v_[i] ? convert<T>(i, v_[i]) : std::move(fallback);
  }
  // A parameter whose default is None: absent and None both give nullopt.
  template <class T>
  std::optional<T> get_opt(std::size_t i) const {
    if (!v_[i] || v_[i] == Py_None) return std::nullopt;
    return convert<T>(i, v_[i]);
  }

 private:
  template <class T>
  T convert(std::size_t i, PyObject* o) const {
    try {
      return Convert<T>::from(o);
    } catch (const PyErrorSet&) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) reraise_with_argument(sig_.params[i]);
      throw;
    }
  }

  const Signature& sig_;
  std::array<PyObject*, N> v_{};
};

}  // namespace pelmor::py
