/*
 * Eight threads call inc(1) on one bar drawing to a FakeTerminal, 100,000 times each. The captured
 * bytes are then cut into frames at each erase and parsed. The checks are that every increment
 * counted, shown positions never go back and end at the total, and no frame's bytes were split by
 * another frame. The second test marks standard error as not a terminal and expects exact counts
 * with nothing written.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes.hpp"
#include "frame_text.hpp"
#include "progress/progress_bar.hpp"
#include "progress/text.hpp"

namespace rowmerge::progress {
namespace {

using namespace testing;

constexpr int kThreads = 8;
constexpr int kIncrements = 100'000;
// 8 * 100000 = 800000, the length each frame must show after its slash.
constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kIncrements;

void hammer(ProgressBar& bar) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bar] {
      for (int i = 0; i < kIncrements; ++i) bar.inc(1);
    });
  }
  for (auto& th : threads) th.join();
}

// Every frame on an 80-column terminal is exactly one erase (none before the
// first) followed by one whole line padded to 80 columns; an interleaved
// frame would break the line or the erase.
void expect_whole_frames(const std::string& bytes) {
  std::size_t frames = 0;
  std::size_t at = 0;
  std::uint64_t last_pos = 0;
  while (at < bytes.size()) {
    if (frames > 0) {
      ASSERT_EQ(bytes.compare(at, kErase.size(), kErase), 0) << "frame " << frames << " at byte " << at;
      at += kErase.size();
    }
    const std::size_t next = bytes.find(kErase, at);
    const std::string frame = bytes.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_EQ(measure_text_width(frame), 80u) << frame;
    // An escape byte inside a frame would mean an erase landed in the middle of another frame's
    // bytes.
    EXPECT_EQ(frame.find('\x1b'), std::string::npos) << frame;
    // Skip past the "] [" that opens the bar, then find the "] " that closes it. The position
    // starts two bytes later.
    const std::size_t counts = frame.find("] ", frame.find("] [") + 3) + 2;
    const std::size_t slash = frame.find('/', counts);
    ASSERT_NE(slash, std::string::npos) << frame;
    // The length is followed by a space, so this fails if the length is cut short or runs into
    // other text.
    EXPECT_EQ(frame.substr(slash + 1, 7), "800000 ") << frame;
    const std::uint64_t pos = std::stoull(frame.substr(counts, slash - counts));
    EXPECT_GE(pos, last_pos) << "positions shown never go back";
    EXPECT_LE(pos, kTotal);
    last_pos = pos;
    ++frames;
    // next points at the following erase, which the check at the top of the loop consumes.
    at = next == std::string::npos ? bytes.size() : next;
  }
  EXPECT_GE(frames, 2u);
  EXPECT_EQ(last_pos, kTotal);
}

TEST(Concurrency, EveryIncrementCountsAndFramesNeverInterleave) {
  FakeTerminal term;
  ProgressBar bar(kTotal, monotonic_clock(), term);
  bar.set_style(ProgressStyle::with_template(kLayout));
  hammer(bar);
  EXPECT_EQ(bar.position(), kTotal);
  bar.finish();
  expect_whole_frames(term.captured());
}

TEST(Concurrency, HiddenBarCountsExactly) {
  FakeTerminal term;
  term.stderr_tty = false;
  ProgressBar bar(kTotal, monotonic_clock(), term);
  bar.set_style(ProgressStyle::with_template(kLayout));
  hammer(bar);
  EXPECT_EQ(bar.position(), kTotal);
  bar.finish();
  EXPECT_EQ(term.captured(), "");
}

}  // namespace
}  // namespace rowmerge::progress
