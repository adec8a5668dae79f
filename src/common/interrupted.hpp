// A merge stopped at its caller's request.
//
// Raised on the calling thread once every worker has left the work it had
// in hand.  It carries nothing: whoever asked for the stop knows why (the
// module has the interpreter's exception pending by then) and is the only
// one to report it; the core writes nothing to standard error for it.
#pragma once

#include <exception>

namespace rowmerge {

class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace rowmerge
