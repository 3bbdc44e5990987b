/*
 * Checks that command output is previewed on one line: empty text becomes a dash, line feeds are
 * escaped, and long text loses its middle.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm/infrastructure/command_output_preview.hpp"

namespace qv::llm {
namespace {

TEST(CommandOutputPreview, EscapesLineFeedsAndShortensLongTextsByCharacters) {
  EXPECT_EQ(preview_command_output(""), "-");
  EXPECT_EQ(preview_command_output("a\nb\r\n"), "a\\nb\r\\n");
  const std::string exact(1200, 'x');
  EXPECT_EQ(preview_command_output(exact), exact);
  // The total is 1205 characters. With 600 kept at each end, five are omitted; the final line feed
  // counts once.
  std::string long_text = std::string(600, 'a');
  for (int i = 0; i < 5; ++i) long_text += "\xc3\xa9";  // five two-byte characters in the middle
  long_text += std::string(599, 'b') + "\n";
  const auto preview = preview_command_output(long_text);
  EXPECT_EQ(preview, std::string(600, 'a') + "...[5 chars omitted]..." + std::string(599, 'b') + "\\n");
}

}  // namespace
}  // namespace qv::llm
