#pragma once

#include <string>
#include <string_view>

#include "dialogue/domain/conversation_records.hpp"
#include "shared/domain/result.hpp"

namespace qv::dialogue {

// A session being opened with its first question; nothing is stored.
class ConversationSession {
 public:
  // "opening query must not be empty" for a blank query; the query is kept
  // as given, surrounding white space included, under a new random id.
  static shared::Result<ConversationSession> try_new(std::string_view opening_query);

  const SessionId& id() const noexcept { return id_; }
  const std::string& opening_query() const noexcept { return opening_query_; }

 private:
  ConversationSession(SessionId id, std::string opening_query)
      : id_(std::move(id)), opening_query_(std::move(opening_query)) {}
  SessionId id_;
  std::string opening_query_;
};

}  // namespace qv::dialogue
