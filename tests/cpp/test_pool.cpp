// The watched fan-out: every item once, a stop asked by the watcher, and a worker's exception; the stoppable loop;
// and every fan-out in a process forked from one whose pool has run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/pool.h"

namespace pelmor {
namespace pool_tests {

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

TEST(StoppableFor, RunsEveryItemUnlessItsPollStopsIt) {
  for (bool polled : {false, true}) {
    std::vector<std::atomic<int>> runs(300);
    const StopPoll never = [] { return false; };
    stoppable_for(runs.size(), [&](std::size_t i) { ++runs[i]; }, polled ? never : StopPoll{});
    for (auto& r : runs) EXPECT_EQ(r.load(), 1) << polled;
  }
  // A stop must not pass for a finished loop: the caller would use rows that were never computed.
  std::atomic<std::size_t> ran{0};
  int polls = 0;
  EXPECT_THROW(stoppable_for(
                   100000,
                   [&](std::size_t) {
                     std::this_thread::sleep_for(1ms);
                     ++ran;
                   },
                   [&] { return ++polls == 2; }),
               Stopped);
  EXPECT_LT(ran.load(), 100000u);
}

// Fork keeps only the calling thread, so the child runs every fan-out itself; a watched one still looks at its poll
// no sooner than its period and stops when told (Ctrl-C in a multiprocessing worker).
TEST(ForkedProcess, FanOutsRunOnTheCallingThreadAndStillStop) {
  parallel_for(8, [](std::size_t) {});  // the pool exists before the fork
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's exit code is the number of its first failed check.
    int failed = 0;
    const auto check = [&](bool ok, int code) {
      if (!ok && failed == 0) failed = code;
    };
    check(pool_forked() && pool_concurrency() == 1, 1);
    const auto caller = std::this_thread::get_id();
    std::vector<int> runs(100);
    bool elsewhere = false;
    parallel_for(runs.size(), [&](std::size_t i) {
      ++runs[i];
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
    check(std::count(runs.begin(), runs.end(), 1) == 100 && !elsewhere, 2);
    int a = 0, b = 0;
    parallel_invoke([&] { ++a; }, [&] { ++b; });
    check(a == 1 && b == 1, 3);

    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration first_look{};
    int polls = 0;
    std::size_t ran = 0;
    const bool done = watched_fan_out(
        2000, 4, [] { return 0; },
        [&](int&, std::size_t) {
          std::this_thread::sleep_for(1ms);
          ++ran;
        },
        [&] {
          if (++polls == 1) first_look = std::chrono::steady_clock::now() - start;
          return polls == 2;
        },
        20ms);
    check(!done && polls == 2 && ran < 2000, 4);
    check(first_look >= 20ms, 5);

    std::vector<int> all(50);
    stoppable_for(all.size(), [&](std::size_t i) { ++all[i]; }, [] { return false; });
    check(std::count(all.begin(), all.end(), 1) == 50, 6);
    int asks = 0;
    try {
      stoppable_for(
          2000, [](std::size_t) { std::this_thread::sleep_for(1ms); }, [&] { return ++asks == 2; });
      check(false, 7);
    } catch (const Stopped&) {
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's first failed check";
}

}  // namespace pool_tests
}  // namespace pelmor
