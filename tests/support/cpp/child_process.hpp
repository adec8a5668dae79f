// Waiting on a child process with a deadline: a child that hangs is killed
// and fails its test instead of hanging the run.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace rowmerge::test {

// Long enough for a child under an emulator (5 to 7 times slower), short
// enough to fail inside the test's own ctest TIMEOUT.
inline constexpr std::chrono::seconds kChildLimit{60};

// The exit code of `child` (128 + the signal when one ended it), -1 when it
// was still running after `limit` (it is killed then), -2 when it cannot be
// waited on.
inline int wait_or_kill(pid_t child, std::chrono::milliseconds limit = kChildLimit) {
  if (child < 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -2;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace rowmerge::test
