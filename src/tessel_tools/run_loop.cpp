#include "tessel_tools/run_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <time.h>

#include "support/result.hpp"
#include "tessel_codegen/exchange/schedule_validation.hpp"
#include "tessel_tools/explain.hpp"
#include "tessel_tools/json_report.hpp"
#include "tessel_tools/output.hpp"
#include "tessel_tools/phase_error.hpp"
#include "tessel_tools/phase_line.hpp"
#include "tessel_tools/report.hpp"
#include "tessel_tools/tile_dump.hpp"

namespace tessel_tools {

namespace {

using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;
using Clock = std::chrono::steady_clock;

// The lines of the report in one format, chosen once for the run.
struct ReportLines {
  std::string (*header)(const Arguments& args, std::size_t tile_count, std::size_t selected_phases,
                        const std::string& fingerprint);
  Result<std::string> (*tile_activities)(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result,
                                         std::size_t tile);
  Result<std::string> (*tile_program)(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result,
                                      std::size_t tile);
  std::string (*phase)(const PhaseFigures& figures);
  std::string (*explanation)(const ExchangeScheduleProblem& problem, const PhaseExplanation& explanation);
  // JSON Lines records every error that ends a phase or the run; the text report has a line only
  // for a phase that --keep-going passes over. Null where a format has no such line.
  std::string (*error_record)(const RunError& error);
  std::string (*skipped_phase)(std::uint32_t phase, const std::string& message);
  std::string (*total)(Duration total, Duration total_cpu);
  std::string (*summary)(const std::vector<PhaseFigures>& phases, const std::vector<PhaseFailure>& failures,
                         Duration total, Duration total_cpu);
};

// The text report keeps its fixed keys: no fingerprint in the header, no CPU time in the total.
constexpr ReportLines kTextReport{
    .header = [](const Arguments& args, std::size_t tile_count, std::size_t selected_phases,
                 const std::string&) { return header_line(args, tile_count, selected_phases); },
    .tile_activities = tile_activity_lines,
    .tile_program = tile_program_block,
    .phase = phase_line,
    .explanation = explain_lines,
    .error_record = nullptr,
    .skipped_phase = phase_error_line,
    .total = [](Duration total, Duration) { return total_line(total); },
    .summary = summary_text,
};

constexpr ReportLines kJsonReport{
    .header = json_header_line,
    .tile_activities = json_tile_activity_lines,
    .tile_program = json_tile_program_line,
    .phase = json_phase_line,
    .explanation = json_explain_line,
    .error_record = json_error_line,
    .skipped_phase = nullptr,
    .total = json_total_line,
    .summary = json_summary_line,
};

const ReportLines& report_lines(ReportFormat format) {
  return format == ReportFormat::Json ? kJsonReport : kTextReport;
}

// The report stream in the run's format; the progress indicator, which may share the terminal, is
// erased before each write. A write that fails ends the run: the report is incomplete, and a
// reader that has gone wants no more.
struct ReportStream {
  const RunOutputs& outputs;
  const ReportLines& lines;

  [[nodiscard]] Result<void> write(const std::string& text) const {
    if (outputs.progress) outputs.progress->erase();
    if (auto written = write_and_flush(outputs.out, text); !written)
      return std::unexpected(RunError{"write report: " + written.error().message});
    return {};
  }
};

// Erases the progress indicator when the run ends, whether it succeeds or fails, so that the
// error message or what follows the report starts on a clean line.
struct ProgressEraser {
  Progress* progress;
  ~ProgressEraser() {
    if (progress) progress->erase();
  }
};

using tessel_codegen::exchange::ExchangeLoweringError;

Duration since(Clock::time_point start) { return std::chrono::duration_cast<Duration>(Clock::now() - start); }

// CPU time of this thread or of the whole process so far.
Duration cpu_clock(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return Duration{};
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct PhaseInRun {
  std::size_t position;  // from 1
  std::size_t phases;    // selected
  std::uint16_t tile_count;
  const ExchangeScheduleProblem& problem;
};

// The error with its place in the run: the phase, which run of it, and what the scheduler knew.
RunError in_phase(const PhaseInRun& in_run, std::string run, std::string message,
                  const ExchangeLoweringError::Location& location = {}) {
  return RunError{std::move(message), {},
                  phase_error_place(in_run.problem, in_run.position, in_run.phases, std::move(run), location)};
}

RunError in_phase(const PhaseInRun& in_run, std::string run, const ExchangeLoweringError& error) {
  return in_phase(in_run, std::move(run), error.to_string(), error.location());
}

RunError in_phase(const PhaseInRun& in_run, std::string run, RunError error) {
  if (error.place) return error;
  RunError placed = in_phase(in_run, std::move(run), std::move(error.message));
  placed.causes = std::move(error.causes);
  return placed;
}

[[nodiscard]] Result<PhaseFigures> run_phase(const Arguments& args, const PhaseInRun& in_run, const ReportStream& report,
                                             const PhaseScheduler& scheduler) {
  using tessel_codegen::exchange::validate_exchange_schedule;
  const std::uint16_t tile_count = in_run.tile_count;
  const ExchangeScheduleProblem& problem = in_run.problem;
  Progress* progress = report.outputs.progress;

  for (std::size_t i = 0; i < args.warmup; ++i) {
    if (progress) progress->update(in_run.position, problem.phase);
    const auto run = [&] { return fmt::format("warm-up run {} of {}", i + 1, args.warmup); };
    auto result = scheduler(tile_count, problem);
    if (!result) return std::unexpected(in_phase(in_run, run(), result.error()));
    if (auto valid = validate_exchange_schedule(tile_count, problem, *result); !valid)
      return std::unexpected(in_phase(in_run, run(), valid.error()));
  }

  std::vector<Duration> schedule_durations;
  std::vector<Duration> validation_durations;
  std::vector<Duration> cpu_durations;
  // Room for the usual counts only: reserving a huge --iterations up front would fail at once.
  schedule_durations.reserve(std::min<std::size_t>(args.iterations, 1 << 16));
  validation_durations.reserve(std::min<std::size_t>(args.iterations, 1 << 16));
  cpu_durations.reserve(std::min<std::size_t>(args.iterations, 1 << 16));
  std::optional<PhysicalExchangePhase> baseline;
  PhaseFigures figures;

  for (std::size_t i = 0; i < args.iterations; ++i) {
    if (progress) progress->update(in_run.position, problem.phase);
    const auto run = [&] { return fmt::format("timed run {} of {}", i + 1, args.iterations); };
    const Duration cpu_started = cpu_clock(CLOCK_THREAD_CPUTIME_ID);
    auto started = Clock::now();
    auto result = scheduler(tile_count, problem);
    const Duration scheduled = since(started);
    const Duration scheduled_cpu = cpu_clock(CLOCK_THREAD_CPUTIME_ID) - cpu_started;
    if (!result) return std::unexpected(in_phase(in_run, run(), result.error()));
    schedule_durations.push_back(scheduled);
    cpu_durations.push_back(scheduled_cpu);

    started = Clock::now();
    auto valid = validate_exchange_schedule(tile_count, problem, *result);
    const Duration validated = since(started);
    if (!valid) return std::unexpected(in_phase(in_run, run(), valid.error()));
    validation_durations.push_back(validated);

    if (!baseline) {
      baseline = *result;
    } else if (!baseline->same_output(*result)) {
      return std::unexpected(in_phase(
          in_run, run(), fmt::format("phase {} scheduler/codegen output changed between identical runs", problem.phase)));
    }

    if (schedule_durations.size() == 1 && args.dump_tile) {
      auto activities = report.lines.tile_activities(problem, *result, *args.dump_tile);
      if (!activities) return std::unexpected(in_phase(in_run, run(), activities.error()));
      TESSEL_TRY(report.write(*activities));
      auto block = report.lines.tile_program(problem, *result, *args.dump_tile);
      if (!block) return std::unexpected(in_phase(in_run, run(), block.error()));
      TESSEL_TRY(report.write(*block));
    }

    if (schedule_durations.size() == args.iterations) {
      figures = phase_figures(problem, *result, schedule_durations, validation_durations);
      set_cpu_figures(figures, cpu_durations);
      TESSEL_TRY(report.write(report.lines.phase(figures)));
    }
  }

  if (args.explain) {
    const PhaseExplanation explanation = explain_phase(problem, *baseline);
    TESSEL_TRY(report.write(report.lines.explanation(problem, explanation)));
  }

  // The baseline is the first timed run's result, which is what the trace shows.
  if (report.outputs.trace) TESSEL_TRY(report.outputs.trace->add_phase(in_run.position, tile_count, problem, *baseline));
  if (report.outputs.timeline) report.outputs.timeline->add_phase(in_run.position, tile_count, problem, *baseline);
  return figures;
}

}  // namespace

Result<RunResult> run_benchmark(const Arguments& args, const LoadedSnapshot& loaded, const RunOutputs& outputs,
                                const PhaseScheduler& scheduler) {
  const ReportStream report{outputs, report_lines(args.report_format)};
  const ProgressEraser eraser{outputs.progress};
  const std::uint16_t tile_count = loaded.snapshot.tile_count;
  TESSEL_TRY(report.write(report.lines.header(args, tile_count, loaded.selected.size(), loaded.fingerprint)));
  const auto started = Clock::now();
  const Duration cpu_started = cpu_clock(CLOCK_PROCESS_CPUTIME_ID);
  if (outputs.progress) outputs.progress->start(loaded.selected.size());
  RunResult ran;
  ran.phases.reserve(loaded.selected.size());
  for (std::size_t n = 0; n < loaded.selected.size(); ++n) {
    const PhaseInRun in_run{n + 1, loaded.selected.size(), tile_count, loaded.snapshot.phases[loaded.selected[n]]};
    auto phase = run_phase(args, in_run, report, scheduler);
    if (phase) {
      ran.phases.push_back(*phase);
      continue;
    }
    // A trace that cannot be written ends the run even under --keep-going: it is an output, not a phase.
    const bool phase_failure = phase.error().place.has_value();
    // The record is written as well as it can be: when the report itself cannot be written, the
    // error that ends the run is still the first one.
    if (report.lines.error_record) (void)report.write(report.lines.error_record(phase.error()));
    if (!args.keep_going || !phase_failure) return std::unexpected(phase.error());
    if (report.lines.skipped_phase)
      TESSEL_TRY(report.write(report.lines.skipped_phase(in_run.problem.phase, phase.error().message)));
    if (outputs.err) {
      const std::string text = render_error(phase.error());
      std::fwrite(text.data(), 1, text.size(), outputs.err);
      std::fflush(outputs.err);
    }
    ran.failures.push_back({in_run.problem.phase, phase.error().message});
  }
  ran.total = since(started);
  ran.total_cpu = cpu_clock(CLOCK_PROCESS_CPUTIME_ID) - cpu_started;
  TESSEL_TRY(report.write(report.lines.total(ran.total, ran.total_cpu)));
  if (args.summary) TESSEL_TRY(report.write(report.lines.summary(ran.phases, ran.failures, ran.total, ran.total_cpu)));
  return ran;
}

Result<void> run_benchmark(const Arguments& args, const LoadedSnapshot& loaded, std::FILE* out,
                           const PhaseScheduler& scheduler) {
  TESSEL_TRY(run_benchmark(args, loaded, RunOutputs{out, nullptr, nullptr}, scheduler));
  return {};
}

}  // namespace tessel_tools
