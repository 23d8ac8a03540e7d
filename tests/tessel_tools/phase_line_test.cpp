/*
 * Checks that one phase's figures give the same keys in the same order in the text line and the
 * JSON Lines object, so scripts can read either by key. The text form rounds each duration to
 * three decimals, while the JSON form keeps the shortest number that reads back exactly. The CPU
 * times appear only in JSON, after the invariants verdict.
 */
#include "tessel_tools/phase_line.hpp"

#include <gtest/gtest.h>

namespace tessel_tools {
namespace {

// Scripts read both lines by their keys and in this order; the CPU times are in JSON Lines only,
// after the verdict.
TEST(PhaseLine, BothFormatsInFieldOrder) {
  // The values tell the two forms apart: 1500.0004 is 1500.000 in text but stays as it is in JSON,
  // 1500.0 prints as 1500, and 0.0000125 is 0.000 in text but 1.25e-05 in JSON.
  PhaseFigures f{7, 3, 5, 130, 125, 64, 61, 2, 29, 9, 0.1234567, 0.25, 1500.0, 1500.0004, 0.0000125};
  f.schedule_codegen_cpu_min_ms = 0.1;
  f.schedule_codegen_cpu_median_ms = 0.2;
  f.schedule_codegen_cpu_p95_ms = 3;
  f.schedule_codegen_cpu_max_ms = 1e-9;
  EXPECT_EQ(phase_line(f),
            "phase=7 transfers=3 destinations=5 initialHorizonCycles=130 horizonCycles=125 endpointLowerBoundCycles=64 "
            "lowerBoundGapCycles=61 neighborhoodImprovements=2 rowWords=29 maximumRowWords=9 "
            "scheduleCodegenMinMs=0.123 scheduleCodegenMedianMs=0.250 scheduleCodegenP95Ms=1500.000 "
            "scheduleCodegenMaxMs=1500.000 validationMedianMs=0.000 invariants=PASS\n");
  EXPECT_EQ(json_phase_line(f),
            "{\"type\":\"phase\",\"phase\":7,\"transfers\":3,\"destinations\":5,\"initialHorizonCycles\":130,"
            "\"horizonCycles\":125,\"endpointLowerBoundCycles\":64,\"lowerBoundGapCycles\":61,"
            "\"neighborhoodImprovements\":2,\"rowWords\":29,\"maximumRowWords\":9,\"scheduleCodegenMinMs\":0.1234567,"
            "\"scheduleCodegenMedianMs\":0.25,\"scheduleCodegenP95Ms\":1500,\"scheduleCodegenMaxMs\":1500.0004,"
            "\"validationMedianMs\":1.25e-05,\"invariants\":\"PASS\",\"scheduleCodegenCpuMinMs\":0.1,"
            "\"scheduleCodegenCpuMedianMs\":0.2,\"scheduleCodegenCpuP95Ms\":3,\"scheduleCodegenCpuMaxMs\":1e-09}\n");
}

}  // namespace
}  // namespace tessel_tools
