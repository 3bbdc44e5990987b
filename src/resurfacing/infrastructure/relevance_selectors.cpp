#include "resurfacing/infrastructure/relevance_selectors.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::resurfacing {

namespace {

using Kind = ResurfaceSelectionError::Kind;

// Returns a view into the caller's text, so that text must outlive the result. For "```json {}
// ```" the opening ticks go first, then "json", then the closing ticks, with white space trimmed
// between, which leaves "{}". The word is matched in lower case directly after the ticks; a
// different label stays in and makes the parse fail. A missing closing fence is tolerated.
std::string_view strip_code_fence(std::string_view text) {
  text = shared::trim_white_space(text);
  if (!text.starts_with("```")) return text;
  text.remove_prefix(3);
  if (text.size() >= 4 && text.starts_with("json")) text.remove_prefix(4);
  text = shared::trim_white_space(text);
  if (text.size() >= 3 && text.ends_with("```")) {
    text.remove_suffix(3);
    text = shared::trim_white_space(text);
  }
  return text;
}

// The reference points into the object, which must stay alive while it is used. The throw is meant
// for the catch in parse_selection_answer, so a call from elsewhere needs its own handler.
const nlohmann::json& required(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw std::invalid_argument(fmt::format("missing field `{}`", key));
  return *found;
}

Kind selection_kind(llm::LlmProviderError::Kind kind) {
  using ProviderKind = llm::LlmProviderError::Kind;
  // There is no default label, so a compiler can warn when a provider kind is added and not placed
  // here. Missing authentication counts as an unavailable provider, and the kinds that break out
  // become Failed.
  switch (kind) {
    case ProviderKind::Unavailable:
    case ProviderKind::AuthenticationRequired:
      return Kind::ProviderUnavailable;
    case ProviderKind::InvalidResponse:
      return Kind::InvalidResponse;
    case ProviderKind::Validation:
    case ProviderKind::ExecutionFailed:
    case ProviderKind::StreamTransport:
      break;
  }
  return Kind::Failed;
}

// The entry as the model reads it, keys in alphabetical order.
nlohmann::ordered_json pack_entry_json(const ResurfaceMetadataPackEntry& entry) {
  // An ordered_json object prints keys in insertion order, so the sequence of assignments below is
  // what makes them alphabetical; put a new key at its sorted place.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["conceptId"] = entry.concept_id;
  json["core"] = entry.core;
  json["description"] = entry.description;
  json["lastViewedAtBucket"] = as_str(entry.last_viewed);
  json["level"] = entry.level;
  json["name"] = entry.name;
  json["relationshipHints"] = entry.relationship_hints;
  json["retrievalStrengthBucket"] = as_str(entry.retrieval);
  json["storageStrengthBucket"] = as_str(entry.storage);
  json["surprise"] = as_str(entry.surprise);
  json["tags"] = entry.tags;
  return json;
}

}  // namespace

std::string resurface_selection_prompt(const ResurfaceRelevanceRequest& request, llm::LlmLocale locale) {
  nlohmann::ordered_json input = nlohmann::ordered_json::object();
  input["candidateMetadataPack"] = nlohmann::ordered_json::array();
  for (const auto& entry : request.metadata_pack) input["candidateMetadataPack"].push_back(pack_entry_json(entry));
  input["contextKind"] = as_str(request.context_kind);
  input["contextText"] = request.context_text;
  std::string printed;
  try {
    // dump throws when a string is not valid UTF-8; the catch then puts an empty object in the
    // prompt, so no exception leaves this function.
    printed = input.dump(2);
  } catch (const nlohmann::json::exception&) {
    printed = "{}";
  }
  // fmt reads doubled braces as literal ones, so the sample shape must keep them doubled. The
  // printed JSON goes in as an argument, and braces within it are not treated as placeholders.
  return fmt::format(
      "Task: Manual Recall relevance selection.\n"
      "Respond in {}.\n"
      "Select 3 to 5 candidate concepts that are relevant to the current context and worth resurfacing now.\n"
      "Use only the provided candidate metadata. Do not infer from hidden wiki body text.\n"
      "Preserve conceptId exactly. Return raw JSON only, matching:\n"
      "{{\"candidates\":[{{\"conceptId\":\"...\",\"reason\":\"short reason\",\"confidence\":0.0}}]}}\n"
      "Confidence must be between 0 and 1. If no candidate is worth showing, return an empty candidates array.\n"
      "\n"
      "Input JSON:\n"
      "{}",
      llm::language_name(locale), printed);
}

// A rough count of four units per token: the passage counts in Unicode scalar values, the entry
// texts in bytes. With 400 scalar values, 100 bytes of id, name and description and 20 bytes of
// tags, the result is 520 / 4 = 130. An empty request gives 1. Level, buckets and the fixed
// instructions are not counted.
std::uint32_t resurface_input_token_estimate(const ResurfaceRelevanceRequest& request) {
  auto n = static_cast<std::size_t>(shared::count_scalar_values(request.context_text));
  for (const auto& entry : request.metadata_pack) {
    n += entry.concept_id.size() + entry.name.size() + entry.description.size();
    for (const auto& tag : entry.tags) n += tag.size();
    for (const auto& hint : entry.relationship_hints) n += hint.size();
  }
  return static_cast<std::uint32_t>(std::max<std::size_t>(n / 4, 1));
}

SelectionResult<ResurfaceRelevanceResponse> parse_selection_answer(std::string_view answer_text) {
  try {
    auto parsed = shared::parse_json_strict(strip_code_fence(answer_text));
    if (!parsed) throw std::invalid_argument(parsed.error());
    const nlohmann::json json = std::move(*parsed);
    if (!json.is_object()) throw std::invalid_argument("invalid type: expected an object");
    const auto& list = required(json, "candidates");
    if (!list.is_array()) throw std::invalid_argument("invalid type: expected an array for `candidates`");
    ResurfaceRelevanceResponse response;
    // One malformed item rejects the whole answer, including items already read. Keys other than
    // the three required ones are ignored here.
    for (const auto& item : list) {
      if (!item.is_object()) throw std::invalid_argument("invalid type: expected an object in `candidates`");
      const auto& id = required(item, "conceptId");
      const auto& reason = required(item, "reason");
      const auto& confidence = required(item, "confidence");
      if (!id.is_string()) throw std::invalid_argument("invalid type: expected a string for `conceptId`");
      if (!reason.is_string()) throw std::invalid_argument("invalid type: expected a string for `reason`");
      // Integers count as numbers, so 1 is read as 1.0. The 0 to 1 range named in the prompt is
      // not checked here.
      if (!confidence.is_number()) throw std::invalid_argument("invalid type: expected a number for `confidence`");
      response.candidates.push_back(
          RawResurfaceCandidate{id.get<std::string>(), reason.get<std::string>(), confidence.get<double>()});
    }
    return response;
  } catch (const std::exception& error) {
    return std::unexpected(
        ResurfaceSelectionError{Kind::InvalidResponse, fmt::format("failed to parse response JSON: {}", error.what())});
  }
}

SelectionResult<ResurfaceRelevanceResponse> LlmResurfaceRelevanceSelector::select(
    const ResurfaceRelevanceRequest& request) {
  llm::RespondRequest respond;
  respond.query = resurface_selection_prompt(request, locale_);
  respond.locale = locale_;
  respond.context.token_count = resurface_input_token_estimate(request);
  auto response = provider_->respond(respond);
  if (!response)
    return std::unexpected(
        ResurfaceSelectionError{selection_kind(response.error().kind()), response.error().message()});
  // A run can come back without a provider error and still be incomplete; its text is not parsed,
  // since it may break off midway.
  if (response->finish_reason != llm::LlmFinishReason::Completed) {
    const auto name = response->finish_reason == llm::LlmFinishReason::Cancelled ? "Cancelled" : "Failed";
    return std::unexpected(ResurfaceSelectionError{Kind::Failed, fmt::format("provider finished with {}", name)});
  }
  return parse_selection_answer(response->answer_text);
}

// The request is ignored, and each call gives the same error, so callers can use this selector
// like the other one.
SelectionResult<ResurfaceRelevanceResponse> UnavailableResurfaceRelevanceSelector::select(
    const ResurfaceRelevanceRequest&) {
  return std::unexpected(ResurfaceSelectionError{Kind::NotConfigured, reason_});
}

}  // namespace qv::resurfacing
