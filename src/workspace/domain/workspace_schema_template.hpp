#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::workspace {

// The built-in SCHEMA.md templates as stored: a preamble, then the template
// between "--- TEMPLATE START ---" and "--- TEMPLATE END ---" lines.
std::string_view english_schema_template_resource();
std::string_view japanese_schema_template_resource();

// The template proper of a resource, without the markers (see above).
std::string_view extract_schema_template(std::string_view resource);

// The usable, normalised template for a locale such as "ja_JP.UTF-8": Japanese
// when the language part is "ja", English otherwise. The empty text stands for
// no locale.
std::string select_schema_template_for_locale(std::string_view locale);

// The locale named by LC_ALL, LC_MESSAGES or LANG, the first that is set, valid
// UTF-8 and neither blank, "C" nor "POSIX"; trimmed.
std::optional<std::string> current_environment_locale();
// The same rule over any variable lookup, so it can be checked without touching the environment.
std::optional<std::string> environment_locale(const std::function<const char*(const char*)>& lookup);

}  // namespace qv::workspace
