/*
 * Makes random temporary file names and recognises them by form alone. Both sides share the prefix
 * and suffix, but the 16 lowercase hex digits are spelled out in each, so change them together.
 */
#include "workspace/domain/atomic_writer.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <random>
#include <thread>

namespace qv::workspace {

namespace {

constexpr std::string_view kTemporaryPrefix = ".quorvellin-";
constexpr std::string_view kTemporarySuffix = ".tmp";

}  // namespace

std::string writer_temporary_name() {
  // One generator per thread needs no lock; the thread id in the seed helps keep threads apart.
  thread_local std::mt19937_64 generator{
      std::random_device{}() ^ static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
  return fmt::format("{}{:016x}{}", kTemporaryPrefix, generator(), kTemporarySuffix);
}

bool is_writer_temporary_name(const std::filesystem::path& path) {
  return is_writer_temporary_file_name(path.filename().native());
}

bool is_writer_temporary_file_name(std::string_view name) {
  // 12 + 16 + 4 = 32 characters, so the digits cannot overlap the suffix.
  if (name.size() != kTemporaryPrefix.size() + 16 + kTemporarySuffix.size()) return false;
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view digits = name.substr(kTemporaryPrefix.size(), 16);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace qv::workspace
