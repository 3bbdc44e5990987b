#pragma once

// The stores of other areas that a dialogue turn and the extraction of its
// conversation logs use, and that extraction itself. The program builds them
// (src/lib) on the database handle of the work: a turn on the command's, the
// background ingest on its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dialogue/application/handle_query.hpp"
#include "dialogue/domain/concept_extraction_port.hpp"
#include "dialogue/infrastructure/sqlite_conversation_log_repository.hpp"
#include "ingest/domain/port.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "scoring/domain/concept_score.hpp"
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
  // How a conversation log's data-source row is saved within the log's transaction.
  virtual SaveDataSourceInTransaction save_data_source() const = 0;
};

// Builds the stores on a workspace and a database handle; both outlive them.
using DialogueStoresFactory =
    std::function<std::unique_ptr<const DialogueStores>(const workspace::WorkspaceLayout&, const shared::AppDatabase&)>;

// Builds the extraction of conversation logs on a workspace and a database
// handle (both outlive it): it asks `provider`, scores the uses of concepts with
// `parameters` and follows the workspace schema text's extraction policy, the
// model replying in `locale`.
using ConversationLogExtractionFactory = std::function<std::unique_ptr<const ConversationLogExtractionPort>(
    const workspace::WorkspaceLayout&, const shared::AppDatabase&, llm::LlmProvider& provider,
    const scoring::ScoringParameters& parameters, const std::optional<std::string>& schema_text,
    llm::LlmLocale locale)>;

}  // namespace qv::dialogue
