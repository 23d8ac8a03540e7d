#include <unistd.h>

#ifdef TESSEL_WITH_MIMALLOC
#include <mimalloc.h>
#endif

#include <fmt/format.h>

#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/result.hpp"
#include "tessel_codegen/exchange/phase_entry.hpp"
#include "tessel_tools/arguments.hpp"
#include "tessel_tools/loading.hpp"
#include "tessel_tools/output.hpp"
#include "tessel_tools/progress.hpp"
#include "tessel_tools/report_comparison.hpp"
#include "tessel_tools/run_loop.hpp"
#include "tessel_tools/timeline.hpp"
#include "tessel_tools/trace.hpp"

namespace {

// Exit status of a run whose comparison with the baseline found a phase that grew.
constexpr int kRegressionStatus = 3;

int fail(const tessel_tools::RunError& error) {
  std::fflush(stdout);
  const std::string text = tessel_tools::render_error(error);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// The files a run writes beside the report. Created before the header, so that a path that cannot
// be written fails before any work; the trace first, then the timeline page, each refusing the run's
// inputs and the files created before it.
struct SideFiles {
  std::optional<tessel_tools::TraceFile> trace;
  std::optional<tessel_tools::TimelineFile> timeline;
};

[[nodiscard]] tessel_tools::Result<SideFiles> create_side_files(const tessel_tools::Arguments& args,
                                                                const tessel_tools::LoadedSnapshot& loaded) {
  SideFiles files;
  std::vector<std::string> inputs{args.snapshot};
  if (args.baseline) inputs.push_back(*args.baseline);
  if (args.trace)
    files.trace = TESSEL_TRY(tessel_tools::TraceFile::create(
        *args.trace,
        tessel_tools::trace_other_data(args.snapshot, loaded.snapshot.tile_count, !args.first_iteration_only),
        inputs));
  if (args.timeline) {
    if (args.trace) inputs.push_back(*args.trace);
    files.timeline = TESSEL_TRY(tessel_tools::TimelineFile::create(*args.timeline, args.snapshot, inputs));
  }
  return files;
}

// Prints the comparison with the earlier report on standard error. Returns the exit status it
// decides, if it decides one: under --fail-on-regression, a refusal of an earlier report of other
// work, or kRegressionStatus when a phase grew in a run without failed phases.
std::optional<int> print_report_comparison(const tessel_tools::Arguments& args,
                                           const tessel_tools::EarlierReport& earlier,
                                           const tessel_tools::LoadedSnapshot& loaded,
                                           const tessel_tools::RunResult& ran) {
  const auto comparison = tessel_tools::compare_with_earlier_report(
      *args.baseline, earlier, args, loaded.snapshot.tile_count, ran.phases, loaded.fingerprint);
  std::fwrite(comparison.text.data(), 1, comparison.text.size(), stderr);
  std::fflush(stderr);
  // A regression judged against other work would mislead: refuse unless the user accepts it.
  if (args.fail_on_regression && !comparison.mismatches.empty() && !args.accept_different_baseline)
    return fail({"--fail-on-regression refuses a baseline that does not describe the same work",
                 {comparison.mismatches.begin(), comparison.mismatches.end()}});
  if (ran.failures.empty() && comparison.regressed && args.fail_on_regression) return kRegressionStatus;
  return std::nullopt;
}

// "2 of 5 selected phases failed: phase 3, 4": the end of a --keep-going run with failures.
tessel_tools::RunError failed_phases_error(const tessel_tools::RunResult& ran, std::size_t selected) {
  std::string phases;
  for (const auto& failure : ran.failures) phases += (phases.empty() ? "" : ", ") + std::to_string(failure.phase);
  return {fmt::format("{} of {} selected phases failed: phase {}", ran.failures.size(), selected, phases)};
}

}  // namespace

int run(int argc, char** argv) {
  tessel_tools::hold_closed_standard_descriptors();
  auto parsed = tessel_tools::parse_arguments(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) {
    // --help and --version wrote to standard output.
    if (*status == 0)
      if (auto flushed = tessel_tools::flush_standard_output(); !flushed)
        return fail({"write standard output: " + flushed.error().message});
    return *status;
  }
  const auto& args = std::get<tessel_tools::Arguments>(parsed);

  // Everything that can fail on the way in fails here, before the header; the side files are
  // created last, so that no earlier error leaves them behind.
  auto loaded = tessel_tools::load_snapshot(args);
  if (!loaded) return fail(loaded.error());
  std::optional<tessel_tools::EarlierReport> earlier_report;
  if (args.baseline) {
    auto read = tessel_tools::read_earlier_report(*args.baseline);
    if (!read) return fail(read.error());
    earlier_report = std::move(*read);
  }
  auto files = create_side_files(args, *loaded);
  if (!files) return fail(files.error());

  tessel_tools::Progress progress(stderr, isatty(fileno(stderr)) == 1);
  const tessel_tools::RunOutputs outputs{stdout, files->trace ? &*files->trace : nullptr, &progress, stderr,
                                         files->timeline ? &*files->timeline : nullptr};
  auto ran = tessel_tools::run_benchmark(args, *loaded, outputs, tessel_codegen::exchange::schedule_exchange_problem);
  // The timeline holds the phases replayed so far, also when a later one failed.
  if (files->timeline)
    if (auto written = files->timeline->write(); !written) return fail(ran ? written.error() : ran.error());
  if (!ran) return fail(ran.error());
  if (auto flushed = tessel_tools::flush_standard_output(); !flushed)
    return fail({"write report: " + flushed.error().message});

  if (earlier_report)
    if (const std::optional<int> status = print_report_comparison(args, *earlier_report, *loaded, *ran)) return *status;
  if (!ran->failures.empty()) return fail(failed_phases_error(*ran, loaded->selected.size()));
  return 0;
}

int main(int argc, char** argv) {
#ifdef TESSEL_WITH_MIMALLOC
  // Every run of a phase frees and allocates again the same tens of megabytes. Memory handed back to
  // the system comes back one page fault per page on the next run (about a twentieth of a full-card
  // run's time), so the allocator keeps what it has mapped until the program ends: new memory is
  // never decommitted, and memory mapped before this point only after a delay no run reaches.
  mi_option_disable(mi_option_allow_decommit);
  mi_option_set(mi_option_decommit_delay, 1000000);  // milliseconds
#endif
  // A snapshot can ask for more memory than the machine has (millions of destinations or Repeat
  // addresses); that ends the run with an error like any other, not with an abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail({"out of memory"});
  } catch (const std::length_error&) {
    return fail({"out of memory"});
  }
}
