/*
 * Drives a ProgressBar with a FakeClock and FakeTerminal and compares the captured bytes with
 * expected lines built by plain_line and space padding. A frame is padded to whole terminal rows.
 * For example, a 64-column line gets 16 spaces on the default 80 columns, and a 66-column line on
 * 50 columns gets 34 spaces to fill two rows. The tests cover when frames are drawn and
 * rate-limited, how erases cover wrapped rows, and what release writes after a finish, an unwind
 * or a poisoned lock. They also check that visibility is decided once, when the bar is created.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <stdexcept>

#include "common/abort.hpp"
#include "common/messages.hpp"

#include "fakes.hpp"
#include "frame_text.hpp"
#include "progress/progress_bar.hpp"
#include "progress/text.hpp"
#include "quiet_aborts.hpp"

namespace rowmerge::progress {
namespace {

using namespace testing;
using std::chrono::milliseconds;

struct Rig {
  FakeClock clock;
  FakeTerminal term;
};

void give_layout(ProgressBar& bar) { bar.set_style(ProgressStyle::with_template(kLayout)); }

// Each search restarts one byte after the last match, so overlapping matches are counted too.
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(Frames, NothingRowsThenOneFrameAtFinish) {
  Rig r;
  {
    // A bar of length 0 draws nothing until finish. Its final frame shows the bar full, with all
    // 40 cells.
    ProgressBar bar(0, r.clock, r.term);
    give_layout(bar);
    EXPECT_EQ(r.term.captured(), "") << "creation draws nothing";
    bar.finish();
    EXPECT_EQ(bar.position(), 0u);
  }
  EXPECT_EQ(r.term.captured(), plain_line(" ", "00:00:00", 40, "0/0", "0s") + std::string(16, ' '));
}

TEST(Frames, OneRowDrawsAtItsIncrementAndIsReplacedByTheFinalFrame) {
  Rig r;
  r.term.color = true;
  {
    ProgressBar bar(1, r.clock, r.term);
    give_layout(bar);
    bar.inc(1);
    r.clock.advance(std::chrono::seconds(3));
    bar.finish();
  }
  // The full bar is 40 cells in the filled colour, then the empty-part colour with no cells, then
  // resets.
  const std::string full = "\x1b[36m" + repeat("\u2588", 40) + "\x1b[34m\x1b[0m\x1b[0m";
  const std::string first = "\x1b[32m\u2801\x1b[0m [00:00:00] [" + full + "] 1/1 (0s)" + std::string(16, ' ');
  // The final frame replaces the spinner with a space and shows the 3 seconds that passed.
  const std::string last = "\x1b[32m \x1b[0m [00:00:03] [" + full + "] 1/1 (0s)" + std::string(16, ' ');
  EXPECT_EQ(r.term.captured(), first + kErase + last);
}

TEST(Frames, RemainingTimeComesFromTheEstimateAndElapsedShowsDays) {
  Rig r;
  ProgressBar bar(100, r.clock, r.term);
  give_layout(bar);
  r.clock.advance(std::chrono::seconds(1));
  bar.inc(1);  // one step a second: 99 s left, shown as 2m
  EXPECT_EQ(r.term.captured(), plain_line("\u2801", "00:00:01", 0, "1/100", "2m") + std::string(14, ' '));
  // 1 + 90060 = 90061 seconds, which is 86400 + 3600 + 60 + 1 and so is shown as 1d 01:01:01. The
  // longer elapsed field leaves only 9 spaces of padding.
  r.clock.advance(std::chrono::seconds(90'060));
  bar.finish();
  const std::string all = r.term.captured();
  EXPECT_TRUE(all.ends_with(kErase + plain_line(" ", "1d 01:01:01", 40, "100/100", "0s") + std::string(9, ' ')))
      << all;
}

TEST(Frames, AWideFrameWrapsAndTheNextOneErasesBothRows) {
  Rig r;
  r.term.term_size = TermSize{50, 24};
  ProgressBar bar(100, r.clock, r.term);
  give_layout(bar);
  bar.inc(1);
  bar.inc(1);
  const std::string one = plain_line("\u2801", "00:00:00", 0, "1/100", "0s");
  const std::string two = plain_line("\u2809", "00:00:00", 0, "2/100", "0s");
  ASSERT_EQ(measure_text_width(one), 66u);
  // The second erase moves up a row, clears it, moves down, clears that row and moves back up. It
  // covers both rows of the wrapped first frame before the second frame is written.
  EXPECT_EQ(r.term.captured(), one + std::string(34, ' ') + "\x1b[1A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1A" + two +
                                   std::string(34, ' '));
}

TEST(Frames, AFrameTallerThanTheTerminalIsLeftOut) {
  Rig r;
  r.term.term_size = TermSize{50, 1};
  ProgressBar bar(100, r.clock, r.term);
  give_layout(bar);
  bar.inc(1);
  bar.inc(1);
  // On a one-row terminal the two-row frame does not fit. Because nothing was drawn, the next
  // frame must not start with an erase.
  EXPECT_EQ(r.term.captured(), "") << "neither a line nor an erase of a frame never written";
  r.term.term_size = TermSize{50, 2};
  bar.inc(1);
  EXPECT_EQ(r.term.captured(), plain_line("\u2819", "00:00:00", 1, "3/100", "0s") + std::string(34, ' '));
}

TEST(Frames, AFailedWriteKeepsTheRowsOfTheLastFrame) {
  Rig r;
  r.term.term_size = TermSize{50, 24};
  ProgressBar bar(100, r.clock, r.term);
  give_layout(bar);
  bar.inc(1);  // two rows
  r.term.fail_writes = true;
  bar.inc(1);  // dropped
  r.term.fail_writes = false;
  r.term.term_size = TermSize{100, 24};
  bar.inc(1);
  const std::string all = r.term.captured();
  const std::string third = plain_line("\u2819", "00:00:00", 1, "3/100", "0s") + std::string(34, ' ');
  // The dropped write does not replace the row count of the last frame that was drawn. So after
  // widening, the third frame still erases the two rows of the first frame.
  EXPECT_TRUE(all.ends_with("\x1b[1A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1A" + third)) << all;
  EXPECT_EQ(bar.position(), 3u);
}

TEST(Frames, IncrementsTickInBurstsAndFramesAreRateLimited) {
  Rig r;
  ProgressBar bar(100'000, r.clock, r.term);
  give_layout(bar);
  // Each frame holds exactly one ")", the one closing the remaining-time field.
  const auto frames = [&] { return count(r.term.captured(), ")"); };
  for (int i = 0; i < 100; ++i) bar.inc(1);
  EXPECT_EQ(frames(), 10u) << "ten ticks in the first burst";
  for (int ms = 1; ms <= 49; ++ms) {
    r.clock.advance(milliseconds(1));
    for (int i = 0; i < 10; ++i) bar.inc(1);
  }
  EXPECT_EQ(frames(), 20u) << "one tick a millisecond, until the redraw burst of 20 is spent";
  r.clock.advance(milliseconds(1));
  bar.inc(1);
  EXPECT_EQ(frames(), 21u) << "the next frame 50 ms after the start";
  r.clock.advance(milliseconds(1));
  bar.inc(1);
  EXPECT_EQ(frames(), 21u);
  // 100 increments in the first burst, 49 * 10 over the next 49 ms, and one at each of the last
  // two steps: 592.
  EXPECT_EQ(bar.position(), 100u + 490 + 2);
  bar.finish();
  EXPECT_EQ(frames(), 22u) << "the final frame is never held back";
  EXPECT_TRUE(r.term.captured().ends_with("] 100000/100000 (0s)" + std::string(6, ' ')));
}

TEST(Frames, ClockGoingBackwardsNeitherTicksNorDraws) {
  Rig r;
  ProgressBar bar(10, r.clock, r.term);
  give_layout(bar);
  // Increments still count when the clock goes back, but no tick or frame happens.
  r.clock.advance(-milliseconds(5));
  bar.inc(1);
  EXPECT_EQ(bar.position(), 1u);
  EXPECT_EQ(r.term.captured(), "");
}

TEST(Release, UnfinishedBarClearsItsFrame) {
  Rig r;
  {
    ProgressBar bar(10, r.clock, r.term);
    give_layout(bar);
    bar.inc(1);
  }
  // Dropping an unfinished bar writes an erase after its last frame.
  EXPECT_EQ(r.term.captured(), plain_line("\u2801", "00:00:00", 4, "1/10", "0s") + std::string(15, ' ') + kErase);
}

TEST(Release, UnwindingLeavesTheLastFrameAndAFinishedBarDrawsNoMore) {
  Rig r;
  const std::string frame = plain_line("\u2801", "00:00:00", 4, "1/10", "0s") + std::string(15, ' ');
  try {
    ProgressBar bar(10, r.clock, r.term);
    give_layout(bar);
    bar.inc(1);
    throw std::runtime_error("a merge step failed");
  } catch (const std::runtime_error&) {
  }
  // A bar destroyed while an exception unwinds leaves its last frame and writes no erase.
  EXPECT_EQ(r.term.captured(), frame);

  Rig f;
  {
    ProgressBar bar(1, f.clock, f.term);
    give_layout(bar);
    bar.finish();
  }
  // After finish, release writes nothing more than the final frame.
  EXPECT_EQ(f.term.captured(), plain_line(" ", "00:00:00", 40, "1/1", "0s") + std::string(16, ' '));
}

TEST(Release, AFailureInsideTheStateLockPoisonsTheBarButReleaseStaysQuiet) {
  Rig r;
  {
    const rowmerge::test::QuietAborts quiet;
    ProgressBar bar(10, r.clock, r.term);
    give_layout(bar);
    // The failing size query throws inside the state lock and poisons it. From then on every inc
    // and finish throws Abort with the poisoned message. The position still rises to 2, and
    // release writes nothing.
    r.term.size_fails = true;
    EXPECT_THROW(bar.inc(1), std::bad_alloc);
    r.term.size_fails = false;
    try {
      bar.inc(1);
      ADD_FAILURE() << "a poisoned state lock was taken";
    } catch (const rowmerge::Abort& e) {
      EXPECT_EQ(e.message(), rowmerge::messages::kPoisoned);
    }
    EXPECT_THROW(bar.finish(), rowmerge::Abort);
    EXPECT_EQ(bar.position(), 2u) << "counts are never lost";
  }  // release must neither fail nor draw
  EXPECT_EQ(r.term.captured(), "");
}

TEST(Visibility, HiddenBarsCountButNeverWrite) {
  const auto run = [](FakeTerminal& term) {
    FakeClock clock;
    ProgressBar bar(3, clock, term);
    give_layout(bar);
    for (int i = 0; i < 3; ++i) bar.inc(1);
    EXPECT_EQ(bar.position(), 3u);
    EXPECT_TRUE(bar.is_hidden());
    bar.finish();
    return term.captured();
  };
  FakeTerminal not_a_tty;
  not_a_tty.stderr_tty = false;
  // Each of these hides the bar: standard error not being a terminal, TERM set to dumb, or
  // NO_COLOR set, even to an empty value.
  EXPECT_EQ(run(not_a_tty), "");
  FakeTerminal dumb;
  dumb.set_env("TERM", "dumb");
  EXPECT_EQ(run(dumb), "");
  FakeTerminal no_color;
  no_color.set_env("NO_COLOR", "");
  EXPECT_EQ(run(no_color), "");
}

TEST(Visibility, DecidedOnceAtCreation) {
  Rig r;
  ProgressBar bar(2, r.clock, r.term);
  give_layout(bar);
  // Both changes come after creation, so the bar stays visible and keeps drawing.
  r.term.set_env("NO_COLOR", "1");
  r.term.stderr_tty = false;  // the frames still go out
  bar.inc(1);
  EXPECT_FALSE(bar.is_hidden());
  EXPECT_NE(r.term.captured(), "");
}

}  // namespace
}  // namespace rowmerge::progress
