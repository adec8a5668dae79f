#include "pool/for_each.hpp"

#include <exception>

#include "pool/join.hpp"

namespace rowmerge::pool {
namespace {

// The ids of an unsplit piece, each one after a look at the stop request.
void run_ids(std::uint64_t begin, std::uint64_t len, FunctionRef<void(std::uint64_t)> work, StopRequest* stop) {
  for (std::uint64_t id = begin; id < begin + len; ++id) {
    if (stop != nullptr && stop->at_piece()) return;
    work(id);
  }
}

void run_piece(Registry& registry, std::uint64_t begin, std::uint64_t len, bool moved, Splitter splitter,
               FunctionRef<void(std::uint64_t)> work, StopRequest* stop) {
  if (!splitter.try_split(len, moved)) {
    run_ids(begin, len, work, stop);
    return;
  }
  const std::uint64_t mid = len / 2;
  join_context(
      registry, [&](bool left_moved) { run_piece(registry, begin, mid, left_moved, splitter, work, stop); },
      [&](bool right_moved) { run_piece(registry, begin + mid, len - mid, right_moved, splitter, work, stop); },
      stop);
}

// run_piece as the lone worker of a one-thread pool runs it.  join_context
// there runs `a`, then pops `b` back from its own queue and runs it inline,
// as moved only when the join was handed in from outside (`handed_in`, the
// first split).  When `a` fails, the worker runs `b` from its queue, which
// counts as moved, drops `b`'s own failure and rethrows `a`'s.
// The caller, doing all the work, polls the stop request between ids.
void run_piece_alone(std::uint64_t begin, std::uint64_t len, bool moved, Splitter splitter, bool handed_in,
                     FunctionRef<void(std::uint64_t)> work, StopRequest* stop) {
  if (!splitter.try_split(len, moved)) {
    run_ids(begin, len, work, stop);
    return;
  }
  const std::uint64_t mid = len / 2;
  std::exception_ptr failure;
  try {
    run_piece_alone(begin, mid, handed_in, splitter, false, work, stop);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    run_piece_alone(begin + mid, len - mid, handed_in, splitter, false, work, stop);
    return;
  }
  std::exception_ptr dropped;  // the left piece's failure has the lower id
  try {
    run_piece_alone(begin + mid, len - mid, true, splitter, false, work, stop);
  } catch (...) {
    dropped = std::current_exception();
  }
  std::rethrow_exception(failure);
}

}  // namespace

void for_each_id(Registry& registry, std::uint64_t count, FunctionRef<void(std::uint64_t)> work) {
  for_each_id(registry, count, work, nullptr);
}

void for_each_id(Registry& registry, std::uint64_t count, FunctionRef<void(std::uint64_t)> work, StopRequest* stop) {
  // A stop already requested runs no id, however soon the workers would
  // otherwise take the first pieces (the caller may not be scheduled
  // again before they have taken them all).
  if (stop != nullptr && stop->at_piece()) stop->throw_if_requested();
  if (registry.num_threads() == 1 && WorkerThread::current_of(registry) == nullptr) {
    run_piece_alone(0, count, false, Splitter(1), true, work, stop);
  } else {
    run_piece(registry, 0, count, false, Splitter(registry.num_threads()), work, stop);
  }
  if (stop != nullptr) stop->throw_if_requested();
}

void for_each_id_on_workers(Registry& registry, std::uint64_t count, FunctionRef<void(std::uint64_t)> work) {
  run_piece(registry, 0, count, false, Splitter(registry.num_threads()), work, nullptr);
}

}  // namespace rowmerge::pool
