// The watched fan-out: every item once, a stop asked by the watcher, and a worker's exception.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/pool.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

TEST(WatchedFanOut, RunsEveryItemOnceWithAStatePerTask) {
  for (std::size_t max_tasks : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    std::vector<std::atomic<int>> runs(500);
    std::atomic<int> states{0};
    bool done = watched_fan_out(
        runs.size(), max_tasks, [&] { return ++states; },
        [&](int&, std::size_t i) { ++runs[i]; }, [] { return false; }, 1ms);
    EXPECT_TRUE(done);
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_GE(states.load(), 1);
    EXPECT_LE(static_cast<std::size_t>(states.load()), std::min(max_tasks, pool_concurrency()));
  }
}

TEST(WatchedFanOut, AStopFromTheWatcherLeavesTheRestUnrun) {
  std::atomic<std::size_t> ran{0};
  int polls = 0;
  bool done = watched_fan_out(
      100000, 2, [] { return 0; },
      [&](int&, std::size_t) {
        std::this_thread::sleep_for(1ms);
        ++ran;
      },
      [&] { return ++polls == 2; }, 5ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(polls, 2);  // not asked again once stopping
  EXPECT_LT(ran.load(), 100000u);
}

TEST(WatchedFanOut, AWorkersExceptionReachesTheCaller) {
  EXPECT_THROW(watched_fan_out(
                   1000, 4, [] { return 0; },
                   [&](int&, std::size_t i) {
                     if (i == 10) throw std::runtime_error("item 10");
                   },
                   [] { return false; }),
               std::runtime_error);
}

}  // namespace
}  // namespace pelmor
