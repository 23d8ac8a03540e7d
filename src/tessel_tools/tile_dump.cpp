/*
 * Renders the --dump-tile view of one logical tile of a scheduled phase as text: one line for each
 * of its activities, then its program decoded by the diagnostic decoder. Both functions check the
 * tile index first and return a RunError instead of indexing out of range.
 */
#include "tessel_tools/tile_dump.hpp"

#include <fmt/format.h>

#include "tessel_exchange/diagnostic/plan_program.hpp"

namespace tessel_tools {

using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;

Result<std::string> tile_activity_lines(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result,
                                        std::size_t tile) {
  // Both vectors are checked, so a tile that has a program but no activity list still fails.
  if (tile >= result.programs.size() || tile >= result.activities.size())
    return std::unexpected(RunError{fmt::format("logical tile {} is out of range", tile)});
  std::string lines;
  for (const auto& a : result.activities[tile])
    lines += fmt::format("phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} address=0x{:x} words={}\n",
                         problem.phase, tile, a.transfer, activity_kind_name(a.kind), a.start, a.payload_end,
                         a.horizon, a.address, a.words);
  return lines;
}

Result<std::string> tile_program_block(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result,
                                       std::size_t tile) {
  if (tile >= result.programs.size())
    return std::unexpected(RunError{fmt::format("logical tile {} is out of range", tile)});
  auto decoded = tessel_exchange::diagnostic::diagnose_plan_program(result.programs[tile], false);
  // The decoder's message becomes the RunError's message, with no causes.
  if (!decoded) return std::unexpected(RunError{decoded.error().to_string()});
  return fmt::format("phase={} logicalTile={}\n{}\n", problem.phase, tile, decoded->render());
}

}  // namespace tessel_tools
