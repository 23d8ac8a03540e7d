#pragma once
// A self-contained HTML timeline of the replayed phases: one file with its data, styles and script
// inline (no network, no external script or font), that draws every phase on a canvas with one row
// per logical tile, the horizon and the lower bound as vertical lines, the chain of transfers that
// ends the phase highlighted, a phase selector, zoom, pan and details on hover.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel_codegen/exchange/physical_phase.hpp"
#include "tessel_codegen/exchange/snapshot.hpp"
#include "tessel_tools/run_error.hpp"
#include "tessel_tools/unique_fd.hpp"

namespace tessel_tools {

class TimelineFile {
 public:
  // Creates the file (before the header is printed), refusing what is not a regular file of its own:
  // one of `inputs`, the file standard output or standard error writes to, a FIFO or a device. The
  // page is written by `write`.
  [[nodiscard]] static Result<TimelineFile> create(const std::string& path, const std::string& snapshot,
                                                   const std::vector<std::string>& inputs);

  // Keeps phase `position` (from 1) of the run, from its first timed run.
  void add_phase(std::size_t position, std::uint16_t tile_count,
                 const tessel_codegen::exchange::ExchangeScheduleProblem& problem,
                 const tessel_codegen::exchange::PhysicalExchangePhase& result);

  // Writes the page with the phases kept so far; a run that fails writes those before the failure.
  [[nodiscard]] Result<void> write() const;

 private:
  TimelineFile(std::string path, UniqueFd file, std::string snapshot)
      : path_(std::move(path)), file_(std::move(file)), snapshot_(std::move(snapshot)) {}

  std::string path_;
  UniqueFd file_;
  std::string snapshot_;
  std::vector<std::string> phases_;  // each phase's data as a JavaScript object literal
};

// The data of one phase as the page reads it (a JSON object).
std::string timeline_phase_data(std::size_t position, std::uint16_t tile_count,
                                const tessel_codegen::exchange::ExchangeScheduleProblem& problem,
                                const tessel_codegen::exchange::PhysicalExchangePhase& result);

// The whole page around the phases' data.
std::string timeline_page(const std::string& snapshot, const std::vector<std::string>& phases);

}  // namespace tessel_tools
