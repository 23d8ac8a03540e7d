#pragma once
// The run loop: header, the selected phases one after the other, the closing line.

#include <cstdio>
#include <functional>
#include <vector>

#include "tessel_codegen/exchange/lowering_error.hpp"
#include "tessel_codegen/exchange/physical_phase.hpp"
#include "tessel_codegen/exchange/snapshot.hpp"
#include "tessel_tools/arguments.hpp"
#include "tessel_tools/loading.hpp"
#include "tessel_tools/progress.hpp"
#include "tessel_tools/report.hpp"
#include "tessel_tools/run_error.hpp"
#include "tessel_tools/summary.hpp"
#include "tessel_tools/timeline.hpp"
#include "tessel_tools/trace.hpp"

namespace tessel_tools {

// Schedules and encodes one phase; the run loop calls it for every warm-up and timed run.
using PhaseScheduler = std::function<tessel_codegen::exchange::Result<tessel_codegen::exchange::PhysicalExchangePhase>(
    std::uint16_t, const tessel_codegen::exchange::ExchangeScheduleProblem&)>;

// Where a run writes: the report, and optionally a trace and a progress indicator; `err` takes the
// messages of phases that fail under --keep-going.
struct RunOutputs {
  std::FILE* out = stdout;
  TraceFile* trace = nullptr;
  Progress* progress = nullptr;
  std::FILE* err = stderr;
  TimelineFile* timeline = nullptr;
};

// What a run did: the figures of every phase line, the phases that failed under --keep-going, and
// the run's wall and CPU time.
struct RunResult {
  std::vector<PhaseFigures> phases;
  std::vector<PhaseFailure> failures;
  Duration total{};
  Duration total_cpu{};
};

// Replays every selected phase: warm-up runs, timed runs with the determinism check, the tile dump
// after the first timed run, the phase line after the last, then the phase's trace from its first
// timed run. Writes the report in the format of `args`, flushing each line as it completes so that
// nothing printed is lost when a later phase fails. An error inside a phase carries its place; under
// --keep-going it becomes a report line and the run goes on with the next phase.
[[nodiscard]] Result<RunResult> run_benchmark(const Arguments& args, const LoadedSnapshot& loaded,
                                              const RunOutputs& outputs, const PhaseScheduler& scheduler);

// The same with the report alone, on `out`.
[[nodiscard]] Result<void> run_benchmark(const Arguments& args, const LoadedSnapshot& loaded, std::FILE* out,
                                         const PhaseScheduler& scheduler);

}  // namespace tessel_tools
