#pragma once

#include <filesystem>

#include "shared/infrastructure/file_access.hpp"

namespace qv::filesystem {

// The file helpers live in the kernel, which the settings file shares; this
// area keeps using them under its own names.
using shared::FilePresence;
using shared::kInvalidUtf8Text;
using shared::probe_file;
using shared::read_file_bytes;
using shared::system_error_text;

// True when the path names a directory, following symbolic links; any error counts as no.
bool is_existing_directory(const std::filesystem::path& path);

}  // namespace qv::filesystem
