/*
 * Puts together the markdown of a concept page and writes the page and its metadata row as a pair.
 * A new body gets its definition, its context and, if there are citations, an evidence list, and
 * then goes through the same custom-section step that callers can run on any other body. The text
 * helpers walk code points rather than bytes, so characters of several bytes stay whole. The save
 * writes the page first and takes it back when the row cannot be written.
 */
#include "extraction/application/concept_page_composition.hpp"

#include <array>

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"

namespace qv::extraction {

namespace {

struct PageHeadings {
  std::string_view first;
  std::string_view second;
  std::string_view evidence;
};

// English doubles as the fallback: its case leaves the switch, as a value without a case would, so
// there is a return for every input.
PageHeadings page_headings(llm::LlmLocale locale) {
  switch (locale) {
    case llm::LlmLocale::Ja:
      return {"## 定義", "## 文脈", "## 根拠"};
    case llm::LlmLocale::Es:
      return {"## Definición", "## Contexto", "## Evidencia"};
    case llm::LlmLocale::Zh:
      return {"## 定义", "## 语境", "## 证据"};
    case llm::LlmLocale::En:
      break;
  }
  return {"## Definition", "## Context", "## Evidence"};
}

// The White_Space characters the pieces of a text are split at.
bool is_white_space_code_point(std::int32_t value) {
  // The zero-width space U+200B lies just past the U+2000 to U+200A range and so counts as text.
  return (value >= 0x09 && value <= 0x0D) || value == 0x20 || value == 0x85 || value == 0xA0 || value == 0x1680 ||
         (value >= 0x2000 && value <= 0x200A) || value == 0x2028 || value == 0x2029 || value == 0x202F ||
         value == 0x205F || value == 0x3000;
}

// A heading with every white space and "#" removed, the rest lower-cased.
std::string heading_key(std::string_view heading) {
  std::string kept;
  // start and end are byte offsets into the heading, which lets substr copy a whole character. "##
  // Open Questions" and "open questions" both give "openquestions".
  shared::for_each_code_point(heading, [&](const shared::CodePoint& point) {
    if (!is_white_space_code_point(point.value) && point.value != '#') {
      kept.append(heading.substr(point.start, point.end - point.start));
    }
    return true;
  });
  return shared::to_lower_full(kept);
}

// Compares whole lines, so "## Context" is not found in "## Context notes". White space around a
// line of the body is ignored; case and inner spacing must match exactly.
bool body_has_line(std::string_view body, std::string_view line) {
  std::size_t start = 0;
  // The bound includes size() because a body ending in a newline has one last empty line; substr
  // at size() is valid and gives an empty view.
  while (start <= body.size()) {
    const std::size_t end = body.find('\n', start);
    const std::string_view current =
        body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    if (shared::trim_white_space(current) == line) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string_view surprise_text(llm::SurpriseLevel surprise) {
  switch (surprise) {
    case llm::SurpriseLevel::High:
      return "High";
    case llm::SurpriseLevel::Low:
      return "Low";
    case llm::SurpriseLevel::Medium:
      break;
  }
  return "Medium";
}

std::string new_concept_page_body(const llm::LlmExtractedConcept& concept_proposal, llm::LlmLocale locale,
                                  const std::vector<std::string>& custom_section_headings) {
  const PageHeadings headings = page_headings(locale);
  std::string body;
  body.append(headings.first).append("\n").append(shared::trim_white_space(concept_proposal.definition));
  body.append("\n\n").append(headings.second).append("\n");
  body.append(shared::trim_white_space(concept_proposal.context_description));
  // Without citations the heading is left out too and the body ends without a newline; with them
  // it ends in one. append_custom_sections handles both endings.
  if (!concept_proposal.citations.empty()) {
    body.append("\n\n").append(headings.evidence).append("\n");
    for (const auto& citation : concept_proposal.citations) {
      body.append("- [").append(citation.source_id).append("] ");
      body.append(shared::trim_white_space(citation.quote)).append("\n");
    }
  }
  append_custom_sections(body, custom_section_headings, concept_proposal.custom_sections);
  return body;
}

void append_custom_sections(std::string& body, const std::vector<std::string>& custom_section_headings,
                            const std::vector<llm::LlmCustomSection>& proposed_sections) {
  for (const auto& heading : custom_section_headings) {
    const std::string heading_line = "## " + heading;
    // A heading already present keeps its text as it is, even when the answer proposes new content
    // for it.
    if (body_has_line(body, heading_line)) continue;
    // Leaves one blank line before the heading: nothing is added after "\n\n", one newline after a
    // single "\n", two after plain text.
    if (body.ends_with("\n\n")) {
    } else if (body.ends_with('\n')) {
      body.push_back('\n');
    } else {
      body.append("\n\n");
    }
    body.append(heading_line).append("\n");
    const std::string key = heading_key(heading);
    // The comparison by key lets a proposed "open questions" fill a configured "Open Questions".
    // Only the first match counts: if its body is blank, the heading stays empty and later matches
    // are not tried. Without a match the heading is still added.
    for (const auto& proposed : proposed_sections) {
      if (heading_key(proposed.heading) != key) continue;
      const std::string_view content = shared::trim_white_space(proposed.body);
      if (!content.empty()) body.append(content).append("\n");
      break;
    }
  }
}

std::string normalize_inline_whitespace(std::string_view text) {
  std::string result;
  bool pending_blank = false;
  shared::for_each_code_point(text, [&](const shared::CodePoint& point) {
    if (is_white_space_code_point(point.value)) {
      // A run of white space only sets the flag; the blank is written once another character
      // follows, so a trailing run leaves nothing. While the result is empty the flag stays false,
      // which drops a leading run. "  a \n b " becomes "a b".
      pending_blank = !result.empty();
      return true;
    }
    if (pending_blank) result.push_back(' ');
    pending_blank = false;
    result.append(text.substr(point.start, point.end - point.start));
    return true;
  });
  return result;
}

bool contains_white_space(std::string_view text) {
  bool found = false;
  shared::for_each_code_point(text, [&](const shared::CodePoint& point) {
    found = is_white_space_code_point(point.value);
    // Returning false ends the walk. Without that the next character would overwrite found, and "a
    // b" would report false.
    return !found;
  });
  return found;
}

knowledge::ConceptMetadataRecord updated_metadata_record(const knowledge::StoredConceptWiki& page,
                                                         const knowledge::ConceptMetadataRecord& stored,
                                                         knowledge::ConceptLevel level) {
  // Everything but the level and a surprise the user fixed is taken from the page. With a stored
  // High marked as overridden and a page saying Medium, the row keeps High; without the mark it
  // becomes Medium.
  return knowledge::ConceptMetadataRecord{
      page.id(),
      page.name(),
      level,
      page.description(),
      page.tags(),
      stored.surprise_overridden ? stored.surprise : page.surprise(),
      stored.surprise_overridden,
      page.created_at(),
      page.updated_at(),
      std::nullopt,
  };
}

shared::Result<void> save_concept_wiki_and_metadata(const knowledge::StoredConceptWiki& page,
                                                    const knowledge::ConceptMetadataRecord& row,
                                                    const std::optional<knowledge::StoredConceptWiki>& previous,
                                                    const knowledge::ConceptWikiRepository& wiki,
                                                    const knowledge::ConceptMetadataRepository& metadata) {
  // The page takes the row's level so that the two agree, and its own updated_at is passed back in
  // so that this step does not change the time.
  const auto leveled = QV_TRY(page.with_level_and_updated_at(row.level, page.updated_at()));
  // A new concept's page never replaces a file that is already there (a page
  // someone wrote by hand that the program could not read).
  if (previous) {
    QV_TRY(wiki.save(leveled));
  } else {
    QV_TRY(wiki.save_new(leveled));
  }
  // The row comes second because the page can be undone from what is at hand: previous is saved
  // again, or the new page is deleted. An undone save is still an error for the caller, and the
  // message tells whether the rollback worked.
  auto saved = metadata.save(row);
  if (saved) return {};
  const std::string& id = page.id().as_str();
  const std::string row_error = saved.error().display();
  if (previous) {
    auto restored = wiki.save(*previous);
    if (restored) {
      return std::unexpected(shared::DomainError::infrastructure(fmt::format(
          "failed to save metadata for concept '{}' after wiki save; wiki rollback applied: {}", id, row_error)));
    }
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to save metadata for concept '{}' after wiki save: {}; wiki rollback failed: {}", id,
                    row_error, restored.error().display())));
  }
  // Reached only after save_new succeeded, so the page deleted here is the one just written and
  // not a file that was there before.
  auto removed = wiki.delete_by_id(page.id());
  if (removed) {
    return std::unexpected(shared::DomainError::infrastructure(fmt::format(
        "failed to save metadata for new concept '{}' after wiki save; wiki rollback applied: {}", id, row_error)));
  }
  return std::unexpected(shared::DomainError::infrastructure(
      fmt::format("failed to save metadata for new concept '{}' after wiki save: {}; wiki rollback failed: {}", id,
                  row_error, removed.error().display())));
}

}  // namespace qv::extraction
