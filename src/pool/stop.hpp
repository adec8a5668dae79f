// Stopping a for-each part-way at its caller's request.
//
// The thread that makes a StopRequest is the caller: it alone runs the
// check, at least every `interval` while it waits for the pool and between
// the pieces it runs itself (on a pool of one thread it runs them all), so
// the check may rely on that thread's context, such as an interpreter lock
// it holds.  Once the check says yes, every thread finishes the piece in
// hand and takes no other, and the for-each raises Interrupted on the
// caller.  The check must not throw: the caller runs it with work in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "common/function_ref.hpp"
#include "common/interrupted.hpp"

namespace rowmerge::pool {

// Short against the 0.2 s in which a merge should stop, long against the
// cost of a check that looks at a flag.
inline constexpr std::chrono::milliseconds kStopPollInterval{20};

class StopRequest {
 public:
  explicit StopRequest(FunctionRef<bool()> should_stop,
                       std::chrono::nanoseconds interval = kStopPollInterval) noexcept
      : should_stop_(should_stop),
        caller_(std::this_thread::get_id()),
        interval_(interval),
        next_poll_(std::chrono::steady_clock::time_point::min()) {}
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  std::chrono::nanoseconds interval() const noexcept { return interval_; }

  // The caller, waiting: runs the check unless a stop is already requested.
  void poll() noexcept {
    if (requested()) return;
    next_poll_ = std::chrono::steady_clock::now() + interval_;
    // Only the caller writes the flag; the workers need no data with it.
    if (should_stop_()) requested_.store(true, std::memory_order_relaxed);
  }

  // The caller: runs the check when it is due (the first time at once).
  void poll_if_due() noexcept {
    if (std::chrono::steady_clock::now() >= next_poll_) poll();
  }

  // Any thread, before it takes a piece: whether to take none.
  bool at_piece() noexcept {
    if (std::this_thread::get_id() == caller_) poll_if_due();
    return requested();
  }

  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

  // The caller, once the pool is done with its work.
  void throw_if_requested() const {
    if (requested()) throw Interrupted();
  }

 private:
  FunctionRef<bool()> should_stop_;
  std::thread::id caller_;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_poll_;  // the caller's alone
  std::atomic<bool> requested_{false};
};

}  // namespace rowmerge::pool
