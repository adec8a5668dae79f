/*
 * Gates ticks from any thread through refill, with a one-millisecond interval and a kTickBurst
 * cap, using the time since start_ past the stored mark.
 */
#include "progress/shared_position.hpp"

#include "progress/token_bucket.hpp"

namespace rowmerge::progress {

bool SharedPosition::allow_tick(Instant now) noexcept {
  if (now < start_) return false;
  const std::uint64_t elapsed = nanos_between(start_, now);
  const std::uint64_t mark = mark_ns_.load(std::memory_order_relaxed);
  const Refill r = refill(capacity_.load(std::memory_order_relaxed), elapsed > mark ? elapsed - mark : 0, 1'000'000,
                          kTickBurst);
  if (!r.allowed) return false;
  capacity_.store(static_cast<std::uint8_t>(r.tokens), std::memory_order_relaxed);
  // Holding the mark back by the carry lets leftover time count toward the next tick.
  mark_ns_.store(elapsed - r.carry_ns, std::memory_order_relaxed);
  return true;
}

}  // namespace rowmerge::progress
