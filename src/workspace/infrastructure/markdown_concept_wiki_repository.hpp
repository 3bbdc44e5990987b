#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/domain/concept_wiki_repository.hpp"
#include "shared/infrastructure/split_work.hpp"
#include "workspace/domain/markdown_document.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace {

class WikiQueryMatcher;

// Concept wiki pages as Markdown files "wiki/{id}.md" of one workspace. Writes
// hold the workspace mutation lock and replace files atomically; reads take no
// lock and see either the old or the new file.
class MarkdownConceptWikiRepository final : public knowledge::ConceptWikiRepository {
 public:
  // start_thread starts the extra threads a search of a large wiki uses.
  explicit MarkdownConceptWikiRepository(std::filesystem::path workspace_root,
                                         shared::ThreadStarter start_thread = shared::start_std_thread);

  shared::Result<knowledge::ConceptWikiFileMetadata> save(const knowledge::StoredConceptWiki& page) const override;
  shared::Result<knowledge::ConceptWikiFileMetadata> save_new(const knowledge::StoredConceptWiki& page) const override;
  shared::Result<std::optional<knowledge::ConceptWikiFileMetadata>> save_if_unchanged(
      const knowledge::StoredConceptWiki& page, const knowledge::GuardedPageSave& guard) const override;
  shared::Result<void> restore_text(const shared::ConceptId& id, std::string_view text) const override;
  shared::Result<void> delete_by_id(const shared::ConceptId& id) const override;
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_id(const shared::ConceptId& id) const override;
  shared::Result<std::optional<knowledge::ConceptWikiPageRead>> find_with_hash(
      const shared::ConceptId& id) const override;
  shared::Result<std::optional<std::string>> read_text(const shared::ConceptId& id) const override;
  // A regular file at the page's path (a link is never a page).
  shared::Result<bool> page_exists(const shared::ConceptId& id) const override;
  // The page's own entry, not followed, is there and is no regular file.
  shared::Result<bool> is_not_a_page(const shared::ConceptId& id) const override;
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_file_path(
      std::string_view file_path) const override;
  shared::Result<std::vector<knowledge::StoredConceptWiki>> search(std::string_view query,
                                                                   std::size_t limit) const override;

 private:
  struct SearchCandidate {
    // The file name alone: every candidate lies in the one wiki directory.
    std::string name;
    bool is_link;
  };
  struct ScoredPage {
    std::uint64_t score;
    knowledge::StoredConceptWiki page;
  };

  // The resolved wiki directory, and a descriptor open on it (-1 when it could
  // not be opened) through which its pages are read.
  struct SearchDirectory {
    std::filesystem::path resolved;
    int fd;
  };
  // Batches of candidates handed from the listing to the threads that score them.
  class CandidateFeed;
  // Hands each file of the wiki directory a search reads to `take`, in the
  // directory's order, as the listing goes.
  shared::Result<void> list_search_candidates(const std::function<void(SearchCandidate)>& take) const;
  // The scored page of one listed file; nothing when it vanished, cannot match
  // or scores 0.
  shared::Result<std::optional<ScoredPage>> score_candidate(const SearchCandidate& candidate,
                                                            const SearchDirectory& directory,
                                                            const WikiQueryMatcher& matcher) const;
  // Lists the wiki directory and scores every page while it is listed.
  shared::Result<std::vector<ScoredPage>> score_listed_pages(const SearchDirectory& directory,
                                                             const WikiQueryMatcher& matcher) const;
  enum class Overwrite : std::uint8_t { Allowed, Refused };
  shared::Result<knowledge::ConceptWikiFileMetadata> write_page(const knowledge::StoredConceptWiki& page,
                                                                Overwrite overwrite) const;
  shared::Result<knowledge::StoredConceptWiki> parse_page(std::string_view file_path, std::string_view text) const;
  // The text of a page file at an absolute path already checked; nothing when absent.
  shared::Result<std::optional<std::string>> read_file_text(const std::filesystem::path& resolved) const;
  // The page file's own directory entry, where a save writes and a delete
  // unlinks: a page that is a symbolic link is replaced or removed as a link.
  shared::Result<std::filesystem::path> page_entry_path(std::string_view page_path) const;
  // Reads the page at an absolute path already checked to lie inside the wiki directory.
  shared::Result<std::optional<knowledge::StoredConceptWiki>> read_resolved(
      std::string_view file_path, const std::filesystem::path& resolved) const;

  std::filesystem::path workspace_root_;
  std::filesystem::path wiki_dir_;
  MarkdownFrontmatterCodec codec_;
  StdAtomicFileWriter writer_;
  shared::ThreadStarter start_thread_;
};

// The eight frontmatter keys of a page and its body.
MarkdownDocument markdown_document_from_concept(const knowledge::StoredConceptWiki& page);
// Path, SHA-256 and character count of the whole written file text.
shared::Result<knowledge::ConceptWikiFileMetadata> concept_wiki_file_metadata(std::string page_path,
                                                                              std::string_view written_text);
// The additive match score of a page for an ASCII-lower-cased query and its tokens.
std::uint64_t score_wiki_match(const knowledge::StoredConceptWiki& page, std::string_view lowered_query,
                               const std::vector<std::string>& tokens);

}  // namespace qv::workspace
