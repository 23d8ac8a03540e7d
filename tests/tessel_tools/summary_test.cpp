/*
 * Checks the plain-text and JSON summaries built from per-phase figures and failures: the totals,
 * the time shares, the cost per transfer, the two rankings, and the case with no phases.
 */
#include "tessel_tools/summary.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tessel_tools {
namespace {

// Builds one phase's figures; the gap is horizon minus bound, or zero when the horizon is not
// above the bound, and row words are ten per transfer.
PhaseFigures figures(std::uint32_t phase, std::size_t transfers, std::uint32_t horizon, std::uint32_t bound,
                     double median_ms, double cpu_median_ms) {
  PhaseFigures f;
  f.phase = phase;
  f.transfers = transfers;
  f.horizon_cycles = horizon;
  f.endpoint_lower_bound_cycles = bound;
  f.lower_bound_gap_cycles = horizon > bound ? horizon - bound : 0;
  f.row_words = 10 * transfers;
  f.schedule_codegen_median_ms = median_ms;
  f.schedule_codegen_cpu_median_ms = cpu_median_ms;
  return f;
}

// Phase 2 is the slowest, phase 1 the farthest above its bound; equal values keep report order.
TEST(Summary, RanksByTimeAndByBoundRatio) {
  // Worked numbers: medians of 3, 1 and 1 ms give shares of 60%, 20% and 20%, and 3 ms / 30
  // transfers = 100 µs each; the ratios are 300/100 = 3.0, 1100/1000 = 1.1 and 500/500 = 1.0, and
  // the total 1900/1600 = 1.1875 prints as 1.188. Phases 1 and 3 tie on median and keep that
  // order.
  const std::vector<PhaseFigures> phases = {figures(1, 10, 300, 100, 1.0, 0.5), figures(2, 30, 1100, 1000, 3.0, 2.5),
                                            figures(3, 10, 500, 500, 1.0, 1.0)};
  const std::vector<PhaseFailure> failures = {{4, "invalid multicast receiver set"}};
  const auto total = std::chrono::milliseconds(7);
  const auto cpu = std::chrono::milliseconds(5);
  EXPECT_EQ(summary_text(phases, failures, total, cpu),
            "Summary: 3 phases replayed, 1 failed, 50 transfers; totalMs=7.000 totalCpuMs=5.000\n"
            "By scheduleCodegenMedianMs (one run of each phase):\n"
            "  rank  phase  transfers  medianMs  cpuMedianMs   share  us/transfer\n"
            "     1      2         30     3.000        2.500   60.0%      100.000\n"
            "     2      1         10     1.000        0.500   20.0%      100.000\n"
            "     3      3         10     1.000        1.000   20.0%      100.000\n"
            "        total         50     5.000        4.000  100.0%      100.000\n"
            "By horizonCycles / endpointLowerBoundCycles:\n"
            "  rank  phase  horizonCycles  bound  ratio  gap  rowWords\n"
            "     1      1            300    100  3.000  200       100\n"
            "     2      2           1100   1000  1.100  100       300\n"
            "     3      3            500    500  1.000    0       100\n"
            "        total           1900   1600  1.188  300       500\n"
            "Failed: phase 4: invalid multicast receiver set\n");
  // The JSON line repeats these totals, prints whole-number values without decimals and lists both
  // rankings as phase numbers.
  EXPECT_EQ(json_summary_line(phases, failures, total, cpu),
            "{\"type\":\"summary\",\"phases\":3,\"failedPhases\":[4],\"transfers\":50,\"horizonCycles\":1900,"
            "\"endpointLowerBoundCycles\":1600,\"rowWords\":500,\"scheduleCodegenMedianMs\":5,"
            "\"scheduleCodegenCpuMedianMs\":4,\"totalMs\":7,\"totalCpuMs\":5,\"byScheduleCodegenMedianMs\":[2,1,3],"
            "\"byHorizonPerBound\":[1,2,3]}\n");
}

// With no phases and no failures only the summary line remains, with no failed count and no
// tables.
TEST(Summary, NoPhases) {
  EXPECT_EQ(summary_text({}, {}, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)),
            "Summary: 0 phases replayed, 0 transfers; totalMs=0.000 totalCpuMs=0.000\n");
}

}  // namespace
}  // namespace tessel_tools
