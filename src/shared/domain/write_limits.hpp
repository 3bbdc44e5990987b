#pragma once

// What the program writes it must be able to read back. Every file is read
// through one reader that refuses more than 10 MiB (kFileReadLimit), so each
// kind of text the program writes has a limit well inside it, checked before
// anything is written; the fields that go into a note's frontmatter, a page or
// the settings have limits far below.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::shared {

inline constexpr std::size_t kKibibyte = 1024;
inline constexpr std::size_t kMebibyte = 1024 * kKibibyte;

// The body of a note (journal entry, snapshot, imported file); its frontmatter
// fields below fit beside it in one readable file.
inline constexpr std::size_t kNoteBodyByteLimit = 8 * kMebibyte;
// A note's or a snapshot's title.
inline constexpr std::size_t kTitleByteLimit = 1 * kKibibyte;
// An address: a snapshot's URL, the git remote.
inline constexpr std::size_t kUrlByteLimit = 8 * kKibibyte;
// A snapshot's summary, which becomes its note's body below a heading and a
// link that repeat the title and the URL (each escaped, at most doubled): what
// is left of the body's limit beside them. A page's own text offered as the
// summary is cut to it.
inline constexpr std::size_t kSummaryByteLimit = kNoteBodyByteLimit - 3 * kTitleByteLimit - 2 * kUrlByteLimit - 16;
// A concept tag.
inline constexpr std::size_t kTagByteLimit = 256;
// An annotation on a concept: it rides on every extraction that offers the
// concept until the model has dealt with it.
inline constexpr std::size_t kAnnotationByteLimit = 4 * kKibibyte;
// The workspace's SCHEMA.md.
inline constexpr std::size_t kSchemaByteLimit = 1 * kMebibyte;
// A git branch name.
inline constexpr std::size_t kBranchByteLimit = 255;
// One name in a path: a note's file name, a folder's name. The file systems
// the program runs on refuse longer ones.
inline constexpr std::size_t kFileNameByteLimit = 255;
// A file system path (an executable, a model file).
inline constexpr std::size_t kPathByteLimit = 4 * kKibibyte;
// Any other text value of the settings.
inline constexpr std::size_t kSettingsValueByteLimit = 4 * kKibibyte;
// The whole settings file and the whole workspace registry.
inline constexpr std::size_t kSettingsFileByteLimit = 1 * kMebibyte;
inline constexpr std::size_t kRegistryFileByteLimit = 1 * kMebibyte;
// A workspace's display name in the registry.
inline constexpr std::size_t kDisplayNameByteLimit = 256;
// The start-up state file, which holds about a kilobyte for every note and
// wiki page: past the 10 MiB of other files, room for some 250,000.
inline constexpr std::size_t kStartupStateFileByteLimit = 256 * kMebibyte;

// The validation error "{field} must be at most {limit}, got {size} bytes"
// when the text is longer than the limit.
Result<void> check_byte_limit(std::string_view field, std::string_view text, std::size_t limit);

// The title (when there is one) and the body of a note about to be saved.
Result<void> check_note_text_limits(const std::optional<std::string>& title, std::string_view body);

// "1 MiB", "8 KiB" or "255 bytes": a limit as the messages show it.
std::string byte_limit_text(std::size_t limit);

}  // namespace qv::shared
