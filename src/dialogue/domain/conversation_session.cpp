/*
 * Builds a session in memory from its first question, trimming only for the blank test: " \n" is
 * refused, while " hi " keeps both its spaces.
 */
#include "dialogue/domain/conversation_session.hpp"

#include "shared/domain/concept_id.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::dialogue {

shared::Result<ConversationSession> ConversationSession::try_new(std::string_view opening_query) {
  if (shared::trim_white_space(opening_query).empty()) {
    return std::unexpected(shared::DomainError::validation("opening query must not be empty"));
  }
  return ConversationSession(shared::new_uuid_v4(), std::string(opening_query));
}

}  // namespace qv::dialogue
