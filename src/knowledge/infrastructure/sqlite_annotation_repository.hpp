#pragma once

#include "knowledge/domain/annotation.hpp"
#include "knowledge/domain/scoring_event_recorder.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge {

// The `annotations` rows; every call is one autocommit statement (plus the
// read-back of a save on the same connection).
class SqliteAnnotationRepository final : public AnnotationRepository {
 public:
  explicit SqliteAnnotationRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<AnnotationRecord> save(const AnnotationRecord& record) const override;
  shared::Result<std::vector<AnnotationRecord>> list_by_concept(const shared::ConceptId& id) const override;
  shared::Result<std::vector<AnnotationRecord>> list_pending(const shared::ConceptId& id) const override;
  shared::Result<std::vector<AnnotationRecord>> list_pending_of(
      const std::vector<shared::ConceptId>& ids) const override;

 private:
  const shared::AppDatabase& database_;
};

// Inserts the annotation and records the concept's Annotated use in one
// transaction, so neither is kept without the other.
class DatabaseAddAnnotationPort final : public AddAnnotationPort {
 public:
  DatabaseAddAnnotationPort(const shared::AppDatabase& database, const ScoringEventRecorder& scoring)
      : database_(database), scoring_(scoring) {}

  shared::Result<std::int64_t> add_pending_annotation(const shared::ConceptId& concept_id, std::string_view text,
                                                      shared::Timestamp at) const override;

 private:
  const shared::AppDatabase& database_;
  const ScoringEventRecorder& scoring_;
};

}  // namespace qv::knowledge
