#pragma once

// The small scanner that turns a page's markup into a title and plain text.
// No HTML parser is involved: these rules alone decide what reaches a
// snapshot. Every scan moves forward only, so the work is linear in the page.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::capture {

// The lowered name of a tag text (what lies between "<" and ">"): surrounding
// white space trimmed, leading "/", then "!", then "?" dropped, then the run of
// ASCII letters and digits that follows. "/P" gives "p", "!DOCTYPE html" "doctype";
// it may be empty.
std::string parse_tag_name(std::string_view tag_text);

// "&nbsp;", "&amp;", "&lt;", "&gt;", "&quot;", "&#39;" and "&apos;" replaced
// over the whole text, one after another in that order; nothing else.
std::string decode_html_entities(std::string_view text);

// Lines split at "\n", every run of white space in a line made one blank and
// the line trimmed, blank lines dropped, the rest joined by "\n"; none when
// nothing is left.
std::optional<std::string> normalize_text(std::string_view text);

// The text of the first title element, its markup removed, entities decoded
// and normalized; none when the element is missing or blank.
std::optional<std::string> extract_page_title(std::string_view html);

// The readable text: comments and the elements head, script, style, noscript,
// template and svg dropped (script and style hold raw text, which only their
// own closing tag ends), block elements turned into line breaks, other tags
// removed, then entities decoded and the text normalized. Empty when nothing
// readable is left.
std::string extract_page_text(std::string_view html);

// The byte length of the character with the Unicode White_Space property
// that starts at `at` in UTF-8 text, or 0 when the character there is none.
std::size_t white_space_length_at(std::string_view text, std::size_t at);

}  // namespace qv::capture
