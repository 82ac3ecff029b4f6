#include "pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace pelmor {

namespace {

// One slot per processor, none kept for the thread that submits work: a watched fan-out leaves the calling
// thread waiting, so the scheduler gets one more thread than the processors to let the workers fill every slot.
struct Pool {
  int slots = std::max(1, tbb::info::default_concurrency());
  tbb::global_control threads{tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(slots) + 1};
  tbb::task_arena arena{slots, 0};  // initialised lazily by its first use
};

// Set in the child of a fork that happens once the pool exists (a fork before then gives the child a pool of its
// own on first use).
std::atomic<bool> forked{false};

// Never destroyed: a daemon thread can still be inside a call, queueing work, while the process exits; an arena
// torn down under it would be set up again without the scheduler's limit (and say so on stderr).
Pool& the_pool() {
  static Pool* p = [] {
    pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); });
    return new Pool;
  }();
  return *p;
}

// Items one at a time on the calling thread, the poll asked between them.
bool run_here(ItemClaims& claims, const std::function<void(ItemClaims&)>& task, const std::function<bool()>& poll,
              std::chrono::milliseconds period) {
  claims.watch(poll, period);
  std::exception_ptr error;
  try {
    task(claims);
  } catch (...) {
    error = std::current_exception();
  }
  if (claims.stopped_by_watch()) return false;
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace

tbb::task_arena& pool() { return the_pool().arena; }

bool pool_forked() { return forked.load(std::memory_order_relaxed); }

std::size_t pool_concurrency() { return pool_forked() ? 1 : static_cast<std::size_t>(the_pool().slots); }

bool watched_run(std::size_t tasks, ItemClaims& claims, const std::function<void(ItemClaims&)>& task,
                 const std::function<bool()>& poll, std::chrono::milliseconds period) {
  if (pool_forked()) return run_here(claims, task, poll, period);
  std::mutex m;
  std::condition_variable ended;
  std::size_t running = 0;
  std::exception_ptr error;
  bool queued_all = true;
  for (std::size_t t = 0; t < tasks && queued_all; ++t) {
    {
      std::lock_guard lock(m);
      ++running;
    }
    auto run = [&] {
      try {
        task(claims);
      } catch (...) {
        claims.stop();
        std::lock_guard lock(m);
        if (!error) error = std::current_exception();
      }
      // Notified under the lock: the waiter may return and drop everything here as soon as it is released.
      std::lock_guard lock(m);
      if (--running == 0) ended.notify_all();
    };
    try {
      pool().enqueue(run);
    } catch (...) {
      // The tasks already queued still read this frame: stop them and wait for them below.
      claims.stop();
      queued_all = false;
      std::lock_guard lock(m);
      --running;
      if (!error) error = std::current_exception();
    }
  }
  bool stopped = false;
  std::unique_lock lock(m);
  while (!ended.wait_for(lock, period, [&] { return running == 0; })) {
    if (stopped) continue;
    lock.unlock();
    if (poll()) {
      stopped = true;
      claims.stop();
    }
    lock.lock();
  }
  if (stopped) return false;
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace pelmor
