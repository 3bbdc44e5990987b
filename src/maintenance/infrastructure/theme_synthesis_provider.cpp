/*
 * Asks a language model to propose Theme concepts that group existing ones, and turns its JSON
 * answer into checked proposals. The request is rendered into a prompt, the returned list is read
 * item by item into plain strings, and only then are ids validated and compared. The answer is
 * taken whole or not at all: one malformed theme, bad id or collision fails the call, and no
 * partial list is returned.
 */
#include "maintenance/infrastructure/theme_synthesis_provider.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "maintenance/infrastructure/maintenance_run_prompts.hpp"

namespace qv::maintenance {

namespace {

constexpr MaintenancePromptLabels kLabels{"theme synthesis provider"};

// A missing description is sent as an explicit null, so each concept has the same keys in the
// prompt.
nlohmann::json input_json(const ThemeSynthesisRequest& request) {
  nlohmann::json concepts = nlohmann::json::array();
  for (const auto& candidate : request.concepts) {
    concepts.push_back({
        {"conceptId", candidate.concept_id.as_str()},
        {"description", candidate.description ? nlohmann::json(*candidate.description) : nlohmann::json()},
        {"name", candidate.name},
        {"tags", candidate.tags},
    });
  }
  return nlohmann::json{{"concepts", std::move(concepts)}};
}

// The field must be present and a string, so a JSON null is refused like a number would be. An
// empty string passes.
shared::Result<std::string> required_text(const nlohmann::json& item, const char* key) {
  const auto field = item.find(key);
  if (field == item.end()) return std::unexpected(invalid_answer(kLabels, fmt::format("missing field `{}`", key)));
  if (!field->is_string()) return std::unexpected(invalid_answer(kLabels, fmt::format("`{}` must be a string", key)));
  return field->get<std::string>();
}

// One entry that is not a string fails the whole list; nothing is converted or dropped.
shared::Result<std::vector<std::string>> text_list(const nlohmann::json& field, const char* key) {
  if (!field.is_array()) {
    return std::unexpected(invalid_answer(kLabels, fmt::format("`{}` must be an array of strings", key)));
  }
  std::vector<std::string> texts;
  for (const auto& entry : field) {
    if (!entry.is_string()) {
      return std::unexpected(invalid_answer(kLabels, fmt::format("`{}` must be an array of strings", key)));
    }
    texts.push_back(entry.get<std::string>());
  }
  return texts;
}

// A theme as the model wrote it: the shape has been checked, but the ids are still plain strings.
// The 0.0 stays when no confidence is given, which ranks such a theme lowest.
struct RawProposal {
  std::string concept_id, name, description, definition, context_description;
  std::vector<std::string> tags, child_ids;
  double confidence = 0.0;
};

// The five texts and childConceptIds are required. Tags and confidence may be missing or null and
// then keep their defaults, but a value of the wrong type is still an error.
shared::Result<RawProposal> read_raw_proposal(const nlohmann::json& item) {
  if (!item.is_object()) return std::unexpected(invalid_answer(kLabels, "every theme must be an object"));
  RawProposal raw;
  raw.concept_id = QV_TRY(required_text(item, "conceptId"));
  raw.name = QV_TRY(required_text(item, "name"));
  raw.description = QV_TRY(required_text(item, "description"));
  raw.definition = QV_TRY(required_text(item, "definition"));
  raw.context_description = QV_TRY(required_text(item, "contextDescription"));
  if (const auto tags = item.find("tags"); tags != item.end() && !tags->is_null()) {
    raw.tags = QV_TRY(text_list(*tags, "tags"));
  }
  const auto children = item.find("childConceptIds");
  if (children == item.end()) return std::unexpected(invalid_answer(kLabels, "missing field `childConceptIds`"));
  raw.child_ids = QV_TRY(text_list(*children, "childConceptIds"));
  if (const auto confidence = item.find("confidence"); confidence != item.end() && !confidence->is_null()) {
    if (!confidence->is_number()) return std::unexpected(invalid_answer(kLabels, "`confidence` must be a number"));
    raw.confidence = confidence->get<double>();
  }
  return raw;
}

}  // namespace

// The doubled braces are fmt's escape for literal ones in the JSON shape. The three single pairs
// are filled in order with the language name, the workspace schema and the input JSON, so moving a
// passage that contains one means reordering the arguments.
std::string theme_synthesis_prompt(const ThemeSynthesisRequest& request, llm::LlmLocale locale) {
  return fmt::format(
      "Task: synthesize a small number of Theme concepts for Browse.\nRules:\n- Write all human-facing text in "
      "{}.\n- Return only JSON.\n- Propose Theme concepts only when they are useful durable shelves for multiple "
      "existing Idea concepts.\n- Do not restate a single input concept as a Theme.\n- The input may be a "
      "representative capped subset of a larger workspace.\n- Theme concepts should reduce browse fragmentation "
      "and make parentless Ideas easier to scan.\n- Use lowercase kebab-case conceptIds that do not collide with "
      "input conceptIds.\n- Each Theme must have at least 3 childConceptIds from the input.\n- Set confidence from "
      "0 to 1; use at least 0.65 only when the shelf is clearly useful.\n- Keep the Theme definition broad, "
      "explanatory, and suitable as a standalone Wiki page.\n- Follow the SCHEMA.md Level Judgment Policy "
      "below.\n\nSCHEMA.md Level Judgment Policy:\n{}\n\nReturn JSON shaped as "
      "{{\"themes\":[{{\"conceptId\":\"...\",\"name\":\"...\",\"description\":\"...\",\"definition\":\"...\","
      "\"contextDescription\":\"...\",\"tags\":[\"...\"],\"childConceptIds\":[\"existing-idea-id\"],"
      "\"confidence\":0.0}}]}}.\n\nInput JSON:\n{}",
      llm::language_name(locale), request.workspace_schema, pretty_prompt_json(input_json(request)));
}

shared::Result<std::vector<ThemeSynthesisProposal>> ProductionThemeSynthesisProvider::synthesize_themes(
    const ThemeSynthesisRequest& request) {
  const nlohmann::json items =
      QV_TRY(ask_for_json_list(provider_, locale_, theme_synthesis_prompt(request, locale_), kLabels, "themes"));

  // All items are read before any id is examined, so a malformed last theme is reported ahead of
  // an id collision in the first.
  std::vector<RawProposal> raws;
  for (const auto& item : items) raws.push_back(QV_TRY(read_raw_proposal(item)));

  // Two sets keep the two collisions apart: an id already in the input, and an id the model used
  // twice in this answer.
  std::unordered_set<std::string> existing;
  for (const auto& candidate : request.concepts) existing.insert(candidate.concept_id.as_str());
  std::unordered_set<std::string> proposed;
  std::vector<ThemeSynthesisProposal> proposals;
  for (RawProposal& raw : raws) {
    auto id = QV_TRY(shared::ConceptId::try_new(raw.concept_id));
    if (existing.contains(id.as_str())) {
      return std::unexpected(shared::DomainError::validation("theme synthesis returned an existing concept id"));
    }
    // insert reports false in second when the id is already there, so testing and remembering are
    // one step.
    if (!proposed.insert(id.as_str()).second) {
      return std::unexpected(shared::DomainError::validation("theme synthesis returned a duplicate theme concept"));
    }
    std::vector<shared::ConceptId> children;
    // Child ids are checked for form here, and the first bad one fails the call.
    for (const auto& child : raw.child_ids) children.push_back(QV_TRY(shared::ConceptId::try_new(child)));
    // The id is moved only now, after both sets have used it. Confidence is forced into 0 to 1: an
    // answer of 1.4 becomes 1.0 and -0.2 becomes 0.0, where other faults in the answer are errors.
    proposals.push_back(ThemeSynthesisProposal{std::move(id), std::move(raw.name), std::move(raw.description),
                                               std::move(raw.definition), std::move(raw.context_description),
                                               std::move(raw.tags), std::move(children),
                                               std::clamp(raw.confidence, 0.0, 1.0)});
  }
  return proposals;
}

}  // namespace qv::maintenance
