#pragma once

#include <string>
#include <string_view>

#include "shared/domain/domain_error.hpp"

namespace qv::ingest {

// The error code a failed import answers with: the import's own codes for the
// messages that name a path problem, else the shared sanitizers.
std::string sanitize_import_domain_error(const shared::DomainError& error);

// Whether the message reports that an import could not reach or read a path.
bool is_import_access_failed_error(std::string_view message);

}  // namespace qv::ingest
