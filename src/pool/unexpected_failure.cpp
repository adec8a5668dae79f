/*
 * Ends the process through fatal when an unexpected failure surfaces.
 */
#include "pool/unexpected_failure.hpp"

#include "common/stderr.hpp"

namespace rowmerge::pool {

void abort_on_unexpected_failure() noexcept {
  fatal("Rayon: detected unexpected panic; aborting\n");
}

}  // namespace rowmerge::pool
