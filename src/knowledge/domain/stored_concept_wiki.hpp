#pragma once

#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/concept_level.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// One concept wiki page as a value. It exists only through try_new_with_level,
// so every page has a non-blank name, surprise and body, a description that is
// absent rather than blank, normalised tags and a canonical body.
class StoredConceptWiki {
 public:
  static shared::Result<StoredConceptWiki> try_new_with_level(shared::ConceptId id, std::string name,
                                                              ConceptLevel level, std::optional<std::string> description,
                                                              std::string surprise, std::vector<std::string> tags,
                                                              std::string_view body, shared::Timestamp created_at,
                                                              shared::Timestamp updated_at);

  const shared::ConceptId& id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }
  ConceptLevel level() const noexcept { return level_; }
  const std::optional<std::string>& description() const noexcept { return description_; }
  const std::string& surprise() const noexcept { return surprise_; }
  const std::vector<std::string>& tags() const noexcept { return tags_; }
  const std::string& body() const noexcept { return body_; }
  shared::Timestamp created_at() const noexcept { return created_at_; }
  shared::Timestamp updated_at() const noexcept { return updated_at_; }

  friend bool operator==(const StoredConceptWiki&, const StoredConceptWiki&) = default;

 private:
  StoredConceptWiki(shared::ConceptId id, std::string name, ConceptLevel level, std::optional<std::string> description,
                    std::string surprise, std::vector<std::string> tags, std::string body,
                    shared::Timestamp created_at, shared::Timestamp updated_at);

  shared::ConceptId id_;
  std::string name_;
  ConceptLevel level_;
  std::optional<std::string> description_;
  std::string surprise_;
  std::vector<std::string> tags_;
  std::string body_;
  shared::Timestamp created_at_;
  shared::Timestamp updated_at_;
};

// Trims every tag (Unicode white space), refuses one that is then empty and drops
// exact repeats, keeping the first occurrence of each in input order.
shared::Result<std::vector<std::string>> normalize_tags(const std::vector<std::string>& tags);

}  // namespace qv::knowledge
