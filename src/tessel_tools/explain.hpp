#pragma once
// Why a phase is as long as it is, read from its schedule: the tiles whose programs end at the
// horizon, the busiest tile (the one that sets the endpoint lower bound), and the chain of transfers
// that ends the phase.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel_codegen/exchange/physical_phase.hpp"
#include "tessel_codegen/exchange/snapshot.hpp"

namespace tessel_tools {

// One transfer of the chain that ends the phase.
struct ChainStep {
  std::uint32_t transfer = 0;
  std::uint32_t start = 0;  // the first cycle of any of its activities
  std::uint32_t end = 0;    // the last memory end of its activities
  // The tile whose readiness ties it to the step before (absent on the first step), and the cycles
  // between that tile becoming ready and the transfer starting on it; on the first step, the cycles
  // from the phase-entry sync to its start.
  std::optional<std::uint16_t> via_tile;
  std::uint32_t idle_cycles = 0;
  // The transfer's activity on `via_tile`: its start and payload end.
  std::uint32_t via_start = 0;
  std::uint32_t via_payload_end = 0;
};

struct PhaseExplanation {
  std::uint32_t phase = 0;
  std::uint32_t horizon = 0;
  std::uint32_t lower_bound = 0;
  std::vector<std::uint16_t> horizon_tiles;  // tiles whose program ends at the horizon
  std::optional<std::uint16_t> busiest_tile;
  bool busiest_sends = false;  // its send side (sends and lent sends) is the busier one
  std::uint64_t busiest_cycles = 0;
  std::vector<ChainStep> chain;  // in time order, the last step ends the phase
};

// horizon / lower bound; 0 when the bound is 0.
double horizon_per_bound(std::uint32_t horizon, std::uint32_t lower_bound);

// Transfer cycles of a transfer: the cost the scheduler and the lower bound count.
std::uint64_t explained_transfer_cycles(const tessel_codegen::exchange::ExchangeScheduleTransfer& transfer);

PhaseExplanation explain_phase(const tessel_codegen::exchange::ExchangeScheduleProblem& problem,
                               const tessel_codegen::exchange::PhysicalExchangePhase& result);

// "explain phase=... ..." lines: the facts, then one line per chain step.
std::string explain_lines(const tessel_codegen::exchange::ExchangeScheduleProblem& problem,
                          const PhaseExplanation& explanation);

// {"type":"explain",...}: the same facts, the chain as an array.
std::string json_explain_line(const tessel_codegen::exchange::ExchangeScheduleProblem& problem,
                              const PhaseExplanation& explanation);

}  // namespace tessel_tools
