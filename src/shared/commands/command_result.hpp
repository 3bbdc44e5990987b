#pragma once

#include <expected>
#include <string>

#include "shared/domain/domain_error.hpp"

namespace qv::shared {

// What an IPC command handler returns: its value (serialised to JSON by the
// dispatcher through nlohmann's to_json) or the error text the call answers
// with, normally an error code made by sanitize_domain_error.
template <class T>
using CommandResult = std::expected<T, std::string>;

inline std::unexpected<std::string> command_error(const DomainError& error) {
  return std::unexpected(sanitize_domain_error(error));
}

}  // namespace qv::shared
