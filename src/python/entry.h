// The one path of every method call: a noexcept CPython entry that runs the method's _impl under a trap, so that no
// C++ exception ever crosses into CPython, plus the borrow guards of the network object.
#pragma once

#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <new>

#include "../core/invariant.h"
#include "../core/pool.h"
#include "py.h"

namespace pelmor::py {

// Raises the process-wide PanicException (derived from BaseException) with `text`.
void raise_panic(const char* text);

// Converts the exception in flight into the Python error indicator. Call from a catch block only.
void set_error_from_current_exception() noexcept;

template <class F>
PyObject* trap(F&& f) noexcept {
  try {
    return f().release();
  } catch (abi::__forced_unwind&) {
    // Python code run inside the call (the first call's NumPy import, an argument's own methods) can give up the
    // lock, and a daemon thread that asks for it back during shutdown is ended with pthread_exit.
    park_thread();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Entry points for the three calling conventions; Impl returns an owned Ref.
template <Ref (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return trap([&] { return Impl(self, args, nargs, kwnames); });
}
template <Ref (*Impl)(PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return trap([&] { return Impl(self); });
}
template <Ref (*Impl)(PyObject*)>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return trap([&] { return Impl(self); });
}

// Runs body(state, i) for every origin i on the pool, at most max_tasks at once, while the calling thread waits
// with the lock released and takes it back every 50 ms to look for signals. On a signal (Ctrl-C) the workers stop
// at their next origin and false is returned with the signal's exception set; nothing Python runs on the pool.
// The poll of a computation run with the lock released: takes the lock back to look for signals, which leaves the
// signal's exception set when it answers true.
inline StopPoll signal_poll(NoGil& unlocked) {
  return [&unlocked] { return unlocked.locked([] { return PyErr_CheckSignals() != 0; }); };
}

// The poll of one long search on the calling thread, lock released, asked before each of its steps (a departure
// pass): it takes the lock back only once 50 ms have passed since it last looked, so a quick query never waits for
// the lock and a long one stops soon after Ctrl-C.
inline StopPoll paced_signal_poll(NoGil& unlocked) {
  using Clock = std::chrono::steady_clock;
  return [look = signal_poll(unlocked), next = Clock::now() + std::chrono::milliseconds(50)]() mutable {
    const Clock::time_point now = Clock::now();
    if (now < next) return false;
    next = now + std::chrono::milliseconds(50);
    return look();
  };
}

// The same for a long search run with the lock held (a single query's departure passes): looks for signals at
// most every 50 ms, leaving the signal's exception set when it answers true.
inline StopPoll paced_locked_signal_poll() {
  using Clock = std::chrono::steady_clock;
  return [next = Clock::now() + std::chrono::milliseconds(50)]() mutable {
    const Clock::time_point now = Clock::now();
    if (now < next) return false;
    next = now + std::chrono::milliseconds(50);
    return PyErr_CheckSignals() != 0;
  };
}

template <class MakeState, class Body>
bool fan_out_origins(NoGil& unlocked, std::size_t origins, std::size_t max_tasks, MakeState&& make_state,
                     Body&& body) {
  return watched_fan_out(origins, max_tasks, make_state, body, signal_poll(unlocked));
}

// fan_out_origins for origins whose rows are long by themselves (window profiles): body(state, i, stop), where
// `stop` answers true once a signal has stopped the run, so that the rows under way end at their next departure
// pass (they throw Stopped) instead of running to their end.
template <class MakeState, class Body>
bool fan_out_long_origins(NoGil& unlocked, std::size_t origins, std::size_t max_tasks, MakeState&& make_state,
                          Body&& body) {
  std::atomic<bool> stopping{false};
  const StopPoll signalled = signal_poll(unlocked);
  const StopPoll stop = [&stopping] { return stopping.load(std::memory_order_relaxed); };
  return watched_fan_out(
      origins, max_tasks, make_state, [&](auto& state, std::size_t i) { body(state, i, stop); },
      [&] {
        if (!signalled()) return false;
        stopping.store(true, std::memory_order_relaxed);
        return true;
      });
}

// Raises the exception a signal set when the fan-out stopped for it.
inline void finish_fan_out(bool completed) {
  if (!completed) throw_set();
}

}  // namespace pelmor::py
