/*
 * Writes small files into a temporary directory and checks the data URL, or the error text, that
 * the image loader returns for each path. A file is served when its extension and leading bytes
 * both pass, and the bytes alone pick the MIME type in the URL. The tests also pin the order of
 * the refusals, the exact size limit and the base64 encoding that the URLs are built from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "notes/commands/local_image_commands.hpp"
#include "support/temp_dir.hpp"

namespace qv::notes::commands {
namespace {

namespace fs = std::filesystem;

// These eight bytes encode to iVBORw0KGgo=, two full groups of three and a rest of two, hence the
// single padding sign.
const std::string kPng("\x89PNG\r\n\x1A\n", 8);

class LocalImageTest : public ::testing::Test {
 protected:
  fs::path write(std::string_view name, std::string_view bytes) {
    const fs::path path = dir_ / name;
    test::write_file(path, bytes);
    return path;
  }
  // An unexpected success comes back as "ok: " and the first 30 characters, so a mismatch prints a
  // short text and not a whole encoded file.
  std::string error_of(const std::string& path) {
    auto url = load_local_image_data_url_with_path(path);
    return url ? std::string("ok: ") + url->substr(0, 30) : url.error().message();
  }
  test::TempDir dir_;
};

TEST_F(LocalImageTest, ServesTheTypeTheBytesBeginWith) {
  const fs::path png = write("a.png", kPng);
  // The spaces and the newline around the path must be trimmed before the file is opened.
  EXPECT_EQ(load_local_image_data_url_with_path("  " + png.string() + "\n").value(),
            "data:image/png;base64,iVBORw0KGgo=");
  // The name says image, the bytes say which one.
  const fs::path jpeg_named_png = write("b.png", "\xFF\xD8\xFF\xE0rest");
  EXPECT_EQ(load_local_image_data_url_with_path(jpeg_named_png.string()).value(),
            "data:image/jpeg;base64,/9j/4HJlc3Q=");
  // Covers three tolerances at once: an upper-case extension, a UTF-8 byte order mark and a blank
  // before the XML declaration.
  const fs::path svg = write("c.SVG", "\xEF\xBB\xBF <?xml version=\"1.0\"?>\n<svg xmlns=\"x\"/>");
  EXPECT_THAT(load_local_image_data_url_with_path(svg.string()).value(), ::testing::StartsWith("data:image/svg+xml;"));
  fs::create_symlink(png, dir_ / "link.png");
  EXPECT_EQ(load_local_image_data_url_with_path((dir_ / "link.png").string()).value(),
            "data:image/png;base64,iVBORw0KGgo=");
}

TEST_F(LocalImageTest, RefusalsInTheOrderOfTheChecks) {
  const std::string png_text_named = write("x.txt", kPng).string();
  const std::string no_extension = write("image", kPng).string();
  const std::string unknown = write("x.qqq", kPng).string();
  const std::string not_an_image = write("fake.png", "hello, not a picture").string();
  const std::string one_byte = write("x.png", "a").string();
  // Both too large and of an unsupported type; the size message expected below proves that the
  // size is checked first.
  const std::string big_unsupported = write("big.txt", std::string(kLocalImageSizeLimit + 1, 'x')).string();
  fs::create_directories(dir_ / "folder.png");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"   ", "local image path must not be empty"},
      {"images/a.png", "local image path must be absolute"},
      {(dir_ / "missing.png").string(), "failed to inspect local image '" + (dir_ / "missing.png").string() +
                                            "': No such file or directory (os error 2)"},
      {(dir_ / "folder.png").string(), "local image path must reference a file"},
      {big_unsupported, "local image is too large to preview"},
      {png_text_named, "local image mime is not supported"},
      {no_extension, "local image mime is not supported"},
      {unknown, "local image mime is not supported"},
      {not_an_image, "local image mime is not supported"},
      {one_byte, "local image mime is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.path), c.message) << c.path;
  // This variant reports an error code where the other one reports a message.
  EXPECT_EQ(load_local_image_data_url("images/a.png").error(), "validation.request.invalid");
  EXPECT_EQ(load_local_image_data_url((dir_ / "missing.png").string()).error(), "filesystem.access_failed");
}

TEST_F(LocalImageTest, TheSizeLimitIsInclusive) {
  std::string bytes = kPng;
  // Padding with zeros keeps the signature at the front, so the type check still passes.
  bytes.resize(kLocalImageSizeLimit, '\0');
  const fs::path at_limit = write("limit.png", bytes);
  const auto url = load_local_image_data_url_with_path(at_limit.string());
  ASSERT_TRUE(url.has_value());
  // Base64 turns each started group of three bytes into four characters: 8 bytes give (8 + 2) / 3
  // * 4 = 12.
  EXPECT_EQ(url->size(), std::string("data:image/png;base64,").size() + (kLocalImageSizeLimit + 2) / 3 * 4);
  bytes.push_back('\0');
  EXPECT_EQ(error_of(write("over.png", bytes).string()), "local image is too large to preview");
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  // The lengths cover each remainder modulo 3, and FB FF reaches the two symbols + and / of the
  // standard alphabet.
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

}  // namespace
}  // namespace qv::notes::commands
