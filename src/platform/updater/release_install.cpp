#include "platform/updater/release_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <random>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/child_process.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::platform {

namespace {

namespace fs = std::filesystem;
using shared::DomainError;

constexpr std::string_view kProgramPath = "bin/quorvellin";

std::unexpected<DomainError> refused(std::string why) {
  return std::unexpected(DomainError::validation(fmt::format("the update archive was refused: {}", why)));
}

// What a release.json says, or why it cannot be read.
std::expected<ReleaseFileFields, std::string> read_release_file(const fs::path& file) {
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  if (!fs::is_regular_file(status)) return std::unexpected(fmt::format("it holds no {}", kReleaseFileName));
  const auto size = fs::file_size(file, error);
  if (error) return std::unexpected(fmt::format("its {} cannot be read: {}", kReleaseFileName, error.message()));
  if (size > kMaxReleaseFileBytes) {
    return std::unexpected(fmt::format("its {} is larger than {} KiB", kReleaseFileName, kMaxReleaseFileBytes / 1024));
  }
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) {
    return std::unexpected(fmt::format("its {} cannot be read: {}", kReleaseFileName, std::strerror(errno)));
  }
  std::string text(kMaxReleaseFileBytes + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), stream));
  std::fclose(stream);
  if (text.size() > kMaxReleaseFileBytes) {
    return std::unexpected(fmt::format("its {} is larger than {} KiB", kReleaseFileName, kMaxReleaseFileBytes / 1024));
  }
  auto parsed = parse_release_file(text);
  if (!parsed) return std::unexpected(fmt::format("its {} {}", kReleaseFileName, parsed.error()));
  return parsed;
}

std::optional<std::string> release_file_version(const fs::path& file) {
  auto read = read_release_file(file);
  if (!read) return std::nullopt;
  return read->version;
}

// A name inside the archive's folder: relative, without "." or ".." parts
// (a leading "./" aside). Empty for the folder itself.
std::optional<fs::path> inside_name(std::string_view raw) {
  while (raw.starts_with("./")) raw.remove_prefix(2);
  while (raw.ends_with('/')) raw.remove_suffix(1);
  if (raw == "." || raw.empty()) return fs::path();
  const fs::path name(raw);
  if (name.is_absolute()) return std::nullopt;
  for (const auto& part : name) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  }
  return name;
}

// A symbolic link stays inside when its target is relative, climbs only at its
// start (so no ".." follows a part that may itself be a link) and does not
// climb above the folder from where the link lies.
bool link_stays_inside(const fs::path& link_name, std::string_view target) {
  if (target.empty()) return false;
  const fs::path path(target);
  if (path.is_absolute()) return false;
  auto depth = static_cast<long>(std::distance(link_name.begin(), link_name.end())) - 1;
  bool descending = false;
  for (const auto& part : path) {
    if (part == "..") {
      if (descending || --depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      descending = true;
    }
  }
  return true;
}

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}", device());
}

// libarchive leaves the error text unset for some failures (a truncated
// stream, a header it gave up on); say so rather than format a null pointer.
std::string archive_reason(archive* handle) {
  const char* reason = archive_error_string(handle);
  return reason != nullptr ? reason : "no reason given";
}

struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};

struct ArchiveWriter {
  archive* handle = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(handle); }
};

shared::Result<void> unpack(std::string_view bytes, const fs::path& destination) {
  ArchiveReader reader;
  ArchiveWriter writer;
  if (reader.handle == nullptr || writer.handle == nullptr) return shared::broken("libarchive could not start");
  archive_read_support_format_tar(reader.handle);
  archive_read_support_filter_gzip(reader.handle);
  archive_read_support_filter_xz(reader.handle);
  archive_read_support_filter_zstd(reader.handle);
  archive_read_support_filter_bzip2(reader.handle);
  if (archive_read_open_memory(reader.handle, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return refused(fmt::format("it is not a release archive ({})", archive_reason(reader.handle)));
  }
  // Names were checked above and are made absolute below the destination, so
  // libarchive's own refusal of absolute names stays off; its refusal of ".."
  // and of writing through links stays on.
  archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                    ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                    ARCHIVE_EXTRACT_NO_OVERWRITE);

  std::uint64_t unpacked = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      return refused(fmt::format("it cannot be read ({})", archive_reason(reader.handle)));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string shown = raw_name == nullptr ? "" : raw_name;
    const auto name = inside_name(shown);
    if (!name) return refused(fmt::format("the entry '{}' leads outside its folder", shown));
    if (name->empty()) continue;

    const auto type = archive_entry_filetype(entry);
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      const auto target = inside_name(hard);
      if (!target || target->empty()) return refused(fmt::format("the link '{}' leads outside its folder", shown));
      archive_entry_set_hardlink(entry, (destination / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*name, target)) {
        return refused(fmt::format("the link '{}' leads outside its folder", shown));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refused(fmt::format("the entry '{}' is neither a file, a folder nor a link", shown));
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      unpacked += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (unpacked > kMaxUnpackedReleaseBytes) return refused("it unpacks to more than 4 GiB");
    }
    archive_entry_set_pathname(entry, (destination / *name).c_str());
    // Nobody's id and no set-id, sticky or group- and world-writable bits.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

    if (archive_write_header(writer.handle, entry) < ARCHIVE_WARN) {
      return refused(fmt::format("the entry '{}' cannot be written ({})", shown, archive_reason(writer.handle)));
    }
    if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int read = archive_read_data_block(reader.handle, &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) {
          return refused(fmt::format("the entry '{}' cannot be read ({})", shown, archive_reason(reader.handle)));
        }
        if (archive_write_data_block(writer.handle, block, size, offset) < ARCHIVE_WARN) {
          return shared::broken(
              fmt::format("the entry '{}' cannot be written: {}", shown, archive_reason(writer.handle)));
        }
      }
    }
    if (archive_write_finish_entry(writer.handle) < ARCHIVE_WARN) {
      return shared::broken(fmt::format("the entry '{}' cannot be written: {}", shown, archive_reason(writer.handle)));
    }
  }
  if (archive_write_close(writer.handle) != ARCHIVE_OK) {
    return shared::broken(fmt::format("the update could not be unpacked: {}", archive_reason(writer.handle)));
  }
  return {};
}

// The first bytes of a file: enough for an ELF identification and machine.
std::optional<std::string> file_head(const fs::path& path) {
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return std::nullopt;
  std::string head(20, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), stream));
  std::fclose(stream);
  return head;
}

// An ELF's class, byte order and machine (e_machine, read in its byte order).
std::optional<std::tuple<unsigned char, unsigned char, unsigned>> elf_kind(std::string_view head) {
  if (head.size() < 20 || !head.starts_with("\x7F"
                                            "ELF"))
    return std::nullopt;
  const auto byte = [&head](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  const unsigned machine = byte(5) == 2 ? (byte(18) << 8) | byte(19) : byte(18) | (byte(19) << 8);
  return std::tuple{byte(4), byte(5), machine};
}

// The new program must start on this machine: an ELF built for the machine
// the running program was built for (same class, byte order and machine), or
// a script its interpreter runs.
std::expected<void, std::string> check_program_machine(const fs::path& program) {
  const auto head = file_head(program);
  if (!head) return std::unexpected(fmt::format("its program '{}' cannot be read", kProgramPath));
  if (head->starts_with("#!")) return {};
  const auto kind = elf_kind(*head);
  if (!kind)
    return std::unexpected(fmt::format("its program '{}' is not a program this machine can start", kProgramPath));
  const auto running = file_head("/proc/self/exe");
  const auto running_kind = running ? elf_kind(*running) : std::nullopt;
  if (!running_kind || *kind != *running_kind) {
    return std::unexpected(fmt::format("its program '{}' is built for another machine", kProgramPath));
  }
  return {};
}

// The new program must be the version its release.json names: one that says
// it is older would start, be offered the same release and refuse it at every
// check. It is asked with "--version" (the archive's signature was verified,
// and this is the program the next start runs), with a short deadline.
std::expected<void, std::string> check_program_version(const fs::path& program, const std::string& version) {
  shared::ChildProcessCommand command;
  command.program = program;
  command.arguments = {"--version"};
  command.timeout = std::chrono::seconds(10);
  command.output_limit = 4096;
  command.working_directory = program.parent_path();
  const auto output = shared::run_child_process(command);
  if (!output || output->timed_out || output->output_limit_exceeded || output->exit_code != 0) {
    return std::unexpected(fmt::format("its program '{}' does not report its version", kProgramPath));
  }
  const auto text = shared::to_valid_utf8_lossy(output->standard_output);
  auto reported = std::string(shared::trim_white_space(text));
  if (reported == version) return {};
  if (reported.size() > 64) {
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(reported[cut]) & 0xC0) == 0x80) --cut;
    reported = reported.substr(0, cut) + "...";
  }
  return std::unexpected(
      fmt::format("its program '{}' reports version '{}', not '{}'", kProgramPath, reported, version));
}

// fsync of one file or folder, without following a link.
std::expected<void, std::string> sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(std::string(std::strerror(error)));
  return {};
}

// Every file and folder of an unpacked tree (links aside), folders last.
std::expected<void, std::string> sync_tree(const fs::path& root) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->is_symlink(kind_error)) continue;
    if (auto synced = sync_path(it->path()); !synced) return synced;
  }
  if (error) return std::unexpected(error.message());
  return sync_path(root);
}

// Removes a folder this installation made, saying so when it cannot.
void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) shared::report("[updater] could not remove '{}': {}", path.string(), error.message());
}

}  // namespace

std::expected<ReleaseFileFields, std::string> parse_release_file(std::string_view text) {
  const auto parsed = shared::parse_json_strict(text);
  if (!parsed) return std::unexpected(fmt::format("is not valid JSON ({})", parsed.error()));
  if (!parsed->is_object()) return std::unexpected(std::string("is not a JSON object"));
  ReleaseFileFields fields;
  for (const auto& [key, slot] : {std::pair{"version", &fields.version}, std::pair{"target", &fields.target}}) {
    const auto found = parsed->find(key);
    if (found == parsed->end()) continue;
    if (!found->is_string()) return std::unexpected(fmt::format("has a '{}' that is not a text", key));
    *slot = found->get<std::string>();
  }
  return fields;
}

std::error_code rename_into_place(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  return error;
}

std::optional<ReleaseInstall> find_release_install(const fs::path& executable) {
  std::error_code error;
  const fs::path program = fs::weakly_canonical(executable, error);
  if (error || program.filename() != "quorvellin" || program.parent_path().filename() != "bin") return std::nullopt;
  const fs::path version_dir = program.parent_path().parent_path();
  const fs::path prefix = version_dir.parent_path();
  const auto version = release_file_version(version_dir / kReleaseFileName);
  if (!version || *version != version_dir.filename().string()) return std::nullopt;
  const fs::path current = prefix / kCurrentLinkName;
  if (!fs::is_symlink(fs::symlink_status(current, error))) return std::nullopt;
  if (fs::canonical(current, error) != version_dir || error) return std::nullopt;
  return ReleaseInstall{prefix, version_dir, *version};
}

shared::Result<fs::path> install_release_archive(const ReleaseInstall& install, std::string_view archive,
                                                 const std::string& version, std::string_view target_platform,
                                                 const ReplaceLink& replace) {
  if (!inside_name(version) || inside_name(version)->empty() ||
      std::distance(fs::path(version).begin(), fs::path(version).end()) != 1 || version == kCurrentLinkName) {
    return refused(fmt::format("'{}' cannot name a version folder", version));
  }
  const fs::path target = install.prefix / version;
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error)) && fs::equivalent(target, install.version_dir, error)) {
    return refused(fmt::format("version '{}' is the one running", version));
  }

  // Everything is unpacked beside the versions first and moved into place only
  // once it is complete, so a refused or broken archive leaves no version behind.
  std::string staging_template = (install.prefix / fmt::format(".unpacking-{}-XXXXXX", version)).string();
  if (mkdtemp(staging_template.data()) == nullptr) {
    return shared::broken(
        fmt::format("could not make a folder in '{}': {}", install.prefix.string(), std::strerror(errno)));
  }
  const fs::path staging(staging_template);
  if (auto unpacked = unpack(archive, staging); !unpacked) {
    remove_quietly(staging);
    return std::unexpected(unpacked.error());
  }
  const auto program_status = fs::symlink_status(staging / kProgramPath, error);
  if (!fs::is_regular_file(program_status) ||
      (program_status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    remove_quietly(staging);
    return refused(fmt::format("it holds no program '{}'", kProgramPath));
  }
  const auto release_file = read_release_file(staging / kReleaseFileName);
  if (!release_file) {
    remove_quietly(staging);
    return refused(release_file.error());
  }
  if (release_file->version != version) {
    remove_quietly(staging);
    return refused(fmt::format("its {} does not name version '{}'", kReleaseFileName, version));
  }
  // A release built for another machine could not start: it is refused before
  // anything changes, by what it says and by what its program is.
  if (release_file->target != target_platform) {
    remove_quietly(staging);
    return refused(fmt::format("its {} names the target '{}', not '{}'", kReleaseFileName,
                               release_file->target.value_or(""), target_platform));
  }
  if (auto machine = check_program_machine(staging / kProgramPath); !machine) {
    remove_quietly(staging);
    return refused(machine.error());
  }
  if (auto reported = check_program_version(staging / kProgramPath, version); !reported) {
    remove_quietly(staging);
    return refused(reported.error());
  }
  // The new version's folder gets the mode of the one running (others of a
  // shared install keep reading it), and everything is on disk before the switch.
  std::error_code mode_error;
  const auto running_mode = fs::status(install.version_dir, mode_error).permissions();
  const auto folder_mode = mode_error
                               ? (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec)
                               : running_mode & (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(staging, folder_mode | fs::perms::owner_all, mode_error);
  if (mode_error) {
    remove_quietly(staging);
    return shared::broken(fmt::format("could not set the mode of version '{}': {}", version, mode_error.message()));
  }
  if (auto synced = sync_tree(staging); !synced) {
    remove_quietly(staging);
    return shared::broken(fmt::format("could not write version '{}' to disk: {}", version, synced.error()));
  }

  // A folder of this version left by an earlier attempt is not the one running
  // (checked above): it gives way to the fresh copy.
  if (fs::exists(fs::symlink_status(target, error))) remove_quietly(target);
  if (fs::rename(staging, target, error); error) {
    remove_quietly(staging);
    return shared::broken(fmt::format("could not move version '{}' into place: {}", version, error.message()));
  }

  const fs::path link = install.prefix / fmt::format(".current-{}", random_suffix());
  std::error_code swapped;
  fs::create_symlink(version, link, swapped);
  // The moved folder's name and the new link are on disk before the switch.
  if (!swapped) {
    if (auto synced = sync_path(install.prefix); !synced) swapped = std::error_code(errno, std::generic_category());
  }
  if (!swapped) swapped = replace(link, install.prefix / kCurrentLinkName);
  if (swapped) {
    fs::remove(link, error);
    remove_quietly(target);
    return shared::broken(
        fmt::format("could not switch '{}' to version '{}': {}", kCurrentLinkName, version, swapped.message()));
  }
  // The switch is made; a flush that fails only risks the previous link after a crash.
  (void)sync_path(install.prefix);
  return install.prefix / kCurrentLinkName / kProgramPath;
}

std::size_t remove_stale_staging(const fs::path& prefix) {
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(prefix, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    std::error_code kind_error;
    const auto status = it->symlink_status(kind_error);
    if (kind_error) continue;
    const bool staging = name.starts_with(".unpacking-") && fs::is_directory(status);
    const bool link = name.starts_with(".current-") && fs::is_symlink(status);
    const bool download = name.starts_with(".download-") && fs::is_regular_file(status);
    if (!staging && !link && !download) continue;
    remove_quietly(it->path());
    ++removed;
  }
  return removed;
}

}  // namespace qv::platform
