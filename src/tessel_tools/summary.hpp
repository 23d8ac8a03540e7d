#pragma once
// The --summary table: the replayed phases ranked by median scheduling time and by horizon / lower
// bound, with totals.

#include <cstdint>
#include <string>
#include <vector>

#include "tessel_tools/report.hpp"

namespace tessel_tools {

// A phase that failed under --keep-going.
struct PhaseFailure {
  std::uint32_t phase = 0;
  std::string message;
};

std::string summary_text(const std::vector<PhaseFigures>& phases, const std::vector<PhaseFailure>& failures,
                         Duration total, Duration total_cpu);

// {"type":"summary",...}: the totals and both rankings as arrays of phase IDs.
std::string json_summary_line(const std::vector<PhaseFigures>& phases, const std::vector<PhaseFailure>& failures,
                              Duration total, Duration total_cpu);

}  // namespace tessel_tools
