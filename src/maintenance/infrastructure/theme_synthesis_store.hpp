/*
 * Declares the SQLite implementation of the ThemeSynthesisStore interface: reads that size and
 * feed a synthesis run, and a delete that clears a Theme left half built.
 */
#pragma once

#include "maintenance/domain/theme_synthesis.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::maintenance {

class SqliteThemeSynthesisStore final : public ThemeSynthesisStore {
 public:
  explicit SqliteThemeSynthesisStore(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<std::uint64_t> count_active_concepts() const override;
  shared::Result<std::uint64_t> count_active_themes() const override;
  shared::Result<std::vector<ThemeSynthesisConcept>> list_candidate_ideas(std::uint32_t limit) const override;
  shared::Result<bool> is_merged_away(const shared::ConceptId& id) const override;
  shared::Result<void> remove_unfinished_theme(const shared::ConceptId& id) const override;

 private:
  // Held by reference, not owned: the database must outlive this store.
  const shared::AppDatabase& database_;
};

}  // namespace qv::maintenance
