/*
 * Applies a validated extraction answer to the wiki pages and the metadata rows in four stages:
 * proposed concepts, updates, folded examples, links. The stages share one outcome and append
 * rollback entries, concept uses and the persisted or skipped ids to it as they go. An error in
 * one stage stops the later ones, and the outcome is then rolled back against the same
 * repositories. The order matters: a later stage reads what the earlier ones saved, so an update
 * or a link may name a concept created by the same answer.
 */
#include "extraction/application/persist_extracted_concepts.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "extraction/application/concept_page_composition.hpp"
#include "knowledge/domain/concept_body.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::extraction {

namespace {

using shared::ConceptId;
using shared::DomainError;
using shared::Result;

// A row with a deletion time counts as missing, so a deleted concept can be proposed again but not
// updated, folded into or linked.
bool is_active(const std::optional<knowledge::ConceptMetadataRecord>& row) {
  return row && !row->deleted_at;
}

// CrossSourceMentioned when the page's evidence cites a source other than this one.
ConceptReferenceKind reference_kind(const std::optional<knowledge::StoredConceptWiki>& page,
                                    std::string_view source_id) {
  if (!page) return ConceptReferenceKind::Mentioned;
  const std::string heading = localized_section_heading(page->body(), knowledge::ConceptWikiSectionKind::Evidence);
  // Lines without a citation and lines citing this source don't end the search; one other source
  // is enough. With source s2 and evidence citing s2, then s1, the second line gives
  // CrossSourceMentioned.
  for (const auto& line : knowledge::section_lines(page->body(), heading)) {
    const auto cited = knowledge::citation_source_id(line);
    if (cited && *cited != source_id) return ConceptReferenceKind::CrossSourceMentioned;
  }
  return ConceptReferenceKind::Mentioned;
}

std::vector<knowledge::UpdatedConceptCitation> page_citations(const std::vector<llm::LlmCitation>& citations) {
  std::vector<knowledge::UpdatedConceptCitation> out;
  out.reserve(citations.size());
  for (const auto& citation : citations) out.push_back({citation.source_id, citation.quote});
  return out;
}

// The state of one persist call. The stages are members so that they share the outcome, one time
// stamp and the ids already reported.
class Persistence {
 public:
  Persistence(std::string_view source_id, const ExtractionRepositories& repositories,
              const std::vector<std::string>& headings, llm::LlmLocale locale, ExtractConceptsOutcome& outcome)
      : source_id_(source_id),
        repos_(repositories),
        headings_(headings),
        locale_(locale),
        outcome_(outcome),
        now_(shared::system_clock().now()) {}

  // Creates page and row for a new concept, or rebuilds just the row when a page stands without an
  // active one. An already active concept is skipped, and nothing of the proposal is merged into
  // it.
  Result<void> proposed(const std::vector<llm::LlmExtractedConcept>& concepts) {
    std::unordered_set<std::string> seen;
    for (const auto& proposal : concepts) {
      const auto id = QV_TRY(ConceptId::try_new(proposal.concept_id));
      if (QV_TRY(left_alone(id))) {
        outcome_.skipped_concept_ids.push_back(id.as_str());
        continue;
      }
      const auto row = QV_TRY(repos_.metadata.find_by_id(id));
      const auto page = QV_TRY(repos_.wiki.find_by_id(id));
      // Recorded before the skip below, so a repeated or already active concept still counts as
      // used, once per proposal. A concept without a page yet counts as Mentioned.
      record(id, reference_kind(page, source_id_));
      // The set catches an id proposed twice in one answer: for a, a the first insert succeeds and
      // the second fails, so the second proposal is skipped.
      if (!seen.insert(id.as_str()).second || is_active(row)) {
        outcome_.skipped_concept_ids.push_back(id.as_str());
        continue;
      }
      if (!page) {
        const knowledge::ConceptLevel level = knowledge::ConceptLevel::fallback_from_str(proposal.level);
        const std::string body = new_concept_page_body(proposal, locale_, headings_);
        auto created = QV_TRY(knowledge::StoredConceptWiki::try_new_with_level(
            id, proposal.name, level, proposal.context_description, std::string(surprise_text(proposal.surprise)),
            proposal.tags, body, now_, now_));
        // A row that gets this far is a deleted one, since active rows were skipped above. The new
        // row is then derived from it and the page instead of from the page alone.
        const knowledge::ConceptMetadataRecord new_row =
            row ? updated_metadata_record(created, *row, level) : created.to_metadata_record();
        QV_TRY(save_concept_wiki_and_metadata(created, new_row, std::nullopt, repos_.wiki, repos_.metadata));
        // There was no page before, so the entry carries none, but it keeps the old row, which is
        // empty for a concept that is wholly new.
        outcome_.rollback_plan.concepts.push_back({ConceptMutationRollback::Kind::WikiCreated, id, std::nullopt, row});
        push_unique_concept_id(outcome_.persisted_concept_ids, id);
        continue;
      }
      // The page is there but its row is missing or deleted. The page stays as it is and the
      // proposal's text goes unused; the old row's level and an overridden surprise win, as a row
      // built from the page alone would lose them.
      knowledge::ConceptMetadataRecord new_row = page->to_metadata_record();
      if (row) {
        new_row.level = row->level;
        if (row->surprise_overridden) {
          new_row.surprise = row->surprise;
          new_row.surprise_overridden = true;
        }
      }
      QV_TRY(repos_.metadata.save(new_row));
      outcome_.rollback_plan.concepts.push_back({ConceptMutationRollback::Kind::MetadataOnly, id, std::nullopt, row});
      push_unique_concept_id(outcome_.persisted_concept_ids, id);
    }
    return {};
  }

  // Unlike a proposal, an update must name an active row with a page; otherwise the stage fails
  // and the whole answer is undone.
  Result<void> updated(const std::vector<llm::LlmUpdatedConcept>& updates) {
    for (const auto& update : updates) {
      const auto id = QV_TRY(ConceptId::try_new(update.concept_id));
      if (QV_TRY(left_alone(id))) continue;
      const auto [row, found] = QV_TRY(active_page(id, "updated concept"));
      // Recorded before the write, so an update that turns out to change nothing still counts as a
      // use.
      record(id, reference_kind(found, source_id_));
      auto page =
          QV_TRY(found->apply_extracted_update(update.history_description, page_citations(update.new_citations), now_));
      page = QV_TRY(refresh_metadata(page, *row));
      page = QV_TRY(with_custom_sections(page));
      // Without a level in the update, the row's level is kept, not the page's.
      const knowledge::ConceptLevel level =
          update.level ? knowledge::ConceptLevel::fallback_from_str(*update.level) : row->level;
      QV_TRY(write_update(id, *found, page, *row, level));
    }
    return {};
  }

  // Adds each example to its parent's page as a history entry with one citation. The parent must
  // be active and have a page, as for updates.
  Result<void> folded(const std::vector<llm::LlmFoldedExample>& examples) {
    for (const auto& example : examples) {
      const auto id = QV_TRY(ConceptId::try_new(example.parent_concept_id));
      if (QV_TRY(left_alone(id))) continue;
      const auto [row, found] = QV_TRY(active_page(id, "folded example parent"));
      const ConceptReferenceKind kind = reference_kind(found, source_id_);
      const std::string summary = normalize_inline_whitespace(example.summary);
      const std::string evidence = normalize_inline_whitespace(example.evidence);
      // Summary "x" with evidence "y" gives "Folded example: x - y"; with empty evidence the dash
      // is left out too.
      const std::string history = evidence.empty() ? fmt::format("Folded example: {}", summary)
                                                   : fmt::format("Folded example: {} - {}", summary, evidence);
      auto page = QV_TRY(found->apply_extracted_update(history, page_citations({example.source_citation}), now_));
      page = QV_TRY(refresh_metadata(page, *row));
      // A fold that leaves the page equal is neither written nor recorded as a use, unlike an
      // unchanged update.
      if (page == *found) continue;
      QV_TRY(write_update(id, *found, page, *row, row->level));
      record(id, kind);
    }
    return {};
  }

  // Writes no page or row: it checks that both ends of a link exist and records a Linked use for
  // the target, not for the origin.
  Result<void> links(const std::vector<llm::LlmConceptLink>& links) {
    struct Group {
      std::string from;
      std::vector<std::string> targets;
    };
    std::vector<Group> groups;
    // The first pass checks the ids and reasons of all links before any lookup and groups them by
    // origin. Links a->b, a->c, a->b become one group a with targets b and c, so b is recorded
    // once for a.
    for (const auto& link : links) {
      QV_TRY(ConceptId::try_new(link.from_concept_id));
      QV_TRY(ConceptId::try_new(link.to_concept_id));
      if (normalize_inline_whitespace(link.reason).empty()) {
        return shared::invalid(fmt::format("related concept link '{}' -> '{}' must include a reason",
                                           link.from_concept_id, link.to_concept_id));
      }
      auto group =
          std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.from == link.from_concept_id; });
      // The insert may move the vector's elements, so the iterator is taken anew from its result.
      if (group == groups.end()) group = groups.insert(groups.end(), Group{link.from_concept_id, {}});
      if (std::find(group->targets.begin(), group->targets.end(), link.to_concept_id) == group->targets.end()) {
        group->targets.push_back(link.to_concept_id);
      }
    }
    for (const auto& group : groups) {
      const auto from = QV_TRY(ConceptId::try_new(group.from));
      // An origin left alone drops its whole group, with no check of the targets; a target left
      // alone drops just itself.
      if (QV_TRY(left_alone(from))) continue;
      if (!is_active(QV_TRY(repos_.metadata.find_by_id(from)))) {
        return shared::invalid(fmt::format("linked concept '{}' does not exist in metadata repository", group.from));
      }
      std::vector<ConceptId> targets;
      for (const auto& target_text : group.targets) {
        const auto target = QV_TRY(ConceptId::try_new(target_text));
        if (QV_TRY(left_alone(target))) continue;
        if (!is_active(QV_TRY(repos_.metadata.find_by_id(target)))) {
          return shared::invalid(
              fmt::format("related concept '{}' does not exist in metadata repository", target_text));
        }
        if (!QV_TRY(repos_.wiki.find_by_id(target))) {
          return shared::invalid(fmt::format("related concept '{}' does not exist in wiki repository", target_text));
        }
        targets.push_back(target);
      }
      if (!QV_TRY(repos_.wiki.find_by_id(from))) {
        return shared::invalid(fmt::format("linked concept '{}' does not exist in wiki repository", group.from));
      }
      // Reached once the origin and the remaining targets have passed, so a failing group records
      // no uses.
      for (const auto& target : targets) record(target, ConceptReferenceKind::Linked);
    }
    return {};
  }

 private:
  // A symbolic link or a directory under a concept's page name is never a page:
  // the concept is left as it is, and the rest of the answer still applies.
  Result<bool> left_alone(const ConceptId& id) {
    if (!QV_TRY(repos_.wiki.is_not_a_page(id))) return false;
    // Several stages can meet the same id, but it is reported once per call.
    if (reported_.insert(id.as_str()).second) {
      shared::report("[concept-extraction] concept '{}' left alone: 'wiki/{}.md' is not a page", id.as_str(),
                     id.as_str());
    }
    return true;
  }

  // The active row and the page of a concept an update names; what names it
  // opens the error ("updated concept", "folded example parent").
  Result<std::pair<std::optional<knowledge::ConceptMetadataRecord>, std::optional<knowledge::StoredConceptWiki>>>
  active_page(const ConceptId& id, std::string_view what) const {
    auto row = QV_TRY(repos_.metadata.find_by_id(id));
    if (!is_active(row)) {
      return shared::invalid(fmt::format("{} '{}' does not exist in metadata repository", what, id.as_str()));
    }
    auto page = QV_TRY(repos_.wiki.find_by_id(id));
    if (!page) {
      return shared::invalid(fmt::format("{} '{}' does not exist in wiki repository", what, id.as_str()));
    }
    return std::pair{std::move(row), std::move(page)};
  }

  void record(const ConceptId& id, ConceptReferenceKind kind) { outcome_.reference_events.push_back({id, kind}); }

  // Carries a surprise overridden in the row over to the page, so that the extracted update can't
  // bring the page's own value back.
  Result<knowledge::StoredConceptWiki> refresh_metadata(const knowledge::StoredConceptWiki& page,
                                                        const knowledge::ConceptMetadataRecord& row) const {
    return page.apply_metadata_update(page.description(), row.surprise_overridden ? row.surprise : page.surprise(),
                                      page.tags(), now_);
  }

  Result<knowledge::StoredConceptWiki> with_custom_sections(const knowledge::StoredConceptWiki& page) const {
    if (headings_.empty()) return page;
    std::string body = page.body();
    append_custom_sections(body, headings_, {});
    // When no section was added, the page is returned as it came, without a rebuild that would set
    // a new update time.
    if (body == page.body()) return page;
    return knowledge::StoredConceptWiki::try_new_with_level(page.id(), page.name(), page.level(), page.description(),
                                                            page.surprise(), page.tags(), body, page.created_at(),
                                                            now_);
  }

  Result<void> write_update(const ConceptId& id, const knowledge::StoredConceptWiki& found,
                            const knowledge::StoredConceptWiki& page, const knowledge::ConceptMetadataRecord& stored,
                            knowledge::ConceptLevel level) {
    const knowledge::ConceptMetadataRecord new_row = updated_metadata_record(page, stored, level);
    // Nothing is saved and no rollback entry is made when both page and row are unchanged, so the
    // id isn't listed as persisted.
    if (page == found && new_row == stored) return {};
    // The state to return to: the old page with the level from its row and its own update time,
    // not the current one.
    auto previous = QV_TRY(found.with_level_and_updated_at(stored.level, found.updated_at()));
    QV_TRY(save_concept_wiki_and_metadata(page, new_row, previous, repos_.wiki, repos_.metadata));
    // Added after the save succeeded, so the plan holds finished writes.
    outcome_.rollback_plan.concepts.push_back(
        {ConceptMutationRollback::Kind::WikiUpdated, id, std::move(previous), stored});
    push_unique_concept_id(outcome_.persisted_concept_ids, id);
    return {};
  }

  std::string_view source_id_;
  const ExtractionRepositories& repos_;
  const std::vector<std::string>& headings_;
  llm::LlmLocale locale_;
  // Refers to the caller's outcome, so what was recorded before an error is still there for the
  // rollback.
  ExtractConceptsOutcome& outcome_;
  // Read once, so the pages written in one call share the same time.
  shared::Timestamp now_;
  std::unordered_set<std::string> reported_;
};

}  // namespace

Result<ExtractConceptsOutcome> persist_extracted_concepts(ValidatedExtraction validated, std::string_view source_id,
                                                          const ExtractionRepositories& repositories,
                                                          const std::vector<std::string>& custom_section_headings,
                                                          llm::LlmLocale locale, ExtractConceptsOutcome outcome) {
  Persistence persistence(source_id, repositories, custom_section_headings, locale, outcome);
  const auto& answer = validated.answer;
  // The stages run inside a lambda so that a failing QV_TRY leaves the lambda and not the
  // function, which still has to roll back.
  auto written = [&]() -> Result<void> {
    QV_TRY(persistence.proposed(answer.concepts));
    QV_TRY(persistence.updated(answer.updated_concepts));
    QV_TRY(persistence.folded(answer.folded_examples));
    QV_TRY(persistence.links(answer.links));
    return {};
  }();
  if (written) return outcome;
  // The writes that went through are undone, so a failed answer leaves the
  // knowledge base as it found it.
  auto undone = outcome.rollback(repositories);
  // After a clean undo the caller gets the stage's own error; if the undo fails too, one
  // infrastructure error carries both messages.
  if (undone) return std::unexpected(std::move(written).error());
  return std::unexpected(DomainError::infrastructure(
      fmt::format("persisting extracted concepts failed after extracted concept changes were applied: {}; "
                  "extraction rollback failed: {}",
                  written.error().display(), undone.error().display())));
}

}  // namespace qv::extraction
