// Module initialisation, the TransportNetwork heap type, instances and their borrows.
#include <atomic>
#include <string>

#include "entry.h"
#include "network.h"
#include "object.h"
#include "registry.h"

namespace pelmor::py {

Registry& registry() {
  static Registry r;
  return r;
}

namespace {

constexpr const char* kClassName = "TransportNetwork";
constexpr const char* kClassDoc = "A routable public-transport network built from GTFS data.";

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return trap([&]() -> Ref {
    std::string name = "<unknown>";
    if (Ref n = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
        n && PyUnicode_Check(n.get())) {
      name = std::string(utf8(n.get()));
    }
    PyErr_Clear();
    type_error("No constructor defined for " + name);
  });
}

void dealloc(PyObject* self) noexcept {
  // Instances of a heap type own a reference to it.
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = reinterpret_cast<NetworkObject*>(self);
  delete obj->net;
  obj->net = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* create_type() {
  // Method and property tables must outlive the type: they live in the process-wide registry.
  static std::vector<PyMethodDef> methods;
  static std::vector<PyGetSetDef> properties;
  methods = registry().methods;
  methods.push_back({nullptr, nullptr, 0, nullptr});
  properties = registry().properties;
  properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_methods, methods.data()},
      {Py_tp_getset, properties.data()},
      {0, nullptr},
  };
  // A dotted name gives the type a __module__; the plain name is set afterwards so every message says
  // TransportNetwork.
  PyType_Spec spec = {"_pelmor.TransportNetwork", static_cast<int>(sizeof(NetworkObject)), 0, Py_TPFLAGS_DEFAULT,
                      slots};
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  if (!type) return nullptr;
  Ref name = Ref::steal(PyUnicode_FromString(kClassName));
  if (!name || PyObject_SetAttrString(type.get(), "__name__", name.get()) != 0) return nullptr;
  return type.release();
}

}  // namespace

namespace {
// Created once per process under the interpreter lock; null when the creation failed.
PyObject* type_object() {
  static PyObject* type = create_type();
  return type;
}
}  // namespace

PyTypeObject* network_type() {
  PyObject* type = type_object();
  if (!type) {
    PyErr_PrintEx(0);
    invariant_failed(std::string("failed to create type object for ") + kClassName);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

Ref create_transport_network_object(std::unique_ptr<PyNetwork> net) {
  PyTypeObject* type = network_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  Ref obj = Ref::check(alloc(type, 0));
  auto* o = reinterpret_cast<NetworkObject*>(obj.get());
  o->net = net.release();
  o->borrow = 0;
  return obj;
}

namespace {

NetworkObject* network_object(PyObject* object) {
  if (!PyObject_TypeCheck(object, network_type()))
    type_error("'" + type_name(object) + "' object cannot be converted to '" + kClassName + "'");
  return reinterpret_cast<NetworkObject*>(object);
}

std::atomic_ref<std::int64_t> counter(NetworkObject* o) { return std::atomic_ref<std::int64_t>(o->borrow); }

}  // namespace

SharedBorrow::SharedBorrow(PyObject* object) : obj_(network_object(object)) {
  auto c = counter(obj_);
  std::int64_t seen = c.load();
  do {
    if (seen == -1) runtime_error("Already mutably borrowed");
  } while (!c.compare_exchange_weak(seen, seen + 1));
  Py_INCREF(object);
}

SharedBorrow::~SharedBorrow() {
  counter(obj_).fetch_sub(1);
  Py_DECREF(reinterpret_cast<PyObject*>(obj_));
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* object) : obj_(network_object(object)) {
  std::int64_t expected = 0;
  if (!counter(obj_).compare_exchange_strong(expected, -1)) runtime_error("Already borrowed");
  Py_INCREF(object);
  // No query runs now. Whatever the method changes, the kept engines go: they hold addresses (of distances and
  // footpaths that a later install may reuse), not values.
  if (obj_->net != nullptr) {
    obj_->net->mctbtr_engine.clear();
    obj_->net->mcraptor_network.clear();
  }
}

ExclusiveBorrow::~ExclusiveBorrow() {
  counter(obj_).store(0);
  Py_DECREF(reinterpret_cast<PyObject*>(obj_));
}

namespace {

std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;  // touched only with the interpreter lock held

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_pelmor", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

void add_attribute(PyObject* module, const char* name, const Ref& value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemWithError(dict, Ref::check(PyUnicode_FromString("__all__")).get());
  if (!all && PyErr_Occurred()) throw_set();
  Ref all_ref = Ref::borrow(all);
  if (!all) {
    all_ref = Ref::check(PyList_New(0));
    if (PyModule_AddObjectRef(module, "__all__", all_ref.get()) != 0) throw_set();
  }
  Ref key = str(name);
  if (PyList_Append(all_ref.get(), key.get()) != 0) {
    PyErr_Clear();
    invariant_failed("could not append __name__ to __all__");
  }
  if (PyModule_AddObjectRef(module, name, value.get()) != 0) throw_set();
}

Ref init_module() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) throw_set();
  std::int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id)
    throw UserError{UserError::Kind::Import, "_pelmor does not support subinterpreters"};
  if (g_module) return Ref::borrow(g_module);
  Ref module = Ref::check(PyModule_Create2(&g_def, PYTHON_ABI_VERSION));
  add_attribute(module.get(), "__version__", str("0.5.0"));
  PyObject* type = type_object();
  // The creation's own error the first time; the fixed panic on a retry after it failed.
  if (!type && !PyErr_Occurred()) network_type();
  add_attribute(module.get(), kClassName, Ref::check(Py_XNewRef(type)));
  g_module = Ref(module).release();
  return module;
}

}  // namespace
}  // namespace pelmor::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__pelmor(void) {
  return pelmor::py::trap([] { return pelmor::py::init_module(); });
}
