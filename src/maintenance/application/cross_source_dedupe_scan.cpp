/*
 * Gathers candidate pairs from the filter and from the stored unconfirmed candidates, has one
 * judge call decide them and writes the decisions back as relationships. Two structures tie the
 * phases together: listed maps a concept id to its summary, and requested holds the key of each
 * pair that goes to the judge. validate_judgements compares the answer with both, so it has to run
 * before the write loop. When there are no pairs, the scan ends before the judge is called.
 */
#include "maintenance/application/cross_source_dedupe_scan.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <unordered_map>
#include <utility>

#include "shared/domain/decimal_text.hpp"
#include "workspace/domain/schema_prompt_builder.hpp"

namespace qv::maintenance {

namespace {

using PairKey = std::pair<std::string, std::string>;

ConceptSummary summary_of(const knowledge::ConceptMetadataRecord& record) {
  return ConceptSummary{record.concept_id.as_str(), record.name, record.tags, record.description, record.level};
}

shared::DomainError missing_concept(std::string_view id) {
  return shared::DomainError::validation(fmt::format("concept '{}' does not exist", id));
}

// Renders just two sections of the workspace schema, its description and the duplicate policy, so
// the judge is not given the others. A missing schema is passed on to the builder as it is.
std::string policy_fragment(const std::optional<std::string>& workspace_schema) {
  return workspace::SchemaPromptBuilder::from_workspace_schema(workspace_schema)
      .render({workspace::WorkspaceSchemaSectionKind::WorkspaceDescription,
               workspace::WorkspaceSchemaSectionKind::DuplicateJudgmentPolicy});
}

// Checks every judgement against the request before anything is written; the
// judge may name the ids of a pair in either order.
shared::Result<std::vector<DuplicateJudgement>> validate_judgements(
    std::vector<RawDuplicateJudgement> raw, const std::unordered_map<std::string, const ConceptSummary*>& listed,
    const std::set<PairKey>& requested) {
  std::vector<DuplicateJudgement> accepted;
  accepted.reserve(raw.size());
  std::set<PairKey> judged;
  for (RawDuplicateJudgement& judgement : raw) {
    // Written as a negated range test so that NaN is refused too: both comparisons are false for
    // NaN, while a plain "below 0 or above 1" test would let it through.
    if (!(judgement.confidence >= 0.0 && judgement.confidence <= 1.0)) {
      return std::unexpected(
          shared::DomainError::validation(fmt::format("duplicate judgement confidence must be between 0 and 1, got {}",
                                                      shared::format_decimal(judgement.confidence))));
    }
    // Both ids are checked here because the next statement moves them out of the judgement; from
    // then on the ids are read from pair.
    QV_TRY(shared::ConceptId::try_new(judgement.concept_id_a));
    QV_TRY(shared::ConceptId::try_new(judgement.concept_id_b));
    const CandidatePair pair = QV_TRY(CandidatePair::try_new(std::move(judgement.concept_id_a),
                                                             std::move(judgement.concept_id_b), judgement.confidence));
    if (!listed.contains(pair.concept_id_a())) return std::unexpected(missing_concept(pair.concept_id_a()));
    if (!listed.contains(pair.concept_id_b())) return std::unexpected(missing_concept(pair.concept_id_b()));
    PairKey key{pair.concept_id_a(), pair.concept_id_b()};
    if (!requested.contains(key)) {
      return std::unexpected(shared::DomainError::validation(
          fmt::format("duplicate judgement pair '{}--{}' was not requested", key.first, key.second)));
    }
    // A repeated pair is an error even when both answers agree. The key is copied into the set, so
    // its strings can still be moved into the accepted judgement below.
    if (!judged.insert(key).second) {
      return std::unexpected(shared::DomainError::validation(
          fmt::format("duplicate judgement pair '{}--{}' was returned more than once", key.first, key.second)));
    }
    accepted.push_back(DuplicateJudgement{std::move(key.first), std::move(key.second), std::move(judgement.reason),
                                          judgement.confidence, judgement.is_duplicate});
  }
  // Each judged key was found in requested and is distinct, so a smaller count means that a pair
  // is missing. With 3 pairs requested and 2 judged, the loop names the missing one; if several
  // are missing, it names the first in key order.
  if (judged.size() < requested.size()) {
    for (const PairKey& key : requested) {
      if (!judged.contains(key)) {
        return std::unexpected(shared::DomainError::validation(
            fmt::format("duplicate judgement pair '{}--{}' was not returned", key.first, key.second)));
      }
    }
    return std::unexpected(shared::DomainError::validation("duplicate judgement response count mismatch"));
  }
  return accepted;
}

}  // namespace

shared::Result<CrossSourceDedupeScanOutcome> cross_source_dedupe_scan(
    const std::optional<std::string>& workspace_schema, const DupeFilterSettings& settings,
    const knowledge::ConceptMetadataRepository& metadata, const knowledge::ConceptRelationshipRepository& relationships,
    const DuplicateCandidateFilter& filter, DuplicateJudgementProvider& judge,
    const DuplicateConfirmationStore& confirmations, const shared::Clock& clock) {
  const std::vector<knowledge::ConceptMetadataRecord> records = QV_TRY(metadata.list_all());
  std::vector<ConceptSummary> summaries;
  summaries.reserve(records.size());
  for (const auto& record : records) summaries.push_back(summary_of(record));

  CrossSourceDedupeScanOutcome outcome;
  outcome.concepts_scanned = summaries.size();
  // The same weights go to the filter and to the scoring of stored candidates below. Invalid
  // weights end the scan before any pair is formed.
  const DupeFilterWeights weights = QV_TRY(DupeFilterWeights::try_new(settings.name_weight, settings.tags_weight));
  std::vector<CandidatePair> pairs = filter.filter(summaries, weights, settings.top_k);

  // The map points into summaries, so that vector must not grow or be reassigned while the map is
  // in use.
  std::unordered_map<std::string, const ConceptSummary*> listed;
  listed.reserve(summaries.size());
  for (const ConceptSummary& summary : summaries) listed.emplace(summary.concept_id, &summary);

  std::set<PairKey> requested;
  for (const CandidatePair& pair : pairs) requested.emplace(pair.concept_id_a(), pair.concept_id_b());

  // Candidates stored by extraction (or left unconfirmed by a later write) are
  // judged as well: only a judged pair may ever be merged.
  if (settings.top_k > 0) {
    // top_k limits this list separately from the filter, so the stored candidates come on top of
    // the filter's pairs. With top_k at 0 none are read.
    const auto unconfirmed = QV_TRY(confirmations.list_unconfirmed(settings.top_k));
    for (const UnconfirmedDuplicateCandidate& stored : unconfirmed) {
      const auto a = listed.find(stored.concept_id_a);
      const auto b = listed.find(stored.concept_id_b);
      if (a == listed.end() || b == listed.end()) continue;  // no longer active since the listing
      // The filter may have proposed this pair already; sending it twice would make the judge
      // answer twice, which validation refuses.
      if (requested.contains({stored.concept_id_a, stored.concept_id_b})) continue;
      // The similarity is worked out afresh from the metadata just listed and the current weights,
      // not taken from the stored candidate.
      const double similarity = duplicate_pair_similarity(NormalizedConcept::from_summary(*a->second),
                                                          NormalizedConcept::from_summary(*b->second), weights);
      auto pair = CandidatePair::try_new(stored.concept_id_a, stored.concept_id_b, similarity);
      // A stored candidate that cannot form a valid pair is passed over, so one bad row does not
      // fail the scan.
      if (!pair) continue;
      requested.emplace(pair->concept_id_a(), pair->concept_id_b());
      pairs.push_back(std::move(*pair));
    }
  }
  // Returns with concepts_scanned set and the other counts at 0.
  if (pairs.empty()) return outcome;
  outcome.candidate_pairs = pairs.size();

  DuplicateJudgementRequest request;
  request.workspace_schema_fragment = policy_fragment(workspace_schema);
  request.candidates.reserve(pairs.size());
  for (const CandidatePair& pair : pairs) {
    const auto a = listed.find(pair.concept_id_a());
    // A filter may return an id that was not in its input; that ends the scan here rather than
    // dereferencing the end iterator.
    if (a == listed.end()) return std::unexpected(missing_concept(pair.concept_id_a()));
    const auto b = listed.find(pair.concept_id_b());
    if (b == listed.end()) return std::unexpected(missing_concept(pair.concept_id_b()));
    request.candidates.push_back(DuplicateJudgementCandidate{pair.concept_id_a(), pair.concept_id_b(),
                                                             pair.similarity(), *a->second, *b->second});
  }

  std::vector<RawDuplicateJudgement> raw = QV_TRY(judge.judge(std::move(request)));
  const std::vector<DuplicateJudgement> judgements = QV_TRY(validate_judgements(std::move(raw), listed, requested));
  // Counts positive and negative judgements alike: after a full pass it equals created plus
  // refreshed plus dismissed, for example 5 = 2 + 1 + 2.
  outcome.judgements_accepted = judgements.size();

  // An error inside this loop ends the scan and discards the counts, but the pairs handled before
  // it stay written.
  for (const DuplicateJudgement& judgement : judgements) {
    const shared::ConceptId a = QV_TRY(shared::ConceptId::try_new(judgement.concept_id_a));
    const shared::ConceptId b = QV_TRY(shared::ConceptId::try_new(judgement.concept_id_b));
    const shared::Timestamp now = clock.now();
    const knowledge::ConceptRelationship relationship =
        QV_TRY(knowledge::ConceptRelationship::try_new(a, b, knowledge::ConceptRelationshipType::DuplicateCandidate,
                                                       judgement.confidence, judgement.reason, now, now));
    if (!judgement.is_duplicate) {
      // A dismissed pair loses its stored candidate, whoever proposed it.
      if (QV_TRY(relationships.find_by_id(relationship.id()))) QV_TRY(relationships.remove(relationship.id()));
      // Counted even when no candidate was stored for the pair.
      ++outcome.pairs_dismissed;
      continue;
    }
    // Has to be read before the save; afterwards the row would be found for new pairs as well, and
    // they would be counted as refreshed.
    const bool existed = QV_TRY(relationships.find_by_id(relationship.id())).has_value();
    QV_TRY(relationships.save(relationship));
    // Follows the save, so a failure here leaves the relationship saved without this confirmation.
    QV_TRY(confirmations.record_confirmation(relationship));
    if (existed) {
      ++outcome.duplicates_refreshed;
    } else {
      ++outcome.duplicates_created;
    }
  }
  return outcome;
}

}  // namespace qv::maintenance
