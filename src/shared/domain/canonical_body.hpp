#pragma once

#include <string>
#include <string_view>

namespace qv::shared {

// Replaces every "\r\n" by "\n", so that the result holds no "\r\n" at all
// (carriage returns directly before a line feed all go); any other "\r" stays.
// Text read from Markdown files goes through this before anything else looks at it.
std::string normalize_line_breaks(std::string_view text);

// The canonical form of a page or note body: line breaks normalised as above,
// and a non-empty text that does not end with "\n" gets one. Carriage returns
// at the very end are dropped before that final "\n" rather than kept before
// it: "\r\n" would not be canonical, and the next read of the file would turn it
// into "\n" anyway, so the form would not survive a save and a read.
// Wiki pages, imported files, journal entries and web snapshots all keep their
// bodies in this form, so every writer hashes and counts the same text.
std::string canonicalize_body(std::string_view body);

}  // namespace qv::shared
