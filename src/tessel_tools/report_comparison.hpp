#pragma once
// Comparison of a run with an earlier report of the same kind (text or JSON Lines).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel_tools/arguments.hpp"
#include "tessel_tools/report.hpp"
#include "tessel_tools/run_error.hpp"

namespace tessel_tools {

struct EarlierPhase {
  std::uint32_t phase = 0;
  std::uint64_t horizon_cycles = 0;
  std::uint64_t row_words = 0;
  double schedule_codegen_median_ms = 0;
  std::optional<double> schedule_codegen_cpu_median_ms;  // JSON Lines reports that carry CPU times
};

struct EarlierReport {
  std::string snapshot;
  std::uint64_t tiles = 0;
  std::uint64_t warmup = 0;
  std::uint64_t iterations = 0;
  bool repeat_aware = true;
  std::optional<std::string> fingerprint;  // JSON Lines reports that carry it
  std::vector<EarlierPhase> phases;  // in report order
};

// Reads a report: JSON Lines when its first non-blank character is '{', else the text report.
// Lines that are neither the header nor a phase line (the total, a tile dump) are ignored. The
// error names the line and what is wrong with it.
[[nodiscard]] Result<EarlierReport> parse_earlier_report(std::string_view text);

// Opens, reads and parses the --baseline file: "open baseline {}" or "parse baseline {}" with the
// reason as the cause.
[[nodiscard]] Result<EarlierReport> read_earlier_report(const std::string& path);

struct ReportComparison {
  std::string text;         // the table for standard error
  bool regressed = false;   // some phase's horizonCycles or rowWords grew
  // Why the earlier report does not describe the same work: another snapshot (tile count, content
  // fingerprint) or other output-changing run settings. Empty when it does, as far as can be told.
  std::vector<std::string> mismatches;
};

// Compares the phases of this run with the earlier report's (the --baseline file), phase by phase
// by phase ID. `fingerprint` is this run's snapshot fingerprint. Earlier phases that --phase did not
// select are not missing.
ReportComparison compare_with_earlier_report(const std::string& earlier_path, const EarlierReport& earlier,
                                             const Arguments& args, std::size_t tile_count,
                                             const std::vector<PhaseFigures>& phases,
                                             const std::string& fingerprint = {});

}  // namespace tessel_tools
