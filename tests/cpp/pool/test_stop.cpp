// Stopping a for-each part-way: how soon, what still runs, and the pool
// afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pool/pool.hpp"

namespace rowmerge::pool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ids that each take about a millisecond, counted as they start and end.
struct SlowIds {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> finished{0};
  std::vector<std::atomic<std::uint32_t>> runs;

  explicit SlowIds(std::uint64_t count) : runs(count) {}

  void operator()(std::uint64_t id) {
    started.fetch_add(1, std::memory_order_relaxed);
    runs[id].fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(1ms);
    finished.fetch_add(1, std::memory_order_relaxed);
  }
};

// A check that says yes once `after` ids have finished, remembering when it
// first did and which threads ran it.
struct StopAfter {
  const SlowIds& ids;
  std::uint64_t after;
  std::atomic<int> calls{0};
  std::atomic<bool> off_caller{false};
  std::thread::id caller = std::this_thread::get_id();
  Clock::time_point said_yes{};

  bool operator()() {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (std::this_thread::get_id() != caller) off_caller.store(true, std::memory_order_relaxed);
    if (ids.finished.load(std::memory_order_relaxed) < after) return false;
    if (said_yes == Clock::time_point{}) said_yes = Clock::now();
    return true;
  }
};

// Every id of a later for-each on the same pool runs exactly once.
void expect_pool_still_works(Registry& registry) {
  constexpr std::uint64_t kCount = 5000;
  std::vector<std::atomic<std::uint32_t>> runs(kCount);
  for_each_id(registry, kCount, [&](std::uint64_t id) { runs[id].fetch_add(1, std::memory_order_relaxed); });
  for (std::uint64_t id = 0; id < kCount; ++id) ASSERT_EQ(runs[id].load(std::memory_order_relaxed), 1u) << id;
}

TEST(Stop, ACheckTurningTrueStopsEveryPoolSizeSoonWithEveryStartedIdFinished) {
  for (std::uint32_t threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    Registry registry(ThreadPoolBuilder{threads});
    constexpr std::uint64_t kCount = 20000;  // 20 s of ids on one thread: far beyond the bound
    SlowIds ids(kCount);
    StopAfter check{ids, 30};
    StopRequest stop(check);
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(for_each_id(registry, kCount, std::ref(ids), &stop), Interrupted);
    const Clock::time_point end = Clock::now();

    ASSERT_NE(check.said_yes, Clock::time_point{});
    // The check's interval and an id in hand on each thread, with ample room
    // for a loaded machine and sanitizers.
    EXPECT_LT(end - check.said_yes, 2s);
    EXPECT_LT(end - start, 10s);
    EXPECT_TRUE(stop.requested());
    EXPECT_FALSE(check.off_caller.load(std::memory_order_relaxed)) << "the check ran on a worker";
    EXPECT_EQ(ids.started.load(std::memory_order_relaxed), ids.finished.load(std::memory_order_relaxed));
    EXPECT_GE(ids.finished.load(std::memory_order_relaxed), 30u);
    EXPECT_LT(ids.finished.load(std::memory_order_relaxed), kCount);
    for (std::uint64_t id = 0; id < kCount; ++id) ASSERT_LE(ids.runs[id].load(std::memory_order_relaxed), 1u) << id;
    expect_pool_still_works(registry);
  }
}

TEST(Stop, ACheckThatNeverSaysYesIsPolledWhileWaitingAndEveryIdRuns) {
  for (std::uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    Registry registry(ThreadPoolBuilder{threads});
    constexpr std::uint64_t kCount = 300;  // about 0.3 s of ids on one thread
    SlowIds ids(kCount);
    StopAfter check{ids, kCount + 1};
    StopRequest stop(check, 5ms);
    for_each_id(registry, kCount, std::ref(ids), &stop);
    EXPECT_FALSE(stop.requested());
    EXPECT_FALSE(check.off_caller.load(std::memory_order_relaxed));
    EXPECT_GE(check.calls.load(std::memory_order_relaxed), 3) << "polled at its interval, not only at the start";
    for (std::uint64_t id = 0; id < kCount; ++id) ASSERT_EQ(ids.runs[id].load(std::memory_order_relaxed), 1u) << id;
  }
}

TEST(Stop, AStopAlreadyRequestedRunsNoIdAndAFailureStillWins) {
  Registry registry(ThreadPoolBuilder{2});
  auto yes = [] { return true; };
  StopRequest stop(yes);
  std::atomic<int> ran{0};
  EXPECT_THROW(for_each_id(registry, 1000, [&](std::uint64_t) { ran.fetch_add(1, std::memory_order_relaxed); }, &stop),
               Interrupted);
  EXPECT_EQ(ran.load(std::memory_order_relaxed), 0);

  // A failure of an id is reported, not the stop that came after it.
  std::atomic<bool> failed{false};
  auto after_failure = [&] { return failed.load(std::memory_order_relaxed); };
  StopRequest later(after_failure, 1ms);
  EXPECT_THROW(for_each_id(registry, 1000,
                           [&](std::uint64_t id) {
                             if (id == 0) {
                               failed.store(true, std::memory_order_relaxed);
                               throw std::runtime_error("id 0");
                             }
                             std::this_thread::sleep_for(1ms);
                           },
                           &later),
               std::runtime_error);
  expect_pool_still_works(registry);
}

TEST(Stop, APollingWaitRunsThePollUntilTheLatchIsSetAndCanBeUsedAgain) {
  LockLatch latch;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> polls{0};
    std::thread setter([&] {
      std::this_thread::sleep_for(60ms);
      latch.set();
    });
    latch.spin_wait_polling_and_reset(50us, 5ms, [&] { polls.fetch_add(1, std::memory_order_relaxed); });
    setter.join();
    EXPECT_GE(polls.load(std::memory_order_relaxed), 2) << round;
  }
  // Set before the wait: no poll, no block.
  latch.set();
  int polls = 0;
  latch.spin_wait_polling_and_reset(50us, 5ms, [&] { ++polls; });
  EXPECT_EQ(polls, 0);
}

}  // namespace
}  // namespace rowmerge::pool
