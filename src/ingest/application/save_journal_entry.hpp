#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ingest/domain/data_source.hpp"
#include "ingest/domain/journal_entry.hpp"
#include "ingest/domain/journal_entry_repository.hpp"
#include "ingest/domain/pipeline_policy.hpp"
#include "ingest/domain/port.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::ingest {

// Why the interface saved. Every reason saves the entry the same way; the
// reason travels with the request so that the logs of a save can name it.
enum class SaveReason { Autosave, Explicit, Idle, MemoToggle };

// A journal save as the editor asked for it, with the folder and policy
// already read from the argument.
struct SaveJournalEntryRequest {
  std::string text;
  std::optional<shared::SourceId> source_id;
  std::optional<std::string> title;
  std::optional<std::string> folder_path;
  PipelinePolicy pipeline_policy = PipelinePolicy::Normal;
  PipelinePolicyState pipeline_policy_state = PipelinePolicyState::Inherit;
  SaveReason save_reason = SaveReason::Explicit;
};

// The request made ready at one instant: a title chosen and a source id given.
struct JournalEntryDraft {
  shared::SourceId source_id = shared::SourceId::from_string("");
  std::string title;
  std::string body;
  PipelinePolicy pipeline_policy = PipelinePolicy::Normal;
  PipelinePolicyState pipeline_policy_state = PipelinePolicyState::Inherit;
};

// The title is the trimmed request title, else the fallback as given, else
// "Journal Entry " and the time; a new entry gets a fresh UUID.
shared::Result<JournalEntryDraft> into_draft_at(const SaveJournalEntryRequest& request, shared::Timestamp now,
                                                const std::optional<std::string>& fallback_title);

// The first free "{folder}/{stem}.md", "{folder}/{stem} 2.md", ... under notes/;
// a path is taken by a data-source row or by any file.
shared::Result<std::string> build_journal_entry_file_path(std::string_view folder,
                                                          const std::optional<std::string>& title,
                                                          const JournalEntryRepository& journal,
                                                          const DataSourceRepository& data_sources);

// Writes a new entry at the path, then its row.
shared::Result<shared::SourceId> save_journal_entry_at_path(const JournalEntryDraft& draft, std::string_view path,
                                                            const JournalEntryRepository& journal,
                                                            const DataSourceRepository& data_sources,
                                                            shared::Timestamp now);

// Creates the entry (no source id) or rewrites it in place (source id), then
// brings its row in line. The note is always written before the row.
shared::Result<shared::SourceId> save_journal_entry_from_request(const SaveJournalEntryRequest& request,
                                                                 const JournalEntryRepository& journal,
                                                                 const DataSourceRepository& data_sources);

// The placeholder text of the probe command.
class JournalEntryBodySource {
 public:
  virtual ~JournalEntryBodySource() = default;
  virtual std::string placeholder_body() const = 0;
};

class NoopJournalEntryBodySource final : public JournalEntryBodySource {
 public:
  std::string placeholder_body() const override { return "Ingest bounded context skeleton"; }
};

// A draft that proves the journal types fit together; nothing is written.
shared::Result<JournalEntryDraft> describe_ingest_foundation(const JournalEntryBodySource& body_source);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(std::int32_t code_point) noexcept;

}  // namespace qv::ingest
