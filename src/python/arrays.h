// NumPy arrays in and out. The NumPy C API is imported on first use, through the capsule of the installed numpy
// package; no other file of the extension includes NumPy's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "args.h"
#include "py.h"

namespace pelmor::py {

// A one-dimensional array of `uint32` (or `float64`) read in place: the array is kept alive, never copied.
template <class T>
struct Array1D {
  Ref array;
  const T* data = nullptr;
  std::size_t size = 0;
  bool contiguous = false;

  T operator[](std::size_t i) const;  // reads element i, honouring the stride of a strided view
  std::ptrdiff_t stride = 0;          // in bytes
};

template <>
struct Convert<Array1D<std::uint32_t>> {
  static Array1D<std::uint32_t> from(PyObject* o);
};
template <>
struct Convert<Array1D<double>> {
  static Array1D<double> from(PyObject* o);
};

template <class T>
T Array1D<T>::operator[](std::size_t i) const {
  // Copied out: a view into a byte buffer need not be aligned.
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(data) + static_cast<std::ptrdiff_t>(i) * stride, sizeof(T));
  return value;
}

// Imports NumPy's C API unless done before. Call it before work that must not be followed by an import: an
// import runs Python code, which would report a pending signal as a failed import.
void import_numpy();

// A `uint32` (or `float64`) array of the given shape that takes over `values` without copying; its size must
// match the shape.
Ref uint32_array(std::vector<std::uint32_t>&& values, std::initializer_list<std::size_t> shape);
Ref float64_array(std::vector<double>&& values, std::initializer_list<std::size_t> shape);

// One-dimensional `float64` and `bool` arrays (one byte 0 or 1 per value) that take over `values` the same way.
Ref float64_array(std::vector<double>&& values);
Ref bool_array(std::vector<std::uint8_t>&& values);

// True when `o` is a NumPy boolean scalar; never imports NumPy itself.
bool is_numpy_bool(PyObject* o);

}  // namespace pelmor::py
