#include "resurfacing/application/evaluate_resurface.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"


namespace qv::resurfacing {

namespace {

constexpr std::size_t kMaxCandidates = 5;
constexpr std::size_t kMaxReasonCharacters = 180;
constexpr double kMinConfidence = 0.2;
constexpr std::int64_t kRecentDays = 6;

// The first max characters (code points) of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

int view_age_rank(const std::optional<std::int64_t>& days) {
  if (!days) return 3;
  if (*days >= 30) return 2;
  if (*days > kRecentDays) return 1;
  return 0;
}

std::string_view hint_label(knowledge::ConceptRelationshipType type, bool concept_is_from) {
  if (type == knowledge::ConceptRelationshipType::NarrowerThan) return concept_is_from ? "broader" : "narrower_than";
  return type.as_str();
}

}  // namespace

shared::Result<shared::Timestamp> parse_timestamp(shared::Timestamp at) {
  auto parsed = shared::Timestamp::parse_rfc3339(at.to_string());
  if (!parsed) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to parse resurface timestamp: {}", parsed.error().message())));
  }
  return *parsed;
}

shared::Result<CandidateMetadata> candidate_metadata(const knowledge::ConceptMetadataRecord& concept_row,
                                                     const std::optional<scoring::ConceptScoreRecord>& score,
                                                     const std::vector<scoring::ReferenceLogRecord>& logs,
                                                     std::optional<double> retrieval_strength,
                                                     const std::vector<std::string>& relationship_hints,
                                                     shared::Timestamp evaluated_at) {
  const auto now = QV_TRY(parse_timestamp(evaluated_at));
  std::optional<shared::Timestamp> last_view;
  for (const auto& log : logs) {
    if (log.event_type != scoring::ReferenceEventType::Viewed) continue;
    auto at = parse_timestamp(log.referenced_at);
    if (!at) continue;
    if (!last_view || *at > *last_view) last_view = *at;
  }
  CandidateMetadata candidate;
  if (last_view) {
    const auto days = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<86400>>>(
                          now - *last_view)
                          .count();
    candidate.days_since_last_view = std::max<std::int64_t>(days, 0);
  }
  candidate.storage_strength = score ? score->storage_strength : 0.0;
  auto& entry = candidate.entry;
  entry.concept_id = concept_row.concept_id.as_str();
  entry.name = concept_row.name;
  entry.level = std::string(concept_row.level.as_str());
  entry.description = concept_row.description.value_or("");
  entry.tags = concept_row.tags;
  entry.relationship_hints = relationship_hints;
  entry.core = score && score->is_core;
  entry.surprise = surprise_bucket(concept_row.surprise);
  entry.storage = storage_bucket(candidate.storage_strength);
  entry.retrieval = retrieval_bucket(retrieval_strength);
  entry.last_viewed = last_viewed_bucket(candidate.days_since_last_view);
  return candidate;
}

bool compare_candidate_budget_priority(const CandidateMetadata& a, const CandidateMetadata& b) {
  const auto key = [](const CandidateMetadata& c) {
    return std::make_tuple(view_age_rank(c.days_since_last_view), static_cast<int>(c.entry.storage), c.entry.core,
                           static_cast<int>(c.entry.surprise), std::string_view(c.entry.concept_id));
  };
  return key(a) > key(b);
}

std::uint32_t entry_token_cost(const ResurfaceMetadataPackEntry& entry) {
  std::size_t bytes = entry.concept_id.size() + entry.name.size() + entry.level.size() + entry.description.size();
  for (const auto& tag : entry.tags) bytes += tag.size();
  for (const auto& hint : entry.relationship_hints) bytes += hint.size();
  return static_cast<std::uint32_t>(std::max<std::size_t>((bytes + 48) / 4, 1));
}

BudgetedMetadataPack pack_under_budget(const std::vector<CandidateMetadata>& sorted, std::uint32_t budget) {
  BudgetedMetadataPack pack;
  std::uint64_t total = 0;
  for (const auto& candidate : sorted) {
    const auto cost = entry_token_cost(candidate.entry);
    if (total + cost > budget) continue;
    total += cost;
    pack.entries.push_back(candidate.entry);
  }
  pack.trimmed = pack.entries.size() < sorted.size();
  return pack;
}

std::vector<ResurfaceCandidate> filter_selector_answer(const std::vector<RawResurfaceCandidate>& answer,
                                                       const std::vector<ResurfaceMetadataPackEntry>& pack) {
  std::vector<ResurfaceCandidate> accepted;
  std::vector<std::string_view> seen;
  for (const auto& raw : answer) {
    if (accepted.size() == kMaxCandidates) break;
    if (!std::isfinite(raw.confidence) || raw.confidence < kMinConfidence) continue;
    auto reason = std::string(shared::trim_white_space(raw.reason));
    if (reason.empty()) continue;
    if (std::find(seen.begin(), seen.end(), raw.concept_id) != seen.end()) continue;
    seen.push_back(raw.concept_id);
    const auto entry = std::find_if(pack.begin(), pack.end(),
                                    [&](const ResurfaceMetadataPackEntry& e) { return e.concept_id == raw.concept_id; });
    if (entry == pack.end()) continue;
    accepted.push_back(ResurfaceCandidate{entry->concept_id, entry->name, entry->level, entry->description,
                                          first_characters(reason, kMaxReasonCharacters),
                                          std::clamp(raw.confidence, 0.0, 1.0), entry->tags});
  }
  return accepted;
}

shared::Result<ResurfaceResult> evaluate_resurface(const ResurfaceEvaluationRequest& request,
                                                   const knowledge::ConceptMetadataRepository& concepts,
                                                   const knowledge::ConceptRelationshipRepository& relationships,
                                                   const scoring::ConceptScoreRepository& scores,
                                                   const scoring::ReferenceLogRepository& reference_logs,
                                                   ResurfaceRelevanceSelector& selector) {
  const auto strengths =
      QV_TRY(reference_logs.compute_all_retrieval_strengths(request.evaluated_at, request.act_r_decay));
  std::map<std::string, std::string, std::less<>> active_names;
  for (const auto& row : QV_TRY(concepts.list_all())) active_names[row.concept_id.as_str()] = row.name;

  std::map<std::string, std::vector<std::string>, std::less<>> hints;
  for (const auto& [id, name] : active_names) {
    const auto concept_id = QV_TRY(shared::ConceptId::try_new(id));
    for (const auto& relationship : QV_TRY(relationships.find_for_concept(concept_id))) {
      const bool is_from = relationship.from_id().as_str() == id;
      const auto& other = is_from ? relationship.to_id() : relationship.from_id();
      const auto other_name = active_names.find(other.as_str());
      if (other_name == active_names.end()) continue;
      hints[id].push_back(fmt::format("{}: {}", hint_label(relationship.relation_type(), is_from), other_name->second));
    }
  }

  // The scores and the views of every concept in one read each, not one query per concept.
  std::map<std::string, scoring::ConceptScoreRecord, std::less<>> scores_by_id;
  for (auto& score : QV_TRY(scores.list_all())) {
    auto id = score.concept_id;
    scores_by_id.emplace(std::move(id), std::move(score));
  }
  std::unordered_map<shared::ConceptId, std::vector<scoring::ReferenceLogRecord>> views_by_id;
  for (auto& log : QV_TRY(reference_logs.list_viewed())) {
    auto id = log.concept_id;
    views_by_id[std::move(id)].push_back(std::move(log));
  }

  static const std::vector<std::string> kNoHints;
  static const std::vector<scoring::ReferenceLogRecord> kNoViews;
  std::vector<CandidateMetadata> candidates;
  for (const auto& row : QV_TRY(concepts.list_all())) {
    if (row.deleted_at) continue;
    const auto score = scores_by_id.find(row.concept_id.as_str());
    const auto views = views_by_id.find(row.concept_id);
    const auto strength = strengths.find(row.concept_id);
    const auto found_hints = hints.find(row.concept_id.as_str());
    auto candidate = QV_TRY(candidate_metadata(
        row, score == scores_by_id.end() ? std::nullopt : std::optional(score->second),
        views == views_by_id.end() ? kNoViews : views->second,
        strength == strengths.end() ? std::nullopt : std::optional<double>(strength->second),
        found_hints == hints.end() ? kNoHints : found_hints->second, request.evaluated_at));
    if (candidate.days_since_last_view && *candidate.days_since_last_view <= kRecentDays) continue;
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(), compare_candidate_budget_priority);
  auto pack = pack_under_budget(candidates, request.token_budget);

  ResurfaceResult result;
  result.metadata.metadata_pack_trimmed = pack.trimmed;
  if (pack.entries.empty()) return result;

  auto answer = selector.select(ResurfaceRelevanceRequest{request.context.context_text(), request.context.kind(),
                                                          pack.entries});
  if (!answer) {
    using Kind = ResurfaceSelectionError::Kind;
    switch (answer.error().kind) {
      case Kind::ProviderUnavailable:
      case Kind::NotConfigured: result.metadata.unavailable_reason = "llm_unavailable"; break;
      case Kind::InvalidResponse: result.metadata.unavailable_reason = "llm_invalid_response"; break;
      case Kind::Failed: result.metadata.unavailable_reason = "llm_failed"; break;
    }
    result.metadata.llm_called = answer.error().kind != Kind::NotConfigured;
    return result;
  }
  result.candidates = filter_selector_answer(answer->candidates, pack.entries);
  result.metadata.llm_called = true;
  return result;
}

}  // namespace qv::resurfacing
