// The arithmetic both of the bar's gates share: a token bucket that holds up
// to a burst of tokens, earns one per whole interval and carries the part of
// an interval not yet used.  Pure, so that the tick gate can keep its state
// in atomics and the redraw limiter in plain members.
#pragma once

#include <algorithm>
#include <cstdint>

namespace rowmerge::progress {

struct Refill {
  bool allowed;            // a token was there (or earned) and is taken
  std::uint64_t tokens;    // left after taking it; unchanged when refused
  std::uint64_t carry_ns;  // of the time since the mark, what earned nothing: the new mark lies this far back
};

// The bucket holding `tokens` (at most `burst`), `elapsed_ns` after its
// mark, asked for one token.
constexpr Refill refill(std::uint64_t tokens, std::uint64_t elapsed_ns, std::uint64_t interval_ns,
                        std::uint64_t burst) noexcept {
  if (tokens == 0 && elapsed_ns < interval_ns) return {false, tokens, 0};
  const std::uint64_t earned = elapsed_ns / interval_ns;
  return {true, std::min<std::uint64_t>(tokens + earned - 1, burst), elapsed_ns % interval_ns};
}

}  // namespace rowmerge::progress
