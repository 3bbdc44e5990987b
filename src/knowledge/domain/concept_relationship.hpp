#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// The kind of a link between two concepts. The first two are directed (from is
// narrower than, or an example of, to); the other four are symmetric.
class ConceptRelationshipType {
 public:
  enum Value : std::uint8_t { NarrowerThan, ExampleOf, SimilarTo, RelatedTo, ContrastsWith, DuplicateCandidate };

  constexpr ConceptRelationshipType(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  // Trimmed stored text ("narrower_than") or member name ("NarrowerThan"); else
  // "unknown concept relationship type '{}'" quoting the text untrimmed.
  static shared::Result<ConceptRelationshipType> try_from_str(std::string_view text);

  // The text stored in the database and used in relationship ids.
  std::string_view as_str() const noexcept;
  // The member name, used in diagnostics.
  std::string_view display_name() const noexcept;
  bool is_symmetric() const noexcept { return value_ != NarrowerThan && value_ != ExampleOf; }

  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a switch name the cases

 private:
  Value value_;
};

// A relationship's identifier: any text that is not blank, kept unchanged.
class ConceptRelationshipId {
 public:
  static shared::Result<ConceptRelationshipId> try_new(std::string text);

  const std::string& as_str() const noexcept { return value_; }
  friend auto operator<=>(const ConceptRelationshipId&, const ConceptRelationshipId&) = default;

 private:
  explicit ConceptRelationshipId(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// One typed link. Its endpoints differ; a symmetric link has its endpoints in
// byte order; a confidence between 0 and 1 is present exactly for a duplicate
// candidate; the evidence has its white space collapsed and is absent when blank.
class ConceptRelationship {
 public:
  // A new relationship whose id is "{from}--{type}--{to}" after the endpoints are ordered.
  static shared::Result<ConceptRelationship> try_new(shared::ConceptId from_id, shared::ConceptId to_id,
                                                     ConceptRelationshipType relation_type,
                                                     std::optional<double> confidence,
                                                     std::optional<std::string> source_evidence,
                                                     shared::Timestamp created_at, shared::Timestamp updated_at);
  // A relationship read back from storage: the same checks, the stored id kept.
  static shared::Result<ConceptRelationship> from_persisted(ConceptRelationshipId id, shared::ConceptId from_id,
                                                            shared::ConceptId to_id,
                                                            ConceptRelationshipType relation_type,
                                                            std::optional<double> confidence,
                                                            std::optional<std::string> source_evidence,
                                                            shared::Timestamp created_at, shared::Timestamp updated_at);

  const ConceptRelationshipId& id() const noexcept { return id_; }
  const shared::ConceptId& from_id() const noexcept { return from_id_; }
  const shared::ConceptId& to_id() const noexcept { return to_id_; }
  ConceptRelationshipType relation_type() const noexcept { return relation_type_; }
  std::optional<double> confidence() const noexcept { return confidence_; }
  const std::optional<std::string>& source_evidence() const noexcept { return source_evidence_; }
  shared::Timestamp created_at() const noexcept { return created_at_; }
  shared::Timestamp updated_at() const noexcept { return updated_at_; }

  friend bool operator==(const ConceptRelationship&, const ConceptRelationship&) = default;

 private:
  ConceptRelationship(ConceptRelationshipId id, shared::ConceptId from_id, shared::ConceptId to_id,
                      ConceptRelationshipType relation_type, std::optional<double> confidence,
                      std::optional<std::string> source_evidence, shared::Timestamp created_at,
                      shared::Timestamp updated_at);

  ConceptRelationshipId id_;
  shared::ConceptId from_id_;
  shared::ConceptId to_id_;
  ConceptRelationshipType relation_type_;
  std::optional<double> confidence_;
  std::optional<std::string> source_evidence_;
  shared::Timestamp created_at_;
  shared::Timestamp updated_at_;
};

// The stored relationships. Every write checks that both concepts exist and are
// not deleted, that the link follows the level-direction rules and that it closes
// no narrower_than cycle.
class ConceptRelationshipRepository {
 public:
  virtual ~ConceptRelationshipRepository() = default;

  virtual shared::Result<void> save(const ConceptRelationship& relationship) const = 0;
  virtual shared::Result<std::optional<ConceptRelationship>> find_by_id(const ConceptRelationshipId& id) const = 0;
  // Both ends; ordered by stored type text, then from, then to.
  virtual shared::Result<std::vector<ConceptRelationship>> find_for_concept(const shared::ConceptId& id) const = 0;
  // Every relationship, in the order find_for_concept lists those of one concept.
  virtual shared::Result<std::vector<ConceptRelationship>> list_all() const = 0;
  // Highest confidence first, then latest update, then from, then to.
  virtual shared::Result<std::vector<ConceptRelationship>> find_duplicate_candidates() const = 0;
  // Whether a chain of narrower_than links leads from start up to target.
  virtual shared::Result<bool> has_narrower_path(const shared::ConceptId& start,
                                                 const shared::ConceptId& target) const = 0;
  virtual shared::Result<void> remove(const ConceptRelationshipId& id) const = 0;
  // Moves every relationship of the old concept to the new one, all or nothing.
  virtual shared::Result<void> rewrite_endpoint(const shared::ConceptId& old_id,
                                                const shared::ConceptId& new_id) const = 0;
};

}  // namespace qv::knowledge
