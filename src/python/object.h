// The TransportNetwork Python object: the network value plus a borrow counter that guards it while a method runs,
// also with the interpreter lock released. 0 is free, n > 0 counts shared borrows, -1 is one exclusive borrow.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "py.h"

namespace pelmor {
struct PyNetwork;
}

namespace pelmor::py {

struct NetworkObject {
  PyObject ob_base;
  PyNetwork* net;
  std::int64_t borrow;
};

PyTypeObject* network_type();  // created on first use; unwinds when the creation failed

// A new instance owning `net` (released on failure).
Ref create_transport_network_object(std::unique_ptr<PyNetwork> net);

// A shared borrow of a network object for the guard's lifetime.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* object);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  const PyNetwork& operator*() const { return *obj_->net; }
  const PyNetwork* operator->() const { return obj_->net; }

 private:
  NetworkObject* obj_;
};

// The exclusive borrow that mutating methods hold.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* object);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  PyNetwork& operator*() const { return *obj_->net; }
  PyNetwork* operator->() const { return obj_->net; }

 private:
  NetworkObject* obj_;
};

}  // namespace pelmor::py
