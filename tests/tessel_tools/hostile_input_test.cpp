// The program on hostile snapshots, run as a user runs it: tens of megabytes of junk, deep nesting,
// huge tokens. Each is answered quickly, with exit status 1 and a parse error naming the file, or
// read as the valid snapshot it is.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "test_support/run_program.hpp"

namespace {

using test_support::run_replay;
using test_support::write_temp_file;

constexpr std::size_t kMegabyte = 1 << 20;

// Deterministic bytes of every value, as a corrupted or foreign file would hold.
std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

std::string repeated(std::size_t count, char c) { return std::string(count, c); }

const std::string kHead = R"({"schema_version": 3, "tile_count": 1, "phases": [])";

TEST(HostileInput, IsRejectedQuicklyWithAParseError) {
  struct Case {
    const char* name;
    std::string text;
    std::string cause;  // the whole "Caused by:" line
  };
  const Case cases[] = {
      {"30 MB of random bytes", random_bytes(30 * kMegabyte), "invalid UTF-8 at line 1 column 1"},
      {"30 MB of letters after a field", R"({"schema_version": 3 )" + repeated(30 * kMegabyte, 'x') + "}",
       "expected `,` or `}` at line 1 column 22"},
      {"a million levels of nesting in a skipped field",
       kHead + R"(, "note": )" + repeated(kMegabyte, '[') + repeated(kMegabyte, ']') + "}",
       "recursion limit exceeded at line 1 column 189"},
      {"30 MB of opening brackets", repeated(30 * kMegabyte, '['), "invalid type: sequence, expected u32 at line 1 column 2"},
      {"an unterminated 30 MB string", kHead + R"(, "note": ")" + repeated(30 * kMegabyte, 'a'),
       "unterminated string at line 1 column 62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_temp_file("hostile.json", c.text);
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_replay({path});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: parse " + path + "\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_LT(elapsed, std::chrono::seconds(20));
  }
}

TEST(HostileInput, LongSkippedValuesAreReadInFull) {
  const std::string note = R"(, "note": ")" + repeated(20 * kMegabyte, 'a') + R"(", )";
  const std::string key = "\"" + repeated(20 * kMegabyte, 'k') + R"(": [1, 2.5, null])";
  const std::string path = write_temp_file("long.json", kHead + note + key + "}");
  const auto run = run_replay({path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// The largest iteration count is accepted; the first failing run ends it, with nothing allocated for
// the runs that never happen.
TEST(HostileInput, HugeIterationCountRunsUntilTheFirstFailure) {
  const auto run = run_replay({test_support::data_path("tools_failing_second_phase.json"), "--phase", "9",
                               "--iterations", "18446744073709551615"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: tile address 0x100000 is not encodable\n"
            "  phase: 9 (1 of 1 selected, timed run 1 of 18446744073709551615)\n"
            "  transfer: 0 (from tile 3 to tiles 0, 1; 8 words, Word32)\n");
}

// What the program says about hostile values reaches standard error escaped, one line per line of
// message, and bounded, whatever the input holds.
TEST(HostileInput, MessagesQuoteInputEscapedAndBounded) {
  const std::string head = R"({"schema_version":3,"tile_count":2,"phases":[{"phase":1,"transfers":[[0,[4096],[[1,8192]],)";
  struct Case {
    const char* name;
    std::string tail;  // the transfer's words and width, and the rest of the document
    std::string cause;
  };
  const Case cases[] = {
      {"terminal controls and a forged line", R"(4,"\u001b[2J\u001b[31mOWNED\nError: fake second line"]]}]})",
       "unknown variant `\\u{1b}[2J\\u{1b}[31mOWNED\\nError: fake second line`, expected `Word32` or `Paired64` "
       "at line 1 column 93"},
      {"raw NUL", R"(4,"Word\u000032"]]}]})",
       "unknown variant `Word\\u{0}32`, expected `Word32` or `Paired64` at line 1 column 93"},
      {"10 MB width", "4,\"" + repeated(10 * kMegabyte, 'W') + "\"]]}]}",
       "unknown variant `" + repeated(256, 'W') +
           "... (10485760 bytes)`, expected `Word32` or `Paired64` at line 1 column 93"},
      {"1 MB digit token", repeated(kMegabyte, '9') + ",\"Word32\"]]}]}",
       "invalid value: integer `" + repeated(256, '9') + "... (1048576 bytes)`, expected u32 at line 1 column 91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_temp_file("quoted.json", head + c.tail);
    const auto run = run_replay({path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: parse " + path + "\n\nCaused by:\n    " + c.cause + "\n");
  }
}

// A path is any bytes: the header stays one line (and can be read back as a baseline), and the
// messages that name the path stay one line each.
TEST(HostileInput, PathsWithControlCharacters) {
  const std::string path = write_temp_file("line\nbreak \x1b[31m\xff.json", test_support::read_file(
                                                                             test_support::data_path("replay.json")));
  const std::string shown = path.substr(0, path.rfind('/') + 1) + "line\\nbreak \\u{1b}[31m\\x{ff}.json";
  const auto run = run_replay({path, "--phase", "7"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("snapshot=" + shown + " tiles=8 phases=1 ")) << run.out;

  const std::string report = write_temp_file("report\n.txt", run.out);
  const auto compared = run_replay({path, "--phase", "7", "--baseline", report});
  EXPECT_EQ(compared.status, 0) << compared.err;
  EXPECT_NE(compared.err.find("  old: snapshot=" + shown + " tiles=8"), std::string::npos) << compared.err;

  const auto missing = run_replay({path + "\nError: fake"});
  EXPECT_EQ(missing.err, "Error: open " + shown + "\\nError: fake\n\nCaused by:\n    No such file or directory\n");
}

}  // namespace
