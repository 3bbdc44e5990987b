/*
 * Ranks the stored concepts for recall and lets a selector choose among them for one passage. The
 * evaluation reads strengths, concepts, relationships, scores and view logs once each, joins them
 * by row position, and builds a candidate for each live concept that was not viewed recently. The
 * candidates are sorted, packed under the token budget and sent to the selector, whose answer is
 * filtered against that same pack. A failed read ends the evaluation with an error, while a failed
 * selection still gives a result, with the cause in its metadata.
 */
#include "resurfacing/application/evaluate_resurface.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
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
// Counted in whole days and inclusive: 6 is still recent, 7 is not. last_viewed_bucket uses the
// same limit for Recent, so the two must change together.
constexpr std::int64_t kRecentDays = 6;

// The first max characters (code points) of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls where the next character starts and never splits one: "né" is three bytes but two
    // characters, and max 1 gives "n".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// A higher rank is packed earlier. Only the band counts, not the exact age: 45 and 300 days both
// give 2, and the later sort keys decide between them.
int view_age_rank(const std::optional<std::int64_t>& days) {
  if (!days) return 3;
  if (*days >= 30) return 2;
  if (*days > kRecentDays) return 1;
  return 0;
}

// The label describes the concept at the other end. If A is narrower than B, A's hint reads
// "broader: B" and B's reads "narrower_than: A"; the other types use one label for both ends.
std::string_view hint_label(knowledge::ConceptRelationshipType type, bool concept_is_from) {
  if (type == knowledge::ConceptRelationshipType::NarrowerThan) return concept_is_from ? "broader" : "narrower_than";
  return type.as_str();
}

}  // namespace

// Formats the time and parses that text again, so ages are counted from the value its text form
// gives.
shared::Result<shared::Timestamp> parse_timestamp(shared::Timestamp at) {
  auto parsed = shared::Timestamp::parse_rfc3339(at.to_string());
  if (!parsed) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to parse resurface timestamp: {}", parsed.error().message())));
  }
  return *parsed;
}

namespace {

// The order of the logs does not matter. Without a Viewed event the result is empty, which later
// counts as never viewed. Concept ids are not compared, so the logs must all belong to one
// concept.
std::optional<shared::Timestamp> latest_view(const std::vector<scoring::ReferenceLogRecord>& logs) {
  std::optional<shared::Timestamp> last_view;
  for (const auto& log : logs) {
    if (log.event_type != scoring::ReferenceEventType::Viewed) continue;
    if (!last_view || log.referenced_at > *last_view) last_view = log.referenced_at;
  }
  return last_view;
}

// The candidate of one concept row, whose texts it takes over.
CandidateMetadata build_candidate(knowledge::ConceptMetadataRecord&& concept_row,
                                  const scoring::ConceptScoreRecord* score, std::optional<shared::Timestamp> last_view,
                                  std::optional<double> retrieval_strength,
                                  std::vector<std::string>&& relationship_hints, shared::Timestamp now) {
  CandidateMetadata candidate;
  if (last_view) {
    // Part days are dropped, so 6 days and 23 hours count as 6. A view later than now would give a
    // negative age and is raised to 0, which makes it recent.
    const auto days =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<86400>>>(now - *last_view).count();
    candidate.days_since_last_view = std::max<std::int64_t>(days, 0);
  }
  // A concept without a score row gets strength 0.0, hence the Empty bucket, and is not core. A
  // missing retrieval strength stays missing instead and gets the None bucket.
  candidate.storage_strength = score != nullptr ? score->storage_strength : 0.0;
  auto& entry = candidate.entry;
  entry.concept_id = concept_row.concept_id.as_str();
  entry.name = std::move(concept_row.name);
  entry.level = std::string(concept_row.level.as_str());
  entry.description = std::move(concept_row.description).value_or("");
  entry.tags = std::move(concept_row.tags);
  entry.relationship_hints = std::move(relationship_hints);
  entry.core = score != nullptr && score->is_core;
  entry.surprise = surprise_bucket(concept_row.surprise);
  entry.storage = storage_bucket(candidate.storage_strength);
  entry.retrieval = retrieval_bucket(retrieval_strength);
  entry.last_viewed = last_viewed_bucket(candidate.days_since_last_view);
  return candidate;
}

}  // namespace

shared::Result<CandidateMetadata> candidate_metadata(const knowledge::ConceptMetadataRecord& concept_row,
                                                     const std::optional<scoring::ConceptScoreRecord>& score,
                                                     const std::vector<scoring::ReferenceLogRecord>& logs,
                                                     std::optional<double> retrieval_strength,
                                                     const std::vector<std::string>& relationship_hints,
                                                     shared::Timestamp evaluated_at) {
  const auto now = QV_TRY(parse_timestamp(evaluated_at));
  // build_candidate takes its texts over, so the row and the hints are copied first to leave the
  // caller's own untouched.
  return build_candidate(knowledge::ConceptMetadataRecord(concept_row), score ? &*score : nullptr, latest_view(logs),
                         retrieval_strength, std::vector<std::string>(relationship_hints), now);
}

bool compare_candidate_budget_priority(const CandidateMetadata& a, const CandidateMetadata& b) {
  const auto key = [](const CandidateMetadata& c) {
    // The casts make the declaration order of the buckets part of the ranking, so reordering those
    // enums changes which concepts are packed first.
    return std::make_tuple(view_age_rank(c.days_since_last_view), static_cast<int>(c.entry.storage), c.entry.core,
                           static_cast<int>(c.entry.surprise), std::string_view(c.entry.concept_id));
  };
  // Greater-than on the tuple sorts every key downwards, so core (true) comes before not core. The
  // first difference decides: a concept unseen for 40 days beats one unseen for 10, however strong
  // the second is.
  return key(a) > key(b);
}

std::uint32_t entry_token_cost(const ResurfaceMetadataPackEntry& entry) {
  std::size_t bytes = entry.concept_id.size() + entry.name.size() + entry.level.size() + entry.description.size();
  for (const auto& tag : entry.tags) bytes += tag.size();
  for (const auto& hint : entry.relationship_hints) bytes += hint.size();
  // Rounds down: 152 bytes of text give (152 + 48) / 4 = 50, and so do 153. An entry without any
  // text costs 12.
  return static_cast<std::uint32_t>(std::max<std::size_t>((bytes + 48) / 4, 1));
}

BudgetedMetadataPack pack_under_budget(const std::vector<CandidateMetadata>& sorted, std::uint32_t budget) {
  BudgetedMetadataPack pack;
  // Wider than a single cost, so adding many 32-bit costs does not wrap around.
  std::uint64_t total = 0;
  for (const auto& candidate : sorted) {
    const auto cost = entry_token_cost(candidate.entry);
    // Skips instead of stopping, so a smaller entry further down can still use the room. With
    // budget 100 and costs 60, 50 and 30, the first and third are packed for 90, and trimmed
    // becomes true.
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
    // Counts accepted answers, not those read, so rejected ones do not use up a place.
    if (accepted.size() == kMaxCandidates) break;
    // The finite check has to be explicit, because NaN compares false with the minimum and would
    // otherwise pass.
    if (!std::isfinite(raw.confidence) || raw.confidence < kMinConfidence) continue;
    auto reason = std::string(shared::trim_white_space(raw.reason));
    if (reason.empty()) continue;
    if (std::find(seen.begin(), seen.end(), raw.concept_id) != seen.end()) continue;
    // An id is remembered only once its confidence and reason have passed, so a weak first mention
    // does not block a better one later in the answer.
    seen.push_back(raw.concept_id);
    const auto entry = std::find_if(
        pack.begin(), pack.end(), [&](const ResurfaceMetadataPackEntry& e) { return e.concept_id == raw.concept_id; });
    if (entry == pack.end()) continue;
    // Only the reason and the confidence come from the answer; id, name and the other texts are
    // taken from the pack, so the selector cannot alter them. A confidence of 1.7 becomes 1.0.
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
  const auto now = QV_TRY(parse_timestamp(request.evaluated_at));
  auto concept_rows = QV_TRY(concepts.list_all());
  // Every table is read once and joined here by the row's place in concept_rows.
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(concept_rows.size());
  for (std::size_t i = 0; i < concept_rows.size(); ++i) {
    // The keys are views of the ids held in concept_rows, so that vector must not grow or shrink
    // while the map is in use. If an id came twice, the later row would win.
    index_of.insert_or_assign(std::string_view(concept_rows[i].concept_id.as_str()), i);
  }
  const auto find_index = [&](std::string_view id) -> std::optional<std::size_t> {
    const auto found = index_of.find(id);
    if (found == index_of.end()) return std::nullopt;
    return found->second;
  };

  // Each relationship is a hint at both of its ends. The list comes in the
  // order one concept's own list would, so every concept's hints keep it.
  std::vector<std::vector<std::string>> hints(concept_rows.size());
  for (const auto& relationship : QV_TRY(relationships.list_all())) {
    const auto from = find_index(relationship.from_id().as_str());
    const auto to = find_index(relationship.to_id().as_str());
    // A relationship with an end that is not among the rows gives no hint to either side.
    if (!from || !to) continue;
    hints[*from].push_back(
        fmt::format("{}: {}", hint_label(relationship.relation_type(), true), concept_rows[*to].name));
    hints[*to].push_back(
        fmt::format("{}: {}", hint_label(relationship.relation_type(), false), concept_rows[*from].name));
  }

  const auto score_rows = QV_TRY(scores.list_all());
  // Points into score_rows, which must therefore outlive the candidate loop. If a concept has
  // several score rows, the first one is kept.
  std::vector<const scoring::ConceptScoreRecord*> score_of(concept_rows.size(), nullptr);
  for (const auto& score : score_rows) {
    const auto index = find_index(score.concept_id);
    if (index && score_of[*index] == nullptr) score_of[*index] = &score;
  }
  std::vector<std::optional<shared::Timestamp>> last_view_of(concept_rows.size());
  for (const auto& log : QV_TRY(reference_logs.list_viewed())) {
    if (log.event_type != scoring::ReferenceEventType::Viewed) continue;
    const auto index = find_index(log.concept_id.as_str());
    if (!index) continue;
    // The same rule as latest_view, applied to all concepts in one pass over the logs.
    auto& last_view = last_view_of[*index];
    if (!last_view || log.referenced_at > *last_view) last_view = log.referenced_at;
  }

  std::vector<CandidateMetadata> candidates;
  candidates.reserve(concept_rows.size());
  // Moves the names and hints out of their vectors, so it must run after the hints are built, as
  // those read the names of other rows.
  for (std::size_t i = 0; i < concept_rows.size(); ++i) {
    auto& row = concept_rows[i];
    // Deleted rows are dropped only here, because removing them earlier would shift the positions
    // that hints, score_of and last_view_of share.
    if (row.deleted_at) continue;
    const auto strength = strengths.find(row.concept_id);
    auto candidate = build_candidate(
        std::move(row), score_of[i], last_view_of[i],
        strength == strengths.end() ? std::nullopt : std::optional<double>(strength->second), std::move(hints[i]), now);
    // Dropped before packing, so recent concepts neither use budget nor count as trimmed. A
    // concept never viewed has no age and stays.
    if (candidate.days_since_last_view && *candidate.days_since_last_view <= kRecentDays) continue;
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(), compare_candidate_budget_priority);
  auto pack = pack_under_budget(candidates, request.token_budget);

  ResurfaceResult result;
  result.metadata.metadata_pack_trimmed = pack.trimmed;
  // The selector is not asked when there is nothing to choose from. The trimmed flag tells the
  // cases apart: false when no candidate was left, true when none fitted the budget.
  if (pack.entries.empty()) return result;

  auto answer =
      selector.select(ResurfaceRelevanceRequest{request.context.context_text(), request.context.kind(), pack.entries});
  if (!answer) {
    using Kind = ResurfaceSelectionError::Kind;
    switch (answer.error().kind) {
      case Kind::ProviderUnavailable:
      case Kind::NotConfigured:
        result.metadata.unavailable_reason = "llm_unavailable";
        break;
      case Kind::InvalidResponse:
        result.metadata.unavailable_reason = "llm_invalid_response";
        break;
      case Kind::Failed:
        result.metadata.unavailable_reason = "llm_failed";
        break;
    }
    // NotConfigured shares its reason text with ProviderUnavailable, so this flag is what
    // separates them: only NotConfigured reports that no call was made.
    result.metadata.llm_called = answer.error().kind != Kind::NotConfigured;
    return result;
  }
  result.candidates = filter_selector_answer(answer->candidates, pack.entries);
  result.metadata.llm_called = true;
  return result;
}

}  // namespace qv::resurfacing
