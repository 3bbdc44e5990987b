/*
 * Builds and changes concept wiki pages as values: an update leaves the page it is called on alone
 * and returns a new page, an unchanged copy or an error. Changed pages go back through
 * try_new_with_level, which checks and normalizes the fields, so an update cannot yield a page
 * that creation would refuse. Extraction updates and revision requests both end in
 * with_history_and_citations, which adds evidence and history lines to the body. A revision first
 * has to show that the proposed body keeps what the page already holds.
 */
#include "knowledge/domain/stored_concept_wiki.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "knowledge/domain/concept_body.hpp"
#include "scoring/domain/activation.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

namespace {

bool is_blank(std::string_view text) {
  return shared::trim_white_space(text).empty();
}

using shared::invalid;

// Strips the marks repeatedly, so "## ## Sources" gives "Sources". A deeper heading such as "###
// Notes" stays as it is, because its third character is not a space.
std::string without_heading_marks(std::string_view heading) {
  while (heading.starts_with("## ")) heading.remove_prefix(3);
  return std::string(heading);
}

bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// Stores the values as given and checks nothing. The checks and normalization are in
// try_new_with_level, so a new way of making a page should go through that.
StoredConceptWiki::StoredConceptWiki(shared::ConceptId id, std::string name, ConceptLevel level,
                                     std::optional<std::string> description, std::string surprise,
                                     std::vector<std::string> tags, std::string body, shared::Timestamp created_at,
                                     shared::Timestamp updated_at)
    : id_(std::move(id)),
      name_(std::move(name)),
      level_(level),
      description_(std::move(description)),
      surprise_(std::move(surprise)),
      tags_(std::move(tags)),
      body_(std::move(body)),
      created_at_(created_at),
      updated_at_(updated_at) {}

// Checks come in a fixed order, tags first, then name, surprise and body, and the first failure is
// the one returned. The name is only tested for being blank and keeps its surrounding white space,
// whereas the tags and body are stored in normalized form.
shared::Result<StoredConceptWiki> StoredConceptWiki::try_new_with_level(
    shared::ConceptId id, std::string name, ConceptLevel level, std::optional<std::string> description,
    std::string surprise, std::vector<std::string> tags, std::string_view body, shared::Timestamp created_at,
    shared::Timestamp updated_at) {
  // A blank description is stored as absent, so "no description" has a single form and comparisons
  // between pages need not treat "" and nothing as equal.
  if (description && is_blank(*description)) description.reset();
  auto normalized_tags = QV_TRY(normalize_tags(tags));
  std::string canonical_body = canonicalize_body(body);
  if (is_blank(name)) return invalid("concept wiki name must not be empty");
  if (is_blank(surprise)) return invalid("concept wiki surprise must not be empty");
  // Tests the canonical body, not the given one, so text that canonicalization reduces to nothing
  // is refused too.
  if (is_blank(canonical_body)) return invalid("concept wiki body must not be empty");
  // A page written by hand may say "low"; the page keeps the level's own form,
  // which every reader of the row expects, and writes it back on its next save.
  if (const auto level = scoring::SurpriseLevel::try_from_str(surprise)) surprise = std::string(level->as_str());
  return StoredConceptWiki(std::move(id), std::move(name), level, std::move(description), std::move(surprise),
                           std::move(normalized_tags), std::move(canonical_body), created_at, updated_at);
}

// The values are matched to the record's members by position, so they must follow the order in
// which ConceptMetadataRecord declares them. The body is not part of the record.
ConceptMetadataRecord StoredConceptWiki::to_metadata_record() const {
  return ConceptMetadataRecord{id_,       name_, level_,      description_, tags_,
                               surprise_, false, created_at_, updated_at_,  std::nullopt};
}

shared::Result<StoredConceptWiki> StoredConceptWiki::with_level_and_updated_at(ConceptLevel level,
                                                                               shared::Timestamp updated_at) const {
  if (level == level_ && updated_at == updated_at_) return *this;
  return try_new_with_level(id_, name_, level, description_, surprise_, tags_, body_, created_at_, updated_at);
}

// Normalizes description and tags before comparing, so that a blank description or tags that
// differ only in outer spaces or repeats do not count as a change. The comparison of tags respects
// order: a, b against b, a is a change. Without a change the page keeps its old update time.
shared::Result<StoredConceptWiki> StoredConceptWiki::apply_metadata_update(std::optional<std::string> description,
                                                                           std::string surprise,
                                                                           std::vector<std::string> tags,
                                                                           shared::Timestamp updated_at) const {
  if (description && is_blank(*description)) description.reset();
  auto normalized_tags = QV_TRY(normalize_tags(tags));
  if (description == description_ && surprise == surprise_ && normalized_tags == tags_) return *this;
  return try_new_with_level(id_, name_, level_, std::move(description), std::move(surprise), std::move(normalized_tags),
                            body_, created_at_, updated_at);
}

shared::Result<StoredConceptWiki> StoredConceptWiki::apply_extracted_update(
    std::string_view history_description, const std::vector<UpdatedConceptCitation>& new_citations,
    shared::Timestamp updated_at) const {
  // Extraction of the same source again says nothing new: its note is kept once.
  return with_history_and_citations(history_description, new_citations, updated_at, RepeatedNote::Skipped);
}

// Adds citations to the evidence section and the note to the history section, skipping lines the
// page already has. All citations are checked before the body is touched, and one with a blank
// source or quote fails the whole update. A blank history is allowed only when there is at least
// one citation.
shared::Result<StoredConceptWiki> StoredConceptWiki::with_history_and_citations(
    std::string_view history_description, const std::vector<UpdatedConceptCitation>& new_citations,
    shared::Timestamp updated_at, RepeatedNote repeated) const {
  const std::string_view history = shared::trim_white_space(history_description);
  std::vector<std::string> citation_lines;
  citation_lines.reserve(new_citations.size());
  for (const UpdatedConceptCitation& citation : new_citations) {
    const std::string_view source_id = shared::trim_white_space(citation.source_id);
    if (source_id.empty()) return invalid("updated concept citation source_id must not be empty");
    const std::string_view quote = shared::trim_white_space(citation.quote);
    if (quote.empty()) return invalid("updated concept citation quote must not be empty");
    // Source " s1 " with quote "x " becomes "- [s1] x". The duplicate check below compares whole
    // lines, so changing this format would make citations already on pages look new.
    citation_lines.push_back(fmt::format("- [{}] {}", source_id, quote));
  }
  if (history.empty() && citation_lines.empty()) {
    return invalid("updated concept must include history_description or new_citations");
  }

  std::string body = body_;
  const std::string evidence_heading = localized_section_heading(body, ConceptWikiSectionKind::Evidence);
  const std::vector<std::string> existing_evidence = section_lines(body, evidence_heading);
  std::erase_if(citation_lines, [&](const std::string& line) { return contains(existing_evidence, line); });
  if (!citation_lines.empty()) body = append_lines_to_section(body, evidence_heading, citation_lines);

  // Looked up in the body as it stands after the evidence lines went in, since that is the text
  // the history line is added to.
  const std::string history_heading = localized_section_heading(body, ConceptWikiSectionKind::History);
  if (!history.empty()) {
    const std::string line = fmt::format("- {} {}", updated_at.to_string(), history);
    const std::string note = normalize_history_body(line);
    const std::vector<std::string> existing_history = section_lines(body, history_heading);
    // The exact line, time included, is never added twice. With RepeatedNote::Skipped, an old line
    // whose normalized form equals the new one's also counts as recorded; with Recorded, the same
    // note at another time gets a line of its own.
    const bool recorded = std::any_of(existing_history.begin(), existing_history.end(), [&](const std::string& old) {
      return old == line || (repeated == RepeatedNote::Skipped && normalize_history_body(old) == note);
    });
    if (!recorded) body = append_lines_to_section(body, history_heading, {line});
  }

  // When every line was already there, the page comes back with its old update time, so repeating
  // an update does not make the page look newer.
  if (body == body_) return *this;
  return try_new_with_level(id_, name_, level_, description_, surprise_, tags_, body, created_at_, updated_at);
}

// Takes a complete replacement body and accepts it only if the page's sections and substance
// survive, apart from what the request asks to remove. The history description must not be blank:
// no citations are passed on, so the last step would fail without it.
shared::Result<StoredConceptWiki> StoredConceptWiki::apply_revision_request_update(std::string_view updated_body,
                                                                                   std::string_view history_description,
                                                                                   shared::Timestamp updated_at,
                                                                                   std::string_view request) const {
  const std::vector<std::string> kept = preserved_section_headings(updated_body);
  std::string missing;
  // Collects all missing sections before failing, so one error names them together, as in
  // "Sources, Notes".
  for (const std::string& heading : preserved_section_headings(body_)) {
    if (contains(kept, heading)) continue;
    if (request_asks_to_remove(request, BodySubstanceLoss::Kind::MissingSection, heading)) continue;
    if (!missing.empty()) missing += ", ";
    missing += without_heading_marks(heading);
  }
  if (!missing.empty()) {
    return std::unexpected(
        shared::DomainError::validation("revision request handoff must preserve existing wiki sections: " + missing));
  }
  if (const auto loss = body_substance_loss(body_, updated_body, request)) {
    // Each case returns. A new loss kind needs a case here, otherwise control would leave the
    // switch and the revision would go on as if nothing were lost.
    switch (loss->kind) {
      case BodySubstanceLoss::Kind::Refusal:
        return std::unexpected(shared::DomainError::validation(
            fmt::format("revision request handoff must be a page body, not a refusal: '{}'", loss->detail)));
      case BodySubstanceLoss::Kind::LostText:
        return invalid(
            "revision request handoff must keep the page's content: the new body replaces most of the page's lines");
      case BodySubstanceLoss::Kind::MissingTable:
        return std::unexpected(shared::DomainError::validation(
            fmt::format("revision request handoff must keep the page's tables: '{}'", loss->detail)));
      case BodySubstanceLoss::Kind::MissingCodeBlock:
        return std::unexpected(shared::DomainError::validation(
            fmt::format("revision request handoff must keep the page's code blocks: '{}'", loss->detail)));
      case BodySubstanceLoss::Kind::MissingLink:
        return std::unexpected(shared::DomainError::validation(
            fmt::format("revision request handoff must keep the page's links: '{}'", loss->detail)));
      case BodySubstanceLoss::Kind::MissingSection:
        return std::unexpected(shared::DomainError::validation(
            "revision request handoff must preserve existing wiki sections: " + without_heading_marks(loss->detail)));
    }
  }
  auto candidate = QV_TRY(
      try_new_with_level(id_, name_, level_, description_, surprise_, tags_, updated_body, created_at_, updated_at));
  // Compares canonical bodies, so an edit that canonicalization undoes is no change. This has to
  // come before the history line is added, because that line alone would make the bodies differ.
  if (candidate.body_ == body_) return invalid("revision request handoff must change the wiki body");
  // Uses Recorded because each accepted revision changed the body, so it deserves its own history
  // line even when its description repeats an earlier one.
  return candidate.with_history_and_citations(history_description, {}, updated_at, RepeatedNote::Recorded);
}

// Name and definition are tested for being blank but stored untrimmed. The id is checked last, so
// a blank name is reported ahead of an invalid id.
shared::Result<ConceptDraft> ConceptDraft::try_new(std::string_view id, std::string name, std::string definition) {
  if (is_blank(name)) return invalid("concept name must not be empty");
  if (is_blank(definition)) return invalid("concept definition must not be empty");
  auto concept_id = QV_TRY(shared::ConceptId::try_new(id));
  return ConceptDraft(std::move(concept_id), std::move(name), std::move(definition));
}

// Trims each tag and keeps the first of equal ones in the given order: " a ", "b", "a" gives "a",
// "b". Case matters, so "A" and "a" both stay. A blank tag fails the whole list instead of being
// dropped, while an empty list is fine.
shared::Result<std::vector<std::string>> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  kept.reserve(tags.size());
  for (const std::string& tag : tags) {
    const std::string_view trimmed = shared::trim_white_space(tag);
    if (trimmed.empty()) return invalid("concept wiki tags must not contain empty values");
    if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.emplace_back(trimmed);
  }
  return kept;
}

}  // namespace qv::knowledge
