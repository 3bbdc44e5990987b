/*
 * Saves a journal note as a Markdown file under notes/ and a data-source row that describes it. A
 * request without a source id gets a free path and a draft, then goes through
 * save_journal_entry_at_path; one with an id is checked against its row and rewritten at the path
 * the row holds. Both ways read the clock once, write the file first and then merge the row,
 * because the row records the path that the write returned. A path counts as free only while the
 * workspace mutation lock is held, so choosing it and writing to it belong in one hold.
 */
#include "ingest/application/save_journal_entry.hpp"

#include <fmt/format.h>

#include "ingest/domain/data_source_merge.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/file_name_limits.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::ingest {

namespace {

using shared::DomainError;
using shared::Result;

// Characters a file name cannot carry safely on every system the notes travel to.
bool is_file_name_separator(std::int32_t code_point) noexcept {
  if (is_unicode_white_space(code_point)) return true;
  // The control ranges; of these, only tab to carriage return and U+0085 were already caught as
  // white space above.
  if ((code_point >= 0x00 && code_point <= 0x1F) || (code_point >= 0x7F && code_point <= 0x9F)) return true;
  switch (code_point) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// Dots inside stay: "..v1.2." becomes "v1.2". The result is a view into the caller's text, which
// must outlive it.
std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// The second white space trim takes what the dots were hiding: " . a . " becomes ". a .", then " a
// ", then "a".
std::string_view trim_stem(std::string_view stem) {
  return shared::trim_white_space(trim_dots(shared::trim_white_space(stem)));
}

// The file name stem of a title: runs of separators become one space, dots
// at either end and one ".md" at the end go.
std::string file_stem_of_title(const std::optional<std::string>& title) {
  if (!title) return "Untitled";
  const std::string_view trimmed = shared::trim_white_space(*title);
  std::string collapsed;
  bool in_separator = false;
  shared::for_each_code_point(trimmed, [&](const shared::CodePoint& point) {
    // A code point with a negative value is never a separator; its bytes are copied unchanged.
    // "Plan: A/B" becomes "Plan A B": the colon gives the space, the blank after it adds none, and
    // the slash gives the next.
    if (point.value >= 0 && is_file_name_separator(point.value)) {
      if (!in_separator) collapsed.push_back(' ');
      in_separator = true;
    } else {
      collapsed.append(trimmed.substr(point.start, point.end - point.start));
      in_separator = false;
    }
    return true;
  });
  // Separators at the ends have become spaces by now, so the text is trimmed again before the dots
  // are looked for. The dots go before the extension test, so the title ".md" gives "md", while
  // "Notes .md" gives "Notes " and, after the last trim, "Notes".
  std::string_view stem = trim_dots(shared::trim_white_space(collapsed));
  if (stem.ends_with(".md")) stem.remove_suffix(3);
  stem = shared::trim_white_space(stem);
  return stem.empty() ? std::string("Untitled") : std::string(stem);
}

// The file name of the n-th candidate for a stem: the stem cut on a character
// boundary so that it, the number of a duplicate (" 2") and ".md" fit in one
// file name.
std::string journal_file_name(std::string_view stem, std::uint64_t n) {
  constexpr std::string_view kExtension = ".md";
  // The first candidate carries no number, so the second file of a stem is " 2".
  const std::string suffix = n == 1 ? std::string() : fmt::format(" {}", n);
  // Counted in bytes, not characters: for n = 2 the suffix and extension reserve 2 + 3 = 5 bytes,
  // for n = 10 they reserve 6. The number is therefore never cut off, and long stems still give
  // different names for different n.
  const std::size_t budget = shared::kMaxFileNameBytes - kExtension.size() - suffix.size();
  std::string_view fitted = stem;
  // The cut can leave a space or dot at the new end, which would then stand before the number or
  // the extension, so the shortened stem is trimmed again. If that leaves nothing, the name falls
  // back to "Untitled".
  if (fitted.size() > budget) fitted = trim_stem(shared::utf8_prefix_within(stem, budget));
  if (fitted.empty()) fitted = "Untitled";
  return fmt::format("{}{}{}", fitted, suffix, kExtension);
}

// A row alone takes the path, even when no file stands there. A lookup that fails ends the search
// with its error rather than passing the path off as free.
Result<bool> path_taken(const std::string& path, const JournalEntryRepository& journal,
                        const DataSourceRepository& data_sources) {
  if (QV_TRY(data_sources.find_by_file_path(path))) return true;
  return journal.file_exists(path);
}

}  // namespace

// Negative values fall in none of the ranges and give false. U+200B, the zero width space, lies
// just past the 0x2000 to 0x200A range and is not white space here.
bool is_unicode_white_space(std::int32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Result<JournalEntryDraft> into_draft_at(const SaveJournalEntryRequest& request, shared::Timestamp now,
                                        const std::optional<std::string>& fallback_title) {
  std::string title;
  // A title of white space only counts as no title, so it falls through to the fallback or the
  // time.
  const std::string_view trimmed = request.title ? shared::trim_white_space(*request.title) : std::string_view{};
  if (!trimmed.empty()) {
    title = std::string(trimmed);
  } else if (fallback_title) {
    title = *fallback_title;
  } else {
    title = fmt::format("Journal Entry {}", now.to_string());
  }
  QV_TRY(validate_title_and_body(title, request.text));
  // The argument of value_or is evaluated in either case, so a UUID is drawn even when the
  // request's own id is used.
  return JournalEntryDraft{request.source_id.value_or(shared::SourceId::from_string(shared::new_uuid_v4())),
                           std::move(title), request.text, request.pipeline_policy, request.pipeline_policy_state};
}

Result<std::string> build_journal_entry_file_path(std::string_view folder, const std::optional<std::string>& title,
                                                  const JournalEntryRepository& journal,
                                                  const DataSourceRepository& data_sources) {
  // " notes/daily// " becomes "notes/daily". The test below asks for "notes" itself or the prefix
  // with its slash, so "notesx" is refused.
  std::string_view cleaned = shared::trim_white_space(folder);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.remove_suffix(1);
  if (cleaned != "notes" && !cleaned.starts_with("notes/")) {
    return std::unexpected(
        DomainError::validation(fmt::format("journal entry folder_path must stay inside notes/: '{}'", folder)));
  }
  const std::string stem = file_stem_of_title(title);
  // Nothing is reserved by this search; the caller must keep the lock until the file is written.
  // With "Plan.md" and "Plan 2.md" taken, n = 3 returns "Plan 3.md".
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("{}/{}", cleaned, journal_file_name(stem, n));
    if (!QV_TRY(path_taken(candidate, journal, data_sources))) return candidate;
  }
}

Result<shared::SourceId> save_journal_entry_at_path(const JournalEntryDraft& draft, std::string_view path,
                                                    const JournalEntryRepository& journal,
                                                    const DataSourceRepository& data_sources, shared::Timestamp now) {
  // A new entry is created and updated at the same instant, hence now twice.
  const auto entry = QV_TRY(StoredJournalEntry::try_new_with_policy_state(
      draft.source_id, draft.title, draft.body, draft.pipeline_policy_state, draft.pipeline_policy, now, now));
  const std::string written = QV_TRY(journal.save_at(entry, path));
  // A row may already exist under this id; the merge gets it, or an empty optional when there is
  // none.
  auto existing = QV_TRY(data_sources.find_by_id(entry.id()));
  const auto record = QV_TRY(merge_journal_entry_data_source_record(std::move(existing), entry, written));
  QV_TRY(data_sources.save(record));
  return entry.id();
}

namespace {

Result<shared::SourceId> save_journal_entry_locked(const SaveJournalEntryRequest& request,
                                                   const JournalEntryRepository& journal,
                                                   const DataSourceRepository& data_sources) {
  const shared::Timestamp now = shared::system_clock().now();
  if (!request.source_id) {
    // The path comes from the request's title, not the draft's: without a title the file is
    // "Untitled.md" while the note inside is titled with the time. A folder outside notes/ is
    // refused here, before anything is written.
    const std::string path = QV_TRY(
        build_journal_entry_file_path(request.folder_path.value_or("notes"), request.title, journal, data_sources));
    const auto draft = QV_TRY(into_draft_at(request, now, std::nullopt));
    return save_journal_entry_at_path(draft, path, journal, data_sources, now);
  }
  const std::string& id_text = request.source_id->as_str();
  auto row = QV_TRY(data_sources.find_by_id(*request.source_id));
  if (!row) return std::unexpected(DomainError::validation(fmt::format("journal entry '{}' does not exist", id_text)));
  // This and the checks around it come before the first write, so a refused request leaves both
  // file and row as they were.
  QV_TRY(refuse_save_of_deleted_note(*row));
  if (row->source_type != DataSourceType::JournalEntry) {
    return std::unexpected(DomainError::validation(fmt::format("data source '{}' is not a JournalEntry", id_text)));
  }
  if (!row->file_path) {
    return std::unexpected(
        DomainError::validation(fmt::format("journal entry '{}' does not have a file_path", id_text)));
  }
  const std::string file_path = *row->file_path;
  const auto current = QV_TRY(journal.find_by_file_path(file_path));
  // A blank request title keeps the title in the file. When no file is found there is no fallback,
  // the title becomes the time, and the save below still goes to the row's path.
  const std::optional<std::string> fallback = current ? std::optional<std::string>(current->title()) : std::nullopt;
  const auto draft = QV_TRY(into_draft_at(request, now, fallback));
  // The creation time comes from the row, so an edit moves only the update time.
  const auto entry = QV_TRY(StoredJournalEntry::try_new_with_policy_state(draft.source_id, draft.title, draft.body,
                                                                          draft.pipeline_policy_state,
                                                                          draft.pipeline_policy, row->created_at, now));
  // The path stays the same when the title changes; a save never renames the file.
  const std::string written = QV_TRY(journal.save_at(entry, file_path));
  const auto record = QV_TRY(merge_journal_entry_data_source_record(std::move(row), entry, written));
  QV_TRY(data_sources.save(record));
  return entry.id();
}

}  // namespace

// The free name is chosen (or the row read), the file written and the row
// saved within one hold of the workspace mutation lock: two saves of one title
// never pick the same name, and no other change to the note falls between its
// file and its row.
Result<shared::SourceId> save_journal_entry_from_request(const SaveJournalEntryRequest& request,
                                                         const JournalEntryRepository& journal,
                                                         const DataSourceRepository& data_sources) {
  return shared::with_workspace_mutation_lock(
      [&]() -> Result<shared::SourceId> { return save_journal_entry_locked(request, journal, data_sources); });
}

Result<JournalEntryDraft> describe_ingest_foundation(const JournalEntryBodySource& body_source) {
  std::string body = body_source.placeholder_body();
  std::string title = "foundation";
  // The check must come before the return, which moves title and body away.
  QV_TRY(validate_title_and_body(title, body));
  return JournalEntryDraft{shared::SourceId::from_string(shared::new_uuid_v4()), std::move(title), std::move(body),
                           PipelinePolicy::Normal, PipelinePolicyState::Normal};
}

}  // namespace qv::ingest
