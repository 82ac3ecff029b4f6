// A value or an error: what every fallible operation of the core returns. Errors are plain values whose
// display() text is the message the user sees.
#pragma once

#include <utility>
#include <variant>

#include "invariant.h"

namespace pelmor {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    require(ok(), "value() of a failed result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    require(ok(), "value() of a failed result");
    return std::get<0>(v_);
  }
  T&& value() && {
    require(ok(), "value() of a failed result");
    return std::get<0>(std::move(v_));
  }
  const E& error() const {
    require(!ok(), "error() of a successful result");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

struct Ok {};
template <class E>
using Status = Result<Ok, E>;

}  // namespace pelmor
