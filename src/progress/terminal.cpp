/*
 * Implements the Terminal seam for standard error and the colour tests on it. Environment values
 * count only when they are valid UTF-8. A colour terminal needs a tty, no NO_COLOR and a TERM
 * other than dumb. The colour switch is decided once per process.
 */
#include "progress/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "common/env.hpp"
#include "progress/text.hpp"

namespace rowmerge::progress {
namespace {

// An environment value that is valid text, or nothing.
std::optional<std::string> text_env(const Terminal& terminal, const char* name) {
  std::optional<std::string> value = terminal.env(name);
  // Invalid UTF-8 counts as unset, so a garbled NO_COLOR does not turn colour off.
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

class StandardErrorTerminal final : public Terminal {
 public:
  int descriptor() const override { return 2; }
  bool is_terminal(int fd) const override { return ::isatty(fd) == 1; }
  std::optional<TermSize> size() const override {
    if (!is_terminal(2)) return std::nullopt;
    struct winsize ws {};
    if (::ioctl(2, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    // A zero column or row count is treated as unknown, so callers use their fallback size.
    if (ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return TermSize{ws.ws_col, ws.ws_row};
  }
  std::optional<std::string> env(const char* name) const override { return env_var(name); }
  bool colors() const override { return stdout_colors(); }
};

}  // namespace

Terminal& standard_error_terminal() noexcept {
  static StandardErrorTerminal STANDARD_ERROR_TERMINAL;
  return STANDARD_ERROR_TERMINAL;
}

bool is_a_color_terminal(const Terminal& terminal, int fd) {
  if (!terminal.is_terminal(fd)) return false;
  // Only presence matters here, and the value of NO_COLOR is never looked at.
  if (text_env(terminal, "NO_COLOR")) return false;
  const std::optional<std::string> term = text_env(terminal, "TERM");
  return term && *term != "dumb";
}

bool decide_colors(const Terminal& terminal) {
  const std::optional<std::string> clicolor = text_env(terminal, "CLICOLOR");
  // CLICOLOR set to 0 blocks only the tty path, so CLICOLOR_FORCE with any value but 0 still turns
  // colours on.
  if (is_a_color_terminal(terminal, 1) && (!clicolor || *clicolor != "0")) return true;
  const std::optional<std::string> force = text_env(terminal, "CLICOLOR_FORCE");
  return force && *force != "0";
}

bool stdout_colors() {
  // Initialised once, thread-safely, by whichever thread asks first.
  static const bool STDOUT_COLORS = decide_colors(standard_error_terminal());
  return STDOUT_COLORS;
}

}  // namespace rowmerge::progress
