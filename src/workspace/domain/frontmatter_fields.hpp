#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "workspace/domain/markdown_document.hpp"

namespace qv::workspace {

// Readers of single frontmatter keys, shared by every reader of note and wiki
// files so that a missing or mistyped key is reported the same way everywhere.
// Keys are looked up by exact, case-sensitive text.

// The key must be present and hold a string.
shared::Result<std::string> required_string(const Frontmatter& frontmatter, std::string_view key);
// A missing key or null gives nothing; a string gives the string.
shared::Result<std::optional<std::string>> optional_string(const Frontmatter& frontmatter, std::string_view key);
// The key must be present and hold a sequence of strings only.
shared::Result<std::vector<std::string>> required_string_sequence(const Frontmatter& frontmatter, std::string_view key);
// The key must be present and hold an RFC 3339 text.
shared::Result<shared::Timestamp> required_timestamp(const Frontmatter& frontmatter, std::string_view key);
// The items of a sequence value, each of which must be a string.
shared::Result<std::vector<std::string>> string_items(const FrontmatterValue::Sequence& items, std::string_view key);

}  // namespace qv::workspace
