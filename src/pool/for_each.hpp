// The parallel for-each over ids 0 .. count-1.
//
// The range is halved recursively, steered by a split budget b that starts
// at T (the pool's thread count): a piece that was moved to another thread
// resets it to max(T, b / 2) and splits; otherwise a budget of 0 stops the
// splitting and anything else is halved and splits.  Both halves of the
// first split count as moved, since they reach the pool from outside.
//
// Failures: an unsplit piece stops at its first failing id; every other
// piece still runs to its end; of several failures, the lowest id's is
// rethrown on the calling thread.  With fewer than 2 ids the calling thread
// does the work itself.
//
// Stopping: with a StopRequest (pool/stop.hpp), every thread looks at it
// before each id; once a stop is requested no id is started, those started
// run to their end, and the for-each raises Interrupted on the calling
// thread, unless a failure of an id comes first.
//
// On a pool of one thread, a caller from outside the pool also does the work
// itself: the pieces, their order and what still runs after a failure are
// exactly those the lone worker would run (nobody could steal from it), and
// the caller neither wakes the worker nor waits to be woken.  Those two
// hand-overs cost microseconds on an idle machine, but up to a scheduler
// time slice each where every core is busy, as when every core runs a
// worker process that merges with one thread.
#pragma once

#include <cstdint>

#include "common/function_ref.hpp"
#include "pool/registry.hpp"
#include "pool/stop.hpp"

namespace rowmerge::pool {

// The split budget.
class Splitter {
 public:
  explicit Splitter(std::uint32_t num_threads) noexcept : splits_(num_threads), num_threads_(num_threads) {}

  // Whether a piece of `len` ids splits; reduces the budget when it does.
  bool try_split(std::uint64_t len, bool moved) noexcept {
    if (len < 2) return false;
    if (moved) {
      splits_ = splits_ / 2 > num_threads_ ? splits_ / 2 : num_threads_;
      return true;
    }
    if (splits_ == 0) return false;
    splits_ /= 2;
    return true;
  }

  std::uint32_t budget() const noexcept { return splits_; }

 private:
  std::uint32_t splits_;
  std::uint32_t num_threads_;
};

void for_each_id(Registry& registry, std::uint64_t count, FunctionRef<void(std::uint64_t)> work);
void for_each_id(Registry& registry, std::uint64_t count, FunctionRef<void(std::uint64_t)> work, StopRequest* stop);

// The same for-each always handed to the pool's workers, a pool of one
// thread included: what for_each_id does on a one-thread pool is measured
// against it.
void for_each_id_on_workers(Registry& registry, std::uint64_t count, FunctionRef<void(std::uint64_t)> work);

}  // namespace rowmerge::pool
