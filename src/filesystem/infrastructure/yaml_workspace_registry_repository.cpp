/*
 * Loads and saves the workspace registry as one YAML file, with plain Persisted structs standing
 * between the text and the domain objects. A load checks that the file is there, reads and parses
 * it, converts the entries and lets WorkspaceRegistry check its own rules; two particular rule
 * failures lead to a repair, which also writes its result back. A save runs the other way, from
 * domain object to Persisted structs to text to the writer. Parsing and serializing report plain
 * strings, which load and save wrap into a DomainError that says what failed.
 */
#include "filesystem/infrastructure/yaml_workspace_registry_repository.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "filesystem/application/file_access.hpp"
#include "filesystem/infrastructure/yaml_core_schema.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::filesystem {

namespace {

using shared::DomainError;

// Returns the bare unexpected value, so the same helper serves functions with different result
// types.
std::unexpected<DomainError> infrastructure(std::string message) {
  return std::unexpected(DomainError::infrastructure(std::move(message)));
}

// Stops at the first field that fails and returns that field's text, so the caller gets either a
// complete entry or an error.
std::expected<PersistedKnownWorkspace, std::string> parse_known_workspace(const YAML::Node& node) {
  if (auto shape = yaml::expect_mapping(node, "struct PersistedKnownWorkspace",
                                        {"root_path", "display_name", "last_opened_at"});
      !shape) {
    return std::unexpected(shape.error());
  }
  PersistedKnownWorkspace out;
  auto root_text = yaml::read_required_string(node, "root_path");
  if (!root_text) return std::unexpected(root_text.error());
  out.root_path = std::move(*root_text);
  auto name_text = yaml::read_required_string(node, "display_name");
  if (!name_text) return std::unexpected(name_text.error());
  out.display_name = std::move(*name_text);

  const YAML::Node opened = yaml::find_key(node, "last_opened_at");
  // A time that is missing or null leaves last_opened_at unset, which convert passes on as no
  // time; a value that is present must read as a string.
  if (!yaml::is_null(opened)) {
    auto opened_text = yaml::read_string(opened);
    if (!opened_text) return std::unexpected(opened_text.error());
    out.last_opened_at = std::move(*opened_text);
  }
  return out;
}

// The stored entries and active root as domain values, before the registry's invariants are checked.
struct ConvertedRegistry {
  std::filesystem::path active_root;
  std::vector<KnownWorkspace> known;
};

shared::Result<ConvertedRegistry> convert(const PersistedWorkspaceRegistry& stored) {
  // The parser takes any unsigned 32-bit version, so this is where others than 1 stop: `version:
  // 2` parses, then fails here before an entry is converted.
  if (stored.version != 1) {
    return std::unexpected(
        DomainError::validation(fmt::format("unsupported workspace registry version `{}`", stored.version)));
  }
  ConvertedRegistry out{std::filesystem::path(stored.active_workspace_root), {}};
  for (const auto& entry : stored.known_workspaces) {
    std::optional<shared::Timestamp> opened;
    if (entry.last_opened_at) opened = QV_TRY(shared::Timestamp::parse_rfc3339(*entry.last_opened_at));
    // One entry that is refused fails the whole conversion, because QV_TRY returns its error at
    // once.
    out.known.push_back(QV_TRY(KnownWorkspace::create(entry.root_path, entry.display_name, opened)));
  }
  return out;
}

// Recognizes the two failures by message text, so the registry must report exactly these
// constants; a message that differs would turn a repairable file into a load error.
bool is_repairable(const DomainError& error) {
  return error.message() == registry_messages::kNoKnownWorkspace ||
         error.message() == registry_messages::kActiveNotKnown;
}

}  // namespace

// Errors come back as text without the file's path, which load adds. The try block is needed
// because yaml-cpp throws on malformed text, while callers expect a returned error.
std::expected<PersistedWorkspaceRegistry, std::string> parse_persisted_workspace_registry(std::string_view text) {
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    // Empty text yields no documents, and front() below needs at least one.
    if (documents.empty()) return std::unexpected("EOF while parsing a value");
    if (documents.size() > 1) {
      return std::unexpected("deserializing from YAML containing more than one document is not supported");
    }
    const YAML::Node& root = documents.front();
    if (auto shape = yaml::expect_mapping(root, "struct PersistedWorkspaceRegistry",
                                          {"version", "active_workspace_root", "known_workspaces"});
        !shape) {
      return std::unexpected(shape.error());
    }
    PersistedWorkspaceRegistry out;
    const YAML::Node version = yaml::find_key(root, "version");
    if (!version.IsDefined()) return std::unexpected(yaml::missing_field(root, "version"));
    auto version_value = yaml::read_u32(version);
    if (!version_value) return std::unexpected(version_value.error());
    out.version = *version_value;

    auto active_text = yaml::read_required_string(root, "active_workspace_root");
    if (!active_text) return std::unexpected(active_text.error());
    out.active_workspace_root = std::move(*active_text);

    // A missing or empty key both mean no known workspaces.
    const YAML::Node known = yaml::find_key(root, "known_workspaces");
    if (!yaml::is_null(known)) {
      if (!known.IsSequence()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence{}",
                                           known.IsMap() ? "map" : "scalar", yaml::position_of(known)));
      }
      // Entries keep the file's order, which matters to repair, where the first usable one wins.
      for (const auto& element : known) {
        auto entry = parse_known_workspace(element);
        if (!entry) return std::unexpected(entry.error());
        out.known_workspaces.push_back(std::move(*entry));
      }
    }
    return out;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Builds the text by hand in a fixed key order. A scalar that cannot be emitted fails the whole
// call, so no partial text is returned.
std::expected<std::string, std::string> serialize_persisted_workspace_registry(
    const PersistedWorkspaceRegistry& registry) {
  try {
    std::string out = fmt::format("version: {}\n", registry.version);
    auto active = yaml::emit_scalar(registry.active_workspace_root);
    if (!active) return std::unexpected(active.error());
    out += fmt::format("active_workspace_root: {}\n", *active);
    if (registry.known_workspaces.empty()) {
      // The flow form states an empty list; a bare key would be a null value.
      out += "known_workspaces: []\n";
      return out;
    }
    out += "known_workspaces:\n";
    for (const auto& entry : registry.known_workspaces) {
      auto root = yaml::emit_scalar(entry.root_path);
      if (!root) return std::unexpected(root.error());
      auto name = yaml::emit_scalar(entry.display_name);
      if (!name) return std::unexpected(name.error());
      // The dash opens the line and the next key is indented by two spaces, so that display_name
      // lines up with root_path, as YAML requires of keys in one mapping.
      out += fmt::format("- root_path: {}\n  display_name: {}\n", *root, *name);
      // The key is left out when there is no time, and the parser reads its absence as none.
      if (entry.last_opened_at) {
        auto opened = yaml::emit_scalar(*entry.last_opened_at);
        if (!opened) return std::unexpected(opened.error());
        out += fmt::format("  last_opened_at: {}\n", *opened);
      }
    }
    return out;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// An empty optional means that there is no file; a file that exists but cannot be read, parsed or
// converted is an error instead. Although const, a load can write to disk, since the repair path
// saves.
shared::Result<std::optional<WorkspaceRegistry>> YamlWorkspaceRegistryRepository::load() const {
  const std::filesystem::path file = home_.registry_file();
  auto read_failure = [&](const std::string& reason) {
    return infrastructure(fmt::format("failed to read workspace registry {}: {}", display_path(file), reason));
  };
  const auto presence = probe_file(file);
  if (!presence) return read_failure(system_error_text(presence.error()));
  if (*presence == FilePresence::Absent) return std::optional<WorkspaceRegistry>();

  const auto bytes = read_file_bytes(file);
  if (!bytes) return read_failure(system_error_text(bytes.error()));
  // Checked ahead of the YAML parser, so a wrong encoding is reported as a read failure and not as
  // a syntax error.
  if (!shared::is_valid_utf8(*bytes)) return read_failure(kInvalidUtf8Text);

  const auto stored = parse_persisted_workspace_registry(*bytes);
  if (!stored) {
    return infrastructure(fmt::format("failed to parse workspace registry {}: {}", display_path(file), stored.error()));
  }
  // A conversion error returns from here and is not considered for repair; only a failure of
  // try_new below is.
  ConvertedRegistry converted = QV_TRY(convert(*stored));
  auto registry = WorkspaceRegistry::try_new(converted.active_root, std::move(converted.known));
  if (registry) return std::optional<WorkspaceRegistry>(std::move(*registry));
  if (!is_repairable(registry.error())) return std::unexpected(std::move(registry).error());
  // Repair starts again from the stored form, because converted.known was moved into try_new
  // above.
  return std::optional<WorkspaceRegistry>(QV_TRY(repair(*stored)));
}

// Decides by what is on disk. A stored active root that is a directory stays active and becomes
// known; otherwise the first known root that is a directory takes over. With /a active but gone,
// and /b and /c known of which only /c exists, /c becomes active.
shared::Result<WorkspaceRegistry> YamlWorkspaceRegistryRepository::repair(
    const PersistedWorkspaceRegistry& stored) const {
  ConvertedRegistry converted = QV_TRY(convert(stored));
  const std::filesystem::path& active = converted.active_root;
  const shared::Timestamp now = clock_();
  std::optional<WorkspaceRegistry> repaired;
  if (is_existing_directory(active)) {
    if (converted.known.empty()) {
      repaired = QV_TRY(WorkspaceRegistry::for_compatibility_workspace(active, now));
    } else {
      // Keep every listed workspace and append the stored active root, which stays active.
      const std::filesystem::path first = converted.known.front().root_path();
      // The stored active root is not in the list yet, so the first entry stands in as active
      // until that root is registered and then activated. Its path is copied beforehand because
      // this call moves the vector away.
      auto registry = QV_TRY(WorkspaceRegistry::try_new(first, std::move(converted.known)));
      QV_TRY(registry.register_workspace(active, display_name_for_root(active)));
      QV_TRY(registry.activate_workspace(active, now));
      repaired = std::move(registry);
    }
  } else {
    for (const auto& entry : converted.known) {
      if (!is_existing_directory(entry.root_path())) continue;
      const std::filesystem::path root = entry.root_path();
      // The move takes the list that the loop is walking, hence the copied root and the break
      // right after.
      repaired = QV_TRY(WorkspaceRegistry::try_new(root, std::move(converted.known)));
      break;
    }
    if (!repaired) {
      // No candidate is left, which includes an empty list, so the load fails and the file stays
      // as it was.
      return std::unexpected(DomainError::validation(std::string(registry_messages::kActiveNotKnown)));
    }
  }
  std::fprintf(stderr, "repaired workspace registry active root %s\n",
               display_path(repaired->active_workspace_root()).c_str());
  // Saved before it is returned, so the next load starts from the repaired file; if the save
  // fails, the load fails with it.
  QV_TRY(save(*repaired));
  return std::move(*repaired);
}

shared::Result<void> YamlWorkspaceRegistryRepository::save(const WorkspaceRegistry& registry) const {
  const std::filesystem::path directory = home_.app_dir();
  std::error_code error;
  // A directory that already exists is no error for create_directories, so every save can call it.
  std::filesystem::create_directories(directory, error);
  if (error) {
    return infrastructure(fmt::format("failed to create workspace registry directory {}: {}",
                                      display_path(directory), system_error_text(error)));
  }
  PersistedWorkspaceRegistry persisted;
  // The one version that convert accepts.
  persisted.version = 1;
  persisted.active_workspace_root = display_path(registry.active_workspace_root());
  for (const auto& entry : registry.known_workspaces()) {
    PersistedKnownWorkspace stored{display_path(entry.root_path()), entry.display_name(), std::nullopt};
    if (entry.last_opened_at()) stored.last_opened_at = entry.last_opened_at()->to_string();
    persisted.known_workspaces.push_back(std::move(stored));
  }
  // The whole text exists before the writer is called, so a serialization failure leaves the
  // stored file untouched.
  const auto text = serialize_persisted_workspace_registry(persisted);
  if (!text) return infrastructure(fmt::format("failed to serialize workspace registry: {}", text.error()));
  return writer_.write_bytes(home_.registry_file(), *text);
}

}  // namespace qv::filesystem
