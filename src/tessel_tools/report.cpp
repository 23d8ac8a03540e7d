/*
 * Turns the durations measured for a phase into the figures of its line and formats the header and
 * total lines. phase_figures takes the counts from the problem and the lowered result, and
 * wall-clock statistics from the sorted durations. set_cpu_figures fills the CPU figures
 * afterwards, as a separate step.
 */
#include "tessel_tools/report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/display_text.hpp"

namespace tessel_tools {

double duration_ms(Duration duration) {
  // A negative count becomes 0. The count is taken as nanoseconds and split into whole seconds and
  // the remainder, so each part converts to double exactly: 1'500'000 gives 0 s and 0.0015, which
  // is 1.5 ms.
  const auto count = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  const std::uint64_t seconds = count / 1'000'000'000u;
  const std::uint64_t nanos = count % 1'000'000'000u;
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

std::size_t percentile_index(std::size_t n, std::size_t p) {
  // The rank is the ceiling of n·p/100, and min caps it at n, then it is made zero-based. For
  // example, n=20 and p=95 give k=19 and index 18, n=1 and p=50 give index 0, and n=0 gives 0.
  const std::size_t k = (n * p + 99) / 100;
  if (k == 0) return 0;
  return std::min(k, n) - 1;
}

DurationStatistics duration_statistics(std::vector<Duration> durations) {
  // The vector arrives by value, so sorting leaves the caller's order alone; it must hold at least
  // one duration for front and back.
  std::sort(durations.begin(), durations.end());
  const std::size_t n = durations.size();
  return DurationStatistics{durations.front(), durations[percentile_index(n, 50)], durations[percentile_index(n, 95)],
                            durations.back()};
}

std::string header_line(const Arguments& args, std::size_t tile_count, std::size_t selected_phases) {
  // A path may hold any byte but a line break or a terminal control would break the line format.
  return fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n",
                     support::display_path(args.snapshot),
                     tile_count, selected_phases, args.warmup, args.iterations,
                     args.first_iteration_only ? "false" : "true");
}

PhaseFigures phase_figures(const tessel_codegen::exchange::ExchangeScheduleProblem& problem,
                           const tessel_codegen::exchange::PhysicalExchangePhase& result,
                           const std::vector<Duration>& schedule_durations,
                           const std::vector<Duration>& validation_durations) {
  PhaseFigures figures;
  figures.phase = problem.phase;
  figures.transfers = problem.transfers.size();
  for (const auto& transfer : problem.transfers) figures.destinations += transfer.destinations.size();
  figures.initial_horizon_cycles = result.initial_horizon;
  figures.horizon_cycles = result.horizon;
  figures.endpoint_lower_bound_cycles = result.endpoint_lower_bound;
  // The gap is zero when the horizon does not exceed the lower bound, so the unsigned subtraction
  // never wraps.
  figures.lower_bound_gap_cycles =
      result.horizon > result.endpoint_lower_bound ? result.horizon - result.endpoint_lower_bound : 0;
  figures.neighborhood_improvements = result.neighborhood_improvements;
  for (const auto& program : result.programs) {
    // rowWords is the total size of all programs, and maximumRowWords is the size of the largest
    // single one.
    figures.row_words += program.size();
    figures.maximum_row_words = std::max(figures.maximum_row_words, program.size());
  }
  const DurationStatistics schedule = duration_statistics(schedule_durations);
  figures.schedule_codegen_min_ms = duration_ms(schedule.minimum);
  figures.schedule_codegen_median_ms = duration_ms(schedule.median);
  figures.schedule_codegen_p95_ms = duration_ms(schedule.p95);
  figures.schedule_codegen_max_ms = duration_ms(schedule.maximum);
  // Only the median of the validation times is kept.
  figures.validation_median_ms = duration_ms(duration_statistics(validation_durations).median);
  return figures;
}

void set_cpu_figures(PhaseFigures& figures, const std::vector<Duration>& schedule_cpu_durations) {
  const DurationStatistics cpu = duration_statistics(schedule_cpu_durations);
  figures.schedule_codegen_cpu_min_ms = duration_ms(cpu.minimum);
  figures.schedule_codegen_cpu_median_ms = duration_ms(cpu.median);
  figures.schedule_codegen_cpu_p95_ms = duration_ms(cpu.p95);
  figures.schedule_codegen_cpu_max_ms = duration_ms(cpu.maximum);
}

// The whole run's time, in milliseconds with three decimals, as its own report line.
std::string total_line(Duration total) { return fmt::format("totalMs={:.3f}\n", duration_ms(total)); }

}  // namespace tessel_tools
