/*
 * Gates redraws through refill. A reading before prev_ is refused, and on success prev_ is set
 * back by the leftover carry.
 */
#include "progress/rate_limiter.hpp"

#include "progress/token_bucket.hpp"

namespace rowmerge::progress {

bool RateLimiter::allow(Instant now) noexcept {
  if (now < prev_) return false;
  const Refill r = refill(capacity_, nanos_between(prev_, now), std::uint64_t{interval_ms_} * 1'000'000, kCapacity);
  if (!r.allowed) return false;
  capacity_ = static_cast<std::uint8_t>(r.tokens);
  prev_ = now - std::chrono::nanoseconds(r.carry_ns);
  return true;
}

}  // namespace rowmerge::progress
