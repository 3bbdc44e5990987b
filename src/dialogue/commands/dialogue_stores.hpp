#pragma once

// The stores of other areas that a dialogue turn and the extraction of its
// conversation logs use. The program builds them (src/lib) on the database
// handle of the work: a turn on the command's, the background ingest on its own.

#include <functional>
#include <memory>

#include "dialogue/application/handle_query.hpp"
#include "dialogue/infrastructure/sqlite_conversation_log_repository.hpp"
#include "extraction/application/extract_concepts.hpp"
#include "ingest/domain/port.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "scoring/domain/port.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::dialogue {

class DialogueStores {
 public:
  virtual ~DialogueStores() = default;
  virtual const scoring::ConceptScoreRepository& scores() const = 0;
  // The score update of the concepts a turn's answer cites, within the turn's transaction.
  virtual const scoring::ScoreUpdater& score_updater() const = 0;
  virtual const knowledge::ConceptWikiRepository& wiki() const = 0;
  virtual const MentionedSourceRepository& mentioned_sources() const = 0;
  virtual const ingest::DataSourceRepository& data_sources() const = 0;
  // What a log's extraction reads and writes, and how it marks the log processed.
  virtual extraction::ExtractionRepositories extraction() const = 0;
  virtual extraction::MarkSourceProcessedInTransaction mark_processed() const = 0;
  // How a conversation log's data-source row is saved within the log's transaction.
  virtual SaveDataSourceInTransaction save_data_source() const = 0;
};

// Builds the stores on a workspace and a database handle; both outlive them.
using DialogueStoresFactory =
    std::function<std::unique_ptr<const DialogueStores>(const workspace::WorkspaceLayout&, const shared::AppDatabase&)>;

}  // namespace qv::dialogue
