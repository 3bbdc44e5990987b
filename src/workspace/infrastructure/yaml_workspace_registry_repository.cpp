/*
 * Keeps the workspace registry as YAML text on disk and turns it back into domain objects in two
 * stages. Parsing is strict about shape: a missing key, a repeated known key or a wrong type fails
 * the load. Conversion is lenient about content: it skips or replaces unusable entries and reports
 * them. When the active root is unusable or not among the known workspaces, load hands the stored
 * data to repair, which picks an active root and saves the result, so a load can write the file.
 * Saving runs the other way, from domain object to stored records to size-checked text, before the
 * disk is touched. Callers that read, change and write back hold the lock from lock_for_update
 * meanwhile.
 */
#include "workspace/infrastructure/yaml_workspace_registry_repository.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/yaml_document.hpp"
#include "workspace/application/workspace_registry.hpp"

namespace qv::workspace {

using shared::FilePresence;
using shared::is_existing_directory;
using shared::kInvalidUtf8Text;
using shared::probe_file;
using shared::read_file_bytes;
using shared::system_error_text;

namespace {

using shared::DomainError;

using shared::YamlValue;
using ReadError = std::unexpected<std::string>;

// The reader's own words: " at line 3 column 5" after each message, when the
// value came from the text.
std::string position_of(const YamlValue& value) {
  if (!value.mark()) return "";
  return fmt::format(" at line {} column {}", value.mark()->line, value.mark()->column);
}

// What the reader found, in the words of its type errors.
std::string describe(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null:
      return "unit value";
    case YamlValue::Kind::Boolean:
      return fmt::format("boolean `{}`", value.text());
    case YamlValue::Kind::Integer:
      return fmt::format("integer `{}`", value.text());
    case YamlValue::Kind::Float:
      return fmt::format("floating point `{}`", value.text());
    case YamlValue::Kind::String:
      return fmt::format("string \"{}\"", value.text());
    case YamlValue::Kind::Sequence:
      return "sequence";
    case YamlValue::Kind::Mapping:
      return "map";
  }
  // Reached when the kind is none of the listed values, so that the function returns on every
  // path.
  return "unit value";
}

// The expected text goes in as it stands, so callers supply any article themselves. The text "abc"
// under version gives: invalid type: string "abc", expected u32, followed by the position.
ReadError invalid_type(const YamlValue& value, std::string_view expected) {
  return ReadError(fmt::format("invalid type: {}, expected {}{}", describe(value), expected, position_of(value)));
}

// An absent key has no position of its own, so the message points at the mapping that should hold
// it.
ReadError missing_field(const YamlValue& mapping, std::string_view key) {
  return ReadError(fmt::format("missing field `{}`{}", key, position_of(mapping)));
}

// A mapping whose known keys each appear at most once; repeats of other keys
// are ignored with the keys themselves.
std::expected<void, std::string> expect_mapping(const YamlValue& value, std::string_view expected_what,
                                                std::initializer_list<std::string_view> known_keys) {
  if (!value.is_mapping()) return invalid_type(value, expected_what);
  const auto& entries = value.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const YamlValue& key = entries[i].key;
    // Unknown keys and keys that are not strings are passed over, so a registry with extra keys
    // still loads.
    if (!key.is_string() || std::find(known_keys.begin(), known_keys.end(), key.text()) == known_keys.end()) continue;
    // Comparing with earlier entries alone puts the error on the repeat. With "version" at entries
    // 0 and 2, the match is found at i = 2, j = 0, and the message gives the position of entry 2.
    for (size_t j = 0; j < i; ++j) {
      if (entries[j].key.is_string() && entries[j].key.text() == key.text()) {
        return ReadError(fmt::format("duplicate field `{}`{}", key.text(), position_of(key)));
      }
    }
  }
  return {};
}

// Any scalar that is not null is text here: a display name "true" or "2024" is
// what the user wrote, not a boolean or a number.
std::expected<std::string, std::string> read_string(const YamlValue& value) {
  // A key written with nothing after it is null and is refused here, not read as an empty string.
  if (value.is_null() || value.is_mapping() || value.is_sequence()) return invalid_type(value, "a string");
  return value.text();
}

// An absent key and a null one fail differently: the first as a missing field, the second as an
// invalid type from read_string.
std::expected<std::string, std::string> read_required_string(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = mapping.find(key);
  if (!value) return missing_field(mapping, key);
  return read_string(*value);
}

std::expected<std::uint32_t, std::string> read_u32(const YamlValue& value) {
  if (!value.is_integer()) return invalid_type(value, "u32");
  const auto number = value.as_unsigned();
  // The bound is 4294967295. The integer 4294967296 still fits as_unsigned's wider result but is
  // refused here, so the cast below cannot cut off any bits.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
    return ReadError(fmt::format("invalid value: integer `{}`, expected u32{}", value.text(), position_of(value)));
  }
  return static_cast<std::uint32_t>(*number);
}

std::expected<PersistedKnownWorkspace, std::string> parse_known_workspace(const YamlValue& node) {
  QV_TRY(expect_mapping(node, "struct PersistedKnownWorkspace", {"root_path", "display_name", "last_opened_at"}));
  PersistedKnownWorkspace out;
  out.root_path = QV_TRY(read_required_string(node, "root_path"));
  out.display_name = QV_TRY(read_required_string(node, "display_name"));
  // An absent or null time both leave the field empty. The text is not checked as a time until
  // convert, so a malformed one costs the entry its time and does not fail the parse.
  if (const YamlValue* opened = node.find("last_opened_at"); opened && !opened->is_null()) {
    out.last_opened_at = QV_TRY(read_string(*opened));
  }
  return out;
}

// The stored entries and active root as domain values, before the registry's
// invariants are checked. The active root is empty when the stored one is not
// usable.
struct ConvertedRegistry {
  std::filesystem::path active_root;
  // In file order, with no two entries for the same root, since convert skips repeats.
  std::vector<KnownWorkspace> known;
};

// Whether conversion problems are written to standard error (the first
// conversion of a load) or not (the repair converts the same data again).
enum class Report { Problems, Nothing };

// One line on standard error, with control characters (a NUL that would cut the
// line short, a line break that would start another) written as escapes.
void report_problem(Report report, const std::string& line) {
  if (report != Report::Problems) return;
  std::string shown;
  for (const char c : line) {
    // The cast matters where char is signed: the byte 0xC3 would be negative, count as below 0x20,
    // and UTF-8 text would come out as escapes. A line break, 10, is shown as \x0a.
    if (static_cast<unsigned char>(c) < 0x20) {
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      shown += c;
    }
  }
  shared::report(shown);
}

// An entry that breaks a rule never stops a start (a hand edit or an older
// version may have written it): an unusable root or a repeated one is skipped,
// an unusable name or time is replaced, and each is said on standard error. The
// next save writes the cleaned registry.
shared::Result<ConvertedRegistry> convert(const PersistedWorkspaceRegistry& stored, Report report) {
  // Checked before any entry is looked at: another version is refused whole, and because load
  // returns the error without reaching repair, the file stays as it was.
  if (stored.version != 1) {
    return std::unexpected(
        DomainError::validation(fmt::format("unsupported workspace registry version `{}`", stored.version)));
  }
  ConvertedRegistry out;
  // On failure active_root stays empty, which load takes as the sign to repair and repair takes as
  // having no stored root to keep.
  if (auto active = validate_workspace_root(stored.active_workspace_root); active) {
    out.active_root = comparable_workspace_root(*active);
  } else {
    report_problem(report,
                   fmt::format("ignoring workspace registry active root {}: {}",
                               shared::to_valid_utf8_lossy(stored.active_workspace_root), active.error().display()));
  }
  for (const auto& entry : stored.known_workspaces) {
    const std::string shown = shared::to_valid_utf8_lossy(entry.root_path);
    auto root = validate_workspace_root(entry.root_path);
    if (!root) {
      report_problem(report, fmt::format("skipping workspace registry entry {}: {}", shown, root.error().display()));
      continue;
    }
    const std::filesystem::path compared = comparable_workspace_root(*root);
    // Scans the entries kept so far, so the first of several equal roots wins. For roots A, B, A
    // the third entry is dropped together with its name and time.
    const bool repeated = std::any_of(out.known.begin(), out.known.end(), [&](const KnownWorkspace& known) {
      return same_workspace_root(known.root_path(), compared);
    });
    if (repeated) {
      report_problem(report, fmt::format("skipping repeated workspace registry entry {}", shown));
      continue;
    }
    std::string name = entry.display_name;
    if (auto valid = validate_display_name(name); !valid) {
      // The replacement comes from the root itself, so the entry is kept under a usable name.
      name = display_name_for_root(compared);
      report_problem(
          report, fmt::format("renamed workspace registry entry {} to {}: {}", shown, name, valid.error().display()));
    }
    // Stays empty when no time was stored or its text does not parse; the entry is kept either
    // way.
    std::optional<shared::Timestamp> opened;
    if (entry.last_opened_at) {
      if (auto parsed = shared::Timestamp::parse_rfc3339(*entry.last_opened_at); parsed) {
        opened = *parsed;
      } else {
        report_problem(report, fmt::format("dropped the last-opened time of workspace registry entry {}: {}", shown,
                                           parsed.error().display()));
      }
    }
    // An error from create ends the whole conversion, unlike the problems above, which cost at
    // most one entry.
    out.known.push_back(QV_TRY(KnownWorkspace::create(compared, std::move(name), opened)));
  }
  return out;
}

// The lock on an open lock file; closing the descriptor releases it.
class FileRegistryLock final : public RegistryUpdateLock {
 public:
  // Takes ownership of a descriptor that already holds the lock.
  explicit FileRegistryLock(int fd) : fd_(fd) {}
  ~FileRegistryLock() override { ::close(fd_); }
  // A copy would close the same descriptor number twice, and the second close could hit an
  // unrelated file that had since been given that number.
  FileRegistryLock(const FileRegistryLock&) = delete;
  FileRegistryLock& operator=(const FileRegistryLock&) = delete;

 private:
  int fd_;
};

// Recognises the two errors by their message text, so repair depends on WorkspaceRegistry::try_new
// answering with these same constants.
bool is_repairable(const DomainError& error) {
  return error.message() == registry_messages::kNoKnownWorkspace ||
         error.message() == registry_messages::kActiveNotKnown;
}

}  // namespace

std::expected<PersistedWorkspaceRegistry, std::string> parse_persisted_workspace_registry(std::string_view text) {
  // Repeated keys are kept so that expect_mapping can find them and report where they stand.
  const std::vector<YamlValue> documents = QV_TRY(parse_yaml_documents(text, shared::YamlRepeatedKeys::Keep));
  // Text without any document is an error, whereas load treats an absent file as having no
  // registry yet.
  if (documents.empty()) return ReadError("EOF while parsing a value");
  if (documents.size() > 1) {
    return ReadError("deserializing from YAML containing more than one document is not supported");
  }
  const YamlValue& root = documents.front();
  QV_TRY(expect_mapping(root, "struct PersistedWorkspaceRegistry",
                        {"version", "active_workspace_root", "known_workspaces"}));
  PersistedWorkspaceRegistry out;
  const YamlValue* version = root.find("version");
  if (!version) return missing_field(root, "version");
  // Any u32 passes here; convert decides whether the version is supported.
  out.version = QV_TRY(read_u32(*version));
  out.active_workspace_root = QV_TRY(read_required_string(root, "active_workspace_root"));

  // A missing or empty key both mean no known workspaces.
  if (const YamlValue* known = root.find("known_workspaces"); known && !known->is_null()) {
    if (!known->is_sequence()) {
      // Null was ruled out above and a sequence just now, so whatever is not a map is a scalar.
      return ReadError(fmt::format("invalid type: {}, expected a sequence{}", known->is_mapping() ? "map" : "scalar",
                                   position_of(*known)));
    }
    for (const YamlValue& element : known->items()) {
      // The first malformed element fails the whole parse, for example one without display_name.
      out.known_workspaces.push_back(QV_TRY(parse_known_workspace(element)));
    }
  }
  return out;
}

std::expected<std::string, std::string> serialize_persisted_workspace_registry(
    const PersistedWorkspaceRegistry& registry) {
  YamlValue document = YamlValue::mapping();
  document.set("version", YamlValue::unsigned_integer(registry.version));
  document.set("active_workspace_root", YamlValue::string(registry.active_workspace_root));
  YamlValue known = YamlValue::sequence();
  for (const auto& entry : registry.known_workspaces) {
    YamlValue element = YamlValue::mapping();
    element.set("root_path", YamlValue::string(entry.root_path));
    element.set("display_name", YamlValue::string(entry.display_name));
    // The key is left out when there is no time, which the parser reads back as no time.
    if (entry.last_opened_at) element.set("last_opened_at", YamlValue::string(*entry.last_opened_at));
    known.push_back(std::move(element));
  }
  document.set("known_workspaces", std::move(known));
  return emit_yaml_document(document);
}

// Gives an empty optional when the file does not exist, a registry when it could be read or
// repaired, and an error otherwise.
shared::Result<std::optional<WorkspaceRegistry>> YamlWorkspaceRegistryRepository::load() const {
  const std::filesystem::path file = home_.registry_file();
  auto read_failure = [&](const std::string& reason) {
    return shared::broken(fmt::format("failed to read workspace registry {}: {}", display_path(file), reason));
  };
  const auto presence = probe_file(file);
  if (!presence) return read_failure(system_error_text(presence.error()));
  if (*presence == FilePresence::Absent) return std::optional<WorkspaceRegistry>();

  const auto bytes = read_file_bytes(file);
  if (!bytes) return read_failure(system_error_text(bytes.error()));
  if (!shared::is_valid_utf8(*bytes)) return read_failure(kInvalidUtf8Text);

  const auto stored = parse_persisted_workspace_registry(*bytes);
  if (!stored) {
    return shared::broken(fmt::format("failed to parse workspace registry {}: {}", display_path(file), stored.error()));
  }
  ConvertedRegistry converted = QV_TRY(convert(*stored, Report::Problems));
  // Tested before try_new, which needs an active root to look for among the known workspaces.
  if (converted.active_root.empty()) return std::optional<WorkspaceRegistry>(QV_TRY(repair(*stored)));
  // This moves the known list away, which is why repair is given the stored records and converts
  // them afresh.
  auto registry = WorkspaceRegistry::try_new(converted.active_root, std::move(converted.known));
  if (registry) return std::optional<WorkspaceRegistry>(std::move(*registry));
  // Errors that choosing another active root cannot cure go to the caller, and the file is not
  // rewritten.
  if (!is_repairable(registry.error())) return std::unexpected(std::move(registry).error());
  return std::optional<WorkspaceRegistry>(QV_TRY(repair(*stored)));
}

// Keeps the stored active root if its directory exists, adding it to the list. Otherwise it
// activates the first listed workspace whose directory exists. The result is saved before it is
// returned.
shared::Result<WorkspaceRegistry> YamlWorkspaceRegistryRepository::repair(
    const PersistedWorkspaceRegistry& stored) const {
  ConvertedRegistry converted = QV_TRY(convert(stored, Report::Nothing));
  const std::filesystem::path& active = converted.active_root;
  const shared::Timestamp now = clock_.now();
  std::optional<WorkspaceRegistry> repaired;
  if (!active.empty() && is_existing_directory(active)) {
    if (converted.known.empty()) {
      repaired = QV_TRY(WorkspaceRegistry::for_compatibility_workspace(active, now));
    } else {
      // Keep every listed workspace and append the stored active root, which stays active.
      const std::filesystem::path first = converted.known.front().root_path();
      // The active root must be a listed one, so the registry starts with its first entry active
      // and switches afterwards. With A and B listed and C stored as active, it starts on A,
      // registers C, then activates it. Registering has to come before activating.
      auto registry = QV_TRY(WorkspaceRegistry::try_new(first, std::move(converted.known)));
      QV_TRY(registry.register_workspace(active, display_name_for_root(active)));
      QV_TRY(registry.activate_workspace(active, now));
      repaired = std::move(registry);
    }
  } else {
    for (const auto& entry : converted.known) {
      // Workspaces whose directory is gone are passed over as candidates but stay in the list. If
      // A is gone and B and C exist, B becomes active and all three remain known.
      if (!is_existing_directory(entry.root_path())) continue;
      // Copied because the next line moves away the vector that entry refers into; the break after
      // it is needed for the same reason, as the loop must not go on over a moved-from vector.
      const std::filesystem::path root = entry.root_path();
      repaired = QV_TRY(WorkspaceRegistry::try_new(root, std::move(converted.known)));
      break;
    }
    // No listed directory exists, or nothing is listed. The error leaves the file unsaved.
    if (!repaired) {
      return std::unexpected(DomainError::validation(std::string(registry_messages::kActiveNotKnown)));
    }
  }
  shared::report("repaired workspace registry active root {}", display_path(repaired->active_workspace_root()));
  // A failed save fails the load as well, so a repaired registry is not handed out unless it was
  // written.
  QV_TRY(save(*repaired));
  return std::move(*repaired);
}

// Waits without a time limit until the current holder lets go. The load and save methods do not
// take the lock themselves.
shared::Result<std::unique_ptr<RegistryUpdateLock>> YamlWorkspaceRegistryRepository::lock_for_update() const {
  const std::filesystem::path directory = home_.app_dir();
  const std::filesystem::path lock_file = directory / "config.yaml.lock";
  auto lock_failure = [&](const std::string& reason) {
    return shared::broken(fmt::format("failed to lock workspace registry {}: {}", display_path(lock_file), reason));
  };
  std::error_code error;
  // The directory may not exist before the first save; one that is already there is no error.
  std::filesystem::create_directories(directory, error);
  if (error) return lock_failure(system_error_text(error));
  // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise hold the
  // lock on after this process closes it. O_NOFOLLOW refuses a symbolic link as the lock file, and
  // a new file is readable and writable by its owner alone.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return lock_failure(system_error_text(errno));
  int locked = 0;
  do {
    // A signal can interrupt the wait with EINTR, which is not a failure, so the call is repeated.
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first because close may overwrite errno, and the message would then name the wrong
    // cause.
    const int code = errno;
    ::close(fd);
    return lock_failure(system_error_text(code));
  }
  // From here the returned object owns the descriptor, and destroying it releases the lock.
  return std::unique_ptr<RegistryUpdateLock>(std::make_unique<FileRegistryLock>(fd));
}

namespace {

PersistedWorkspaceRegistry persisted_form(const WorkspaceRegistry& registry) {
  PersistedWorkspaceRegistry persisted;
  // The one version convert accepts; another number here would make the next load refuse the file.
  persisted.version = 1;
  persisted.active_workspace_root = display_path(registry.active_workspace_root());
  for (const auto& entry : registry.known_workspaces()) {
    PersistedKnownWorkspace stored{display_path(entry.root_path()), entry.display_name(), std::nullopt};
    // convert reads this text back with parse_rfc3339, so the two formats must agree or the time
    // is dropped on the next load.
    if (entry.last_opened_at()) stored.last_opened_at = entry.last_opened_at()->to_string();
    persisted.known_workspaces.push_back(std::move(stored));
  }
  return persisted;
}

// The registry's text, held to its size limit: every start reads it back, and
// one too large to read would keep the program from opening any workspace.
shared::Result<std::string> storable_text(const WorkspaceRegistry& registry) {
  auto text = serialize_persisted_workspace_registry(persisted_form(registry));
  if (!text) return shared::broken(fmt::format("failed to serialize workspace registry: {}", text.error()));
  // The limit applies to the finished YAML text, keys and quoting included, not to the sum of the
  // stored values.
  QV_TRY(shared::check_byte_limit("workspace registry", *text, shared::kRegistryFileByteLimit));
  return std::move(*text);
}

}  // namespace

shared::Result<void> YamlWorkspaceRegistryRepository::check_storable(const WorkspaceRegistry& registry) const {
  // Builds the same text as save and discards it, so both judge the size alike and nothing is
  // written.
  QV_TRY(storable_text(registry));
  return {};
}

shared::Result<void> YamlWorkspaceRegistryRepository::save(const WorkspaceRegistry& registry) const {
  // Comes before any change on disk, so a registry that is too large leaves the directory and the
  // existing file alone.
  const std::string text = QV_TRY(storable_text(registry));
  const std::filesystem::path directory = home_.app_dir();
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return shared::broken(fmt::format("failed to create workspace registry directory {}: {}", display_path(directory),
                                      system_error_text(error)));
  }
  return writer_.write_bytes(home_.registry_file(), text);
}

}  // namespace qv::workspace
