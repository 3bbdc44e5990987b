/*
 * Maps the errors of imports to fixed codes by the wording of their messages, so that a matched
 * message's path and system text stay out of the reply. Infrastructure errors are tested only for
 * access failures, other errors first for the more specific codes and then for access failures.
 * What matches nothing goes to the shared sanitizer for its kind. The wording is the only link to
 * the place that raises an error: a message reworded there misses its test here.
 */
#include "ingest/commands/import_errors.hpp"

#include <initializer_list>

namespace qv::ingest {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (const auto part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool says_not_found(std::string_view message) {
  // The search minds letter case, hence the two spellings of the system text.
  return contains_any(message, {"No such file or directory", "no such file or directory", "not found"});
}

// Several wordings share one code, and these values are what the caller receives.
constexpr std::string_view kPathNotFound = "validation.import.path_not_found";
constexpr std::string_view kUnsupportedTarget = "validation.import.unsupported_target";
constexpr std::string_view kNotText = "validation.import.not_text";
constexpr std::string_view kNoSupportedFiles = "validation.import.no_supported_files";
constexpr std::string_view kAccessFailed = "validation.import.access_failed";
constexpr std::string_view kFileChanged = "validation.import.file_changed";

}  // namespace

// The path inside a message varies, so the tests look at the fixed words before and after it:
// "import file 'a.md' could not be read: ..." gives true.
bool is_import_access_failed_error(std::string_view m) {
  if (m.starts_with("import file '") &&
      contains_any(m, {"' could not be inspected:", "' could not be read:", "' could not be resolved:"})) {
    return true;
  }
  // A path that was not found is no access failure. Without this exception an infrastructure error
  // with such a text would be answered as access_failed instead of going to the shared sanitizer.
  if (m.starts_with("import path '") && contains_any(m, {"' could not be inspected:", "' could not be resolved:"}) &&
      !says_not_found(m)) {
    return true;
  }
  if (m.starts_with("import directory '") &&
      contains_any(m, {"' could not be inspected:", "' could not be resolved:"})) {
    return true;
  }
  // For these the opening words alone decide; whatever follows the quote is not looked at.
  if (starts_with_any(
          m, {"failed to read import directory '", "failed to inspect import directory entry '",
              "failed to derive import path relative to '", "failed to resolve session log file '",
              "failed to resolve session log directory '", "failed to inspect session log directory '",
              "failed to inspect session log directory entry '", "failed to derive session log path relative to '"})) {
    return true;
  }
  if (m.starts_with("directory import path '") && m.ends_with("' is not valid utf-8")) return true;
  if (m.starts_with("session log path '") &&
      (m.ends_with("' is not valid utf-8") || m.ends_with("' contains unsupported path components"))) {
    return true;
  }
  return false;
}

std::string sanitize_import_domain_error(const shared::DomainError& error) {
  const std::string_view m = error.message();
  // Decided before the wordings below, so an infrastructure error never gets their codes, even
  // with the same text.
  if (error.is_infrastructure()) {
    if (is_import_access_failed_error(m)) return std::string(kAccessFailed);
    return shared::sanitize_infrastructure_message(m);
  }
  // The words must close the message, so a path that merely contains them does not match.
  if (starts_with_any(m, {"import file '", "import directory '"}) && m.ends_with("' does not exist")) {
    return std::string(kPathNotFound);
  }
  // With "No such file or directory" this gives path_not_found; with "Permission denied" the
  // message falls through to access_failed at the end.
  if (m.starts_with("import path '") && contains(m, "' could not be inspected:") && says_not_found(m)) {
    return std::string(kPathNotFound);
  }
  // Wordings that go on with advice or details are searched for, those that end the message are
  // tested at its end.
  if (m.starts_with("import path '") &&
      (contains(m, "' is a directory; choose a supported file") || m.ends_with("' is not a file") ||
       m.ends_with("' is not a directory") || contains(m, "' is not a supported file or directory"))) {
    return std::string(kUnsupportedTarget);
  }
  if (m.starts_with("import file '") && contains(m, "' must use one of the supported extensions:")) {
    return std::string(kUnsupportedTarget);
  }
  if (m.starts_with("session log path '") &&
      (m.ends_with("' is not a file") || m.ends_with("' is not a directory") || contains(m, "' must use .jsonl"))) {
    return std::string(kUnsupportedTarget);
  }
  if (m.starts_with("session log file '") && contains(m, "' must end with '.jsonl'")) {
    return std::string(kUnsupportedTarget);
  }
  // No clash with the access test, which wants a colon right after "could not be read".
  if (m.starts_with("import file '") && m.ends_with("' could not be read as UTF-8 text")) return std::string(kNotText);
  if (m.starts_with("import file '") && m.ends_with("' changed while it was imported")) {
    return std::string(kFileChanged);
  }
  if (m.starts_with("import directory '") && contains(m, "' does not contain supported UTF-8 text files")) {
    return std::string(kNoSupportedFiles);
  }
  if (m.starts_with("session log directory '") &&
      contains_any(m, {"' does not contain any '.jsonl' files", "' does not contain session log files"})) {
    return std::string(kNoSupportedFiles);
  }
  // Access failures can arrive as validation errors too, so the same test runs again here, after
  // the more specific codes.
  if (is_import_access_failed_error(m)) return std::string(kAccessFailed);
  return shared::sanitize_validation_message(m);
}

}  // namespace qv::ingest
