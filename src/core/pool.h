// The process-wide work-stealing pool. Created on first use with one worker per processor; every parallel
// fan-out of the system runs here and writes its results by item index, so nothing depends on scheduling.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

namespace pelmor {

tbb::task_arena& pool();

// Whether this process was forked from one whose pool was set up. Fork copies only the forking thread: the
// workers stay behind, so the pool would never run what is queued. Every fan-out then runs on the calling thread.
bool pool_forked();

// How many tasks the pool runs at once (1 in a forked process).
std::size_t pool_concurrency();

// Runs body(i) for every i in [0, n) on the pool and returns when all are done. The first exception thrown by an
// item is rethrown here. The fan-out is isolated: a thread waiting in it only runs items of this fan-out.
template <class F>
void parallel_for(std::size_t n, F&& body) {
  if (n == 0) return;
  if (pool_forked()) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  pool().execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
      });
    });
  });
}

// Runs the calls side by side on the pool and returns when all are done; the first exception thrown is rethrown
// here. Isolated like parallel_for.
template <class... F>
void parallel_invoke(F&&... calls) {
  if (pool_forked()) {
    (calls(), ...);
    return;
  }
  pool().execute([&] { tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(calls...); }); });
}

// Scratch owned by one worker and reused across the items it runs.
template <class S>
using PerWorker = tbb::enumerable_thread_specific<S>;

// Hands out the items [0, n) of a watched fan-out one at a time, until all are taken or the run is stopped.
class ItemClaims {
 public:
  explicit ItemClaims(std::size_t n) : n_(n) {}
  std::optional<std::size_t> next() {
    if (watch_ != nullptr && watched_stop()) return std::nullopt;
    if (stopped_.load(std::memory_order_relaxed)) return std::nullopt;
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_) return std::nullopt;
    return i;
  }
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  // For a run on the calling thread alone: next() then asks `poll` between items, once `period` has passed since
  // it last did, and stops the run when it answers true.
  void watch(const std::function<bool()>& poll, std::chrono::milliseconds period) {
    watch_ = &poll;
    period_ = period;
    next_look_ = std::chrono::steady_clock::now() + period;
  }
  bool stopped_by_watch() const { return watch_stopped_; }

 private:
  bool watched_stop() {
    if (watch_stopped_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look_) return false;
    next_look_ = now + period_;
    if (!(*watch_)()) return false;
    watch_stopped_ = true;
    stop();
    return true;
  }
  std::size_t n_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  const std::function<bool()>* watch_ = nullptr;
  std::chrono::milliseconds period_{0};
  std::chrono::steady_clock::time_point next_look_{};
  bool watch_stopped_ = false;
};

// Runs `tasks` copies of task(claims) on the pool while the calling thread, which takes no part in them, calls
// poll() every `period` until they end. When poll() returns true the run stops: items not yet claimed are never
// run, and false is returned once every task has ended. The first exception of a task stops the run too and is
// rethrown here after every task ended. In a forked process one task runs on the calling thread, which asks
// poll() between its items.
bool watched_run(std::size_t tasks, ItemClaims& claims, const std::function<void(ItemClaims&)>& task,
                 const std::function<bool()>& poll, std::chrono::milliseconds period);

// body(state, i) for every i in [0, n) on at most `max_tasks` tasks of the pool at once, each with the state
// that make_state() returns (made on the task's thread), watched as in watched_run.
template <class MakeState, class Body>
bool watched_fan_out(std::size_t n, std::size_t max_tasks, MakeState&& make_state, Body&& body,
                     const std::function<bool()>& poll,
                     std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
  if (n == 0) return true;
  ItemClaims claims(n);
  const std::size_t tasks = std::max<std::size_t>(1, std::min({n, max_tasks, pool_concurrency()}));
  return watched_run(
      tasks, claims,
      [&](ItemClaims& c) {
        auto state = make_state();
        while (auto i = c.next()) body(state, *i);
      },
      poll, period);
}

// Asked now and then, on the calling thread, by a long computation that can be stopped (Ctrl-C): true stops it.
using StopPoll = std::function<bool()>;

// Thrown by a computation that its StopPoll stopped; whoever gave the poll knows why.
struct Stopped : std::exception {
  const char* what() const noexcept override { return "computation stopped"; }
};

// A step of a long search on the calling thread: throws Stopped when `poll` (if any) answers true.
inline void stop_if_asked(const StopPoll& poll) {
  if (poll && poll()) throw Stopped{};
}

// parallel_for when no poll is given; else the items run one at a time on the pool's tasks while the calling thread
// polls, and Stopped is thrown once the tasks have ended if the poll stopped them.
template <class F>
void stoppable_for(std::size_t n, F&& body, const StopPoll& poll) {
  if (!poll) return parallel_for(n, body);
  const bool completed = watched_fan_out(
      n, n, [] { return 0; }, [&](int&, std::size_t i) { body(i); }, poll);
  if (!completed) throw Stopped{};
}

}  // namespace pelmor
