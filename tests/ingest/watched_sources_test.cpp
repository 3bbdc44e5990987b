#include <gtest/gtest.h>

#include "ingest/commands/watched_source_commands.hpp"

namespace qv::ingest {
namespace {

TEST(DeriveFolderPath, TextBeforeTheLastSlash) {
  const struct {
    const char* path;
    std::optional<std::string> folder;
  } cases[] = {
      {"notes/a/b.md", "notes/a"},
      {"notes/b.md", "notes"},
      {"b.md", std::nullopt},
      {"/b.md", std::nullopt},
      {"", std::nullopt},
      {"notes/a/", "notes/a"},
      {"//b.md", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_folder_path(c.path), c.folder) << c.path;
}

}  // namespace
}  // namespace qv::ingest
