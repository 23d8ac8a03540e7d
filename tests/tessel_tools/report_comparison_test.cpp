/*
 * Tests parse_earlier_report, which reads a report in text or JSON Lines form back into its header
 * and per-phase figures. It also tests the --baseline comparison that the built program prints
 * from that report on standard error. Parser errors are checked message by message. The comparison
 * runs end to end on a two-phase fixture, with timings masked so that only the table's shape, the
 * regression verdict and the exit codes are compared. Status 0 means compared, 3 a regression
 * under --fail-on-regression, 1 an unusable baseline, and 2 a usage error.
 */
#include "tessel_tools/report_comparison.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_support/run_program.hpp"
#include "tessel_tools/loading.hpp"

namespace tessel_tools {
namespace {

using test_support::data_path;
using test_support::run_replay;
using test_support::write_temp_file;

// Besides the header and two phase lines, it holds a transfer line, a tile dump and a blank line,
// all of which the parser must skip. Phase 9 carries only the four keys a comparison reads, and
// the snapshot path contains a space.
const char* const kTextReport =
    "snapshot=some dir/s.json tiles=4 phases=2 warmup=0 iterations=3 repeatAware=false\n"
    "phase=5 logicalTile=3 transfer=0 Receive cycles=56..120 memoryEnd=125 address=0x10000 words=128\n"
    "phase=5 logicalTile=3\n"
    "word+0 cycles=0..0 Return\n"
    "\n"
    "phase=5 transfers=3 destinations=5 initialHorizonCycles=125 horizonCycles=125 endpointLowerBoundCycles=64 "
    "lowerBoundGapCycles=61 neighborhoodImprovements=0 rowWords=29 maximumRowWords=9 scheduleCodegenMinMs=0.135 "
    "scheduleCodegenMedianMs=0.140 scheduleCodegenP95Ms=0.150 scheduleCodegenMaxMs=0.150 validationMedianMs=0.047 "
    "invariants=PASS\n"
    "phase=9 horizonCycles=180 rowWords=10 scheduleCodegenMedianMs=2.500\n"
    "totalMs=0.338\n";

// The same figures in JSON Lines form, with an activity object and a blank line that must also be
// skipped.
const char* const kJsonReport =
    "{\"type\":\"header\",\"snapshot\":\"some dir/s.json\",\"tiles\":4,\"phases\":2,\"warmup\":0,\"iterations\":3,"
    "\"repeatAware\":false}\n"
    "{\"type\":\"activity\",\"phase\":5,\"logicalTile\":3}\n"
    "{\"type\":\"phase\",\"phase\":5,\"horizonCycles\":125,\"rowWords\":29,\"scheduleCodegenMedianMs\":0.14}\n"
    "\n"
    "{\"type\":\"phase\",\"phase\":9,\"horizonCycles\":180,\"rowWords\":10,\"scheduleCodegenMedianMs\":2.5}\n"
    "{\"type\":\"total\",\"totalMs\":0.338}\n";

TEST(ReportComparison, ReadsTextAndJsonReports) {
  for (const char* report : {kTextReport, kJsonReport}) {
    SCOPED_TRACE(report);
    auto parsed = parse_earlier_report(report);
    // ASSERT ends the test on failure, so the dereferences below never run on an error.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->snapshot, "some dir/s.json");
    EXPECT_EQ(parsed->tiles, 4u);
    EXPECT_EQ(parsed->iterations, 3u);
    EXPECT_FALSE(parsed->repeat_aware);
    ASSERT_EQ(parsed->phases.size(), 2u);
    EXPECT_EQ(parsed->phases[0].phase, 5u);
    EXPECT_EQ(parsed->phases[0].horizon_cycles, 125u);
    EXPECT_EQ(parsed->phases[0].row_words, 29u);
    // 0.140 in the text form and 0.14 in the JSON form must parse to the same double.
    EXPECT_DOUBLE_EQ(parsed->phases[0].schedule_codegen_median_ms, 0.14);
    EXPECT_EQ(parsed->phases[1].phase, 9u);
    EXPECT_DOUBLE_EQ(parsed->phases[1].schedule_codegen_median_ms, 2.5);
  }
}

TEST(ReportComparison, RejectsWhatIsNotAReport) {
  struct Case {
    std::string text, error;
  };
  const std::string header = "snapshot=s.json tiles=4 phases=1 warmup=0 iterations=1 repeatAware=true\n";
  const std::string json_header =
      "{\"type\":\"header\",\"snapshot\":\"s\",\"tiles\":4,\"phases\":1,\"warmup\":0,\"iterations\":1,"
      "\"repeatAware\":true}\n";
  const Case cases[] = {
      {"", "no report header line (snapshot=...)"},
      {"phase=1 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=1.0\n", "no report header line (snapshot=...)"},
      {"snapshot=s.json phases=1\n", "line 1: header has no tiles"},
      {"snapshot=s.json tiles=4 iterations=1 repeatAware=maybe\n", "line 1: malformed header line"},
      {header + "phase=1 horizonCycles=3\n", "line 2: phase line has no rowWords"},
      {header + "phase=1 horizonCycles=-3 rowWords=2 scheduleCodegenMedianMs=1.0\n", "line 2: malformed phase line"},
      {header + "phase=1 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=fast\n", "line 2: malformed phase line"},
      {header + "phase=4294967296 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=1\n",
       "line 2: malformed phase line"},
      {header + "phase=1 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=1\n"
                "phase=1 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=1\n",
       "line 3: phase 1 appears twice"},
      {"{\"type\":\"phase\"", "line 1: The JSON document has an improper structure: missing or superfluous commas, "
                               "braces, missing keys, etc."},
      {"{\"tiles\":4}\n", "line 1: object has no \"type\" string"},
      {json_header + "{\"type\":\"phase\",\"phase\":1,\"rowWords\":2,\"scheduleCodegenMedianMs\":1}\n",
       "line 2: key horizonCycles: The JSON field referenced does not exist in this object."},
      {json_header + "{\"type\":\"phase\",\"phase\":1,\"horizonCycles\":\"3\",\"rowWords\":2,"
                     "\"scheduleCodegenMedianMs\":1}\n",
       "line 2: key horizonCycles: The JSON element does not have the requested type."},
      {json_header + "{\"type\":\"total\"} {}\n", "line 2: The JSON document has an improper structure: missing or "
                                                   "superfluous commas, braces, missing keys, etc."},
      {"{\"type\":\"total\",\"totalMs\":1}\n", "no report header object"},
      // Durations that no report holds, in both forms.
      {header + "phase=1 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=nan\n",
       "line 2: scheduleCodegenMedianMs nan is not a duration in milliseconds (finite, 0 or more)"},
      {header + "phase=1 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=inf\n",
       "line 2: scheduleCodegenMedianMs inf is not a duration in milliseconds (finite, 0 or more)"},
      {header + "phase=1 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=-0.5\n",
       "line 2: scheduleCodegenMedianMs -0.5 is not a duration in milliseconds (finite, 0 or more)"},
      {header + "phase=1 horizonCycles=3 rowWords=2 scheduleCodegenMedianMs=1e308\n",
       "line 2: scheduleCodegenMedianMs 1e308 is not a duration in milliseconds (finite, 0 or more)"},
      {json_header + "{\"type\":\"phase\",\"phase\":1,\"horizonCycles\":3,\"rowWords\":2,"
                     "\"scheduleCodegenMedianMs\":-1}\n",
       "line 2: scheduleCodegenMedianMs -1 is not a duration in milliseconds (finite, 0 or more)"},
      {json_header + "{\"type\":\"phase\",\"phase\":1,\"horizonCycles\":3,\"rowWords\":2,"
                     "\"scheduleCodegenMedianMs\":1e308}\n",
       "line 2: scheduleCodegenMedianMs 1e+308 is not a duration in milliseconds (finite, 0 or more)"},
      {"\xEF\xBB\xBF" + header, "line 1: unexpected UTF-8 byte-order mark"},
      {"\xEF\xBB\xBF" + json_header, "line 1: unexpected UTF-8 byte-order mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_earlier_report(c.text);
    // ASSERT_FALSE keeps error() from being read on a result that parsed.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// Timings and percentages masked, and with them the column widths they set.
std::string mask_timings(const std::string& text) {
  // Every decimal number, with an optional sign and percent sign, and every n/a become T, and runs
  // of spaces collapse to one, so differing figure widths no longer shift the column padding being
  // compared. Integers such as cycle and word counts stay visible.
  return std::regex_replace(std::regex_replace(text, std::regex("[-+]?[0-9]+\\.[0-9]+%?|n/a"), "T"),
                            std::regex(" +"), " ");
}

std::string fingerprint_of(const std::string& path) {
  // Reads the snapshot's bytes in binary mode, so the fingerprint matches the one the program
  // reports for the same file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return content_fingerprint(text.str());
}

// A baseline with a larger horizon for phase 5, a smaller row count for phase 9 and a phase the
// run does not have.
TEST(ReportComparison, ComparesPhasesAndFailsOnRegressionOnlyWhenAsked) {
  // The fixture gives phase 5 horizon 125 and rowWords 29, and phase 9 horizon 180 and rowWords
  // 10, as the expected table shows.
  const std::string snapshot = data_path("tools_two_phases.json");
  const std::string baseline = write_temp_file(
      "baseline.txt",
      "snapshot=old.json tiles=4 phases=3 warmup=0 iterations=1 repeatAware=true\n"
      "phase=5 horizonCycles=130 rowWords=29 scheduleCodegenMedianMs=0.100\n"
      "phase=9 horizonCycles=180 rowWords=8 scheduleCodegenMedianMs=0.100\n"
      "phase=11 horizonCycles=1 rowWords=1 scheduleCodegenMedianMs=0.100\n");
  // The text baseline names old.json and holds no fingerprint, so only the note appears and no
  // warning about a different snapshot. Only phase 9's rowWords growing from 8 to 10 counts as a
  // regression; phase 5's smaller horizon does not, and phase 11 is only reported as missing.
  const std::string expected =
      "Comparison with baseline " + baseline + "\n"
      "  old: snapshot=old.json tiles=4 warmup=0 iterations=1 repeatAware=true\n"
      "  new: snapshot=" + snapshot + " tiles=4 warmup=0 iterations=1 repeatAware=true fingerprint=" +
      fingerprint_of(snapshot) + "\n"
      "Note: the baseline names another snapshot path and carries no content fingerprint (a text report); "
      "whether it is the same snapshot cannot be told\n"
      "       horizonCycles     rowWords        scheduleCodegenMedianMs\n"
      "phase  old  new  change  old  new  change    old    new  change\n"
      "5      130  125    T  29   29    T  T  T    T\n"
      "9      180  180    T   8   10   T  T  T    T\n"
      "Only in the baseline: phase 11\n"
      "Regression: phase 9 rowWords grew from 8 to 10\n";

  const auto plain = run_replay({snapshot});
  const auto compared = run_replay({snapshot, "--baseline", baseline});
  // Without --fail-on-regression the regression is only reported: the exit is 0, and standard
  // output equals the plain report apart from its timings.
  EXPECT_EQ(compared.status, 0);
  EXPECT_EQ(std::regex_replace(compared.out, std::regex("Ms=[0-9.]+"), ""),
            std::regex_replace(plain.out, std::regex("Ms=[0-9.]+"), ""));
  EXPECT_EQ(mask_timings(compared.err), mask_timings(expected)) << compared.err;
  // Each change is (new - old) / old: (125 - 130) / 130 = -3.85%, printed with one decimal as
  // -3.8%, and (10 - 8) / 8 = +25.0%.
  EXPECT_NE(compared.err.find("-3.8%"), std::string::npos) << "horizon 130 -> 125";
  EXPECT_NE(compared.err.find("+25.0%"), std::string::npos) << "rowWords 8 -> 10";

  const auto failing = run_replay({snapshot, "--baseline", baseline, "--fail-on-regression"});
  // The same comparison exits 3 once --fail-on-regression is given, with standard error unchanged.
  EXPECT_EQ(failing.status, 3);
  EXPECT_EQ(mask_timings(failing.err), mask_timings(expected));

  // A baseline of this very run, in either format, passes and lists a phase only in the run.
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    // The earlier run keeps only phase 5, so the full run finds phase 9 only in itself; this is
    // not a regression, and the run still exits 0.
    const auto earlier = run_replay({snapshot, "--phase", "5", "--report-format", format});
    const std::string path = write_temp_file(std::string("same.") + format, earlier.out);
    const auto again = run_replay({snapshot, "--baseline", path, "--fail-on-regression"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("Only in this run: phase 9\n"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("Regression"), std::string::npos);
  }
}

// Each bad baseline exits 1 with nothing on standard output, because the baseline is read before
// the report header is printed; a directory fails already at open. --fail-on-regression without
// --baseline is a usage error with status 2.
TEST(ReportComparison, UnreadableBaselineFailsBeforeTheHeader) {
  const std::string snapshot = data_path("tools_two_phases.json");
  const std::string garbage = write_temp_file("garbage.txt", "hello\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{snapshot, "--baseline", "/nonexistent/b.txt"},
       "Error: open baseline /nonexistent/b.txt\n\nCaused by:\n    No such file or directory\n"},
      {{snapshot, "--baseline", garbage},
       "Error: parse baseline " + garbage + "\n\nCaused by:\n    no report header line (snapshot=...)\n"},
      {{snapshot, "--baseline", "/"}, "Error: open baseline /\n\nCaused by:\n    Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const auto run = run_replay(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  const auto usage = run_replay({snapshot, "--fail-on-regression"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--fail-on-regression requires --baseline"), std::string::npos);
}

// A baseline of other work is named before the table, and --fail-on-regression refuses it unless
// --accept-different-baseline is given; then the regression is judged as usual.
TEST(ReportComparison, DifferentWorkIsStatedAndRefused) {
  // Each baseline describes either other work (another fingerprint, tile count or Repeat handling)
  // or the same work. Every one of them has phase 9 rowWords below the run's 10, so every case
  // regresses.
  const std::string snapshot = data_path("tools_two_phases.json");
  const auto json = run_replay({snapshot, "--report-format", "json"});
  ASSERT_EQ(json.status, 0);
  // The JSON Lines header carries the snapshot's fingerprint; an edited copy of it differs.
  const std::string fingerprint = fingerprint_of(snapshot);
  // The fingerprint is the last field of the JSON header object.
  ASSERT_NE(json.out.find(",\"snapshotFingerprint\":\"" + fingerprint + "\"}"), std::string::npos) << json.out;
  const std::string other_content =
      std::regex_replace(json.out, std::regex(fingerprint), "fnv1a64w:0000000000000000");
  // Phase 9's rowWords shrunk in the baseline, so that the run regresses against it.
  const std::string regressing_json =
      std::regex_replace(other_content, std::regex("(\"phase\":9,.*\"rowWords\":)[0-9]+"), "$011");
  // Left open after repeatAware= so that each case appends true or false.
  const std::string header = "snapshot=" + snapshot + " tiles=4 phases=2 warmup=0 iterations=1 repeatAware=";
  const std::string phases =
      "phase=5 horizonCycles=125 rowWords=29 scheduleCodegenMedianMs=0.100\n"
      "phase=9 horizonCycles=180 rowWords=8 scheduleCodegenMedianMs=0.100\n";
  struct Case {
    const char* name;
    std::string baseline;
    std::string warning;  // empty: the baseline describes the same work
  };
  const Case cases[] = {
      {"other content", regressing_json,
       "Warning: the baseline was made from a different snapshot: content fingerprint fnv1a64w:0000000000000000, "
       "now " + fingerprint + "\n"},
      {"other tile count", std::regex_replace(header, std::regex("tiles=4"), "tiles=8") + "true\n" + phases,
       "Warning: the baseline was made from a different snapshot: 8 tiles, now 4\n"},
      {"other Repeat handling", header + "false\n" + phases,
       "Warning: the baseline was made with other run settings: repeatAware=false, now true\n"},
      {"same work", header + "true\n" + phases, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_temp_file("other-work.txt", c.baseline);
    const auto compared = run_replay({snapshot, "--baseline", path});
    EXPECT_EQ(compared.status, 0);
    const std::size_t table = compared.err.find("horizonCycles");
    if (c.warning.empty()) {
      EXPECT_EQ(compared.err.find("Warning"), std::string::npos) << compared.err;
    } else {
      // The warning must come before the table, whose first line holds horizonCycles.
      EXPECT_LT(compared.err.find(c.warning), table) << compared.err;
    }
    const auto strict = run_replay({snapshot, "--baseline", path, "--fail-on-regression"});
    if (c.warning.empty()) {
      // The same work, with rowWords growing from 8 to 10, exits 3.
      EXPECT_EQ(strict.status, 3) << strict.err;
    } else {
      EXPECT_EQ(strict.status, 1);
      // substr(9) drops the nine-character "Warning: " prefix, leaving the reason that must follow
      // Caused by.
      EXPECT_NE(strict.err.find("Error: --fail-on-regression refuses a baseline that does not describe the same "
                                "work\n\nCaused by:\n    " + c.warning.substr(9)),
                std::string::npos)
          << strict.err;
    }
    const auto accepted =
        run_replay({snapshot, "--baseline", path, "--fail-on-regression", "--accept-different-baseline"});
    // With the refusal waived, every case is judged on its figures and exits 3.
    EXPECT_EQ(accepted.status, 3) << accepted.err;
  }
}

// With --phase, baseline phases that were not selected are not missing; CPU times of a JSON Lines
// baseline get their own columns.
TEST(ReportComparison, SelectedPhasesAndCpuTimes) {
  const std::string snapshot = data_path("tools_two_phases.json");
  // The baseline is a full JSON Lines run, so it holds both phases and their CPU times.
  const std::string path = write_temp_file("all.jsonl", run_replay({snapshot, "--report-format", "json"}).out);
  const auto selected = run_replay({snapshot, "--phase", "9", "--baseline", path});
  EXPECT_EQ(selected.status, 0);
  // Phase 5 is in the baseline but was not selected, so it is not listed as missing. The
  // CPU-median column name ends a table header line because a JSON Lines baseline supplies CPU
  // columns.
  EXPECT_EQ(selected.err.find("Only in the baseline"), std::string::npos) << selected.err;
  EXPECT_NE(selected.err.find("scheduleCodegenCpuMedianMs\n"), std::string::npos) << selected.err;
  const auto all = run_replay({snapshot, "--phase", "9", "--baseline", path, "--report-format", "json"});
  EXPECT_EQ(all.err.find("Only in the baseline"), std::string::npos) << all.err;
  // Without --phase a baseline phase the run does not have is missing.
  const std::string more = write_temp_file(
      "more.txt", "snapshot=" + snapshot + " tiles=4 phases=2 warmup=0 iterations=1 repeatAware=true\n"
      "phase=5 horizonCycles=125 rowWords=29 scheduleCodegenMedianMs=0.100\n"
      "phase=12 horizonCycles=180 rowWords=10 scheduleCodegenMedianMs=0.100\n");
  // Phase 12 is reported as missing without --phase, but with --phase 5 it was not selected, so it
  // is left out.
  EXPECT_NE(run_replay({snapshot, "--baseline", more}).err.find("Only in the baseline: phase 12\n"), std::string::npos);
  EXPECT_EQ(run_replay({snapshot, "--phase", "5", "--baseline", more}).err.find("Only in the baseline"),
            std::string::npos);
}

}  // namespace
}  // namespace tessel_tools
