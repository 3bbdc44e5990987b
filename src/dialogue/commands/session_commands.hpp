/*
 * Declares the plain data records and free functions that lead from stored conversation records to
 * JSON replies. Functions that touch stored sessions borrow the caller's database handle for the
 * length of the call, and results carry either a value or a command error. The to_json overloads
 * are found by argument-dependent lookup, so they must stay in the namespace of their types.
 */
#pragma once

// The session commands of the chat screen and the records they answer with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dialogue/domain/conversation_records.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::dialogue {

struct SessionDto {
  std::string session_id;
  std::optional<std::string> title;
  // Stays at -1 until an exchange has been ingested, which keeps that state apart from index 0.
  std::int64_t last_ingested_exchange_index = -1;
  std::string started_at;
  std::string updated_at;
  static SessionDto from_record(const ConversationSessionRecord& record);
};
void to_json(nlohmann::ordered_json& json, const SessionDto& dto);

// A flat copy of one stored exchange; unlike the record's, its id is required.
struct ExchangeDto {
  std::int64_t id = 0;
  std::string session_id;
  std::int64_t exchange_index = 0;
  std::string query_text;
  std::string answer_text;
  std::vector<std::string> referenced_concepts;
  std::string asked_at;
  // Nothing for a record without its row id.
  static std::optional<ExchangeDto> try_from_record(const ExchangeRecord& record);
};
void to_json(nlohmann::ordered_json& json, const ExchangeDto& dto);

struct DialogueFoundationStatusDto {
  std::string session_id;
  std::string opening_query;
};
void to_json(nlohmann::ordered_json& json, const DialogueFoundationStatusDto& dto);

// Absent stays absent; otherwise trimmed of white space, and absent when nothing is left.
std::optional<std::string> normalize_optional_title(const std::optional<std::string>& title);

// The title is normalized first, then held to the byte limit; nothing is saved when it is too
// long.
shared::CommandResult<SessionDto> create_session(const std::optional<std::string>& title,
                                                 const shared::AppDatabase& database);
shared::CommandResult<std::vector<SessionDto>> list_sessions(const shared::AppDatabase& database);
// An absent or blank title removes the current one.
shared::CommandResult<void> rename_session(const std::string& session_id, const std::optional<std::string>& new_title,
                                           const shared::AppDatabase& database);
shared::CommandResult<void> delete_session(const std::string& session_id, const shared::AppDatabase& database);
shared::CommandResult<std::vector<ExchangeDto>> list_exchanges(const std::string& session_id,
                                                               const shared::AppDatabase& database);
shared::CommandResult<DialogueFoundationStatusDto> dialogue_foundation_status();

}  // namespace qv::dialogue
