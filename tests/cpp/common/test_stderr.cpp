#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/stderr.hpp"

namespace {

// More than a pipe holds at once: the writer has to go on after partial
// writes while the other end drains it.
TEST(Stderr, WriteAllWritesEveryByteOrSaysWhyNot) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) != 0;) {
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
  });
  EXPECT_EQ(rowmerge::write_all(ends[1], bytes), 0);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes arrived";

  EXPECT_EQ(rowmerge::write_all(-1, "lost"), EBADF);
  EXPECT_EQ(rowmerge::write_all(-1, ""), 0) << "nothing to write is no failure";
}

// Only the start of standard error is ours: an emulator adds its own line
// about the signal.
TEST(StderrDeathTest, FatalWritesEveryPartInOrderThenAborts) {
  EXPECT_EXIT(rowmerge::fatal({"fatal: array borrow registry: ", "a count went below zero", "\n"}),
              testing::KilledBySignal(SIGABRT), "^fatal: array borrow registry: a count went below zero\n");
  EXPECT_EXIT(rowmerge::fatal("Rayon: detected unexpected panic; aborting\n"), testing::KilledBySignal(SIGABRT),
              "^Rayon: detected unexpected panic; aborting\n");
}

}  // namespace
