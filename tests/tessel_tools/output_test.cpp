// Standard output that fails: every write is checked, the first failure ends the run with its reason
// and exit status 1, and a run whose reader has gone stops at once instead of replaying every phase.

#include "tessel_tools/output.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "test_support/run_program.hpp"

namespace tessel_tools {
namespace {

using test_support::data_path;
using test_support::run_replay;
using test_support::StandardOutput;

TEST(Output, FailedWritesEndTheRun) {
  struct Case {
    const char* name;
    StandardOutput out;
    std::vector<std::string> options;
    std::string err;
  };
  const std::string full = "Error: write report: No space left on device\n";
  const Case cases[] = {
      {"full device", StandardOutput::Full, {}, full},
      {"full device, JSON Lines", StandardOutput::Full, {"--report-format", "json"}, full},
      {"full device, tile dump", StandardOutput::Full, {"--dump-tile", "1"}, full},
      {"closed", StandardOutput::Closed, {}, "Error: write report: Bad file descriptor\n"},
      // Without the check this replays every phase (thousands of iterations) into the void.
      {"reader gone", StandardOutput::BrokenPipe, {"--iterations", "10000"}, "Error: write report: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{data_path("../../examples/small.json")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = run_replay(args, {.out = c.out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Output, HelpAndVersionOnAFullDeviceFail) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const auto run = run_replay({option}, {.out = StandardOutput::Full});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: write standard output: No space left on device\n");
  }
}

// A closed standard output must not lend its descriptor to a file the program opens: the trace
// would receive the report.
TEST(Output, ClosedStandardOutputIsNotReusedForTheTrace) {
  const std::string trace = test_support::write_temp_file("closed-stdout.trace.json", "");
  const auto run = run_replay({data_path("tools_two_phases.json"), "--trace", trace}, {.out = StandardOutput::Closed});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: write report: Bad file descriptor\n");
  EXPECT_EQ(test_support::read_file(trace).find("snapshot="), std::string::npos);
}

TEST(Output, WriteReportsTheSystemsReason) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const auto written = write_and_flush(full, "phase=12 transfers=3\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No space left on device");
  std::fclose(full);
  std::FILE* file = std::tmpfile();
  EXPECT_TRUE(write_and_flush(file, "phase=12\n"));
  std::fclose(file);
}

}  // namespace
}  // namespace tessel_tools
