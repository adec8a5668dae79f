#include "pool/for_each.hpp"

#include <exception>

#include "pool/join.hpp"

namespace rowmerge::pool {
namespace {

void run_piece(Registry& registry, std::uint64_t begin, std::uint64_t len, bool moved, Splitter splitter,
               FunctionRef<void(std::uint64_t)> work) {
  if (!splitter.try_split(len, moved)) {
    for (std::uint64_t id = begin; id < begin + len; ++id) work(id);
    return;
  }
  const std::uint64_t mid = len / 2;
  join_context(
      registry, [&](bool left_moved) { run_piece(registry, begin, mid, left_moved, splitter, work); },
      [&](bool right_moved) { run_piece(registry, begin + mid, len - mid, right_moved, splitter, work); });
}

// run_piece as the lone worker of a one-thread pool runs it.  join_context
// there runs `a`, then pops `b` back from its own queue and runs it inline,
// as moved only when the join was handed in from outside (`handed_in`, the
// first split).  When `a` fails, the worker runs `b` from its queue, which
// counts as moved, drops `b`'s own failure and rethrows `a`'s.
void run_piece_alone(std::uint64_t begin, std::uint64_t len, bool moved, Splitter splitter, bool handed_in,
                     FunctionRef<void(std::uint64_t)> work) {
  if (!splitter.try_split(len, moved)) {
    for (std::uint64_t id = begin; id < begin + len; ++id) work(id);
    return;
  }
  const std::uint64_t mid = len / 2;
  std::exception_ptr failure;
  try {
    run_piece_alone(begin, mid, handed_in, splitter, false, work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    run_piece_alone(begin + mid, len - mid, handed_in, splitter, false, work);
    return;
  }
  std::exception_ptr dropped;  // the left piece's failure has the lower id
  try {
    run_piece_alone(begin + mid, len - mid, true, splitter, false, work);
  } catch (...) {
    dropped = std::current_exception();
  }
  std::rethrow_exception(failure);
}

}  // namespace

void for_each_id(Registry& registry, std::uint64_t count, FunctionRef<void(std::uint64_t)> work) {
  if (registry.num_threads() == 1 && WorkerThread::current_of(registry) == nullptr) {
    run_piece_alone(0, count, false, Splitter(1), true, work);
    return;
  }
  for_each_id_on_workers(registry, count, work);
}

void for_each_id_on_workers(Registry& registry, std::uint64_t count, FunctionRef<void(std::uint64_t)> work) {
  run_piece(registry, 0, count, false, Splitter(registry.num_threads()), work);
}

}  // namespace rowmerge::pool
