// The hand-over from piece to piece: every piece gets the link of the pieces
// before it, and a failed piece releases everyone behind it.  (Which tables
// count as in order is the driver's tests' business.)
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "driver/piece_chain.hpp"

namespace rowmerge::driver {
namespace {

using merge::PointIndex;
using merge::SurvivorIndex;

SurvivorIndex::Summary piece(PointIndex kept, std::uint32_t first, std::uint32_t last, bool ascending = true) {
  return {kept, first, last, ascending};
}

TEST(PieceChain, WaitersGetTheLinkBeforeThemOrLearnOfAnAbandonedPiece) {
  constexpr std::size_t kPieces = 64;
  for (const bool fail : {false, true}) {
    PieceChain chain(kPieces);
    std::vector<int> outcome(kPieces, -1);
    std::vector<std::thread> threads;
    // Every piece on its own thread, started from the last: all but piece 0
    // wait for the one before.
    for (std::size_t p = kPieces; p-- > 0;) {
      threads.emplace_back([&, p] {
        const std::optional<ChainLink> before = chain.wait_before(p);
        if (!before || (fail && p == kPieces / 2)) {
          outcome[p] = 0;
          chain.abandon(p);
          return;
        }
        outcome[p] = static_cast<int>(before->kept);
        chain.link(p, extend(*before, piece(1, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(p))));
      });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t p = 0; p < kPieces; ++p) {
      const bool lost = fail && p >= kPieces / 2;
      EXPECT_EQ(outcome[p], lost ? 0 : static_cast<int>(p)) << p;
    }
    if (!fail) {
      EXPECT_EQ(chain.wait_before(kPieces)->kept, kPieces);
    }
  }
}

// A piece whose work fails, or that follows an abandoned one, is abandoned
// by its hold alone; a linked piece keeps its link.
TEST(PieceChain, AHoldAbandonsItsPieceUnlessLinked) {
  PieceChain chain(4);
  {
    PieceHold hold(chain, 0);
    hold.link(extend(*chain.wait_before(0), piece(3, 0, 0)));
  }
  ASSERT_TRUE(chain.wait_before(1).has_value());
  EXPECT_EQ(chain.wait_before(1)->kept, 3u) << "a linked piece stays linked when its hold ends";
  try {
    PieceHold hold(chain, 1);
    throw std::runtime_error("the scan of piece 1 failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(chain.wait_before(2).has_value());
  // Piece 2's thread learns of it and leaves: piece 3 must not wait for ever.
  std::thread behind([&] {
    PieceHold hold(chain, 2);
    if (chain.wait_before(2)) hold.link(ChainLink{});
  });
  behind.join();
  EXPECT_FALSE(chain.wait_before(3).has_value());
}

}  // namespace
}  // namespace rowmerge::driver
