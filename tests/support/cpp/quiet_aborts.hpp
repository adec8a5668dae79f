// Abort reports sent elsewhere for the lifetime of a test (nullptr: written
// nowhere); the default sink comes back when it ends, early ones included.
#pragma once

#include "common/abort.hpp"

namespace rowmerge::test {

class QuietAborts {
 public:
  explicit QuietAborts(AbortReportSink instead = nullptr) noexcept { set_abort_report_sink(instead); }
  ~QuietAborts() { set_abort_report_sink(default_abort_report_sink()); }
  QuietAborts(const QuietAborts&) = delete;
  QuietAborts& operator=(const QuietAborts&) = delete;
};

}  // namespace rowmerge::test
