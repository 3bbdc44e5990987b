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

// A note starts pending; extraction marks it resolved once the model dealt with it.
class AnnotationStatus {
 public:
  enum Value : std::uint8_t { Pending, Resolved };

  constexpr AnnotationStatus(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  // Exactly "pending" or "resolved"; anything else is "unknown annotation status '{}'".
  static shared::Result<AnnotationStatus> try_from_str(std::string_view text);
  std::string_view as_str() const noexcept { return value_ == Pending ? "pending" : "resolved"; }

  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a switch name the cases

 private:
  Value value_;
};

// One row of `annotations`; the id is absent until the row is stored.
struct AnnotationRecord {
  std::optional<std::int64_t> id;
  shared::ConceptId concept_id;
  std::string text;
  AnnotationStatus status = AnnotationStatus::Pending;
  shared::Timestamp created_at;
  std::optional<shared::Timestamp> resolved_at;

  friend bool operator==(const AnnotationRecord&, const AnnotationRecord&) = default;
};

class AnnotationRepository {
 public:
  virtual ~AnnotationRepository() = default;

  // Inserts a record without id, updates the row of a record with one (its
  // creation time stays); answers the row as stored.
  virtual shared::Result<AnnotationRecord> save(const AnnotationRecord& record) const = 0;
  // Ordered by creation time, then id.
  virtual shared::Result<std::vector<AnnotationRecord>> list_by_concept(const shared::ConceptId& id) const = 0;
  virtual shared::Result<std::vector<AnnotationRecord>> list_pending(const shared::ConceptId& id) const = 0;
  // The pending annotations of the given concepts, in one read, by creation
  // time, then id.
  virtual shared::Result<std::vector<AnnotationRecord>> list_pending_of(
      const std::vector<shared::ConceptId>& ids) const = 0;
};

// Stores a new pending annotation together with the concept's Annotated use,
// as one change; answers the new annotation's id.
class AddAnnotationPort {
 public:
  virtual ~AddAnnotationPort() = default;
  virtual shared::Result<std::int64_t> add_pending_annotation(const shared::ConceptId& concept_id,
                                                              std::string_view text, shared::Timestamp at) const = 0;
};

// What the concept page shows of a stored annotation.
struct FetchConceptAnnotation {
  std::int64_t id = 0;
  std::string text;
  AnnotationStatus status = AnnotationStatus::Pending;
  shared::Timestamp created_at;
  std::optional<shared::Timestamp> resolved_at;

  static shared::Result<FetchConceptAnnotation> try_from_record(const AnnotationRecord& record);

  friend bool operator==(const FetchConceptAnnotation&, const FetchConceptAnnotation&) = default;
};

}  // namespace qv::knowledge
