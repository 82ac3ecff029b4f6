// The class's methods and properties come from several blocks, one per source file of the Python layer; each
// block registers itself from a static initialiser when the library loads, before the first import.
#pragma once

#include <initializer_list>
#include <vector>

#include "py.h"

namespace pelmor::py {

struct Registry {
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;
};
Registry& registry();

struct RegisterBlock {
  RegisterBlock(std::initializer_list<PyMethodDef> methods, std::initializer_list<PyGetSetDef> properties = {}) {
    auto& r = registry();
    r.methods.insert(r.methods.end(), methods);
    r.properties.insert(r.properties.end(), properties);
  }
};

using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoargsFn = PyObject* (*)(PyObject*, PyObject*);

inline PyCFunction as_cfunction(FastcallFn f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

inline PyMethodDef method(const char* name, FastcallFn f, const char* doc) {
  return {name, as_cfunction(f), METH_FASTCALL | METH_KEYWORDS, doc};
}
inline PyMethodDef static_method(const char* name, FastcallFn f, const char* doc) {
  return {name, as_cfunction(f), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}
inline PyMethodDef noargs_method(const char* name, NoargsFn f, const char* doc) {
  return {name, f, METH_NOARGS, doc};
}
inline PyGetSetDef property(const char* name, getter get, const char* doc) {
  return {name, get, nullptr, doc, nullptr};
}

}  // namespace pelmor::py
