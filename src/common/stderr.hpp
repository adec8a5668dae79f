// Standard error's one writer, for the reports of the core and of the
// module, which write their bytes themselves: C++ streams and stdio buffer,
// and a report must be out before the process may end.
#pragma once

#include <initializer_list>
#include <string_view>

namespace rowmerge {

// Writes all of `bytes` to `fd`, again after interrupted and partial writes.
// Returns 0, or the errno of the failure (EIO when nothing could be written).
int write_all(int fd, std::string_view bytes) noexcept;

// Writes the parts to standard error, one after the other and without
// taking memory, and aborts the process: for failures that nothing can
// carry any further.
[[noreturn]] void fatal(std::initializer_list<std::string_view> parts) noexcept;
[[noreturn]] inline void fatal(std::string_view text) noexcept { fatal({text}); }

}  // namespace rowmerge
