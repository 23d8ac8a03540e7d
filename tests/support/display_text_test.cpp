#include "support/display_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

TEST(DisplayText, EscapesWhatCouldSteerATerminal) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"examples/small.json", "examples/small.json"},
      {"dir with blanks/\xc3\xa9t\xc3\xa9 \\ \"x\".json", "dir with blanks/\xc3\xa9t\xc3\xa9 \\ \"x\".json"},
      {"\x1b[2J\x1b[31mOWNED", "\\u{1b}[2J\\u{1b}[31mOWNED"},
      {"a\nError: fake second line", "a\\nError: fake second line"},
      {std::string("nul\0here\r\t\x7f", 11), "nul\\u{0}here\\r\\t\\u{7f}"},
      {"\xc2\x9b" "31m", "\\u{9b}31m"},                        // C1 control sequence introducer
      {"abc\xe2\x80\xae" "cba", "abc\\u{202e}cba"},            // right-to-left override
      {"bad \xff\xc3 utf8 \xed\xa0\x80", "bad \\x{ff}\\x{c3} utf8 \\x{ed}\\x{a0}\\x{80}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(display_text(c.text), c.shown);
  }
  // With the third argument true, quotes and backslashes are escaped too, so each of the three
  // special characters after "say " gains a backslash.
  EXPECT_EQ(display_text("say \"\\\"", kDisplayLimit, true), "say \\\"\\\\\\\"");
}

TEST(DisplayText, CutsLongInputWithItsLength) {
  EXPECT_EQ(display_text(std::string(256, 'a')), std::string(256, 'a'));
  // The default cut falls at 256 bytes: 256 bytes pass whole, and 10 << 20 bytes keep 256 and
  // report 10485760.
  EXPECT_EQ(display_text(std::string(10 << 20, '7')), std::string(256, '7') + "... (10485760 bytes)");
  // An escape or a multi-byte character is never split.
  const std::string escapes(100, '\x1b');
  // Six-byte escapes: three take 18 bytes, and a fourth would pass the limit of 20.
  EXPECT_EQ(display_text(escapes, 20), "\\u{1b}\\u{1b}\\u{1b}... (100 bytes)");
  // The second two-byte character would end at byte 4, past the limit of 3.
  EXPECT_EQ(display_text("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9... (4 bytes)");
  EXPECT_EQ(display_path(std::string(4096, 'p')), std::string(4096, 'p'));
}

}  // namespace
}  // namespace support
