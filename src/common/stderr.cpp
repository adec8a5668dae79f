/*
 * Writes bytes to a descriptor in full, retrying on interruption and short writes, and writes
 * fatal parts to standard error before aborting.
 */
#include "common/stderr.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace rowmerge {

int write_all(int fd, std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write of zero bytes would otherwise be retried without end, so it ends the loop as EIO.
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

void fatal(std::initializer_list<std::string_view> parts) noexcept {
  for (const std::string_view part : parts) (void)write_all(2, part);
  std::abort();
}

}  // namespace rowmerge
