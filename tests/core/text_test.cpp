/*
 * Checks the helpers that bound and escape text before it is shown. clipText and outsideText keep
 * the front of a text and append its full length, outputTail keeps the end, and escapeControls
 * makes control characters visible. Limits are counted in bytes, and the marker added on a cut
 * comes on top of the limit. The tables place inputs at the limit, just past it and with a
 * two-byte character across the cut.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(OutsideText, ClipKeepsShortTextAndNamesTheFullLength) {
  EXPECT_EQ(clipText("short", 10), "short");
  EXPECT_EQ(clipText("0123456789", 10), "0123456789");
  EXPECT_EQ(clipText("0123456789A", 10), "0123456789... (11 bytes)");
  // Never cut inside a UTF-8 sequence: "é" is two bytes at 9 and 10.
  EXPECT_EQ(clipText("012345678\xc3\xa9xyz", 10), "012345678... (14 bytes)");
  const std::string big(20 << 20, 'x');
  const std::string clipped = clipText(big);
  EXPECT_EQ(clipped.size(), kMaxOutsideTextInLog + std::string("... (20971520 bytes)").size());
}

TEST(OutsideText, OutputTailKeepsTheLastLinesWithinBounds) {
  struct Case {
    std::string in;
    size_t lines, bytes;
    std::string out;
  } cases[] = {
      {"", 2, 100, ""},
      {"E: held package\n", 2, 100, "E: held package\n"},
      {"a\nb\n", 2, 100, "a\nb\n"},
      {"a\nb\nc\n", 2, 100, "...\nb\nc\n"},
      {"a\nb\nc", 2, 100, "...\nb\nc"},
      {"\n\nlast\n", 2, 100, "...\n\nlast\n"},
      {"one long line", 5, 4, "...\nline"},
      // Never from inside a UTF-8 sequence: "é" is two bytes.
      {"x\xc3\xa9t", 5, 2, "...\nt"},
  };
  // With a limit of 2 bytes the tail of "x\xc3\xa9t" would begin at \xa9, the second half of a
  // character, so the start moves forward to "t".
  for (const auto& c : cases) EXPECT_EQ(outputTail(c.in, c.lines, c.bytes), c.out) << c.in;
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "Get:" + std::to_string(i) + " http://mirror/debian pkg\n";
  const std::string tail = outputTail(big);
  // The 4 extra bytes are the "...\n" marker in front of the tail.
  EXPECT_LE(tail.size(), 4096u + 4);
  EXPECT_TRUE(tail.ends_with("Get:99999 http://mirror/debian pkg\n"));
}

// Server text in a log line: one line whatever it holds, and bounded.
TEST(OutsideText, OutsideTextIsEscapedAndClipped) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"plain", 10, "plain"},
      {"a\nb", 10, "a\\nb"},
      {"0123456789", 10, "0123456789"},
      {"0123456789A", 10, "0123456789... (11 bytes)"},
      // The escapes count against the limit.
      {"\n\n\n\n\n\n", 10, "\\n\\n\\n\\n\\n... (6 bytes)"},
      {"x\n2026/01/01 00:00:00 FORGED", 12, "x\\n2026/01/0... (28 bytes)"},
      // Never cut inside a UTF-8 sequence, in the source or the result.
      {"012345678\xc3\xa9xyz", 10, "012345678... (14 bytes)"},
      {"\t1234567\xc3\xa9", 10, "\\t1234567... (10 bytes)"},
  };
  // The limit applies to the escaped text, but the number in brackets is the source length. For
  // "\t1234567\xc3\xa9" the escaped tab and seven digits take 9 bytes, the next character would
  // make 11, so the cut falls at 9 and the note says 10.
  for (const auto& c : cases) EXPECT_EQ(outsideText(c.in, c.limit), c.out) << c.in;

  std::string big(20 << 20, '\n');
  const std::string shown = outsideText(big);
  std::string escapedHalf;
  // Each newline becomes two bytes, so half as many of them fill the limit exactly.
  for (size_t i = 0; i < kMaxOutsideTextInLog / 2; ++i) escapedHalf += "\\n";
  EXPECT_EQ(shown, escapedHalf + "... (20971520 bytes)");
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  EXPECT_EQ(shown.size(), kMaxOutsideTextInLog + std::string("... (20971520 bytes)").size());
}

TEST(OutsideText, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text é", "plain text é"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvora
