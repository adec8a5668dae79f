// The process environment, read as the C library keeps it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace rowmerge {

// The value of the variable `name` (set to nothing counts as set), or
// nothing when it is not set.
inline std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace rowmerge
