#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/file_text.hpp"
#include "shared/infrastructure/split_work.hpp"
#include "workspace/domain/frontmatter_fields.hpp"
#include "workspace/infrastructure/recent_write_tracker.hpp"

namespace qv::workspace {

using shared::system_error_text;

namespace fs = std::filesystem;
using knowledge::ConceptLevel;
using knowledge::ConceptWikiFileMetadata;
using knowledge::StoredConceptWiki;

namespace {

std::string page_path_for(const shared::ConceptId& id) {
  return fmt::format("wiki/{}.md", id.as_str());
}

// The largest body a page is written with. A model answer is no page beyond
// this (every later read, search and prompt would carry it).
constexpr std::size_t kMaxPageBodyBytes = 1024 * 1024;

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Writes the ASCII-lower-cased text into out, reusing its storage.
void ascii_lower_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  const char* from = text.data();
  char* to = out.data();
  for (size_t i = 0; i < text.size(); ++i) to[i] = ascii_lower_char(from[i]);
}

std::string ascii_lower(std::string_view text) {
  std::string out;
  ascii_lower_into(text, out);
  return out;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::vector<std::string> query_tokens(std::string_view lowered_query) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (size_t i = 0; i <= lowered_query.size(); ++i) {
    if (i == lowered_query.size() || !is_token_char(lowered_query[i])) {
      if (i > start) tokens.emplace_back(lowered_query.substr(start, i - start));
      start = i + 1;
    }
  }
  return tokens;
}

// A descriptor open on a directory for reading names in it; -1 when it could
// not be opened, and readers then use whole paths.
struct DirectoryDescriptor {
  explicit DirectoryDescriptor(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirectoryDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  DirectoryDescriptor(const DirectoryDescriptor&) = delete;
  DirectoryDescriptor& operator=(const DirectoryDescriptor&) = delete;
  int fd;
};

bool contains(std::string_view haystack, std::string_view needle) {
  // glibc's memmem skips ahead by pairs of bytes; a find that stops at every
  // occurrence of the needle's first letter is several times slower on prose.
  return needle.empty() || ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Whether text holds needle (ASCII lower case) at `at` when A to Z in text
// count as their lower-case letters.
bool holds_folding_ascii_case_at(std::string_view text, size_t at, std::string_view needle) {
  if (needle.size() > text.size() - at) return false;
  for (size_t k = 0; k < needle.size(); ++k) {
    if (ascii_lower_char(text[at + k]) != needle[k]) return false;
  }
  return true;
}

// Where a needle is looked for first: the two of its bytes least common in
// prose, so that few places pass the vector screen only to fail the full check.
struct NeedleScreen {
  size_t first;
  size_t second;
};

NeedleScreen screen_of(std::string_view needle) {
  // Letters from the most to the least common in English text; any other byte
  // counts as rarer than every letter but the space.
  constexpr std::string_view kByFrequency = " etaoinshrdlcumwfgypbvkjxqz";
  const auto commonness = [&](char c) {
    const size_t rank = kByFrequency.find(c);
    return rank == std::string_view::npos ? size_t{0} : kByFrequency.size() - rank;
  };
  // The rarest byte, then the rarest of those that differ from it; the last
  // byte (or the first) when every byte is the same.
  size_t first = 0;
  for (size_t i = 1; i < needle.size(); ++i) {
    if (commonness(needle[i]) < commonness(needle[first])) first = i;
  }
  std::optional<size_t> second;
  for (size_t i = 0; i < needle.size(); ++i) {
    if (needle[i] != needle[first] && (!second || commonness(needle[i]) < commonness(needle[*second]))) second = i;
  }
  return {first, second.value_or(first == needle.size() - 1 ? 0 : needle.size() - 1)};
}

#if defined(__x86_64__)
// The vector screens: each moves `at` by whole blocks while every position of
// a block can be looked at, and says true once the needle is found. Setting
// the 0x20 bit turns A to Z into a to z (and some other bytes into others,
// which the full check rules out).
__attribute__((target("avx2"))) bool screen_blocks_avx2(std::string_view text, std::string_view needle,
                                                        NeedleScreen screen, size_t& at) {
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i first = _mm256_set1_epi8(static_cast<char>(needle[screen.first] | 0x20));
  const __m256i second = _mm256_set1_epi8(static_cast<char>(needle[screen.second] | 0x20));
  const size_t reach = std::max(screen.first, screen.second) + 32;
  for (; at + reach <= text.size(); at += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at + screen.first));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at + screen.second));
    auto candidates = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, case_bit), first),
                                              _mm256_cmpeq_epi8(_mm256_or_si256(b, case_bit), second))));
    while (candidates != 0) {
      if (holds_folding_ascii_case_at(text, at + static_cast<size_t>(__builtin_ctz(candidates)), needle)) return true;
      candidates &= candidates - 1;
    }
  }
  return false;
}
#endif

#if defined(__SSE2__)
bool screen_blocks_sse2(std::string_view text, std::string_view needle, NeedleScreen screen, size_t& at) {
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(static_cast<char>(needle[screen.first] | 0x20));
  const __m128i second = _mm_set1_epi8(static_cast<char>(needle[screen.second] | 0x20));
  const size_t reach = std::max(screen.first, screen.second) + 16;
  for (; at + reach <= text.size(); at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + screen.first));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + screen.second));
    auto candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(_mm_or_si128(a, case_bit), first), _mm_cmpeq_epi8(_mm_or_si128(b, case_bit), second))));
    while (candidates != 0) {
      if (holds_folding_ascii_case_at(text, at + static_cast<size_t>(__builtin_ctz(candidates)), needle)) return true;
      candidates &= candidates - 1;
    }
  }
  return false;
}
#endif

// Whether text holds needle (ASCII lower case, not empty) when A to Z in text
// count as their lower-case letters; no copy of text is made.
bool contains_folding_ascii_case(std::string_view text, std::string_view needle, NeedleScreen screen) {
  if (needle.size() > text.size()) return false;
  size_t at = 0;
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2 && screen_blocks_avx2(text, needle, screen, at)) return true;
#endif
#if defined(__SSE2__)
  if (screen_blocks_sse2(text, needle, screen, at)) return true;
#endif
  for (; at + needle.size() <= text.size(); ++at) {
    if (holds_folding_ascii_case_at(text, at, needle)) return true;
  }
  return false;
}

shared::Result<StoredConceptWiki> page_from_document(const MarkdownDocument& document) {
  const Frontmatter& frontmatter = document.frontmatter;
  const std::string id_text = QV_TRY(required_string(frontmatter, "id"));
  shared::ConceptId id = QV_TRY(shared::ConceptId::try_new(id_text));
  std::string name = QV_TRY(required_string(frontmatter, "name"));
  const std::optional<std::string> level_text = QV_TRY(optional_string(frontmatter, "level"));
  const ConceptLevel level =
      level_text ? ConceptLevel::fallback_from_str(*level_text) : ConceptLevel(ConceptLevel::Idea);
  std::optional<std::string> description = QV_TRY(optional_string(frontmatter, "description"));
  std::string surprise = QV_TRY(required_string(frontmatter, "surprise"));
  std::vector<std::string> tags = QV_TRY(required_string_sequence(frontmatter, "tags"));
  const shared::Timestamp created_at = QV_TRY(required_timestamp(frontmatter, "created_at"));
  const shared::Timestamp updated_at = QV_TRY(required_timestamp(frontmatter, "updated_at"));
  return StoredConceptWiki::try_new_with_level(std::move(id), std::move(name), level, std::move(description),
                                               std::move(surprise), std::move(tags), document.body, created_at,
                                               updated_at);
}

}  // namespace

MarkdownDocument markdown_document_from_concept(const StoredConceptWiki& page) {
  MarkdownDocument document;
  Frontmatter& frontmatter = document.frontmatter;
  frontmatter.emplace("created_at", FrontmatterValue::string(page.created_at().to_string()));
  frontmatter.emplace("description",
                      page.description() ? FrontmatterValue::string(*page.description()) : FrontmatterValue::null());
  frontmatter.emplace("id", FrontmatterValue::string(page.id().as_str()));
  frontmatter.emplace("level", FrontmatterValue::string(std::string(page.level().as_str())));
  frontmatter.emplace("name", FrontmatterValue::string(page.name()));
  frontmatter.emplace("surprise", FrontmatterValue::string(page.surprise()));
  FrontmatterValue::Sequence tags;
  tags.reserve(page.tags().size());
  for (const std::string& tag : page.tags()) tags.push_back(FrontmatterValue::string(tag));
  frontmatter.emplace("tags", FrontmatterValue::sequence(std::move(tags)));
  frontmatter.emplace("updated_at", FrontmatterValue::string(page.updated_at().to_string()));
  document.body = page.body();
  return document;
}

shared::Result<ConceptWikiFileMetadata> concept_wiki_file_metadata(std::string page_path,
                                                                   std::string_view written_text) {
  std::string hash = QV_TRY(shared::sha256_hex(written_text));
  return ConceptWikiFileMetadata{std::move(page_path), std::move(hash), shared::count_scalar_values(written_text)};
}

// The query and its tokens, prepared once for a whole search.
class WikiQueryMatcher {
 public:
  WikiQueryMatcher(std::string_view lowered_query, const std::vector<std::string>& tokens)
      : query_(lowered_query), tokens_(tokens) {
    // A field without a token that is part of the query cannot hold the query.
    for (const std::string& token : tokens_) part_of_query_.push_back(contains(query_, token));
    // A page scores only where one of its fields holds the query or a token.
    // Every token is a piece of the query, so with tokens a field holding the
    // query holds the first token too and the tokens alone are the needles.
    if (tokens_.empty()) {
      needles_.push_back(query_);
    } else {
      needles_ = tokens_;
    }
    // Each scored field is stretches of the file's bytes, unchanged but for
    // ASCII case, between the characters the codec writes in place of an
    // escape, a doubled quote or a line break it normalises. A needle without
    // any of those characters that occurs in a field therefore lies within one
    // such stretch, and so in the file's bytes too.
    constexpr std::string_view kMadeByDecoding = "\\\"'\n\r\t";
    screens_raw_text_ = std::ranges::none_of(needles_, [&](const std::string& needle) {
      return needle.find_first_of(kMadeByDecoding) != std::string::npos;
    });
    for (const std::string& needle : needles_) screens_.push_back(screen_of(needle));
  }

  // False only when the raw text of a page file cannot hold a match, whatever
  // the file parses to (and so whether it parses at all).
  bool may_match(std::string_view raw_text) const {
    if (!screens_raw_text_) return true;
    for (size_t n = 0; n < needles_.size(); ++n) {
      if (contains_folding_ascii_case(raw_text, needles_[n], screens_[n])) return true;
    }
    return false;
  }

  std::uint64_t score(const StoredConceptWiki& page) const {
    // Each field is lower-cased into one buffer in turn (the body first, so
    // that the others fit in its storage) rather than into a string of its own.
    std::string lowered;
    std::uint64_t score = 0;
    auto score_field = [&](std::string_view text, std::uint64_t whole_query, std::uint64_t per_token) {
      ascii_lower_into(text, lowered);
      bool may_hold_query = true;
      for (size_t i = 0; i < tokens_.size(); ++i) {
        if (contains(lowered, tokens_[i])) {
          score += per_token;
        } else if (part_of_query_[i]) {
          may_hold_query = false;
        }
      }
      if (may_hold_query && contains(lowered, query_)) score += whole_query;
    };
    score_field(page.body(), 3, 1);
    score_field(page.id().as_str(), 10, 6);
    score_field(page.name(), 8, 5);
    if (page.description()) score_field(*page.description(), 6, 3);
    if (!page.tags().empty() && !tokens_.empty()) {
      std::vector<bool> in_a_tag(tokens_.size(), false);
      for (const std::string& tag : page.tags()) {
        ascii_lower_into(tag, lowered);
        for (size_t i = 0; i < tokens_.size(); ++i) {
          if (!in_a_tag[i] && contains(lowered, tokens_[i])) in_a_tag[i] = true;
        }
      }
      score += 2 * static_cast<std::uint64_t>(std::count(in_a_tag.begin(), in_a_tag.end(), true));
    }
    return score;
  }

 private:
  std::string query_;
  std::vector<std::string> tokens_;
  std::vector<bool> part_of_query_;
  std::vector<std::string> needles_;
  std::vector<NeedleScreen> screens_;
  bool screens_raw_text_ = false;
};

std::uint64_t score_wiki_match(const StoredConceptWiki& page, std::string_view lowered_query,
                               const std::vector<std::string>& tokens) {
  return WikiQueryMatcher(lowered_query, tokens).score(page);
}

MarkdownConceptWikiRepository::MarkdownConceptWikiRepository(fs::path workspace_root,
                                                             shared::ThreadStarter start_thread)
    : workspace_root_(std::move(workspace_root)),
      wiki_dir_(workspace_root_ / "wiki"),
      start_thread_(std::move(start_thread)) {}

shared::Result<ConceptWikiFileMetadata> MarkdownConceptWikiRepository::save(const StoredConceptWiki& page) const {
  return write_page(page, Overwrite::Allowed);
}

shared::Result<ConceptWikiFileMetadata> MarkdownConceptWikiRepository::save_new(const StoredConceptWiki& page) const {
  return write_page(page, Overwrite::Refused);
}

shared::Result<ConceptWikiFileMetadata> MarkdownConceptWikiRepository::write_page(const StoredConceptWiki& page,
                                                                                  Overwrite overwrite) const {
  std::string page_path = page_path_for(page.id());
  if (page.body().size() > kMaxPageBodyBytes) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("concept wiki page '{}' was not written: its body is {} bytes, more than the {} a page may hold",
                    page_path, page.body().size(), kMaxPageBodyBytes)));
  }
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  const fs::path target = QV_TRY(page_entry_path(page_path));
  MarkdownDocument document = markdown_document_from_concept(page);
  std::error_code status_error;
  const fs::file_status status = fs::symlink_status(target, status_error);
  if (fs::exists(status) && overwrite == Overwrite::Refused) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("concept wiki page '{}' already exists and was not written by the program", page_path)));
  }
  if (fs::is_regular_file(status)) {
    // Keys the program does not write (the user's own) stay on the page. A file
    // that does not parse has none to keep.
    const fs::path resolved = QV_TRY(shared::resolve_flat_wiki_markdown_path(workspace_root_, wiki_dir_, page_path));
    if (auto text = QV_TRY(read_file_text(resolved))) {
      if (auto existing = codec_.parse(*text)) {
        for (auto& [key, value] : existing->frontmatter) document.frontmatter.try_emplace(key, std::move(value));
      }
    }
  }
  const std::string text = QV_TRY(codec_.render(document));
  QV_TRY(writer_.write_bytes(target, text));
  // The watcher reports this write like any other; the reconciler skips it
  // while the page still holds these bytes.
  register_recent_write(target, text);
  return concept_wiki_file_metadata(std::move(page_path), text);
}

shared::Result<std::optional<ConceptWikiFileMetadata>> MarkdownConceptWikiRepository::save_if_unchanged(
    const StoredConceptWiki& page, const knowledge::GuardedPageSave& guard) const {
  using Saved = std::optional<ConceptWikiFileMetadata>;
  std::string page_path = page_path_for(page.id());
  if (page.body().size() > kMaxPageBodyBytes) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("concept wiki page '{}' was not written: its body is {} bytes, more than the {} a page may hold",
                    page_path, page.body().size(), kMaxPageBodyBytes)));
  }
  auto lock = QV_TRY(shared::workspace_mutation_lock_unless_held());
  const fs::path target = QV_TRY(page_entry_path(page_path));
  const fs::path resolved = QV_TRY(shared::resolve_flat_wiki_markdown_path(workspace_root_, wiki_dir_, page_path));
  // Whether the page's directory entry still holds what the caller read: a
  // regular file with that hash, or nothing at all when none was expected.
  const auto still_as_read = [&]() -> shared::Result<std::optional<std::string>> {
    std::error_code status_error;
    const fs::file_status status = fs::symlink_status(target, status_error);
    if (!guard.expected_hash) {
      if (fs::exists(status)) return std::optional<std::string>();
      return std::optional<std::string>(std::string());
    }
    if (!fs::is_regular_file(status)) return std::optional<std::string>();
    auto text = QV_TRY(read_file_text(resolved));
    if (!text || QV_TRY(shared::sha256_hex(*text)) != *guard.expected_hash) return std::optional<std::string>();
    return text;
  };
  const auto current = QV_TRY(still_as_read());
  if (!current) return Saved();
  MarkdownDocument document = markdown_document_from_concept(page);
  // Keys the program does not write stay: the page's own first, then those of
  // the page merged into it.
  for (const std::optional<std::string>* source : {&current, &guard.keys_from}) {
    if (!*source || (*source)->empty()) continue;
    if (auto existing = codec_.parse(**source)) {
      for (auto& [key, value] : existing->frontmatter) document.frontmatter.try_emplace(key, std::move(value));
    }
  }
  const std::string text = QV_TRY(codec_.render(document));
  const ConceptWikiFileMetadata metadata = QV_TRY(concept_wiki_file_metadata(std::move(page_path), text));
  const bool written = QV_TRY(writer_.write_bytes_if(
      target, text,
      [&]() -> shared::Result<bool> {
        if (guard.before_replace && !QV_TRY(guard.before_replace(metadata))) return false;
        // An outside editor may have saved while the new text was made durable:
        // looked at again as late as the rename allows.
        return QV_TRY(still_as_read()).has_value();
      },
      guard.expected_hash ? StdAtomicFileWriter::Replace::Allowed : StdAtomicFileWriter::Replace::Refused));
  if (!written) return Saved();
  register_recent_write(target, text);
  return Saved(metadata);
}

shared::Result<void> MarkdownConceptWikiRepository::restore_text(const shared::ConceptId& id,
                                                                 std::string_view text) const {
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  const fs::path target = QV_TRY(page_entry_path(page_path_for(id)));
  QV_TRY(writer_.write_bytes(target, text));
  register_recent_write(target, std::string(text));
  return {};
}

shared::Result<void> MarkdownConceptWikiRepository::delete_by_id(const shared::ConceptId& id) const {
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  const fs::path resolved = QV_TRY(page_entry_path(page_path_for(id)));
  // unlink, not a recursive remove: a directory under a page's name is an error,
  // never deleted; a link under it is removed, never the file it points to.
  if (::unlink(resolved.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    return shared::broken(
        fmt::format("failed to delete concept wiki {}: {}", resolved.string(), system_error_text(code)));
  }
  return {};
}

shared::Result<fs::path> MarkdownConceptWikiRepository::page_entry_path(std::string_view page_path) const {
  QV_TRY(shared::resolve_flat_wiki_markdown_path(workspace_root_, wiki_dir_, page_path));
  return shared::entry_path_within(wiki_dir_, workspace_root_ / fs::path(page_path));
}

shared::Result<std::optional<StoredConceptWiki>> MarkdownConceptWikiRepository::find_by_id(
    const shared::ConceptId& id) const {
  return find_by_file_path(page_path_for(id));
}

shared::Result<std::optional<StoredConceptWiki>> MarkdownConceptWikiRepository::find_by_file_path(
    std::string_view file_path) const {
  const fs::path resolved = QV_TRY(shared::resolve_flat_wiki_markdown_path(workspace_root_, wiki_dir_, file_path));
  return read_resolved(file_path, resolved);
}

shared::Result<std::optional<std::string>> MarkdownConceptWikiRepository::read_file_text(
    const fs::path& resolved) const {
  auto text = shared::read_text_file(resolved);
  if (!text) {
    if (text.error().not_found) return std::optional<std::string>();
    return shared::broken(fmt::format("failed to read concept wiki {}: {}", resolved.string(), text.error().detail));
  }
  return std::optional<std::string>(std::move(*text));
}

shared::Result<std::optional<std::string>> MarkdownConceptWikiRepository::read_text(const shared::ConceptId& id) const {
  const fs::path resolved =
      QV_TRY(shared::resolve_flat_wiki_markdown_path(workspace_root_, wiki_dir_, page_path_for(id)));
  return read_file_text(resolved);
}

shared::Result<bool> MarkdownConceptWikiRepository::page_exists(const shared::ConceptId& id) const {
  const fs::path resolved =
      QV_TRY(shared::resolve_flat_wiki_markdown_path(workspace_root_, wiki_dir_, page_path_for(id)));
  return shared::regular_file_exists(resolved);
}

shared::Result<bool> MarkdownConceptWikiRepository::is_not_a_page(const shared::ConceptId& id) const {
  const fs::path entry = workspace_root_ / fs::path(page_path_for(id));
  std::error_code error;
  const fs::file_status status = fs::symlink_status(entry, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) {
    return shared::broken(
        fmt::format("failed to inspect concept wiki {}: {}", entry.string(), system_error_text(error)));
  }
  return !fs::is_regular_file(status);
}

shared::Result<std::optional<knowledge::ConceptWikiPageRead>> MarkdownConceptWikiRepository::find_with_hash(
    const shared::ConceptId& id) const {
  const std::string file_path = page_path_for(id);
  const fs::path resolved = QV_TRY(shared::resolve_flat_wiki_markdown_path(workspace_root_, wiki_dir_, file_path));
  auto text = QV_TRY(read_file_text(resolved));
  if (!text) return std::optional<knowledge::ConceptWikiPageRead>();
  StoredConceptWiki page = QV_TRY(parse_page(file_path, *text));
  std::string hash = QV_TRY(shared::sha256_hex(*text));
  return std::optional<knowledge::ConceptWikiPageRead>(
      knowledge::ConceptWikiPageRead{std::move(page), std::move(hash)});
}

shared::Result<std::optional<StoredConceptWiki>> MarkdownConceptWikiRepository::read_resolved(
    std::string_view file_path, const fs::path& resolved) const {
  auto text = QV_TRY(read_file_text(resolved));
  if (!text) return std::optional<StoredConceptWiki>();
  StoredConceptWiki page = QV_TRY(parse_page(file_path, *text));
  return std::optional<StoredConceptWiki>(std::move(page));
}

shared::Result<StoredConceptWiki> MarkdownConceptWikiRepository::parse_page(std::string_view file_path,
                                                                            std::string_view text) const {
  const MarkdownDocument document = QV_TRY(codec_.parse(text));
  StoredConceptWiki page = QV_TRY(page_from_document(document));
  if (page_path_for(page.id()) != file_path) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("concept wiki id '{}' does not match file path '{}'", page.id().as_str(), file_path)));
  }
  return page;
}

shared::Result<std::optional<MarkdownConceptWikiRepository::ScoredPage>> MarkdownConceptWikiRepository::score_candidate(
    const SearchCandidate& candidate, const SearchDirectory& directory, const WikiQueryMatcher& matcher) const {
  const std::string& name = candidate.name;
  if (!shared::is_valid_utf8(name)) {
    return shared::broken(
        fmt::format("concept wiki path {} is missing a valid file name", (wiki_dir_ / name).string()));
  }
  const std::string relative = "wiki/" + name;
  auto read_text = [&]() -> shared::Result<std::optional<std::string>> {
    if (candidate.is_link) {
      const fs::path resolved = QV_TRY(shared::resolve_flat_wiki_markdown_path(workspace_root_, wiki_dir_, relative));
      return read_file_text(resolved);
    }
    QV_TRY(shared::validate_flat_wiki_markdown_path(relative));
    if (directory.fd < 0) return read_file_text(directory.resolved / name);
    auto text = shared::read_text_file_at(directory.fd, name.c_str());
    if (!text) {
      if (text.error().not_found) return std::optional<std::string>();
      return shared::broken(
          fmt::format("failed to read concept wiki {}: {}", (directory.resolved / name).string(), text.error().detail));
    }
    return std::optional<std::string>(std::move(*text));
  };
  const std::optional<std::string> text = QV_TRY(read_text());
  // A page merged or archived between the listing and this read is no longer a match.
  if (!text) return std::optional<ScoredPage>();
  // Most pages of a search cannot match; those are not parsed, so a broken one
  // among them goes unnamed.
  if (!matcher.may_match(*text)) return std::optional<ScoredPage>();
  auto page = parse_page(relative, *text);
  if (!page) {
    // One page the user broke by hand (or a plain note left in wiki/) is no
    // reason to fail every search: it is skipped and named. A page that cannot
    // be read at all still fails the search.
    if (!page.error().is_validation()) return std::unexpected(std::move(page).error());
    shared::report("[wiki] search skipped {}: {}", relative, page.error().message());
    return std::optional<ScoredPage>();
  }
  const std::uint64_t score = matcher.score(*page);
  if (score == 0) return std::optional<ScoredPage>();
  return std::optional<ScoredPage>(ScoredPage{score, std::move(*page)});
}

class MarkdownConceptWikiRepository::CandidateFeed {
 public:
  void add(std::vector<SearchCandidate> batch) {
    {
      const shared::MutexLock lock(mutex_);
      batches_.push_back(std::move(batch));
    }
    ready_.notify_one();
  }

  // No batch comes after this.
  void close() {
    {
      const shared::MutexLock lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The next batch, waiting while the listing goes on; nothing once the
  // listing is done and every batch taken.
  std::optional<std::vector<SearchCandidate>> take() {
    shared::MutexLock lock(mutex_);
    ready_.wait(lock, [&]() REQUIRES(mutex_) { return next_ < batches_.size() || closed_; });
    if (next_ == batches_.size()) return std::nullopt;
    return std::move(batches_[next_++]);
  }

 private:
  shared::Mutex mutex_;
  shared::ConditionVariable ready_;
  std::deque<std::vector<SearchCandidate>> batches_ GUARDED_BY(mutex_);
  size_t next_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

shared::Result<std::vector<MarkdownConceptWikiRepository::ScoredPage>>
MarkdownConceptWikiRepository::score_listed_pages(const SearchDirectory& directory,
                                                  const WikiQueryMatcher& matcher) const {
  // Reading every page dominates a search, so a large wiki is read on several
  // threads, which take batches of pages as the listing (on this thread) hands
  // them over; this thread scores too once the listing is done. A thread that
  // the machine's other work holds back takes fewer batches. Every page is
  // scored even after a failure, and the failure of the page first by name is
  // the one reported, whatever order the directory and the threads give.
  constexpr size_t kPagesPerBatch = 32;
  // Fewer pages than this for each thread, and starting it costs more than it saves.
  constexpr size_t kPagesPerThread = 64;
  const size_t most_threads = std::min<size_t>(shared::usable_processors(), 8);
  struct Run {
    std::vector<ScoredPage> matches;
    std::optional<std::pair<std::string, shared::DomainError>> failure;
  };
  CandidateFeed feed;
  std::deque<Run> runs;
  const auto score_from_feed = [&](Run& run) {
    const auto fail = [&](const std::string& name, shared::DomainError error) {
      if (!run.failure || name < run.failure->first) run.failure.emplace(name, std::move(error));
    };
    while (auto batch = feed.take()) {
      for (const SearchCandidate& candidate : *batch) {
        try {
          auto scored = score_candidate(candidate, directory, matcher);
          if (!scored) {
            fail(candidate.name, std::move(scored).error());
          } else if (*scored) {
            run.matches.push_back(std::move(**scored));
          }
        } catch (const std::exception& exception) {
          fail(candidate.name,
               shared::DomainError::infrastructure(fmt::format("concept wiki search failed: {}", exception.what())));
        }
      }
    }
  };

  // Every thread started is joined before this returns, also when the listing
  // throws.
  std::vector<std::thread> threads;
  struct JoinOnExit {
    CandidateFeed& feed;
    std::vector<std::thread>& threads;
    ~JoinOnExit() {
      feed.close();
      for (std::thread& thread : threads) thread.join();
    }
  } join_on_exit{feed, threads};
  threads.reserve(most_threads);
  size_t listed = 0;
  bool may_start = most_threads > 1;
  std::vector<SearchCandidate> batch;
  const auto hand_over = [&] {
    listed += batch.size();
    feed.add(std::exchange(batch, {}));
    // One more thread for each kPagesPerThread pages listed, counting this one.
    while (may_start && listed >= (threads.size() + 2) * kPagesPerThread) {
      Run& run = runs.emplace_back();
      try {
        threads.push_back(start_thread_([&score_from_feed, &run] { score_from_feed(run); }));
      } catch (const std::exception&) {
        // Out of threads: the ones running, and this one, do the rest.
        runs.pop_back();
        may_start = false;
      }
      if (threads.size() + 1 >= most_threads) may_start = false;
    }
  };
  const auto listing = list_search_candidates([&](SearchCandidate candidate) {
    batch.push_back(std::move(candidate));
    if (batch.size() == kPagesPerBatch) hand_over();
  });
  if (!batch.empty()) hand_over();
  feed.close();
  Run& own = runs.emplace_back();
  if (listing) score_from_feed(own);
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  if (!listing) return std::unexpected(listing.error());

  const Run* first_failed = nullptr;
  for (const Run& run : runs) {
    if (run.failure && (first_failed == nullptr || run.failure->first < first_failed->failure->first)) {
      first_failed = &run;
    }
  }
  if (first_failed != nullptr) return std::unexpected(first_failed->failure->second);
  std::vector<ScoredPage> matches;
  for (Run& run : runs) std::move(run.matches.begin(), run.matches.end(), std::back_inserter(matches));
  return matches;
}

shared::Result<void> MarkdownConceptWikiRepository::list_search_candidates(
    const std::function<void(SearchCandidate)>& take) const {
  // The names are read straight from the directory: a path object for each of
  // ten thousand entries costs more than the rest of the listing.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(wiki_dir_.c_str()), ::closedir);
  if (!listing) {
    const int code = errno;
    return shared::broken(
        fmt::format("failed to read concept wiki directory {}: {}", wiki_dir_.string(), system_error_text(code)));
  }
  const int listing_fd = ::dirfd(listing.get());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        const int code = errno;
        return shared::broken(fmt::format("failed to enumerate concept wiki directory {}: {}", wiki_dir_.string(),
                                          system_error_text(code)));
      }
      break;
    }
    // The extension is exactly ".md" after a stem; a name that is only ".md"
    // has none.
    const std::string_view name(entry->d_name);
    if (name.size() <= 3 || !name.ends_with(".md")) continue;
    bool is_link = entry->d_type == DT_LNK;
    bool is_regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat own{};
      if (::fstatat(listing_fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_link = S_ISLNK(own.st_mode);
      is_regular = S_ISREG(own.st_mode);
    }
    if (is_link) {
      // A link counts as what it points to; a dangling one is no page.
      struct stat target{};
      is_regular = ::fstatat(listing_fd, entry->d_name, &target, 0) == 0 && S_ISREG(target.st_mode);
    }
    if (is_regular) take({std::string(name), is_link});
  }
  return {};
}

shared::Result<std::vector<StoredConceptWiki>> MarkdownConceptWikiRepository::search(std::string_view query,
                                                                                     std::size_t limit) const {
  const std::string_view trimmed = shared::trim_white_space(query);
  if (trimmed.empty()) {
    return std::unexpected(shared::DomainError::validation("concept wiki search query must not be empty"));
  }
  const std::string lowered_query = ascii_lower(trimmed);
  if (limit == 0) return std::vector<StoredConceptWiki>();
  const std::vector<std::string> tokens = query_tokens(lowered_query);

  // Every listed entry lies directly in the wiki directory, so a page that is not
  // a symbolic link resolves to the resolved directory joined with its name; only
  // links need the full containment check.
  // Pages are opened relative to the directory, which is looked up once.
  fs::path resolved_wiki_dir = QV_TRY(shared::resolve_path_with_missing_segments(wiki_dir_));
  const DirectoryDescriptor opened(resolved_wiki_dir);
  const SearchDirectory directory{std::move(resolved_wiki_dir), opened.fd};
  const WikiQueryMatcher matcher(lowered_query, tokens);
  std::vector<ScoredPage> matches = QV_TRY(score_listed_pages(directory, matcher));

  // Ids are unique (each is its file's name), so this order is total and a
  // partial sort returns exactly the first entries of the full stable order.
  const auto better = [](const ScoredPage& a, const ScoredPage& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.page.id().as_str() < b.page.id().as_str();
  };
  const size_t count = std::min(limit, matches.size());
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(count), matches.end(), better);
  std::vector<StoredConceptWiki> result;
  result.reserve(count);
  for (size_t i = 0; i < count; ++i) result.push_back(std::move(matches[i].page));
  return result;
}

}  // namespace qv::workspace
