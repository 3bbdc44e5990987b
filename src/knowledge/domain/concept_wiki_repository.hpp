#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/domain/stored_concept_wiki.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::knowledge {

// What a page save wrote: the workspace-relative path ("wiki/{id}.md"), the
// SHA-256 of the whole file text (frontmatter included) and its character count.
struct ConceptWikiFileMetadata {
  std::string file_path;
  std::string content_hash;
  std::int64_t char_count = 0;

  friend bool operator==(const ConceptWikiFileMetadata&, const ConceptWikiFileMetadata&) = default;
};

// A page as read together with the SHA-256 of its whole file text, so that a
// writer can tell later whether the file is still the one it read.
struct ConceptWikiPageRead {
  StoredConceptWiki page;
  std::string content_hash;
};

// A page save that replaces only the file its caller read.
struct GuardedPageSave {
  // SHA-256 of the whole file text the caller read; nothing when there must be
  // no file. It is checked once more right before the file is replaced.
  std::optional<std::string> expected_hash;
  // The whole text of another page file (one merged into this page): its
  // frontmatter keys that neither the page nor its own file has are kept too.
  std::optional<std::string> keys_from;
  // Runs with what is about to be written, once the new text is durable beside
  // the page and before the page is replaced (a record of the change goes
  // here). False or a failure leaves the page as it is.
  std::function<shared::Result<bool>(const ConceptWikiFileMetadata&)> before_replace;
};

// The concept wiki pages of one workspace. A read that finds no file answers
// nothing; deleting a missing page succeeds. The writers take the workspace
// mutation lock unless the calling thread already holds it, so a caller that
// must order the lock before its database transaction takes it first.
class ConceptWikiRepository {
 public:
  virtual ~ConceptWikiRepository() = default;

  // Writes the page over its file. Frontmatter keys of the existing file that a
  // page does not carry (the user's own) are kept.
  virtual shared::Result<ConceptWikiFileMetadata> save(const StoredConceptWiki& page) const = 0;
  // Writes the page of a new concept; refuses, writing nothing, when a file of
  // that name exists already (a page someone wrote by hand, say).
  virtual shared::Result<ConceptWikiFileMetadata> save_new(const StoredConceptWiki& page) const = 0;
  // Writes the page only over the file text the guard names; nothing (and no
  // write) when the file changed meanwhile or before_replace said no. Every
  // real wiki has it; a test double that never needs it refuses.
  virtual shared::Result<std::optional<ConceptWikiFileMetadata>> save_if_unchanged(const StoredConceptWiki& page,
                                                                                   const GuardedPageSave& guard) const {
    (void)page;
    (void)guard;
    return std::unexpected(shared::DomainError::infrastructure("this wiki cannot check a page before it writes it"));
  }
  // Puts back a page file's exact text, as read earlier.
  virtual shared::Result<void> restore_text(const shared::ConceptId& id, std::string_view text) const = 0;
  virtual shared::Result<void> delete_by_id(const shared::ConceptId& id) const = 0;
  virtual shared::Result<std::optional<StoredConceptWiki>> find_by_id(const shared::ConceptId& id) const = 0;
  // The page with the hash of its file text.
  virtual shared::Result<std::optional<ConceptWikiPageRead>> find_with_hash(const shared::ConceptId& id) const = 0;
  // The page file's whole text, whether or not it parses.
  virtual shared::Result<std::optional<std::string>> read_text(const shared::ConceptId& id) const = 0;
  virtual shared::Result<std::optional<StoredConceptWiki>> find_by_file_path(std::string_view file_path) const = 0;
  // Whether the page file is there, without reading it: an edit that leaves
  // the page alone needs no more. By default the page is read.
  virtual shared::Result<bool> page_exists(const shared::ConceptId& id) const {
    return QV_TRY(read_text(id)).has_value();
  }
  // Whether something that is never a page (a symbolic link, a directory)
  // sits under the page's name: such an entry is the user's and left alone.
  virtual shared::Result<bool> is_not_a_page(const shared::ConceptId& /*id*/) const { return false; }
  // Pages that match the query, best first, at most limit of them.
  virtual shared::Result<std::vector<StoredConceptWiki>> search(std::string_view query, std::size_t limit) const = 0;
};

}  // namespace qv::knowledge
