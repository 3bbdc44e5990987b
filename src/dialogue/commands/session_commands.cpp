/*
 * Carries out the session commands: each call makes its own repository on the given database
 * handle, does one operation and turns a domain error into a command error. Titles are normalized
 * and measured before they are stored. Records read back are copied into DTOs, with timestamps as
 * text, and the to_json overloads fix the key names and their order. The foundation status is the
 * exception, as it works without a database.
 */
#include "dialogue/commands/session_commands.hpp"

#include "dialogue/domain/conversation_session.hpp"
#include "dialogue/domain/port.hpp"
#include "dialogue/infrastructure/sqlite_session_repository.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::dialogue {

SessionDto SessionDto::from_record(const ConversationSessionRecord& record) {
  return {record.id, record.title, record.last_ingested_exchange_index, record.started_at.to_string(),
          record.updated_at.to_string()};
}

void to_json(nlohmann::ordered_json& json, const SessionDto& dto) {
  // An ordered object keeps the keys in the order they are added below.
  json = nlohmann::ordered_json::object();
  json["sessionId"] = dto.session_id;
  // An untitled session still gets the key, with null as its value, so the shape of the object
  // does not change.
  json["title"] = dto.title ? nlohmann::ordered_json(*dto.title) : nlohmann::ordered_json(nullptr);
  json["lastIngestedExchangeIndex"] = dto.last_ingested_exchange_index;
  json["startedAt"] = dto.started_at;
  json["updatedAt"] = dto.updated_at;
}

// The DTO's id is a plain number, so a record without a row id has nothing to put there and yields
// no DTO.
std::optional<ExchangeDto> ExchangeDto::try_from_record(const ExchangeRecord& record) {
  if (!record.id) return std::nullopt;
  return ExchangeDto{*record.id,         record.session_id,          record.exchange_index,      record.query_text,
                     record.answer_text, record.referenced_concepts, record.asked_at.to_string()};
}

void to_json(nlohmann::ordered_json& json, const ExchangeDto& dto) {
  json = nlohmann::ordered_json::object();
  json["id"] = dto.id;
  json["sessionId"] = dto.session_id;
  json["exchangeIndex"] = dto.exchange_index;
  json["queryText"] = dto.query_text;
  json["answerText"] = dto.answer_text;
  json["referencedConcepts"] = dto.referenced_concepts;
  json["askedAt"] = dto.asked_at;
}

void to_json(nlohmann::ordered_json& json, const DialogueFoundationStatusDto& dto) {
  json = nlohmann::ordered_json::object();
  json["sessionId"] = dto.session_id;
  json["openingQuery"] = dto.opening_query;
}

// A title of spaces alone is the same as no title: "  Plan  " becomes "Plan" and "   " becomes
// absent. Inner white space is left as it is.
std::optional<std::string> normalize_optional_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const auto trimmed = shared::trim_white_space(*title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

shared::CommandResult<SessionDto> create_session(const std::optional<std::string>& title,
                                                 const shared::AppDatabase& database) {
  const auto normalized = normalize_optional_title(title);
  // The limit applies to the trimmed title and counts bytes, so a title with non-ASCII letters
  // reaches it with fewer characters. An absent title needs no check.
  if (normalized) {
    if (auto checked = shared::check_byte_limit("session title", *normalized, shared::kTitleByteLimit); !checked) {
      return shared::command_error(checked.error());
    }
  }
  const auto now = shared::system_clock().now();
  // The -1 says that no exchange has been ingested yet. Start and update time share one clock
  // reading, so they are equal in a new session.
  const ConversationSessionRecord record{shared::new_uuid_v4(), normalized, {}, -1, now, now};
  if (auto saved = SqliteSessionRepository(database).save_session(record); !saved) {
    return shared::command_error(saved.error());
  }
  // Built from the record that was saved, without reading it back.
  return SessionDto::from_record(record);
}

shared::CommandResult<std::vector<SessionDto>> list_sessions(const shared::AppDatabase& database) {
  auto records = SqliteSessionRepository(database).list_sessions();
  if (!records) return shared::command_error(records.error());
  std::vector<SessionDto> sessions;
  sessions.reserve(records->size());
  for (const auto& record : *records) sessions.push_back(SessionDto::from_record(record));
  return sessions;
}

shared::CommandResult<void> rename_session(const std::string& session_id, const std::optional<std::string>& new_title,
                                           const shared::AppDatabase& database) {
  // The same rules as for a new session. A blank new title reaches the repository as absent and
  // not as an empty string.
  const auto normalized = normalize_optional_title(new_title);
  if (normalized) {
    if (auto checked = shared::check_byte_limit("session title", *normalized, shared::kTitleByteLimit); !checked) {
      return shared::command_error(checked.error());
    }
  }
  if (auto renamed = SqliteSessionRepository(database).rename_session(session_id, normalized); !renamed) {
    return shared::command_error(renamed.error());
  }
  return {};
}

shared::CommandResult<void> delete_session(const std::string& session_id, const shared::AppDatabase& database) {
  if (auto deleted = SqliteSessionRepository(database).delete_session(session_id); !deleted) {
    return shared::command_error(deleted.error());
  }
  return {};
}

shared::CommandResult<std::vector<ExchangeDto>> list_exchanges(const std::string& session_id,
                                                               const shared::AppDatabase& database) {
  auto records = SqliteSessionRepository(database).list_exchanges(session_id);
  if (!records) return shared::command_error(records.error());
  std::vector<ExchangeDto> exchanges;
  for (const auto& record : *records) {
    // Records without a row id are passed over silently, so the list can be shorter than what the
    // repository returned; the order of the rest is kept.
    if (auto dto = ExchangeDto::try_from_record(record)) exchanges.push_back(std::move(*dto));
  }
  return exchanges;
}

shared::CommandResult<DialogueFoundationStatusDto> dialogue_foundation_status() {
  const NoopInitialQuerySource source;
  // The session is made in memory from the source's opening query, and this function saves
  // nothing. A query that the session type refuses comes back as a command error.
  auto session = ConversationSession::try_new(source.opening_query());
  if (!session) return shared::command_error(session.error());
  return DialogueFoundationStatusDto{session->id(), session->opening_query()};
}

}  // namespace qv::dialogue
