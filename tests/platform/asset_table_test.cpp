/*
 * Checks how web files are served from a table of Brotli-compressed blocks: path lookup, decoding,
 * content types and the content security policy. The fixture compresses a few short texts and
 * lists them under paths, one block cut short on purpose. serve_asset tries page fallbacks for a
 * request, while find_asset takes only the exact path, and for both a block that does not decode
 * counts as missing.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "platform/assets/asset_table.hpp"

namespace qv::platform {
namespace {

// The encoder takes the buffer's capacity in size and writes the real length back into it, so the
// final resize cuts off the unused rest.
std::string compress(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table shaped like the build's: sorted paths, two entries sharing one block.
class AssetTableTest : public ::testing::Test {
 protected:
  // The blocks stay above entries_, because members are built in the order they are declared and
  // entries_ is filled from them.
  std::string index_ = compress("<!doctype html><div id=\"root\"></div>");
  std::string script_ = compress("console.log('main');");
  // Two bytes are only the start of the stream, so decoding cannot reach its end.
  std::string broken_ = compress("lost").substr(0, 2);
  std::string about_ = compress("<p>about</p>");
  std::vector<AssetEntry> entries_ = {
      {"/about.html", about_},
      {"/assets/broken-AAAAAAAA.js", broken_},
      {"/assets/copy-BBBBBBBB.js", script_},
      {"/assets/index-e3s229cK.js", script_},
      {"/docs/index.html", about_},
      {"/index.html", index_},
  };
  std::vector<std::string_view> hashes_ = {"'sha256-abc='", "'sha256-def='"};
  AssetTable table_{entries_, hashes_};
};

TEST_F(AssetTableTest, ServesPathsWithThePageFallbacks) {
  struct Case {
    std::string request;
    std::string served;
  };
  // A missing leading slash is added, "/about" finds its .html page, "/docs" finds the index in
  // its directory, and an unknown path such as "/settings" gets the start page.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/index-e3s229cK.js", "/assets/index-e3s229cK.js"},
      {"assets/index-e3s229cK.js", "/assets/index-e3s229cK.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/settings", "/index.html"},
      // A block that does not decode counts as missing, so the start page answers.
      {"/assets/broken-AAAAAAAA.js", "/index.html"},
  };
  for (const auto& [request, served] : cases) {
    const auto asset = serve_asset(table_, request);
    ASSERT_TRUE(asset.has_value()) << request;
    EXPECT_EQ(asset->path, served) << request;
  }
}

TEST_F(AssetTableTest, SharedBlocksDecodeToTheSameBytesAndCarryTheirTypes) {
  const auto main = serve_asset(table_, "/assets/index-e3s229cK.js");
  const auto copy = serve_asset(table_, "/assets/copy-BBBBBBBB.js");
  ASSERT_TRUE(main && copy);
  EXPECT_EQ(main->bytes, "console.log('main');");
  EXPECT_EQ(copy->bytes, main->bytes);
  EXPECT_EQ(main->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_asset(table_, "/")->content_type, "text/html; charset=utf-8");
  // The file extension is matched without regard to case.
  EXPECT_EQ(content_type_for("/assets/KaTeX_Main-Regular-abc.WOFF2"), "font/woff2");
  EXPECT_EQ(content_type_for("/assets/picture-abc.png"), "image/png");
  // The dot belongs to the directory name, so the file has no extension and gets the general
  // binary type.
  EXPECT_EQ(content_type_for("/assets.d/noextension"), "application/octet-stream");
}

TEST_F(AssetTableTest, LookupIsExactAndRejectsStreamsThatDoNotDecodeCompletely) {
  // No slash is added and no case is folded here, unlike the slash that serve_asset supplies.
  EXPECT_FALSE(find_asset(table_, "index.html").has_value());
  EXPECT_FALSE(find_asset(table_, "/INDEX.HTML").has_value());
  EXPECT_FALSE(find_asset(table_, "/assets/broken-AAAAAAAA.js").has_value());
  // The stream must end where the input ends, so extra bytes after a complete stream are refused.
  EXPECT_FALSE(brotli_decompress(index_ + "trailing").has_value());
  EXPECT_EQ(brotli_decompress(index_), "<!doctype html><div id=\"root\"></div>");
  // Without entries even the start page is missing, so the last fallback gives nothing.
  const AssetTable empty{};
  EXPECT_FALSE(serve_asset(empty, "/").has_value());
}

TEST_F(AssetTableTest, PolicyAllowsOnlyOwnAndHashedScripts) {
  const auto policy = content_security_policy(table_);
  // The hashes follow 'self' in table order, separated by spaces, and a semicolon closes the
  // directive.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc=' 'sha256-def=';"), std::string::npos) << policy;
  // The page loads no web address at all, images included: a web image the
  // user let in comes through the program as a data URL.
  for (const char* directive : {"default-src 'self'", "object-src 'none'", "base-uri 'none'",
                                "img-src 'self' data: blob:;", "connect-src 'self';"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("http:"), std::string::npos);
  EXPECT_EQ(policy.find("https:"), std::string::npos);
  // This finds the keyword only directly after 'self' in script-src, so its use in another
  // directive would not fail here.
  EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

}  // namespace
}  // namespace qv::platform
