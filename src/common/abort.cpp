/*
 * Reports an abort through a replaceable sink, then throws Abort with the message. The sink lives
 * in an atomic function pointer that starts as the stderr writer. set_abort_report_sink stores it
 * with release ordering and raise_abort loads it with acquire, so a sink set on one thread is seen
 * whole by another. A null sink means the throw happens with no report.
 */
#include "common/abort.hpp"

#include <atomic>

#include "common/stderr.hpp"

namespace rowmerge {
namespace {

void write_report_to_stderr(std::string_view message, const std::source_location& where) {
  // A report that cannot be written is dropped.
  (void)write_all(2, format_abort_report(message, where));
}

std::atomic<AbortReportSink> ABORT_REPORT_SINK{&write_report_to_stderr};

}  // namespace

std::string format_abort_report(std::string_view message, const std::source_location& where) {
  // Neither the worker threads nor the interpreter's threads carry a name.
  std::string text = "thread '<unnamed>' failed at ";
  text += where.file_name();
  text += ':';
  text += std::to_string(where.line());
  text += ':';
  text += std::to_string(where.column());
  text += ":\n";
  text += message;
  text += '\n';
  return text;
}

void set_abort_report_sink(AbortReportSink sink) noexcept {
  ABORT_REPORT_SINK.store(sink, std::memory_order_release);
}

AbortReportSink default_abort_report_sink() noexcept { return &write_report_to_stderr; }

void raise_abort(std::string message, std::source_location where) {
  if (AbortReportSink sink = ABORT_REPORT_SINK.load(std::memory_order_acquire)) sink(message, where);
  throw Abort(std::move(message));
}

}  // namespace rowmerge
