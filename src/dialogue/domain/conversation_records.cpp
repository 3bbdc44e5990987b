/*
 * Translates a provider session kind to its stored text key and back; an unknown key gives
 * nullopt, so the caller decides what it means.
 */
#include "dialogue/domain/conversation_records.hpp"

namespace qv::dialogue {

std::string_view provider_session_key(ProviderSessionKind kind) {
  switch (kind) {
    case ProviderSessionKind::ClaudeCodeCli:
      break;
  }
  return "claude_code_cli";
}

std::optional<ProviderSessionKind> provider_session_kind_from_key(std::string_view key) {
  if (key == "claude_code_cli") return ProviderSessionKind::ClaudeCodeCli;
  return std::nullopt;
}

}  // namespace qv::dialogue
