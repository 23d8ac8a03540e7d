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

// Which run of a phase: "warm-up run 1 of 2", "timed run 3 of 5".
struct RunInPhase {
  const char* kind;
  std::size_t index;  // from 0
  std::size_t count;

  std::string label() const { return fmt::format("{} run {} of {}", kind, index + 1, count); }
};

// One warm-up run: scheduled and validated, neither timed nor compared.
[[nodiscard]] Result<void> warm_up_run(const PhaseInRun& in_run, const RunInPhase& run,
                                       const PhaseScheduler& scheduler) {
  using tessel_codegen::exchange::validate_exchange_schedule;
  auto result = scheduler(in_run.tile_count, in_run.problem);
  if (!result) return std::unexpected(in_phase(in_run, run.label(), result.error()));
  if (auto valid = validate_exchange_schedule(in_run.tile_count, in_run.problem, *result); !valid)
    return std::unexpected(in_phase(in_run, run.label(), valid.error()));
  return {};
}

// The timed runs of one phase so far: their durations, and the first run's result as the baseline
// that every later run must equal.
struct TimedRuns {
  std::vector<Duration> schedule;
  std::vector<Duration> validation;
  std::vector<Duration> schedule_cpu;
  std::optional<PhysicalExchangePhase> baseline;

  explicit TimedRuns(std::size_t iterations) {
    // Room for the usual counts only: reserving a huge --iterations up front would fail at once.
    const std::size_t room = std::min<std::size_t>(iterations, 1 << 16);
    schedule.reserve(room);
    validation.reserve(room);
    schedule_cpu.reserve(room);
  }
};

// One timed run: the scheduling call and the validation, each timed on its own (a failed call's
// time is not kept).
[[nodiscard]] Result<PhysicalExchangePhase> timed_run(const PhaseInRun& in_run, const RunInPhase& run,
                                                      const PhaseScheduler& scheduler, TimedRuns& runs) {
  using tessel_codegen::exchange::validate_exchange_schedule;
  const Duration cpu_started = cpu_clock(CLOCK_THREAD_CPUTIME_ID);
  auto started = Clock::now();
  auto result = scheduler(in_run.tile_count, in_run.problem);
  const Duration scheduled = since(started);
  const Duration scheduled_cpu = cpu_clock(CLOCK_THREAD_CPUTIME_ID) - cpu_started;
  if (!result) return std::unexpected(in_phase(in_run, run.label(), result.error()));
  runs.schedule.push_back(scheduled);
  runs.schedule_cpu.push_back(scheduled_cpu);

  started = Clock::now();
  auto valid = validate_exchange_schedule(in_run.tile_count, in_run.problem, *result);
  const Duration validated = since(started);
  if (!valid) return std::unexpected(in_phase(in_run, run.label(), valid.error()));
  runs.validation.push_back(validated);
  return std::move(*result);
}

// The determinism check: the first timed run becomes the baseline; every later one must give the
// same output.
[[nodiscard]] Result<void> check_same_output(const PhaseInRun& in_run, const RunInPhase& run,
                                             const PhysicalExchangePhase& result, TimedRuns& runs) {
  if (!runs.baseline) {
    runs.baseline = result;
    return {};
  }
  if (runs.baseline->same_output(result)) return {};
  return std::unexpected(in_phase(
      in_run, run.label(),
      fmt::format("phase {} scheduler/codegen output changed between identical runs", in_run.problem.phase)));
}

// The tile dump of one run: the tile's activity lines, then its decoded program.
[[nodiscard]] Result<void> write_tile_dump(const PhaseInRun& in_run, const RunInPhase& run, const ReportStream& report,
                                           const PhysicalExchangePhase& result, std::size_t tile) {
  auto activities = report.lines.tile_activities(in_run.problem, result, tile);
  if (!activities) return std::unexpected(in_phase(in_run, run.label(), activities.error()));
  TESSEL_TRY(report.write(*activities));
  auto block = report.lines.tile_program(in_run.problem, result, tile);
  if (!block) return std::unexpected(in_phase(in_run, run.label(), block.error()));
  return report.write(*block);
}

// What follows the phase line, all of the first timed run: the explanation, and the phase's part
// of the trace and of the timeline.
[[nodiscard]] Result<void> write_phase_views(const Arguments& args, const PhaseInRun& in_run,
                                             const ReportStream& report, const PhysicalExchangePhase& first) {
  if (args.explain)
    TESSEL_TRY(report.write(report.lines.explanation(in_run.problem, explain_phase(in_run.problem, first))));
  if (report.outputs.trace)
    TESSEL_TRY(report.outputs.trace->add_phase(in_run.position, in_run.tile_count, in_run.problem, first));
  if (report.outputs.timeline)
    report.outputs.timeline->add_phase(in_run.position, in_run.tile_count, in_run.problem, first);
  return {};
}

// One phase: its warm-up runs, its timed runs with the determinism check, the tile dump after the
// first timed run and the phase line after the last.
[[nodiscard]] Result<PhaseFigures> run_phase(const Arguments& args, const PhaseInRun& in_run,
                                             const ReportStream& report, const PhaseScheduler& scheduler) {
  Progress* progress = report.outputs.progress;
  for (std::size_t i = 0; i < args.warmup; ++i) {
    if (progress) progress->update(in_run.position, in_run.problem.phase);
    TESSEL_TRY(warm_up_run(in_run, {"warm-up", i, args.warmup}, scheduler));
  }

  TimedRuns runs(args.iterations);
  PhaseFigures figures;
  for (std::size_t i = 0; i < args.iterations; ++i) {
    if (progress) progress->update(in_run.position, in_run.problem.phase);
    const RunInPhase run{"timed", i, args.iterations};
    const PhysicalExchangePhase result = TESSEL_TRY(timed_run(in_run, run, scheduler, runs));
    TESSEL_TRY(check_same_output(in_run, run, result, runs));
    if (runs.schedule.size() == 1 && args.dump_tile)
      TESSEL_TRY(write_tile_dump(in_run, run, report, result, *args.dump_tile));
    if (runs.schedule.size() == args.iterations) {
      figures = phase_figures(in_run.problem, result, runs.schedule, runs.validation);
      set_cpu_figures(figures, runs.schedule_cpu);
      TESSEL_TRY(report.write(report.lines.phase(figures)));
    }
  }
  TESSEL_TRY(write_phase_views(args, in_run, report, *runs.baseline));
  return figures;
}

// A phase that failed. JSON Lines records the error in any case. Under --keep-going a failure
// inside the phase gets its report line and its message on `err`, and the run goes on; any other
// failure, or any failure without --keep-going, ends the run.
[[nodiscard]] Result<void> pass_over_failed_phase(const Arguments& args, const PhaseInRun& in_run,
                                                  const ReportStream& report, const RunError& error,
                                                  std::vector<PhaseFailure>& failures) {
  // A trace that cannot be written ends the run even under --keep-going: it is an output, not a phase.
  const bool phase_failure = error.place.has_value();
  // The record is written as well as it can be: when the report itself cannot be written, the
  // error that ends the run is still the first one.
  if (report.lines.error_record) (void)report.write(report.lines.error_record(error));
  if (!args.keep_going || !phase_failure) return std::unexpected(error);
  if (report.lines.skipped_phase)
    TESSEL_TRY(report.write(report.lines.skipped_phase(in_run.problem.phase, error.message)));
  if (std::FILE* err = report.outputs.err) {
    const std::string text = render_error(error);
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
  }
  failures.push_back({in_run.problem.phase, error.message});
  return {};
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
    if (phase)
      ran.phases.push_back(*phase);
    else
      TESSEL_TRY(pass_over_failed_phase(args, in_run, report, phase.error(), ran.failures));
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
