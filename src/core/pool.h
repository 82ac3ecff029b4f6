// The process-wide work-stealing pool. Created on first use with one worker per processor; every parallel
// fan-out of the system runs here and writes its results by item index, so nothing depends on scheduling.
#pragma once

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace pelmor {

tbb::task_arena& pool();

// Runs body(i) for every i in [0, n) on the pool and returns when all are done. The first exception thrown by an
// item is rethrown here. The fan-out is isolated: a thread waiting in it only runs items of this fan-out.
template <class F>
void parallel_for(std::size_t n, F&& body) {
  if (n == 0) return;
  pool().execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
      });
    });
  });
}

// Scratch owned by one worker and reused across the items it runs.
template <class S>
using PerWorker = tbb::enumerable_thread_specific<S>;

}  // namespace pelmor
