#pragma once

#include "shared/domain/canonical_body.hpp"

namespace qv::knowledge {

// Concept page bodies use the kernel's canonical body form ("\n" line ends and a
// final "\n"); the section operations of the body work on that form.
using shared::canonicalize_body;

}  // namespace qv::knowledge
