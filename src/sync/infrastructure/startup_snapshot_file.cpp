/*
 * Turns the startup reconciliation snapshot into JSON text and back, and keeps that text in the
 * workspace's state file. SnapshotRenderer appends the text to one string; on the way back,
 * read_object matches each key to its position in a key table and hands the value to a switch over
 * that position. The tables and the case numbers therefore have to change together, and the
 * renderer's key names with them. The parser refuses the whole text at the first repeated, missing
 * or malformed part, and the file functions turn such a refusal into "no snapshot" instead of an
 * error.
 */
#include "sync/infrastructure/startup_snapshot_file.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::sync {

namespace {

using ingest::DataSourceRecord;
using knowledge::ConceptLevel;
using knowledge::ConceptMetadataRecord;
using shared::DomainError;
using shared::Result;
using shared::Timestamp;
namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------
// Rendering: the indented form, written straight into one string. A state file
// holds about a kilobyte for every note, so no document tree is built for it.

constexpr std::string_view kNoteRecordKeys[] = {"source_id",
                                                "source_type",
                                                "pipeline_policy_state",
                                                "pipeline_policy",
                                                "content_hash",
                                                "last_processed_hash",
                                                "last_processed_at",
                                                "file_path",
                                                "original_path",
                                                "url",
                                                "title",
                                                "char_count",
                                                "last_checked_at",
                                                "is_directory",
                                                "created_at",
                                                "updated_at",
                                                "deleted_at"};
// A key's position here is its case number in concept_record_value: "level" is at position 2 and
// is read by case 2. Inserting or moving a key shifts the cases after it. The renderer spells the
// names out itself, so a renamed key has to be changed there as well.
constexpr std::string_view kConceptRecordKeys[] = {
    "concept_id",          "name",       "level",      "description", "tags", "surprise",
    "surprise_overridden", "created_at", "updated_at", "deleted_at"};
constexpr std::string_view kEntryKeys[] = {"file_path", "fingerprint", "record"};
// entries_value reads position 0 as the modification time and the other position as the length.
constexpr std::string_view kFingerprintKeys[] = {"modified_at_unix_ns", "byte_len"};
// With the version in front, a file in the written order is refused for its version before its
// entries are read.
constexpr std::string_view kSnapshotKeys[] = {"version", "note_entries", "concept_entries", "invalid_note_paths",
                                              "invalid_concept_paths"};

// Writes a number of up to 128 bits, which std::to_string does not take. The digits come out last
// first and are then reversed: 120 is collected as "021". The loop runs its body before it tests,
// so zero gives "0" and not an empty text.
std::string decimal_text(FingerprintNanos value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

class SnapshotRenderer {
 public:
  // The size is only a reservation that saves repeated growing; longer text still fits.
  explicit SnapshotRenderer(std::size_t expected_size) { out_.reserve(expected_size); }

  // The strings the file holds must be UTF-8, as its reader requires.
  Result<void> render(const StartupReconciliationSnapshot& snapshot) {
    out_ += "{\n  \"version\": ";
    out_ += std::to_string(snapshot.version);
    out_ += ",\n  \"note_entries\": ";
    QV_TRY(entries(snapshot.note_entries, [this](const DataSourceRecord& record) { return note_record(record); }));
    out_ += ",\n  \"concept_entries\": ";
    QV_TRY(entries(snapshot.concept_entries,
                   [this](const ConceptMetadataRecord& record) { return concept_record(record); }));
    out_ += ",\n  \"invalid_note_paths\": ";
    // The 2 is the column of the key, so the elements stand at 4 and the closing bracket returns
    // to 2.
    QV_TRY(string_array(snapshot.invalid_note_paths, 2));
    out_ += ",\n  \"invalid_concept_paths\": ";
    QV_TRY(string_array(snapshot.invalid_concept_paths, 2));
    out_ += "\n}";
    return {};
  }

  // Moves the text out, which leaves the renderer spent. It is meant for after a successful
  // render: a failed one stops in the middle and leaves half a document behind.
  std::string take() { return std::move(out_); }

 private:
  // Writes an array of notes or pages. The two kinds share the path and the fingerprint and differ
  // only in the record, whose keys `render_record` adds between the braces written here.
  template <class Entry, class RecordRenderer>
  Result<void> entries(const std::vector<Entry>& list, RecordRenderer render_record) {
    if (list.empty()) {
      out_ += "[]";
      return {};
    }
    out_ += "[";
    for (std::size_t index = 0; index < list.size(); ++index) {
      const Entry& entry = list[index];
      out_ += index == 0 ? "\n    {\n      \"file_path\": " : ",\n    {\n      \"file_path\": ";
      QV_TRY(string(entry.file_path));
      out_ += ",\n      \"fingerprint\": {\n        \"modified_at_unix_ns\": ";
      out_ += decimal_text(entry.fingerprint.modified_at_unix_ns);
      out_ += ",\n        \"byte_len\": ";
      out_ += std::to_string(entry.fingerprint.byte_len);
      // The opening brace has to be the last character when the record renderer starts, because
      // key() takes it as the sign that no comma is due.
      out_ += "\n      },\n      \"record\": {";
      QV_TRY(render_record(entry.record));
      out_ += "\n      }\n    }";
    }
    out_ += "\n  ]";
    return {};
  }

  // One key of a record object, on its own line: the first without a comma before it.
  void key(std::string_view name) {
    // Only a record just opened leaves `{` at the end of the output. A text value that itself ends
    // in `{` is followed by its closing quote, so the next key still gets its comma.
    out_ += out_.back() == '{' ? "\n        \"" : ",\n        \"";
    out_ += name;
    out_ += "\": ";
  }
  Result<void> text(std::string_view name, std::string_view value) {
    key(name);
    return string(value);
  }
  // A missing value is written as null and its key is kept, because read_object refuses a record
  // that lacks a key.
  Result<void> optional_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (!value) {
      out_ += "null";
      return {};
    }
    return string(*value);
  }
  // The timestamp's text goes between the quotes as it is, without the escaping that string()
  // does.
  void time(std::string_view name, const Timestamp& value) {
    key(name);
    out_ += '"';
    out_ += value.to_json_string();
    out_ += '"';
  }
  void optional_time(std::string_view name, const std::optional<Timestamp>& value) {
    if (value) return time(name, *value);
    key(name);
    out_ += "null";
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }

  // The keys follow the order of kNoteRecordKeys. The reader would accept another order, but its
  // guess at the next key would then miss and cost a search through the table.
  Result<void> note_record(const DataSourceRecord& record) {
    QV_TRY(text("source_id", record.source_id.as_str()));
    QV_TRY(text("source_type", record.source_type.as_str()));
    QV_TRY(text("pipeline_policy_state", record.pipeline_policy_state.as_str()));
    QV_TRY(text("pipeline_policy", record.pipeline_policy.as_str()));
    QV_TRY(text("content_hash", record.content_hash));
    QV_TRY(optional_text("last_processed_hash", record.last_processed_hash));
    optional_time("last_processed_at", record.last_processed_at);
    QV_TRY(optional_text("file_path", record.file_path));
    QV_TRY(optional_text("original_path", record.original_path));
    QV_TRY(optional_text("url", record.url));
    QV_TRY(optional_text("title", record.title));
    key("char_count");
    out_ += std::to_string(record.char_count);
    optional_time("last_checked_at", record.last_checked_at);
    boolean("is_directory", record.is_directory);
    time("created_at", record.created_at);
    time("updated_at", record.updated_at);
    optional_time("deleted_at", record.deleted_at);
    return {};
  }

  Result<void> concept_record(const ConceptMetadataRecord& record) {
    QV_TRY(text("concept_id", record.concept_id.as_str()));
    QV_TRY(text("name", record.name));
    QV_TRY(text("level", record.level.as_str()));
    QV_TRY(optional_text("description", record.description));
    key("tags");
    // Keys of a record stand 8 spaces in, so the tags are written at column 10 and their closing
    // bracket at column 8.
    QV_TRY(string_array(record.tags, 8));
    QV_TRY(text("surprise", record.surprise));
    boolean("surprise_overridden", record.surprise_overridden);
    time("created_at", record.created_at);
    time("updated_at", record.updated_at);
    optional_time("deleted_at", record.deleted_at);
    return {};
  }

  // An array of strings whose key stands `indent` spaces in.
  Result<void> string_array(const std::vector<std::string>& values, std::size_t indent) {
    if (values.empty()) {
      out_ += "[]";
      return {};
    }
    out_ += "[";
    for (std::size_t index = 0; index < values.size(); ++index) {
      out_ += index == 0 ? "\n" : ",\n";
      out_.append(indent + 2, ' ');
      QV_TRY(string(values[index]));
    }
    out_ += '\n';
    out_.append(indent, ' ');
    out_ += ']';
    return {};
  }

  // Standard JSON escaping: the quote, the backslash and the control
  // characters; everything else, "/" and all non-ASCII text included, as it is.
  Result<void> string(std::string_view value) {
    // The check comes before the escaping, which looks at single bytes and would copy a broken
    // sequence unchanged. The error ends the whole rendering, so one bad string means no text at
    // all.
    if (!shared::is_valid_utf8(value)) return shared::broken("a string is not valid UTF-8");
    out_ += '"';
    // Start of the stretch not yet copied. Plain characters are copied a stretch at a time: for
    // `a"b` the quote at 1 first copies `a`, then writes its escape and moves the start to 2, and
    // the append after the loop adds `b`.
    std::size_t plain_from = 0;
    for (std::size_t at = 0; at < value.size(); ++at) {
      // Without the conversion, the bytes of non-ASCII text could be negative where char is
      // signed, and would pass for control characters in the comparison with 0x20.
      const auto byte = static_cast<unsigned char>(value[at]);
      if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
      out_.append(value, plain_from, at - plain_from);
      plain_from = at + 1;
      switch (byte) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          out_ += fmt::format("\\u{:04x}", byte);
      }
    }
    // When the last character was escaped, the start equals the length and nothing is added.
    out_.append(value, plain_from);
    out_ += '"';
    return {};
  }

  // The text so far. Its last character also serves as state: key() reads it to decide about the
  // comma.
  std::string out_;
};

// ---------------------------------------------------------------------------
// Reading: one forward pass over the text with simdjson's on-demand parser,
// each record built as its object is walked.

// simdjson 3.0 gives a document no test of its own for text after its value;
// its iterator knows whether any token is left.
class SnapshotDocument : public od::document {
 public:
  // Deriving from the parser's document gives at_end() access to the iterator, which is a
  // protected member there.
  explicit SnapshotDocument(od::document&& document) : od::document(std::move(document)) {}
  bool at_end() const noexcept { return iter.at_end(); }
};

// The error converts to a Result of any type, so each reading function can return it directly,
// whatever it yields.
std::unexpected<DomainError> refused(std::string message) {
  return shared::broken(std::move(message));
}

// The value, or the reader's complaint about `subject` (the message is only
// made when there is one: a large file takes millions of values).
template <class T>
Result<T> take(simdjson::simdjson_result<T>&& result, std::string_view subject, std::string_view complaint) {
  // The value starts out default-made and is filled by get(), so T needs a default constructor. On
  // an error it is dropped and the parser's own message is appended to the complaint.
  T value{};
  if (const simdjson::error_code error = std::move(result).get(value); error != simdjson::SUCCESS) {
    return refused(fmt::format("{} {}: {}", subject, complaint, simdjson::error_message(error)));
  }
  return value;
}

// The view points into the parser's buffer, not into a string of its own. It holds only as long as
// the parser keeps this document, so whatever goes into a record is copied.
Result<std::string_view> string_value(od::value& value, std::string_view key) {
  return take(value.get_string(), key, "is not a string");
}

// Whether the value is null; anything that only begins like null is an error.
Result<bool> is_null(od::value& value, std::string_view key) {
  return take(value.is_null(), key, "is malformed");
}

// Null has to be tested first, because reading null as a string is an error. A test that says no
// leaves the value unread, so the string can still be taken from it.
Result<std::optional<std::string>> optional_string_value(od::value& value, std::string_view key) {
  if (QV_TRY(is_null(value, key))) return std::optional<std::string>();
  return std::optional<std::string>(QV_TRY(string_value(value, key)));
}

// Adds the key to the timestamp parser's message, which by itself would not tell which of a
// record's times was wrong.
Result<Timestamp> time_value(od::value& value, std::string_view key) {
  const std::string_view text = QV_TRY(string_value(value, key));
  auto time = Timestamp::parse_rfc3339(text);
  if (!time) return refused(fmt::format("invalid timestamp for `{}`: {}", key, time.error().message()));
  return *time;
}

Result<std::optional<Timestamp>> optional_time_value(od::value& value, std::string_view key) {
  if (QV_TRY(is_null(value, key))) return std::optional<Timestamp>();
  return std::optional<Timestamp>(QV_TRY(time_value(value, key)));
}

Result<bool> bool_value(od::value& value, std::string_view key) {
  return take(value.get_bool(), key, "is not a boolean");
}

// A modification time may need all 128 bits, past what a JSON reader's
// integers hold: the number's own digits are read.
Result<FingerprintNanos> nanos_value(od::value& value, std::string_view key) {
  const auto not_a_time = [&] { return refused(fmt::format("`{}` is not a non-negative integer", key)); };
  // The type is judged by how the token begins, so a quoted number is turned away here, while a
  // minus sign, a fraction or an exponent passes and is refused by the digit loop below.
  if (QV_TRY(take(value.type(), key, "is malformed")) != od::json_type::number) return not_a_time();
  // The raw token runs up to the start of the next one, so the white space between them comes
  // along and has to be cut off.
  std::string_view digits = value.raw_json_token();
  while (!digits.empty() &&
         (digits.back() == ' ' || digits.back() == '\t' || digits.back() == '\n' || digits.back() == '\r')) {
    digits.remove_suffix(1);
  }
  // The largest 128-bit value has 39 digits, so anything longer cannot fit. JSON allows no leading
  // zero: "0" passes, "07" does not.
  if (digits.empty() || digits.size() > 39 || (digits.size() > 1 && digits.front() == '0')) return not_a_time();
  FingerprintNanos result = 0;
  // All bits set, which is the largest value of the unsigned type.
  constexpr FingerprintNanos kMax = ~FingerprintNanos{0};
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return not_a_time();
    const auto next = static_cast<unsigned>(digit - '0');
    // Tested before multiplying, since an unsigned overflow would wrap round silently. With a
    // limit of 255, a result of 25 takes a 5, as (255 - 5) / 10 is 25, but not a 6, as (255 - 6) /
    // 10 is 24 in whole numbers.
    if (result > (kMax - next) / 10) return not_a_time();
    result = result * 10 + next;
  }
  return result;
}

// Walks a value the format does not name, so that damage there is refused
// as anywhere else: every scalar read, every object's keys checked for repeats.
Result<void> check_other_value(od::value& value, std::size_t depth) {
  // Each level of nesting is one more recursive call, so this limit also bounds the stack that a
  // deeply nested value can use.
  if (depth > shared::kMaxJsonNesting) return refused(std::string(shared::kJsonNestingTooDeep));
  switch (QV_TRY(take(value.type(), "a value", "is malformed"))) {
    case od::json_type::object: {
      od::object object = QV_TRY(take(value.get_object(), "an object", "is malformed"));
      std::vector<std::string_view> keys;
      for (auto field_result : object) {
        od::field field = QV_TRY(take(std::move(field_result), "an object", "is malformed"));
        const std::string_view key = QV_TRY(take(field.unescaped_key(), "a key", "is malformed"));
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          return refused(fmt::format("repeated key `{}`", key));
        }
        keys.push_back(key);
        QV_TRY(check_other_value(field.value(), depth + 1));
      }
      return {};
    }
    case od::json_type::array: {
      od::array array = QV_TRY(take(value.get_array(), "an array", "is malformed"));
      for (auto element_result : array) {
        od::value element = QV_TRY(take(std::move(element_result), "an array", "is malformed"));
        QV_TRY(check_other_value(element, depth + 1));
      }
      return {};
    }
    case od::json_type::string:
      // The result is thrown away; the call is there for its check. The on-demand parser does not
      // validate a scalar until it is read, so a bad escape would otherwise go unnoticed.
      QV_TRY(take(value.get_string(), "a string", "is malformed"));
      return {};
    case od::json_type::number:
      QV_TRY(take(value.get_double(), "a number", "is malformed"));
      return {};
    case od::json_type::boolean:
      QV_TRY(take(value.get_bool(), "a boolean", "is malformed"));
      return {};
    case od::json_type::null:
      // The type follows from the first character alone, so a word that merely starts with n
      // arrives here and has to be tested in full.
      if (!QV_TRY(take(value.is_null(), "a null", "is malformed"))) return refused("a null is malformed");
      return {};
  }
  // Each of the six cases returns, so only a type outside them gets this far.
  return refused("a value is malformed");
}

// Walks an object whose keys the format names: each one must come exactly
// once, in any order; `read(index, value)` takes the value of keys[index].
// Other keys are checked and passed over.
template <std::size_t N, class Read>
Result<void> read_object(od::value& value, const std::string_view (&keys)[N], std::string_view what, std::size_t depth,
                         Read read) {
  // `seen` keeps one bit for each key in 32 bits; a longer table would shift past its end.
  static_assert(N <= 32);
  od::object object = QV_TRY(take(value.get_object(), what, "is not an object"));
  std::uint32_t seen = 0;
  // The position at which the next key is looked for first. For a file in the written order, each
  // key then takes one comparison and not a search of the table.
  std::size_t expected = 0;
  std::vector<std::string_view> other_keys;
  for (auto field_result : object) {
    od::field field = QV_TRY(take(std::move(field_result), what, "is malformed"));
    const std::string_view key = QV_TRY(take(field.unescaped_key(), what, "has a malformed key"));
    // The keys come in the written order unless someone else wrote the file.
    std::size_t index = expected < N && keys[expected] == key ? expected : N;
    // Runs only after a wrong guess. If "name" comes first in a concept record, position 0 does
    // not match, the search finds 1, and the next guess is 2.
    for (std::size_t candidate = 0; index == N && candidate < N; ++candidate) {
      if (keys[candidate] == key) index = candidate;
    }
    // A key the table does not hold is tolerated, but only once. It has no bit in `seen`, so its
    // name is remembered to catch a repeat.
    if (index == N) {
      if (std::find(other_keys.begin(), other_keys.end(), key) != other_keys.end()) {
        return refused(fmt::format("repeated key `{}` in {}", key, what));
      }
      other_keys.push_back(key);
      QV_TRY(check_other_value(field.value(), depth + 1));
      continue;
    }
    // Refused before `read` is called, so a second value cannot overwrite the first.
    if ((seen & (1u << index)) != 0) return refused(fmt::format("repeated key `{}` in {}", key, what));
    seen |= 1u << index;
    expected = index + 1;
    QV_TRY(read(index, field.value()));
  }
  // A key whose value may be null must still be present. The message names the first missing key
  // in table order, not in file order.
  for (std::size_t index = 0; index < N; ++index) {
    if ((seen & (1u << index)) == 0) return refused(fmt::format("missing key `{}` in {}", keys[index], what));
  }
  return {};
}

// Reads a string and passes it to the type's own parser, whose message is wrapped with the key. T
// cannot be deduced from a text alone, so it comes from the function pointer.
template <class T>
Result<T> stored_value(od::value& value, std::string_view key, Result<T> (*parse)(std::string_view)) {
  auto parsed = parse(QV_TRY(string_value(value, key)));
  if (!parsed) return refused(fmt::format("invalid value for `{}`: {}", key, parsed.error().message()));
  return *parsed;
}

// The case numbers are positions in kNoteRecordKeys: 0 is "source_id", 11 is "char_count", and the
// default stands for 16, "deleted_at". read_object passes no position outside the table, and it
// fails unless each key was read, so no field of a returned record was left unread.
Result<DataSourceRecord> note_record_value(od::value& value, std::size_t depth) {
  DataSourceRecord record;
  QV_TRY(read_object(
      value, kNoteRecordKeys, "a note record", depth, [&](std::size_t index, od::value& field) -> Result<void> {
        const std::string_view key = kNoteRecordKeys[index];
        switch (index) {
          case 0:
            record.source_id = shared::SourceId::from_string(QV_TRY(string_value(field, key)));
            break;
          case 1:
            record.source_type = QV_TRY(stored_value(field, key, &ingest::DataSourceType::try_from_str));
            break;
          case 2:
            record.pipeline_policy_state = QV_TRY(stored_value(field, key, &ingest::PipelinePolicyState::try_from_str));
            break;
          case 3:
            record.pipeline_policy = QV_TRY(stored_value(field, key, &ingest::PipelinePolicy::try_from_str));
            break;
          case 4:
            record.content_hash = std::string(QV_TRY(string_value(field, key)));
            break;
          case 5:
            record.last_processed_hash = QV_TRY(optional_string_value(field, key));
            break;
          case 6:
            record.last_processed_at = QV_TRY(optional_time_value(field, key));
            break;
          case 7:
            record.file_path = QV_TRY(optional_string_value(field, key));
            break;
          case 8:
            record.original_path = QV_TRY(optional_string_value(field, key));
            break;
          case 9:
            record.url = QV_TRY(optional_string_value(field, key));
            break;
          case 10:
            record.title = QV_TRY(optional_string_value(field, key));
            break;
          case 11:
            record.char_count = QV_TRY(take(field.get_int64(), "char_count", "is not a 64-bit integer"));
            break;
          case 12:
            record.last_checked_at = QV_TRY(optional_time_value(field, key));
            break;
          case 13:
            record.is_directory = QV_TRY(bool_value(field, key));
            break;
          case 14:
            record.created_at = QV_TRY(time_value(field, key));
            break;
          case 15:
            record.updated_at = QV_TRY(time_value(field, key));
            break;
          default:
            record.deleted_at = QV_TRY(optional_time_value(field, key));
            break;
        }
        return Result<void>{};
      }));
  return record;
}

// Copies each string out of the parser's buffer, so the list can outlive the parser. An empty
// array gives an empty list; a null element is refused, as it is not a string.
Result<std::vector<std::string>> strings_value(od::value& value, std::string_view what) {
  std::vector<std::string> strings;
  od::array array = QV_TRY(take(value.get_array(), what, "is not an array"));
  for (auto element_result : array) {
    od::value element = QV_TRY(take(std::move(element_result), what, "is malformed"));
    strings.emplace_back(QV_TRY(string_value(element, what)));
  }
  return strings;
}

Result<ConceptMetadataRecord> concept_record_value(od::value& value, std::size_t depth) {
  // The record is made whole at the end: its id has no empty value to start from.
  std::optional<shared::ConceptId> concept_id;
  // Holds the fields until the id is known. The defaults, such as the level Idea, do not reach the
  // result, because read_object fails when a key was not read.
  struct {
    std::string name;
    ConceptLevel level = ConceptLevel::Idea;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    std::string surprise;
    bool surprise_overridden = false;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> deleted_at;
  } record;
  QV_TRY(read_object(
      value, kConceptRecordKeys, "a concept record", depth, [&](std::size_t index, od::value& field) -> Result<void> {
        const std::string_view key = kConceptRecordKeys[index];
        switch (index) {
          case 0:
            concept_id = QV_TRY(stored_value(field, key, &shared::ConceptId::try_new));
            break;
          case 1:
            record.name = std::string(QV_TRY(string_value(field, key)));
            break;
          case 2: {
            const std::string_view level = QV_TRY(string_value(field, key));
            bool known = false;
            // Compares with the same as_str() text that the renderer writes, so both directions
            // agree. A level added to the type must be added to this list too, or files that
            // contain it are refused.
            for (ConceptLevel candidate : {ConceptLevel::Theme, ConceptLevel::Idea, ConceptLevel::Example}) {
              if (level == candidate.as_str()) {
                record.level = candidate;
                known = true;
              }
            }
            if (!known) return Result<void>(refused(fmt::format("unknown level `{}`", level)));
            break;
          }
          case 3:
            record.description = QV_TRY(optional_string_value(field, key));
            break;
          case 4:
            record.tags = QV_TRY(strings_value(field, key));
            break;
          case 5:
            record.surprise = std::string(QV_TRY(string_value(field, key)));
            break;
          case 6:
            record.surprise_overridden = QV_TRY(bool_value(field, key));
            break;
          case 7:
            record.created_at = QV_TRY(time_value(field, key));
            break;
          case 8:
            record.updated_at = QV_TRY(time_value(field, key));
            break;
          default:
            record.deleted_at = QV_TRY(optional_time_value(field, key));
            break;
        }
        return Result<void>{};
      }));
  // The id is certainly set here: read_object succeeds only after case 0 has run. Without that
  // guarantee, taking the value of an empty optional would be undefined.
  return ConceptMetadataRecord{std::move(*concept_id),
                               std::move(record.name),
                               record.level,
                               std::move(record.description),
                               std::move(record.tags),
                               std::move(record.surprise),
                               record.surprise_overridden,
                               record.created_at,
                               record.updated_at,
                               record.deleted_at};
}

// Reads both kinds of entry; `read_record` supplies the part that differs. The first bad entry
// refuses the list as a whole, so the caller does not get a partial one.
template <class Entry, class ReadRecord>
Result<std::vector<Entry>> entries_value(od::value& value, std::string_view what, ReadRecord read_record) {
  std::vector<Entry> entries;
  od::array array = QV_TRY(take(value.get_array(), what, "is not an array"));
  for (auto element_result : array) {
    od::value element = QV_TRY(take(std::move(element_result), what, "is malformed"));
    std::string file_path;
    StartupReconciliationFingerprint fingerprint;
    // Optional because a concept record cannot be made before its fields are known. The member's
    // type is taken from Entry, so one template serves both kinds.
    std::optional<decltype(Entry::record)> record;
    // Depth counts the containers from the outside: the snapshot is 1, its array 2, the entry 3,
    // and the fingerprint and the record inside it 4. The nesting limit for unnamed values
    // continues from these numbers.
    QV_TRY(read_object(element, kEntryKeys, "an entry", 3, [&](std::size_t index, od::value& field) -> Result<void> {
      switch (index) {
        case 0:
          file_path = std::string(QV_TRY(string_value(field, "file_path")));
          break;
        case 1:
          QV_TRY(read_object(
              field, kFingerprintKeys, "a fingerprint", 4, [&](std::size_t key, od::value& number) -> Result<void> {
                if (key == 0) {
                  fingerprint.modified_at_unix_ns = QV_TRY(nanos_value(number, kFingerprintKeys[0]));
                } else {
                  // A length fits the reader's 64-bit integers, unlike the time beside it, so the
                  // parser's own number reading is enough.
                  fingerprint.byte_len = QV_TRY(take(number.get_uint64(), "byte_len", "is not a non-negative integer"));
                }
                return Result<void>{};
              }));
          break;
        default:
          record = QV_TRY(read_record(field, 4));
          break;
      }
      return Result<void>{};
    }));
    entries.push_back(Entry{std::move(file_path), fingerprint, std::move(*record)});
  }
  return entries;
}

// The parser is local and the text is borrowed, so nothing in the returned snapshot may point into
// either; the functions called here copy their strings for that reason.
Result<StartupReconciliationSnapshot> read_snapshot(const simdjson::padded_string& text) {
  od::parser parser;
  SnapshotDocument document(QV_TRY(take(parser.iterate(text), "the text", "is not JSON")));
  od::value root = QV_TRY(take(document.get_value(), "the text", "is not JSON"));
  StartupReconciliationSnapshot snapshot;
  QV_TRY(read_object(root, kSnapshotKeys, "the snapshot", 1, [&](std::size_t index, od::value& field) -> Result<void> {
    switch (index) {
      case 0: {
        const std::uint64_t version = QV_TRY(take(field.get_uint64(), "version", "is not a non-negative integer"));
        // The number is only checked, not stored: the snapshot keeps the version it was
        // constructed with.
        if (version != kStartupReconciliationSnapshotVersion) {
          return Result<void>(refused(fmt::format("unsupported snapshot version {}", version)));
        }
        break;
      }
      case 1:
        snapshot.note_entries =
            QV_TRY(entries_value<StartupReconciledNoteEntry>(field, "note_entries", &note_record_value));
        break;
      case 2:
        snapshot.concept_entries =
            QV_TRY(entries_value<StartupReconciledConceptEntry>(field, "concept_entries", &concept_record_value));
        break;
      case 3:
        snapshot.invalid_note_paths = QV_TRY(strings_value(field, "invalid_note_paths"));
        break;
      default:
        snapshot.invalid_concept_paths = QV_TRY(strings_value(field, "invalid_concept_paths"));
        break;
    }
    return Result<void>{};
  }));
  // Has to come after the root object has been walked to its end, since the iterator can only then
  // tell whether tokens remain. A second object after the first is refused here.
  if (!document.at_end()) return refused("text follows the snapshot");
  return snapshot;
}

}  // namespace

// Ten notes and five pages reserve 256 + 1024 * 15 = 15616 bytes. A string that is not UTF-8 makes
// the whole call fail, and the text written up to then is discarded with the renderer.
Result<std::string> render_startup_reconciliation_snapshot(const StartupReconciliationSnapshot& snapshot) {
  // About a kilobyte for each entry of a note, a little less for a page.
  SnapshotRenderer renderer(256 + 1024 * (snapshot.note_entries.size() + snapshot.concept_entries.size()));
  if (auto rendered = renderer.render(snapshot); !rendered) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to render startup reconciliation snapshot: {}", rendered.error().message())));
  }
  return renderer.take();
}

Result<StartupReconciliationSnapshot> parse_startup_reconciliation_snapshot(std::string_view text) {
  // simdjson reads in blocks that may run past the end, so the text is copied into a buffer with
  // spare room behind it. That temporary lives until the statement ends, which covers the whole
  // read.
  auto snapshot = read_snapshot(simdjson::padded_string(text));
  if (!snapshot) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to read startup reconciliation snapshot: {}", snapshot.error().message())));
  }
  return std::move(*snapshot);
}

namespace {

// The snapshot the file holds, or none when it is missing, damaged or of another version.
std::optional<StartupReconciliationSnapshot> read_snapshot_file(const workspace::WorkspaceLayout& layout) {
  // A state file is never read through a symbolic link; the reader refuses text that is not UTF-8.
  auto text = shared::read_file_bytes(layout.startup_reconciliation_state_file(), shared::SymlinkPolicy::Refuse,
                                      shared::kStartupStateFileByteLimit);
  if (!text) return std::nullopt;
  // The reason for a refusal is dropped here. Callers that need the message use the parse function
  // directly.
  auto snapshot = parse_startup_reconciliation_snapshot(*text);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

}  // namespace

std::optional<StartupReconciliationSnapshot> FileStartupSnapshotStore::read() const {
  return read_snapshot_file(layout_);
}

void FileStartupSnapshotStore::write(const StartupReconciliationSnapshot& snapshot) const {
  // The text is rendered in full before the file is touched, so a snapshot that cannot be rendered
  // leaves the previous file in place. The caller is not told of it. The write below has the same
  // byte limit as the read.
  const auto text = render_startup_reconciliation_snapshot(snapshot);
  if (!text) return;
  // A failed write keeps the previous file whole; it only means more reading at the next start.
  (void)writer_.write_bytes_up_to(layout_.startup_reconciliation_state_file(), *text,
                                  shared::kStartupStateFileByteLimit);
}

// An unusable file gives a default snapshot, which the caller cannot tell from a stored one with
// the same content. FileStartupSnapshotStore::read() keeps the two apart.
StartupReconciliationSnapshot read_startup_reconciliation_snapshot(const workspace::WorkspaceLayout& layout) {
  return read_snapshot_file(layout).value_or(StartupReconciliationSnapshot{});
}

// Joins the two sections into one snapshot, since the file is written whole and neither section
// can be replaced alone. Like the store's write, it reports no failure.
void write_startup_reconciliation_snapshot(const workspace::WorkspaceLayout& layout,
                                           const workspace::AtomicWriter& writer,
                                           const StartupNoteSnapshotSection& notes,
                                           const StartupConceptSnapshotSection& concepts) {
  FileStartupSnapshotStore(layout, writer).write(build_startup_reconciliation_snapshot(notes, concepts));
}

}  // namespace qv::sync
