/*
 * Asks the language model for concept levels in one prompt and checks the answer before handing it
 * on. The requested concepts become JSON, which goes into the prompt beside the policy text, and
 * ask_for_json_list brings back the list under "judgements". Items are then checked in turn for
 * shape, for an id that was requested and for a valid level. One bad item fails the whole call, so
 * the caller gets one judgement per distinct requested id or an error, not a partial list.
 */
#include "maintenance/infrastructure/level_judgement_provider.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "maintenance/infrastructure/maintenance_run_prompts.hpp"

namespace qv::maintenance {

namespace {

constexpr MaintenancePromptLabels kLabels{"level judgement provider"};

nlohmann::json input_json(const LevelJudgementRequest& request) {
  nlohmann::json concepts = nlohmann::json::array();
  for (const auto& concept_entry : request.concepts) {
    concepts.push_back({
        {"conceptId", concept_entry.concept_id.as_str()},
        {"currentLevel", concept_entry.current_level.as_str()},
        {"description", concept_entry.description ? nlohmann::json(*concept_entry.description) : nlohmann::json()},
        {"tags", concept_entry.tags},
    });
  }
  return nlohmann::json{{"concepts", std::move(concepts)}};
}

}  // namespace

std::string level_judgement_prompt(const LevelJudgementRequest& request, llm::LlmLocale locale) {
  // Doubled braces print as single ones, which leaves three placeholders: the language name, the
  // policy and the input JSON. Braces inside those inserted texts are not read as placeholders.
  return fmt::format(
      "Task: classify every input concept level as Theme, Idea, or Example.\nRules:\n- Write any implicit reasoning "
      "in {}, but return only JSON.\n- Return exactly one item per input concept and no extra concepts.\n- If a "
      "concept cannot be classified confidently, return Idea.\n- Follow the SCHEMA.md Level Judgment Policy "
      "below.\n\nSCHEMA.md Level Judgment Policy:\n{}\n\nReturn JSON shaped as "
      "{{\"judgements\":[{{\"conceptId\":\"...\",\"level\":\"Theme|Idea|Example\"}}]}}.\n\nInput JSON:\n{}",
      llm::language_name(locale), request.workspace_schema, pretty_prompt_json(input_json(request)));
}

shared::Result<std::vector<LevelJudgement>> ProductionLevelJudgementProvider::judge_levels(
    const LevelJudgementRequest& request) {
  const nlohmann::json items =
      QV_TRY(ask_for_json_list(provider_, locale_, level_judgement_prompt(request, locale_), kLabels, "judgements"));

  // A set folds repeated ids, so a request of A, A, B expects two answers, one for A and one for
  // B.
  std::unordered_set<std::string> requested;
  for (const auto& concept_entry : request.concepts) requested.insert(concept_entry.concept_id.as_str());
  std::unordered_set<std::string> seen;
  std::vector<LevelJudgement> judgements;
  for (const auto& item : items) {
    if (!item.is_object()) return std::unexpected(invalid_answer(kLabels, "every judgement must be an object"));
    // Both fields must be proven present strings first: item is const, where operator[] on a
    // missing key is undefined, and get_ref throws on another type.
    for (const char* key : {"conceptId", "level"}) {
      const auto field = item.find(key);
      if (field == item.end()) return std::unexpected(invalid_answer(kLabels, fmt::format("missing field `{}`", key)));
      if (!field->is_string()) {
        return std::unexpected(invalid_answer(kLabels, fmt::format("`{}` must be a string", key)));
      }
    }
    auto id = QV_TRY(shared::ConceptId::try_new(item["conceptId"].get_ref<const std::string&>()));
    if (!requested.contains(id.as_str())) {
      return std::unexpected(shared::DomainError::validation("level judgement returned an unknown concept"));
    }
    if (!seen.insert(id.as_str()).second) {
      return std::unexpected(shared::DomainError::validation("level judgement returned a duplicate concept"));
    }
    // Only the three names: any other word would read as Idea and demote a Theme.
    const auto level = QV_TRY(knowledge::ConceptLevel::try_from_str(item["level"].get_ref<const std::string&>()));
    judgements.push_back(LevelJudgement{std::move(id), level});
  }
  // Unknown and duplicate ids were refused above, so seen is a subset of requested and equal sizes
  // mean equal sets. Three ids asked and two answered gives 2 != 3 and fails.
  if (seen.size() != requested.size()) {
    return std::unexpected(shared::DomainError::validation("level judgement did not return every concept"));
  }
  return judgements;
}

}  // namespace qv::maintenance
