#pragma once

// What a merge or a theme synthesis leaves on disk before its first change, so
// that the next start can finish or undo what a crash cut short.

#include <optional>
#include <string>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// A merge under way: written before the canonical page is saved, removed once
// the merge committed and the merged page is in the archive.
struct InterruptedMerge {
  shared::ConceptId canonical_id;
  shared::ConceptId merged_id;
  // The canonical page file's whole text before the merge, and its hash.
  std::string canonical_text_before;
  std::string canonical_hash_before;
  // The hash of the text the merge writes over it: only a page that still
  // holds exactly that is the merge's to undo. Records of earlier versions
  // have none, and their page is left as it is.
  std::optional<std::string> canonical_hash_after;

  friend bool operator==(const InterruptedMerge&, const InterruptedMerge&) = default;
};

// A synthesized Theme being written: its page, its row and its children.
struct InterruptedThemeSynthesis {
  shared::ConceptId theme_id;
  // The hash of the page file synthesis writes; none until it is about to be
  // written. Only a page that still holds exactly that is synthesis's to remove.
  std::optional<std::string> page_hash;

  friend bool operator==(const InterruptedThemeSynthesis&, const InterruptedThemeSynthesis&) = default;
};

// One slot for each kind of record; writing a record replaces the one before.
class MaintenanceRecords {
 public:
  virtual ~MaintenanceRecords() = default;

  virtual shared::Result<void> record_merge(const InterruptedMerge& merge) const = 0;
  virtual shared::Result<std::optional<InterruptedMerge>> interrupted_merge() const = 0;
  virtual shared::Result<void> clear_merge() const = 0;

  virtual shared::Result<void> record_theme_synthesis(const InterruptedThemeSynthesis& theme) const = 0;
  virtual shared::Result<std::optional<InterruptedThemeSynthesis>> interrupted_theme_synthesis() const = 0;
  virtual shared::Result<void> clear_theme_synthesis() const = 0;
};

}  // namespace qv::maintenance
