#include "arrays.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "../core/invariant.h"
#include "../core/text.h"

namespace pelmor::py {

void import_numpy() {
  static bool imported = false;  // only touched with the interpreter lock held
  if (imported) return;
  // NumPy's own import wrapper prints any failure and raises ImportError in its place; a Ctrl-C that lands in the
  // import is reported as itself instead.
  if (PyArray_API == nullptr && _import_array() < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      PyErr_Print();
      PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    }
    throw_set();
  }
  imported = true;
}

namespace {

template <class T>
Array1D<T> read_array(PyObject* o, int typenum, const char* dtype) {
  import_numpy();
  if (!PyArray_Check(o)) {
    PyErr_SetString(PyExc_TypeError,
                    cat("'", type_name(o), "' object cannot be converted to a 1-dimensional ", dtype, " array").c_str());
    throw_set();
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  int ndim = PyArray_NDIM(a);
  // A byte-swapped array has the right type number but would be read as garbage.
  if (ndim != 1 || !PyArray_EquivTypenums(PyArray_TYPE(a), typenum) || !PyArray_ISNOTSWAPPED(a)) {
    Ref descr = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_SetString(PyExc_TypeError, cat("expected a 1-dimensional ", dtype, " array, got a ", ndim,
                                         "-dimensional ", utf8(descr.get()), " array")
                                         .c_str());
    throw_set();
  }
  Array1D<T> out;
  out.array = Ref::borrow(o);
  out.data = reinterpret_cast<const T*>(PyArray_DATA(a));
  out.size = static_cast<std::size_t>(PyArray_DIM(a, 0));
  out.stride = PyArray_STRIDE(a, 0);
  out.contiguous = PyArray_FLAGS(a) & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS);
  return out;
}

template <class T>
void free_buffer(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "pelmor.buffer"));
}

// An array of the given shape over `values`: the capsule owns the buffer and the array keeps the capsule as its
// base, so nothing is copied.
template <class T>
Ref adopt_buffer(std::vector<T>&& values, std::initializer_list<std::size_t> shape, int typenum) {
  import_numpy();
  std::size_t total = 1;
  npy_intp dims[NPY_MAXDIMS];
  int nd = 0;
  for (std::size_t d : shape) {
    total *= d;
    dims[nd++] = static_cast<npy_intp>(d);
  }
  require(total == values.size(), "matrix buffer matches its shape");
  auto* owned = new std::vector<T>(std::move(values));
  if (owned->empty()) owned->reserve(1);  // NumPy allocates its own memory for a null data pointer
  Ref capsule = Ref::steal(PyCapsule_New(owned, "pelmor.buffer", free_buffer<T>));
  if (!capsule) {
    delete owned;
    throw_set();
  }
  Ref array = Ref::check(PyArray_SimpleNewFromData(nd, dims, typenum, owned->data()));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) throw_set();
  return array;
}

}  // namespace

Array1D<std::uint32_t> Convert<Array1D<std::uint32_t>>::from(PyObject* o) {
  return read_array<std::uint32_t>(o, NPY_UINT32, "uint32");
}

Array1D<double> Convert<Array1D<double>>::from(PyObject* o) { return read_array<double>(o, NPY_FLOAT64, "float64"); }

Ref uint32_array(std::vector<std::uint32_t>&& values, std::initializer_list<std::size_t> shape) {
  return adopt_buffer(std::move(values), shape, NPY_UINT32);
}

Ref float64_array(std::vector<double>&& values, std::initializer_list<std::size_t> shape) {
  return adopt_buffer(std::move(values), shape, NPY_FLOAT64);
}

Ref float64_array(std::vector<double>&& values) {
  const std::size_t n = values.size();
  return adopt_buffer(std::move(values), {n}, NPY_FLOAT64);
}

Ref bool_array(std::vector<std::uint8_t>&& values) {
  const std::size_t n = values.size();
  return adopt_buffer(std::move(values), {n}, NPY_BOOL);
}

bool is_numpy_bool(PyObject* o) {
  PyObject* modules = PyImport_GetModuleDict();
  if (!PyDict_GetItemString(modules, "numpy")) return false;
  import_numpy();
  return PyArray_IsScalar(o, Bool);
}

}  // namespace pelmor::py
