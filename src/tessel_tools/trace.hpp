#pragma once
// The schedule timeline of every replayed phase as a Trace Event Format file (JSON object form).
//
// One process per phase, one thread per logical tile with activities, one complete event per
// activity spanning its start to its horizon, and the phase's horizon and endpoint lower bound as
// process-level instant events. One microsecond of trace time is one cycle. A tile's send and
// receive sides work at the same time, so its activities can overlap; timeline viewers drop
// complete events that overlap without nesting, so such activities go to further threads of the
// same tile ("tile N lane 2", ...) and no two events of one thread overlap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessel_codegen/exchange/physical_phase.hpp"
#include "tessel_codegen/exchange/snapshot.hpp"
#include "tessel_tools/run_error.hpp"
#include "tessel_tools/unique_fd.hpp"

namespace tessel_tools {

// The events of one phase, comma-separated, without the enclosing brackets. `process` is the
// phase's position in the run, from 1; it is the events' pid.
std::string trace_phase_events(std::size_t process, std::uint16_t tile_count,
                               const tessel_codegen::exchange::ExchangeScheduleProblem& problem,
                               const tessel_codegen::exchange::PhysicalExchangePhase& result);

// A trace file being written. After every added phase the file is a complete, valid trace of the
// phases added so far: the closing part is written after each phase and overwritten by the next.
// A phase that cannot be written in full (a full disk) is cut off again, so that the file stays
// the trace of the phases before it.
class TraceFile {
 public:
  // Creates (or truncates) the file and writes an empty trace; `other_data` is the JSON object
  // stored under "otherData". The file is rewritten in place, so it must be a regular file; refuses
  // a path that names one of `inputs`, which it would destroy, or the file that standard output or
  // standard error writes to, which would interleave with it.
  [[nodiscard]] static Result<TraceFile> create(const std::string& path, const std::string& other_data,
                                                const std::vector<std::string>& inputs);

  [[nodiscard]] Result<void> add_phase(std::size_t process, std::uint16_t tile_count,
                                       const tessel_codegen::exchange::ExchangeScheduleProblem& problem,
                                       const tessel_codegen::exchange::PhysicalExchangePhase& result);

 private:
  TraceFile(std::string path, UniqueFd file, std::string tail)
      : path_(std::move(path)), file_(std::move(file)), tail_(std::move(tail)) {}

  [[nodiscard]] Result<void> write_at_end_of_events(const std::string& events);

  std::string path_;
  UniqueFd file_;
  std::string tail_;              // closes the event list and the object
  std::uint64_t events_end_ = 0;  // file position where the closing part starts
  bool has_events_ = false;
};

// The "otherData" object of a replay's trace: the time unit and the run's header values.
std::string trace_other_data(const std::string& snapshot, std::size_t tile_count, bool repeat_aware);

}  // namespace tessel_tools
