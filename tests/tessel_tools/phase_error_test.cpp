// Errors inside a phase: the unchanged first line, the place below it, the JSON Lines record and
// --keep-going, on the built program.

#include "tessel_tools/phase_error.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test_support/run_program.hpp"

namespace tessel_tools {
namespace {

using test_support::data_path;
using test_support::run_replay;

// The known encoder rejections, each from its minimal snapshot (the README shows the same ones).
TEST(PhaseError, KnownRejectionsNameTheirPlace) {
  struct Case {
    const char* snapshot;
    const char* err;
  };
  const Case cases[] = {
      {"rejected-initial-send-control.json",
       "Error: exchange schedule is not encodable: unencodable initial send control\n"
       "  phase: 5 (1 of 1 selected, timed run 1 of 1)\n"
       "  tile: 0 (sends transfer 0; receives transfer 0)\n"},
      {"rejected-paired-coincident-controls.json",
       "Error: exchange schedule is not encodable: paired receive coincident controls\n"
       "  phase: 5 (1 of 1 selected, timed run 1 of 1)\n"
       "  tile: 12\n"
       "  transfer: 0 (from tile 0 to tiles 12, 13; 130 words, Paired64)\n"},
      {"rejected-receiver-set.json",
       "Error: invalid multicast receiver set\n"
       "  phase: 5 (1 of 1 selected, timed run 1 of 1)\n"
       "  transfer: 0 (from tile 0 to tile 4; 128 words, Paired64)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot);
    const auto run = run_replay({data_path(c.snapshot)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;  // the header alone
  }
  // A warm-up run fails first, and says so.
  const auto warm = run_replay({data_path("rejected-receiver-set.json"), "--warmup", "2"});
  EXPECT_NE(warm.err.find("  phase: 5 (1 of 1 selected, warm-up run 1 of 2)\n"), std::string::npos) << warm.err;
}

TEST(PhaseError, JsonLinesCarryAnErrorRecord) {
  const auto run = run_replay({data_path("rejected-paired-coincident-controls.json"), "--report-format", "json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: exchange schedule is not encodable: paired receive coincident controls\n"));
  const std::string last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
  EXPECT_EQ(last,
            "{\"type\":\"error\",\"message\":\"exchange schedule is not encodable: paired receive coincident "
            "controls\",\"phase\":5,\"position\":1,\"phases\":1,\"run\":\"timed run 1 of 1\",\"tile\":12,"
            "\"transfer\":0,\"transferText\":\"from tile 0 to tiles 12, 13; 130 words, Paired64\"}\n");
}

// Phase 2 of three fails: the other two are replayed, the failure gets its line and the run exits 1.
TEST(PhaseError, KeepGoingReplaysEveryPhase) {
  const std::string snapshot = data_path("keep_going.json");
  const auto stopped = run_replay({snapshot});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(std::count(stopped.out.begin(), stopped.out.end(), '\n'), 2);  // header and phase 1

  const auto text = run_replay({snapshot, "--keep-going"});
  EXPECT_EQ(text.status, 1);
  const std::regex expected(
      "snapshot=\\S+ tiles=16 phases=3 [^\n]*\n"
      "phase=1 transfers=2 [^\n]*invariants=PASS\n"
      "phase=2 error=\"exchange schedule is not encodable: paired receive coincident controls\"\n"
      "phase=3 transfers=1 [^\n]*invariants=PASS\n"
      "totalMs=[0-9.]+\n");
  EXPECT_TRUE(std::regex_match(text.out, expected)) << text.out;
  EXPECT_EQ(text.err,
            "Error: exchange schedule is not encodable: paired receive coincident controls\n"
            "  phase: 2 (2 of 3 selected, timed run 1 of 1)\n"
            "  tile: 12\n"
            "  transfer: 1 (from tile 0 to tiles 12, 13; 130 words, Paired64)\n"
            "Error: 1 of 3 selected phases failed: phase 2\n");

  const auto json = run_replay({snapshot, "--keep-going", "--report-format", "json"});
  EXPECT_EQ(json.status, 1);
  std::vector<std::string> types;
  const std::regex type("\\{\"type\":\"([a-z]+)\"");
  for (std::sregex_iterator it(json.out.begin(), json.out.end(), type), end; it != end; ++it)
    types.push_back((*it)[1]);
  EXPECT_EQ(types, (std::vector<std::string>{"header", "phase", "error", "phase", "total"}));

  // A report with a failed phase still serves as a baseline; the failed phase is missing from it.
  const std::string baseline = test_support::write_temp_file("keep-going.txt", text.out);
  const auto compared = run_replay({data_path("keep_going.json"), "--phase", "1", "--baseline", baseline});
  EXPECT_EQ(compared.status, 0) << compared.err;
}

TEST(PhaseError, ErrorLineEscapesTheMessage) {
  EXPECT_EQ(phase_error_line(4, "a \"quoted\" \\ text\nnext"), "phase=4 error=\"a \\\"quoted\\\" \\\\ text\\nnext\"\n");
  EXPECT_EQ(json_error_line(RunError{"open x", {"No such file"}}),
            "{\"type\":\"error\",\"message\":\"open x\",\"causes\":[\"No such file\"]}\n");
}

}  // namespace
}  // namespace tessel_tools
