/*
 * Builds the event that reports the start, completion or failure of one source's extraction, and
 * sends it to the application's event sink. The factory functions set the status together with the
 * fields that belong to it, and both renderings, JSON for the sink and debug text for the log,
 * choose their fields by that status. A new status therefore has to be added to both.
 */
#include "ingest/application/source_scoped_extraction_event.hpp"

#include <fmt/format.h>

#include "shared/domain/diagnostics.hpp"

namespace qv::ingest {

namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The backslash is escaped too, so that a quote inside the text can be told from the closing
    // one. Other characters, line breaks included, pass unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An empty list gives [], two values give ["a", "b"].
std::string debug_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (index > 0) out += ", ";
    out += debug_quoted(values[index]);
  }
  return out + "]";
}

}  // namespace

SourceScopedConceptExtractionEventDto SourceScopedConceptExtractionEventDto::started(std::string source_id) {
  SourceScopedConceptExtractionEventDto event;
  event.status = Status::Started;
  event.source_id = std::move(source_id);
  return event;
}

// The id comes from the caller, not from the response, whose lists are copied.
SourceScopedConceptExtractionEventDto SourceScopedConceptExtractionEventDto::completed(
    const RunConceptExtractionForSourceResponse& response, std::string source_id) {
  SourceScopedConceptExtractionEventDto event;
  event.status = Status::Completed;
  event.source_id = std::move(source_id);
  event.processed_source_ids = response.processed_source_ids;
  event.cooldown_skipped_source_ids = response.cooldown_skipped_source_ids;
  return event;
}

SourceScopedConceptExtractionEventDto SourceScopedConceptExtractionEventDto::failed(std::string source_id,
                                                                                    std::string error) {
  SourceScopedConceptExtractionEventDto event;
  event.status = Status::Failed;
  event.source_id = std::move(source_id);
  event.error = std::move(error);
  return event;
}

// The ordered JSON type keeps keys in the order they are set, which is what puts "status" first.
nlohmann::ordered_json SourceScopedConceptExtractionEventDto::to_json() const {
  nlohmann::ordered_json out;
  out["status"] = status == Status::Started ? "started" : status == Status::Completed ? "completed" : "failed";
  out["source_id"] = source_id;
  // A completed event carries both lists even when they are empty, as []; a started one has only
  // status and id.
  if (status == Status::Completed) {
    out["processed_source_ids"] = processed_source_ids;
    out["cooldown_skipped_source_ids"] = cooldown_skipped_source_ids;
  } else if (status == Status::Failed) {
    out["error"] = error;
  }
  return out;
}

std::string SourceScopedConceptExtractionEventDto::debug() const {
  switch (status) {
    case Status::Started:
      return fmt::format("Started {{ source_id: {} }}", debug_quoted(source_id));
    case Status::Completed:
      return fmt::format("Completed {{ source_id: {}, processed_source_ids: {}, cooldown_skipped_source_ids: {} }}",
                         debug_quoted(source_id), debug_list(processed_source_ids),
                         debug_list(cooldown_skipped_source_ids));
    case Status::Failed:
      return fmt::format("Failed {{ source_id: {}, error: {} }}", debug_quoted(source_id), debug_quoted(error));
  }
  // Reached only by a value outside the enumeration.
  return {};
}

void emit_source_scoped_extraction_event(shared::EventSink& sink, const SourceScopedConceptExtractionEventDto& event) {
  shared::report("[source-scoped-extraction] emitting event {}", event.debug());
  // One compact line with non-ASCII text left as it is. The replace handler matters: by default,
  // dump throws on invalid UTF-8, and an odd byte in an error text would then stop the event.
  const std::string json = event.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto emitted = sink.emit(kSourceScopedConceptExtractionEvent, json); !emitted) {
    shared::report("source-scoped concept extraction event emit failed: {}", emitted.error().display());
  }
}

}  // namespace qv::ingest
