/*
 * Checks a provider's answer against the stored concepts and turns its links, typed relationships
 * and duplicate candidates into domain relationships. The steps share one map of concept id to
 * level, filled from the live rows, then from the proposals, then from the updates; an id missing
 * from it counts as unknown. Thin concepts are folded or rejected next and leave the map, so the
 * later steps refuse whatever still names them. Bad items are logged and dropped one by one, and
 * only a failed read of the stored metadata fails the whole validation. The numbered steps depend
 * on each other's results and must keep their order.
 */
#include "extraction/application/extraction_result_validator.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "extraction/application/concept_page_composition.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::extraction {

namespace {

using LevelMap = std::unordered_map<std::string, knowledge::ConceptLevel>;
using IdSet = std::unordered_set<std::string>;

bool is_valid_id(std::string_view text) {
  return shared::ConceptId::try_new(text).has_value();
}

bool is_blank(std::string_view text) {
  return shared::trim_white_space(text).empty();
}

// Takes the error as a DomainError, so that failures from id parsing and from relationship
// building reach the log in the same form as the ones worded here.
void log_dropped(std::string_view kind, const shared::DomainError& error) {
  shared::report("[concept-extraction] dropped invalid {}: {}", kind, error.display());
}

// The raw text in double quotes with backslash escapes, as the warnings show it.
std::string escaped_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed, and then each byte of a multi-byte UTF-8 character would be
    // negative and pass the test for control characters below. As unsigned, 0xC3 is 195 and is
    // copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (byte < 0x20 || byte == 0x7F) {
      out.append(fmt::format("\\u{{{:x}}}", byte));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// A level word the model got wrong ("Theme.") must not move a concept: it keeps
// the level it has (a new concept starts as an Idea), with one warning.
knowledge::ConceptLevel concept_level_or_fallback(std::string_view text, std::string_view concept_id,
                                                  knowledge::ConceptLevel fallback) {
  // The word is tried exactly as the model wrote it. A stored Theme proposed as "Theme." fails
  // here and stays a Theme, because the callers pass the level known so far as the fallback.
  auto level = knowledge::ConceptLevel::try_from_str(text);
  if (level) return *level;
  shared::report("[concept-extraction] invalid concept level concept_id={} value={}; fallback={} error={}", concept_id,
                 escaped_quoted(text), fallback.as_str(), level.error().display());
  return fallback;
}

// The level a concept of this answer has so far, or Idea for one not seen yet.
knowledge::ConceptLevel known_level(const LevelMap& levels, std::string_view concept_id) {
  // Malformed ids are never put in the map, so they get the starting level without a lookup.
  if (!is_valid_id(concept_id)) return knowledge::ConceptLevel::Idea;
  const auto found = levels.find(std::string(concept_id));
  return found == levels.end() ? knowledge::ConceptLevel(knowledge::ConceptLevel::Idea) : found->second;
}

// Gives both levels or nothing. One missing end is enough for nullopt, which the caller reports as
// an unknown concept; the map holds stored, proposed and updated concepts alike, so a link may
// join a new concept to an old one.
std::optional<std::pair<knowledge::ConceptLevel, knowledge::ConceptLevel>> endpoint_levels(const std::string& from,
                                                                                           const std::string& to,
                                                                                           const LevelMap& levels) {
  const auto a = levels.find(from);
  const auto b = levels.find(to);
  if (a == levels.end() || b == levels.end()) return std::nullopt;
  return std::pair{a->second, b->second};
}

// Tells whether a reference names a concept that was folded or rejected in this run.
bool references_removed(const std::string& text, const IdSet& removed) {
  return is_valid_id(text) && removed.contains(text);
}

void insert_concept_id_if_valid(IdSet& set, const std::string& text) {
  if (is_valid_id(text)) set.insert(text);
}

// A citation whose source id cannot be written as an evidence line and read
// back ("- [id] quote") is dropped; the quote is put on one line.
void clean_citations(std::vector<llm::LlmCitation>& citations, std::string_view owner) {
  std::vector<llm::LlmCitation> kept;
  kept.reserve(citations.size());
  for (auto& citation : citations) {
    // An id such as "a]b" would give the line "- [a]b] quote", where the end of the id can no
    // longer be told. Blank ids and ids with white space are refused for the same line format.
    if (is_blank(citation.source_id) || citation.source_id.find(']') != std::string::npos ||
        contains_white_space(citation.source_id)) {
      shared::report("[concept-extraction] dropped invalid evidence line concept_id={} source_id={}", owner,
                     escaped_quoted(citation.source_id));
      continue;
    }
    citation.quote = normalize_inline_whitespace(citation.quote);
    kept.push_back(std::move(citation));
  }
  // The list now holds just the usable citations, and the thin-concept step counts these. A
  // concept whose citations were all dropped here counts as having none.
  citations = std::move(kept);
}

// Checks a folded example whether the provider sent it or the fold step made it. It must run after
// the fold step: a parent removed there is gone from the levels and is then refused as unknown.
// The citation is held to the same id rule as other evidence lines and also needs a quote.
shared::Result<void> validate_folded_example_shape(const llm::LlmFoldedExample& example, const LevelMap& levels) {
  QV_TRY(shared::ConceptId::try_new(example.parent_concept_id));
  const std::string& parent = example.parent_concept_id;
  const auto found = levels.find(parent);
  if (found == levels.end()) {
    return shared::invalid(fmt::format("folded example parent '{}' references an unknown concept", parent));
  }
  // Examples may only hang under a concept of another level, so folding never nests one Example in
  // another.
  if (found->second == knowledge::ConceptLevel::Example) {
    return shared::invalid(fmt::format("folded example parent '{}' cannot be an Example", parent));
  }
  if (is_blank(example.summary)) {
    return shared::invalid(fmt::format("folded example for parent '{}' must include a summary", parent));
  }
  if (is_blank(example.evidence)) {
    return shared::invalid(fmt::format("folded example for parent '{}' must include evidence", parent));
  }
  const auto& citation = example.source_citation;
  if (is_blank(citation.source_id) || is_blank(citation.quote) || citation.source_id.find(']') != std::string::npos ||
      contains_white_space(citation.source_id)) {
    return shared::invalid(fmt::format("folded example for parent '{}' must include a source citation", parent));
  }
  return {};
}

// The verdict on a link whose ids are well formed. Rejected means the reason is already logged; a
// malformed id comes back as an error instead, and the caller logs that one.
enum class LinkShape { Kept, Rejected };

// Checks ids first, then self-links, then that both ends are known. The caller relies on Kept
// meaning that both ids parse.
shared::Result<LinkShape> validate_legacy_link_shape(const llm::LlmConceptLink& link, const LevelMap& levels) {
  QV_TRY(shared::ConceptId::try_new(link.from_concept_id));
  QV_TRY(shared::ConceptId::try_new(link.to_concept_id));
  if (link.from_concept_id == link.to_concept_id) {
    log_dropped("legacy link",
                shared::DomainError::validation(fmt::format("legacy link '{}' -> '{}' cannot refer to itself",
                                                            link.from_concept_id, link.to_concept_id)));
    return LinkShape::Rejected;
  }
  if (!levels.contains(link.from_concept_id) || !levels.contains(link.to_concept_id)) {
    log_dropped("legacy link",
                shared::DomainError::validation(fmt::format("legacy link '{}' -> '{}' references an unknown concept",
                                                            link.from_concept_id, link.to_concept_id)));
    return LinkShape::Rejected;
  }
  return LinkShape::Kept;
}

// Builds one relationship or returns the reason it can't be built. An unreadable type is softened
// to related_to, while unknown ends, a wrong direction or a cycle refuse the item. With a null
// repository the cycle check is skipped.
shared::Result<knowledge::ConceptRelationship> build_typed_relationship(
    llm::LlmConceptRelationship& item, const LevelMap& levels,
    const knowledge::ConceptRelationshipRepository* repository, shared::Timestamp created_at) {
  auto from = QV_TRY(shared::ConceptId::try_new(item.from_concept_id));
  auto to = QV_TRY(shared::ConceptId::try_new(item.to_concept_id));
  // related_to is the fallback because neither the direction rules nor the cycle check below apply
  // to it, so a misspelt type still keeps the connection between the two concepts.
  knowledge::ConceptRelationshipType type = knowledge::ConceptRelationshipType::RelatedTo;
  if (auto parsed = knowledge::ConceptRelationshipType::try_from_str(item.relation_type)) {
    type = *parsed;
  } else {
    shared::report(
        "[concept-extraction] invalid relationship type from={} to={} value={}; fallback=related_to error={}",
        item.from_concept_id, item.to_concept_id, escaped_quoted(item.relation_type), parsed.error().display());
  }
  const auto ends = endpoint_levels(item.from_concept_id, item.to_concept_id, levels);
  if (!ends) {
    return shared::invalid(fmt::format("concept relationship '{}' -> '{}' references an unknown concept",
                                       item.from_concept_id, item.to_concept_id));
  }
  const auto [from_level, to_level] = *ends;
  const bool upward_target = to_level == knowledge::ConceptLevel::Theme || to_level == knowledge::ConceptLevel::Idea;
  // Both types point from the more specific concept to the broader one. narrower_than needs an
  // Idea at the start, example_of an Example, and both need a Theme or an Idea at the end. So Idea
  // to Theme passes as narrower_than, and Theme to Idea is refused.
  if ((type == knowledge::ConceptRelationshipType::NarrowerThan &&
       !(from_level == knowledge::ConceptLevel::Idea && upward_target)) ||
      (type == knowledge::ConceptRelationshipType::ExampleOf &&
       !(from_level == knowledge::ConceptLevel::Example && upward_target))) {
    return shared::invalid(fmt::format("concept relationship '{}' -> '{}' violates {} direction rules",
                                       item.from_concept_id, item.to_concept_id, type.display_name()));
  }
  if (type == knowledge::ConceptRelationshipType::NarrowerThan && repository != nullptr) {
    // The arguments are reversed on purpose: if the target already leads to the start, the new
    // edge closes a loop. With B narrower than A stored, a proposed A to B finds the path from B
    // to A and is refused. A failed lookup is returned as an error too, and the caller then drops
    // this one relationship.
    if (QV_TRY(repository->has_narrower_path(to, from))) {
      return shared::invalid(fmt::format("concept relationship '{}' -> '{}' would create a narrower_than cycle",
                                         item.from_concept_id, item.to_concept_id));
    }
  }
  std::optional<double> confidence = item.confidence;
  // Confidence has a meaning for duplicate candidates alone. For other types it is cleared with a
  // report, and the relationship itself is kept.
  if (type != knowledge::ConceptRelationshipType::DuplicateCandidate && confidence) {
    confidence.reset();
    shared::report("[concept-extraction] ignored confidence for non-duplicate relationship relation_type={}",
                   type.as_str());
  }
  return knowledge::ConceptRelationship::try_new(std::move(from), std::move(to), type, confidence, item.source_evidence,
                                                 created_at, created_at);
}

}  // namespace

// Orders the two ids, so a pair has one key whichever way it was written: ("b", "a") and ("a",
// "b") both become ("a", "b"). Swapping the views moves no text; the strings are copied once,
// afterwards.
ConceptPairKey ConceptPairKey::make(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  return ConceptPairKey{std::string(a), std::string(b)};
}

// Counts code points without white space, not bytes, so the size limits treat scripts alike: "é a"
// counts 2 although it takes 4 bytes. The limits of the thin-concept step are in this unit.
std::size_t meaningful_char_count(std::string_view text) {
  std::size_t count = 0;
  shared::for_each_code_point(text, [&](const shared::CodePoint& point) {
    const std::string_view piece = text.substr(point.start, point.end - point.start);
    if (!contains_white_space(piece)) ++count;
    return true;
  });
  return count;
}

namespace {

// 1. The stored levels of the live concepts.
shared::Result<LevelMap> stored_levels(const knowledge::ConceptMetadataRepository& metadata) {
  LevelMap levels;
  for (const auto& row : QV_TRY(metadata.list_all())) {
    // Deleted concepts stay out, so a reference to one counts as unknown unless this answer
    // proposes or updates that id.
    if (!row.deleted_at) levels.insert_or_assign(row.concept_id.as_str(), row.level);
  }
  return levels;
}

// 2. Proposed levels, rewritten to their canonical text.
void register_proposed_levels(llm::ExtractConceptsResponse& answer, LevelMap& levels) {
  for (auto& proposal : answer.concepts) {
    // The level known so far is the fallback, and it comes from the store or from an earlier
    // proposal with the same id. The level text is rewritten even when the id is malformed, but
    // such an id is not registered.
    const knowledge::ConceptLevel level =
        concept_level_or_fallback(proposal.level, proposal.concept_id, known_level(levels, proposal.concept_id));
    proposal.level = std::string(level.as_str());
    if (auto id = shared::ConceptId::try_new(proposal.concept_id)) {
      levels.insert_or_assign(proposal.concept_id, level);
    } else {
      log_dropped("concept level registration", id.error());
    }
    clean_citations(proposal.citations, proposal.concept_id);
  }
}

// 3. Updated levels.
void register_updated_levels(llm::ExtractConceptsResponse& answer, LevelMap& levels) {
  for (auto& update : answer.updated_concepts) {
    const bool valid = is_valid_id(update.concept_id);
    knowledge::ConceptLevel level = known_level(levels, update.concept_id);
    // An update without a level takes the one known so far, so the field is filled from here on.
    // Updates run after proposals: if an id is in both lists, a valid level in the update wins.
    if (update.level) level = concept_level_or_fallback(*update.level, update.concept_id, level);
    update.level = std::string(level.as_str());
    if (valid) levels.insert_or_assign(update.concept_id, level);
    clean_citations(update.new_citations, update.concept_id);
  }
  for (auto& example : answer.folded_examples) {
    // Only the quote is put on one line here. Whether the example is kept can't be decided until
    // the levels are final, after the fold step.
    example.source_citation.quote = normalize_inline_whitespace(example.source_citation.quote);
  }
}

// 4. Fragment warning.
void warn_of_fragments(std::size_t proposed_count) {
  // This only warns, at four or more proposals. The same limit makes the thin-concept step
  // stricter.
  if (proposed_count > 3) {
    shared::report("[concept-extraction] fragment indexing warning: extraction unit proposed {} standalone concepts",
                   proposed_count);
  }
}

// 5. Example parents.
std::unordered_map<std::string, std::string> example_parents_of(const llm::ExtractConceptsResponse& answer,
                                                                const LevelMap& levels) {
  // Maps an Example to the concept it can be folded into. The relation type must be exactly
  // "example_of" here, and the target must be known and not itself an Example.
  std::unordered_map<std::string, std::string> example_parents;
  if (!levels.empty()) {
    for (const auto& item : answer.relationships) {
      if (item.relation_type != "example_of") continue;
      if (!is_valid_id(item.from_concept_id) || !is_valid_id(item.to_concept_id)) continue;
      const auto target = levels.find(item.to_concept_id);
      if (target == levels.end() || target->second == knowledge::ConceptLevel::Example) continue;
      // If one Example names several parents, the last one in the answer is used.
      example_parents.insert_or_assign(item.from_concept_id, item.to_concept_id);
    }
  }
  return example_parents;
}

// 6. Referenced ids.
IdSet referenced_ids(const llm::ExtractConceptsResponse& answer) {
  // Gathers every well-formed id used by a link, relationship or duplicate candidate. Being named
  // there spares a concept from the thin rejection, though not from folding, since folding itself
  // needs an example_of relationship.
  IdSet referenced;
  for (const auto& link : answer.links) {
    insert_concept_id_if_valid(referenced, link.from_concept_id);
    insert_concept_id_if_valid(referenced, link.to_concept_id);
  }
  for (const auto& item : answer.relationships) {
    insert_concept_id_if_valid(referenced, item.from_concept_id);
    insert_concept_id_if_valid(referenced, item.to_concept_id);
  }
  for (const auto& candidate : answer.duplicate_candidates) {
    insert_concept_id_if_valid(referenced, candidate.concept_id_a);
    insert_concept_id_if_valid(referenced, candidate.concept_id_b);
  }
  return referenced;
}

// 7. Fold thin Examples, reject thin concepts; the ids of both are returned.
IdSet fold_and_reject_thin_concepts(llm::ExtractConceptsResponse& answer, LevelMap& levels,
                                    const std::unordered_map<std::string, std::string>& example_parents,
                                    const IdSet& referenced, std::size_t proposed_count) {
  IdSet removed;
  std::vector<llm::LlmExtractedConcept> kept;
  kept.reserve(answer.concepts.size());
  for (auto& proposal : answer.concepts) {
    // A malformed id stays in the answer without a size test. It was never registered, so no
    // relationship can be built to it.
    if (!is_valid_id(proposal.concept_id)) {
      kept.push_back(std::move(proposal));
      continue;
    }
    const std::size_t size =
        meaningful_char_count(proposal.definition) + meaningful_char_count(proposal.context_description);
    const std::size_t citations = proposal.citations.size();
    const bool blank_reason = !proposal.standalone_reason || is_blank(*proposal.standalone_reason);
    const auto parent = example_parents.find(proposal.concept_id);
    // The text of the folded example is the context description, else the definition, else the
    // first quote. These are views into the proposal, so they must be copied before it is moved or
    // dropped.
    std::string_view summary = shared::trim_white_space(proposal.context_description);
    if (summary.empty()) summary = shared::trim_white_space(proposal.definition);
    if (summary.empty() && !proposal.citations.empty()) summary = shared::trim_white_space(proposal.citations[0].quote);
    const std::string_view name = shared::trim_white_space(proposal.name);
    // Folding needs an Example without a standalone reason, with a usable parent, at least one
    // citation, a name and some text. It must also be thin, in size or in evidence: 80 characters
    // with two citations folds, 120 with one folds, 120 with two stays a concept of its own.
    if (proposal.level == "Example" && blank_reason && (size < 96 || citations <= 1) &&
        parent != example_parents.end() && citations >= 1 && !summary.empty() && !name.empty()) {
      answer.folded_examples.push_back(
          llm::LlmFoldedExample{parent->second, std::string(name), std::string(summary), proposal.citations[0]});
      shared::report("[concept-extraction] folded thin standalone Example '{}' into parent '{}'", proposal.concept_id,
                     parent->second);
      removed.insert(proposal.concept_id);
      // Erasing the level makes the id unknown to all later steps, even if the level came from the
      // store.
      levels.erase(proposal.concept_id);
      continue;
    }
    // What was not folded is rejected only when nothing speaks for it: no reason, no reference and
    // no citation. Up to three proposals, the size must be below 16; from four on, up to 63 is too
    // thin. A definition of 40 characters thus survives among three proposals and is rejected
    // among four.
    if (blank_reason && !referenced.contains(proposal.concept_id) && citations == 0 &&
        (size < 16 || (proposed_count > 3 && size <= 63))) {
      shared::report("[concept-extraction] rejected thin standalone concept '{}' without standaloneReason",
                     proposal.concept_id);
      removed.insert(proposal.concept_id);
      levels.erase(proposal.concept_id);
      continue;
    }
    kept.push_back(std::move(proposal));
  }
  answer.concepts = std::move(kept);
  return removed;
}

// 8. Nothing may name a removed concept.
void drop_references_to_removed(llm::ExtractConceptsResponse& answer, const IdSet& removed) {
  if (removed.empty()) return;
  // An item goes when either of its ends was removed. Folded examples are not filtered here; the
  // next step finds a removed parent through the levels.
  std::erase_if(answer.links, [&](const auto& link) {
    return references_removed(link.from_concept_id, removed) || references_removed(link.to_concept_id, removed);
  });
  std::erase_if(answer.relationships, [&](const auto& item) {
    return references_removed(item.from_concept_id, removed) || references_removed(item.to_concept_id, removed);
  });
  std::erase_if(answer.duplicate_candidates, [&](const auto& candidate) {
    return references_removed(candidate.concept_id_a, removed) || references_removed(candidate.concept_id_b, removed);
  });
}

// 9. Folded examples.
void drop_invalid_folded_examples(llm::ExtractConceptsResponse& answer, const LevelMap& levels) {
  std::erase_if(answer.folded_examples, [&](const auto& example) {
    // The predicate answers whether to erase, so a valid shape returns false and stays.
    auto shape = validate_folded_example_shape(example, levels);
    if (shape) return false;
    log_dropped("folded example", shape.error());
    return true;
  });
}

// 10. Typed pairs.
std::set<ConceptPairKey> typed_pairs_of(const llm::ExtractConceptsResponse& answer) {
  std::set<ConceptPairKey> typed_pairs;
  for (const auto& item : answer.relationships) {
    // The key ignores direction, so a typed A to B also covers a legacy link from B to A.
    typed_pairs.insert(ConceptPairKey::make(item.from_concept_id, item.to_concept_id));
  }
  return typed_pairs;
}

// 11. Legacy links: kept in the answer unless rejected; a pair that no typed
// relationship covers becomes a related_to relationship.
void take_legacy_links(llm::ExtractConceptsResponse& answer, const LevelMap& levels,
                       const std::set<ConceptPairKey>& typed_pairs, shared::Timestamp created_at,
                       ValidatedExtraction& result) {
  std::vector<llm::LlmConceptLink> links;
  for (auto& link : answer.links) {
    auto shape = validate_legacy_link_shape(link, levels);
    if (!shape) {
      log_dropped("legacy link", shape.error());
      continue;
    }
    if (*shape == LinkShape::Rejected) continue;
    const auto pair = ConceptPairKey::make(link.from_concept_id, link.to_concept_id);
    // The typed relationship says more than related_to, so the pair gets no second one. The link
    // itself still stays in the answer.
    if (typed_pairs.contains(pair)) {
      shared::report("[concept-extraction] skipped legacy related_to persistence for typed relationship pair {} <-> {}",
                     pair.first, pair.second);
    } else {
      // Both ids can be dereferenced without a test because the shape check above has parsed them.
      // The link's reason takes the place of the evidence, and related_to carries no confidence.
      auto built = knowledge::ConceptRelationship::try_new(
          *shared::ConceptId::try_new(link.from_concept_id), *shared::ConceptId::try_new(link.to_concept_id),
          knowledge::ConceptRelationshipType::RelatedTo, std::nullopt, link.reason, created_at, created_at);
      if (built) {
        result.relationships.push_back(std::move(*built));
      } else {
        log_dropped("legacy link", built.error());
      }
    }
    links.push_back(std::move(link));
  }
  answer.links = std::move(links);
}

// 12. Typed relationships.
void take_typed_relationships(llm::ExtractConceptsResponse& answer, const LevelMap& levels,
                              const knowledge::ConceptRelationshipRepository* relationships,
                              shared::Timestamp created_at, ValidatedExtraction& result) {
  for (auto& item : answer.relationships) {
    // A refused item is missing from the result's relationships but stays in the answer's own
    // list, so the accepted ones must be read from the result.
    auto built = build_typed_relationship(item, levels, relationships, created_at);
    if (built) {
      result.relationships.push_back(std::move(*built));
    } else {
      log_dropped("typed relationship", built.error());
    }
  }
}

// 13. Duplicate candidates.
void take_duplicate_candidates(const llm::ExtractConceptsResponse& answer, const LevelMap& levels,
                               shared::Timestamp created_at, ValidatedExtraction& result) {
  for (const auto& candidate : answer.duplicate_candidates) {
    // The lambda is called at once, so that a failed QV_TRY leaves only the lambda and the loop
    // goes on to the next candidate.
    auto built = [&]() -> shared::Result<knowledge::ConceptRelationship> {
      auto a = QV_TRY(shared::ConceptId::try_new(candidate.concept_id_a));
      auto b = QV_TRY(shared::ConceptId::try_new(candidate.concept_id_b));
      if (!levels.contains(candidate.concept_id_a) || !levels.contains(candidate.concept_id_b)) {
        return shared::invalid(fmt::format("duplicate candidate '{}' <-> '{}' references an unknown concept",
                                           candidate.concept_id_a, candidate.concept_id_b));
      }
      return knowledge::ConceptRelationship::try_new(std::move(a), std::move(b),
                                                     knowledge::ConceptRelationshipType::DuplicateCandidate,
                                                     candidate.confidence, std::nullopt, created_at, created_at);
    }();
    if (built) {
      result.relationships.push_back(std::move(*built));
    } else {
      log_dropped("duplicate candidate", built.error());
    }
  }
}

}  // namespace

// Takes the answer by value because the steps rewrite it in place, and returns it together with
// the relationships built from it. All of these carry the one created_at. The relationship
// repository may be null, which turns off the cycle check.
shared::Result<ValidatedExtraction> validate_extraction_result(
    llm::ExtractConceptsResponse answer, const knowledge::ConceptMetadataRepository& metadata,
    const knowledge::ConceptRelationshipRepository* relationships, shared::Timestamp created_at) {
  LevelMap levels = QV_TRY(stored_levels(metadata));
  register_proposed_levels(answer, levels);
  register_updated_levels(answer, levels);
  // Counted before anything is removed, and with malformed ids included, so the stricter limit
  // does not loosen while the fold step drops concepts.
  const std::size_t proposed_count = answer.concepts.size();
  warn_of_fragments(proposed_count);
  // Parents and references are gathered before the fold step, which decides by them, and after
  // both level steps, since an update can turn a parent into an Example.
  const auto example_parents = example_parents_of(answer, levels);
  const IdSet referenced = referenced_ids(answer);
  const IdSet removed = fold_and_reject_thin_concepts(answer, levels, example_parents, referenced, proposed_count);
  drop_references_to_removed(answer, removed);
  drop_invalid_folded_examples(answer, levels);
  const std::set<ConceptPairKey> typed_pairs = typed_pairs_of(answer);

  ValidatedExtraction result;
  take_legacy_links(answer, levels, typed_pairs, created_at, result);
  take_typed_relationships(answer, levels, relationships, created_at, result);
  take_duplicate_candidates(answer, levels, created_at, result);
  // The answer is moved last, because the steps above still read and rewrite it.
  result.answer = std::move(answer);
  return result;
}

}  // namespace qv::extraction
