#include "knowledge/domain/stored_concept_wiki.hpp"

#include <algorithm>

#include "knowledge/domain/concept_body.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

namespace {

bool is_blank(std::string_view text) { return shared::trim_white_space(text).empty(); }

std::unexpected<shared::DomainError> invalid(const char* message) {
  return std::unexpected(shared::DomainError::validation(message));
}

}  // namespace

StoredConceptWiki::StoredConceptWiki(shared::ConceptId id, std::string name, ConceptLevel level,
                                     std::optional<std::string> description, std::string surprise,
                                     std::vector<std::string> tags, std::string body, shared::Timestamp created_at,
                                     shared::Timestamp updated_at)
    : id_(std::move(id)),
      name_(std::move(name)),
      level_(level),
      description_(std::move(description)),
      surprise_(std::move(surprise)),
      tags_(std::move(tags)),
      body_(std::move(body)),
      created_at_(created_at),
      updated_at_(updated_at) {}

shared::Result<StoredConceptWiki> StoredConceptWiki::try_new_with_level(
    shared::ConceptId id, std::string name, ConceptLevel level, std::optional<std::string> description,
    std::string surprise, std::vector<std::string> tags, std::string_view body, shared::Timestamp created_at,
    shared::Timestamp updated_at) {
  if (description && is_blank(*description)) description.reset();
  auto normalized_tags = QV_TRY(normalize_tags(tags));
  std::string canonical_body = canonicalize_body(body);
  if (is_blank(name)) return invalid("concept wiki name must not be empty");
  if (is_blank(surprise)) return invalid("concept wiki surprise must not be empty");
  if (is_blank(canonical_body)) return invalid("concept wiki body must not be empty");
  return StoredConceptWiki(std::move(id), std::move(name), level, std::move(description), std::move(surprise),
                           std::move(normalized_tags), std::move(canonical_body), created_at, updated_at);
}

shared::Result<std::vector<std::string>> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  kept.reserve(tags.size());
  for (const std::string& tag : tags) {
    const std::string_view trimmed = shared::trim_white_space(tag);
    if (trimmed.empty()) return invalid("concept wiki tags must not contain empty values");
    if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.emplace_back(trimmed);
  }
  return kept;
}

}  // namespace qv::knowledge
