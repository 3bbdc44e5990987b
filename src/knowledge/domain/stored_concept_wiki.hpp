#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/concept_level.hpp"
#include "knowledge/domain/concept_metadata.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// A citation an extraction adds to a page: the cited source and the quoted text.
struct UpdatedConceptCitation {
  std::string source_id;
  std::string quote;
};

// One concept wiki page as a value. It exists only through try_new_with_level,
// so every page has a non-blank name, surprise and body, a description that is
// absent rather than blank, normalised tags and a canonical body.
class StoredConceptWiki {
 public:
  static shared::Result<StoredConceptWiki> try_new_with_level(shared::ConceptId id, std::string name,
                                                              ConceptLevel level,
                                                              std::optional<std::string> description,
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

  // The `concepts` row of this page: not overridden, not deleted.
  ConceptMetadataRecord to_metadata_record() const;

  // The page at another level and update time, validated again; an unchanged
  // copy when both already match.
  shared::Result<StoredConceptWiki> with_level_and_updated_at(ConceptLevel level, shared::Timestamp updated_at) const;
  // New description, surprise and tags; an unchanged copy (same updated_at) when
  // they already match after normalisation.
  shared::Result<StoredConceptWiki> apply_metadata_update(std::optional<std::string> description, std::string surprise,
                                                          std::vector<std::string> tags,
                                                          shared::Timestamp updated_at) const;
  // Appends new Evidence lines and a dated History note, leaving out lines the
  // page already holds; an unchanged copy when nothing is added.
  shared::Result<StoredConceptWiki> apply_extracted_update(std::string_view history_description,
                                                           const std::vector<UpdatedConceptCitation>& new_citations,
                                                           shared::Timestamp updated_at) const;
  // Replaces the whole body with one that keeps every existing section heading
  // and the page's substance (its tables, fenced blocks and links, most of its
  // lines, no refusal in place of an answer) and really differs, then records
  // the history note. What the request (the user's words) asks to remove may go.
  // Every applied revision is a History entry of its own, even with the same
  // summaries.
  shared::Result<StoredConceptWiki> apply_revision_request_update(std::string_view updated_body,
                                                                  std::string_view history_description,
                                                                  shared::Timestamp updated_at,
                                                                  std::string_view request = {}) const;

  friend bool operator==(const StoredConceptWiki&, const StoredConceptWiki&) = default;

 private:
  // Whether a History note already on the page is recorded again.
  enum class RepeatedNote : std::uint8_t { Skipped, Recorded };
  shared::Result<StoredConceptWiki> with_history_and_citations(std::string_view history_description,
                                                               const std::vector<UpdatedConceptCitation>& new_citations,
                                                               shared::Timestamp updated_at,
                                                               RepeatedNote repeated) const;
  StoredConceptWiki(shared::ConceptId id, std::string name, ConceptLevel level, std::optional<std::string> description,
                    std::string surprise, std::vector<std::string> tags, std::string body, shared::Timestamp created_at,
                    shared::Timestamp updated_at);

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

// The smallest concept the foundation status reports: id, name and definition.
class ConceptDraft {
 public:
  static shared::Result<ConceptDraft> try_new(std::string_view id, std::string name, std::string definition);

  const shared::ConceptId& id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& definition() const noexcept { return definition_; }

 private:
  ConceptDraft(shared::ConceptId id, std::string name, std::string definition)
      : id_(std::move(id)), name_(std::move(name)), definition_(std::move(definition)) {}

  shared::ConceptId id_;
  std::string name_;
  std::string definition_;
};

// Where the foundation status takes the draft's definition from.
class ConceptDefinitionSource {
 public:
  virtual ~ConceptDefinitionSource() = default;
  virtual std::string placeholder_definition() const = 0;
};

// Trims every tag (Unicode white space), refuses one that is then empty and drops
// exact repeats, keeping the first occurrence of each in input order.
shared::Result<std::vector<std::string>> normalize_tags(const std::vector<std::string>& tags);

}  // namespace qv::knowledge
