/*
 * Builds the closing summary of a run in two forms: a text block of two ranked tables, and a
 * single JSON Lines record. Both start from totals_of, which sums every phase's figures, and from
 * by_time and by_ratio, which return index orders into `phases` rather than copies. The text form
 * lays its rows out through table; failed phases are counted and listed, but never ranked or
 * summed.
 */
#include "tessel_tools/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "tessel_tools/explain.hpp"
#include "tessel_tools/json_writer.hpp"

namespace tessel_tools {

namespace {

// Sums over the phases that produced a phase line only, since failed phases are not in `phases`.
// median_ms is a sum of per-phase medians, not a median of the whole run.
struct Totals {
  std::size_t transfers = 0;
  std::uint64_t horizon_cycles = 0;
  std::uint64_t lower_bound_cycles = 0;
  std::uint64_t row_words = 0;
  double median_ms = 0;
  double cpu_median_ms = 0;
};

Totals totals_of(const std::vector<PhaseFigures>& phases) {
  Totals t;
  for (const PhaseFigures& f : phases) {
    t.transfers += f.transfers;
    t.horizon_cycles += f.horizon_cycles;
    t.lower_bound_cycles += f.endpoint_lower_bound_cycles;
    t.row_words += f.row_words;
    t.median_ms += f.schedule_codegen_median_ms;
    t.cpu_median_ms += f.schedule_codegen_cpu_median_ms;
  }
  return t;
}

// The one ratio used both as the by_ratio sort key and as the printed ratio column, so the order
// and the column agree.
double ratio(const PhaseFigures& f) { return horizon_per_bound(f.horizon_cycles, f.endpoint_lower_bound_cycles); }

// Positions of `phases`, slowest first; ties in report order.
std::vector<std::size_t> by_time(const std::vector<PhaseFigures>& phases) {
  // iota fills 0..n-1, and stable_sort with ">" puts the slowest first while keeping equal medians
  // in report order. Example: medians 2.0, 5.0, 2.0 give the order 1, 0, 2.
  std::vector<std::size_t> order(phases.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return phases[a].schedule_codegen_median_ms > phases[b].schedule_codegen_median_ms;
  });
  return order;
}

// Positions of `phases`, farthest above the lower bound first; ties in report order.
std::vector<std::size_t> by_ratio(const std::vector<PhaseFigures>& phases) {
  // The same descending stable order as by_time, keyed on ratio, so phases with equal ratios keep
  // report order.
  std::vector<std::size_t> order(phases.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ratio(phases[a]) > ratio(phases[b]); });
  return order;
}

// Each column is as wide as its heading or its longest cell, and every cell is right-aligned after
// two spaces. Every row is read at each heading column, so rows need at least as many cells as the
// heading. Example: the heading "rank" and cells "1" and "12" give a width of 4, so the lines read
// "  rank" and "     1".
std::string table(const std::vector<std::string>& heading, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(heading.size());
  for (std::size_t c = 0; c < heading.size(); ++c) {
    width[c] = heading[c].size();
    for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) text += fmt::format("{}{:>{}}", c == 0 ? "  " : "  ", cells[c], width[c]);
    return text + "\n";
  };
  std::string out = line(heading);
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace

std::string summary_text(const std::vector<PhaseFigures>& phases, const std::vector<PhaseFailure>& failures,
                         Duration total, Duration total_cpu) {
  const Totals t = totals_of(phases);
  std::string out = fmt::format("Summary: {} phase{} replayed", phases.size(), phases.size() == 1 ? "" : "s");
  if (!failures.empty()) out += fmt::format(", {} failed", failures.size());
  out += fmt::format(", {} transfers; totalMs={:.3f} totalCpuMs={:.3f}\n", t.transfers, duration_ms(total),
                     duration_ms(total_cpu));
  // The tables appear only when some phase was replayed; failures are still listed below.
  if (!phases.empty()) {
    out += "By scheduleCodegenMedianMs (one run of each phase):\n";
    std::vector<std::vector<std::string>> rows;
    std::size_t rank = 0;
    for (std::size_t i : by_time(phases)) {
      const PhaseFigures& f = phases[i];
      // Each phase's part of the summed medians. When every median is 0, the guard prints 0.0%
      // instead of dividing by zero. Example: medians of 3 and 1 ms give 75.0% and 25.0%.
      const double share = t.median_ms > 0 ? f.schedule_codegen_median_ms / t.median_ms * 100.0 : 0.0;
      // The us/transfer column is ms * 1000 / transfers, and a phase with no transfers prints
      // 0.000. Example: 2.5 ms over 500 transfers gives 5.000.
      rows.push_back({std::to_string(++rank), std::to_string(f.phase), std::to_string(f.transfers),
                      fmt::format("{:.3f}", f.schedule_codegen_median_ms),
                      fmt::format("{:.3f}", f.schedule_codegen_cpu_median_ms), fmt::format("{:.1f}%", share),
                      fmt::format("{:.3f}", f.transfers ? f.schedule_codegen_median_ms * 1000.0 / f.transfers : 0.0)});
    }
    rows.push_back({"", "total", std::to_string(t.transfers), fmt::format("{:.3f}", t.median_ms),
                    fmt::format("{:.3f}", t.cpu_median_ms), "100.0%",
                    fmt::format("{:.3f}", t.transfers ? t.median_ms * 1000.0 / t.transfers : 0.0)});
    out += table({"rank", "phase", "transfers", "medianMs", "cpuMedianMs", "share", "us/transfer"}, rows);

    out += "By horizonCycles / endpointLowerBoundCycles:\n";
    rows.clear();
    rank = 0;
    for (std::size_t i : by_ratio(phases)) {
      const PhaseFigures& f = phases[i];
      rows.push_back({std::to_string(++rank), std::to_string(f.phase), std::to_string(f.horizon_cycles),
                      std::to_string(f.endpoint_lower_bound_cycles), fmt::format("{:.3f}", ratio(f)),
                      std::to_string(f.lower_bound_gap_cycles), std::to_string(f.row_words)});
    }
    // The total ratio comes from the summed cycles, not from averaging phase ratios. The gap is
    // clamped at 0 because the unsigned subtraction would wrap. Example: horizon 1200 over bound
    // 1000 gives 1.200 with a gap of 200.
    rows.push_back({"", "total", std::to_string(t.horizon_cycles), std::to_string(t.lower_bound_cycles),
                    fmt::format("{:.3f}", t.lower_bound_cycles
                                              ? static_cast<double>(t.horizon_cycles) / t.lower_bound_cycles
                                              : 0.0),
                    t.horizon_cycles > t.lower_bound_cycles ? std::to_string(t.horizon_cycles - t.lower_bound_cycles)
                                                            : "0",
                    std::to_string(t.row_words)});
    out += table({"rank", "phase", "horizonCycles", "bound", "ratio", "gap", "rowWords"}, rows);
  }
  for (const PhaseFailure& f : failures) out += fmt::format("Failed: phase {}: {}\n", f.phase, f.message);
  return out;
}

// failedPhases and both rankings hold phase IDs (the phase field), not positions in `phases`.
// Fractional values go through json_number.
std::string json_summary_line(const std::vector<PhaseFigures>& phases, const std::vector<PhaseFailure>& failures,
                              Duration total, Duration total_cpu) {
  const Totals t = totals_of(phases);
  const auto ids = [&](const std::vector<std::size_t>& order) {
    std::string out;
    for (std::size_t i : order) out += (out.empty() ? "" : ",") + std::to_string(phases[i].phase);
    return out;
  };
  std::string failed;
  for (const PhaseFailure& f : failures) failed += (failed.empty() ? "" : ",") + std::to_string(f.phase);
  return fmt::format(
      "{{\"type\":\"summary\",\"phases\":{},\"failedPhases\":[{}],\"transfers\":{},\"horizonCycles\":{},"
      "\"endpointLowerBoundCycles\":{},\"rowWords\":{},\"scheduleCodegenMedianMs\":{},"
      "\"scheduleCodegenCpuMedianMs\":{},\"totalMs\":{},\"totalCpuMs\":{},\"byScheduleCodegenMedianMs\":[{}],"
      "\"byHorizonPerBound\":[{}]}}\n",
      phases.size(), failed, t.transfers, t.horizon_cycles, t.lower_bound_cycles, t.row_words,
      json_number(t.median_ms), json_number(t.cpu_median_ms), json_number(duration_ms(total)),
      json_number(duration_ms(total_cpu)), ids(by_time(phases)), ids(by_ratio(phases)));
}

}  // namespace tessel_tools
