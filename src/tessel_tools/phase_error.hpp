#pragma once
// Errors inside a phase: the unchanged message with the place where it arose, as text for standard
// error, as a report line under --keep-going and as a JSON Lines "error" record.

#include <cstddef>
#include <string>

#include "tessel_codegen/exchange/lowering_error.hpp"
#include "tessel_codegen/exchange/snapshot.hpp"
#include "tessel_tools/run_error.hpp"

namespace tessel_tools {

// The place of an error in phase `problem`, the `position`-th of `phases` selected, during `run`;
// with the tile, transfer and cycle that `error` carries, described from the problem.
ErrorPlace phase_error_place(const tessel_codegen::exchange::ExchangeScheduleProblem& problem, std::size_t position,
                             std::size_t phases, std::string run,
                             const tessel_codegen::exchange::ExchangeLoweringError::Location& location);

// "from tile 0 to tiles 4, 5; 128 words, Paired64"
std::string transfer_description(const tessel_codegen::exchange::ExchangeScheduleTransfer& transfer);

// "phase=5 error=\"...\"\n": the --keep-going line of a failed phase in the text report.
std::string phase_error_line(std::uint32_t phase, const std::string& message);

// {"type":"error","message":...,"phase":...,"position":...,"run":...,"tile":...,"transfer":...,"cycle":...}
// with the facts that are known; without a place, the message alone.
std::string json_error_line(const RunError& error);

}  // namespace tessel_tools
