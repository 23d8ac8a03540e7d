/*
 * Drives run_benchmark over a fixed two-phase snapshot with a scheduler callback that counts
 * calls, perturbs results or passes straight through to schedule_exchange_problem. Each run writes
 * its report into a temporary or custom FILE, which is read back as text and searched by line
 * prefix. The tests pin how often each phase is scheduled, that dumps and the total appear once,
 * that differing generated programs between timed runs abort the run, and that a failed report
 * write stops it.
 */
#include "tessel_tools/run_loop.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tessel_codegen/exchange/phase_entry.hpp"

namespace tessel_tools {
namespace {

using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::ExchangeScheduleTransfer;
using tessel_codegen::exchange::ExchangeItemWidth;

// Both phases carry the same single transfer on a four-tile snapshot, and both are selected in
// order, so every per-phase count below is doubled.
LoadedSnapshot two_phases() {
  LoadedSnapshot loaded;
  loaded.snapshot.schema_version = 3;
  loaded.snapshot.tile_count = 4;
  const ExchangeScheduleTransfer transfer{0, {0x100}, {{1, 0x200}}, 16, ExchangeItemWidth::Word32};
  loaded.snapshot.phases = {ExchangeScheduleProblem{1, {transfer}}, ExchangeScheduleProblem{2, {transfer}}};
  loaded.selected = {0, 1};
  return loaded;
}

struct Captured {
  Result<void> result;
  std::string out;
};

// The report goes to an anonymous temporary file; after the run the file is rewound and read in 4
// KiB chunks until fread returns zero.
Captured run(const Arguments& args, const PhaseScheduler& scheduler) {
  std::FILE* file = std::tmpfile();
  Captured captured{run_benchmark(args, two_phases(), file, scheduler), {}};
  std::rewind(file);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) captured.out.append(buffer, got);
  std::fclose(file);
  return captured;
}

// Counts lines that begin with prefix; a prefix ending in a newline matches only that whole line,
// and a last line without a newline is still checked.
std::size_t count_lines(const std::string& text, const std::string& prefix) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++lines;
    const std::size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(RunLoop, CallsPerPhaseAndOneDumpPerPhase) {
  struct Case {
    std::size_t warmup, iterations, calls;
  };
  // Calls are phases × (warm-ups + iterations): 2 × (2 + 3) = 10 and 2 × (0 + 1) = 2, while the
  // dump and the total still appear once each.
  for (const Case& c : {Case{0, 1, 2}, Case{2, 3, 10}, Case{0, 5, 10}}) {
    SCOPED_TRACE(testing::Message() << c.warmup << " warm-ups, " << c.iterations << " iterations");
    std::size_t calls = 0;
    Arguments args;
    args.warmup = c.warmup;
    args.iterations = c.iterations;
    args.dump_tile = 1;
    auto captured = run(args, [&](std::uint16_t tiles, const ExchangeScheduleProblem& problem) {
      ++calls;
      return tessel_codegen::exchange::schedule_exchange_problem(tiles, problem);
    });
    ASSERT_TRUE(captured.result);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(count_lines(captured.out, "phase=1 logicalTile=1\n"), 1u);
    EXPECT_EQ(count_lines(captured.out, "phase=2 logicalTile=1\n"), 1u);
    EXPECT_EQ(count_lines(captured.out, "phase=1 transfers="), 1u);
    EXPECT_EQ(count_lines(captured.out, "totalMs="), 1u);
  }
}

TEST(RunLoop, OutputMustNotChangeBetweenTimedRuns) {
  Arguments args;
  args.iterations = 3;
  std::size_t calls = 0;
  // Statistics may differ between runs; the generated code may not.
  auto statistics_change = run(args, [&](std::uint16_t tiles, const ExchangeScheduleProblem& problem) {
    auto result = tessel_codegen::exchange::schedule_exchange_problem(tiles, problem);
    if (result) result->neighborhood_improvements = ++calls;
    return result;
  });
  EXPECT_TRUE(statistics_change.result);

  calls = 0;
  auto programs_change = run(args, [&](std::uint16_t tiles, const ExchangeScheduleProblem& problem) {
    auto result = tessel_codegen::exchange::schedule_exchange_problem(tiles, problem);
    // The second call is phase 1's second timed run, so the comparison fails before phase 2 is
    // scheduled, and only the header line has been written by then.
    if (result && ++calls == 2) result->programs[3].push_back(0);
    return result;
  });
  ASSERT_FALSE(programs_change.result);
  EXPECT_EQ(programs_change.result.error().message, "phase 1 scheduler/codegen output changed between identical runs");
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(count_lines(programs_change.out, "snapshot="), 1u);
  EXPECT_EQ(count_lines(programs_change.out, "phase="), 0u);
}

// A disk that fills up after `room` bytes: the write that does not fit stores what fits and fails
// with ENOSPC.
struct FillingDisk {
  std::string written;
  std::size_t room;
};

ssize_t write_to_filling_disk(void* cookie, const char* data, std::size_t size) {
  auto* disk = static_cast<FillingDisk*>(cookie);
  // written never grows past room, so the remaining space cannot go negative; a 50-byte write with
  // 20 bytes left stores 20 and then fails.
  const std::size_t taken = std::min(size, disk->room - disk->written.size());
  disk->written.append(data, taken);
  if (taken < size) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<ssize_t>(taken);
}

// The report is cut where the disk filled up, and the run ends there instead of scheduling the
// remaining phases.
TEST(RunLoop, AFailedReportWriteEndsTheRun) {
  FillingDisk disk{{}, 200};
  std::FILE* out = fopencookie(&disk, "w", {nullptr, write_to_filling_disk, nullptr, nullptr});
  ASSERT_NE(out, nullptr);
  std::size_t calls = 0;
  Arguments args;
  const auto ran = run_benchmark(args, two_phases(), out, [&](std::uint16_t tiles, const ExchangeScheduleProblem& problem) {
    ++calls;
    return tessel_codegen::exchange::schedule_exchange_problem(tiles, problem);
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "write report: No space left on device");
  // A single scheduler call shows the run ended after the first failed write instead of scheduling
  // phase 2; the 200 bytes that fit begin with the header.
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(disk.written.size(), 200u);
  EXPECT_TRUE(disk.written.starts_with("snapshot="));
  std::fclose(out);
}

}  // namespace
}  // namespace tessel_tools
