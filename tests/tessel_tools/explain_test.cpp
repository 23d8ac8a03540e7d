/*
 * Tests explain_phase, which takes an exchange schedule problem and its scheduled phase. From them
 * it finds the tiles that reach the phase horizon, the busiest tile and side, and a chain of
 * transfers ending at the horizon. Each chain step records idle cycles and the tile it waited for.
 * A hand-built phase checks every field and the exact text from explain_lines and JSON from
 * json_explain_line. An empty phase checks the degenerate output. An end-to-end run with --explain
 * checks that each explanation agrees with the phase report line printed before it.
 */
#include "tessel_tools/explain.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "test_support/run_program.hpp"

namespace tessel_tools {
namespace {

using tessel_codegen::exchange::ExchangeActivity;
using tessel_codegen::exchange::ExchangeActivityKind;
using tessel_codegen::exchange::ExchangeItemWidth;
using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;

// Fills the aggregate in field order: transfer, start, payload end, horizon, then fixed values (0,
// 0, 1) shared by every activity here, the kind, and Word32.
ExchangeActivity activity(std::uint32_t transfer, ExchangeActivityKind kind, std::uint32_t start,
                          std::uint32_t payload_end, std::uint32_t horizon) {
  return {transfer, start, payload_end, horizon, 0, 0, 1, kind, ExchangeItemWidth::Word32};
}

// Tile 0 sends transfer 0 to tile 1 and then transfer 1 to tile 2; tile 3 sends transfer 2 to tile 1
// once transfer 0 has left tile 1's receive side, 10 cycles later. Transfer 2 ends the phase, and it
// waited for tile 1 (ready at 60), not for tile 3 (ready from the start).
TEST(Explain, ChainFollowsTheTileThatWasReadyLast) {
  // Phase 9 with three transfers, each holding a source tile, source addresses, destination (tile,
  // address) pairs, a size and a width. Transfer 2 is 100 Paired64 words, which costs 50 cycles.
  const ExchangeScheduleProblem problem{
      9,
      {{0, {0x100}, {{1, 0x1000}}, 50, ExchangeItemWidth::Word32},
       {0, {0x200}, {{2, 0x1000}}, 40, ExchangeItemWidth::Word32},
       {3, {0x100}, {{1, 0x2000}}, 100, ExchangeItemWidth::Paired64}}};
  PhysicalExchangePhase result;
  result.phase = 9;
  result.horizon = 190;
  result.endpoint_lower_bound = 100;
  // Tiles 1 and 3 reach the phase horizon 190, which gives horizon_tiles {1, 3}.
  result.tile_horizons = {120, 190, 110, 190};
  // Indexed by tile. Tile 1 finishes receiving transfer 0's payload at 60 and starts receiving
  // transfer 2 at 70, which gives the second step's 10 idle cycles. The first step's 5 idle cycles
  // are its start at 5, counted from the entry.
  result.activities = {
      {activity(0, ExchangeActivityKind::Send, 5, 55, 60), activity(1, ExchangeActivityKind::Send, 55, 95, 100)},
      {activity(0, ExchangeActivityKind::Receive, 10, 60, 65), activity(2, ExchangeActivityKind::Receive, 70, 170, 190)},
      {activity(1, ExchangeActivityKind::Receive, 60, 100, 110)},
      {activity(2, ExchangeActivityKind::Send, 65, 165, 185)}};

  const PhaseExplanation e = explain_phase(problem, result);
  EXPECT_EQ(e.horizon_tiles, (std::vector<std::uint16_t>{1, 3}));
  // Tile 0 sends 50 + 40 cycles, tile 1 receives 50 + 50 (a Paired64 transfer costs words / 2).
  ASSERT_TRUE(e.busiest_tile);
  // Tile 0 sends 50 + 40 = 90 cycles and tile 1 receives 50 + 50 = 100, so tile 1's receive side
  // wins with 100.
  EXPECT_EQ(*e.busiest_tile, 1);
  EXPECT_FALSE(e.busiest_sends);
  EXPECT_EQ(e.busiest_cycles, 100u);
  // The chain runs back from transfer 2, which ends at the horizon 190, through the tile it waited
  // for to transfer 0.
  ASSERT_EQ(e.chain.size(), 2u);
  EXPECT_EQ(e.chain[0].transfer, 0u);
  // The first step waited for no tile; it prints as afterTile=entry in text and null in JSON.
  EXPECT_FALSE(e.chain[0].via_tile);
  EXPECT_EQ(e.chain[0].idle_cycles, 5u);
  EXPECT_EQ(e.chain[1].transfer, 2u);
  EXPECT_EQ(e.chain[1].via_tile, std::optional<std::uint16_t>(1));
  EXPECT_EQ(e.chain[1].idle_cycles, 10u);
  EXPECT_EQ(e.chain[1].start, 65u);
  EXPECT_EQ(e.chain[1].end, 190u);

  // horizonPerBound is 190 / 100, printed as 1.900 in text and 1.9 in JSON. tileCycles and
  // tileStart/tilePayloadEnd appear only on steps with a via tile.
  EXPECT_EQ(explain_lines(problem, e),
            "explain phase=9 horizonCycles=190 endpointLowerBoundCycles=100 horizonPerBound=1.900 horizonTiles=1,3 "
            "busiestTile=1 busiestSide=receive busiestCycles=100 chainSteps=2\n"
            "explain phase=9 step=1 transfer=0 tiles=0->1 cycles=5..65 idleCycles=5 afterTile=entry\n"
            "explain phase=9 step=2 transfer=2 tiles=3->1 cycles=65..190 idleCycles=10 afterTile=1 "
            "tileCycles=70..170\n");
  EXPECT_EQ(json_explain_line(problem, e),
            "{\"type\":\"explain\",\"phase\":9,\"horizonCycles\":190,\"endpointLowerBoundCycles\":100,"
            "\"horizonPerBound\":1.9,\"horizonTiles\":[1,3],\"busiestTile\":1,\"busiestSide\":\"receive\","
            "\"busiestCycles\":100,\"chain\":[{\"transfer\":0,\"source\":0,\"destinations\":[1],\"start\":5,"
            "\"end\":65,\"idleCycles\":5,\"afterTile\":null},{\"transfer\":2,\"source\":3,\"destinations\":[1],"
            "\"start\":65,\"end\":190,\"idleCycles\":10,\"afterTile\":1,\"tileStart\":70,\"tilePayloadEnd\":170}]}\n");
}

TEST(Explain, EmptyPhaseHasNoChain) {
  PhysicalExchangePhase result;
  // Both tiles sit at horizon 0, yet horizon_tiles stays empty, so zero-horizon tiles are not
  // listed.
  result.tile_horizons = {0, 0};
  result.activities.resize(2);
  const PhaseExplanation e = explain_phase(ExchangeScheduleProblem{4, {}}, result);
  EXPECT_TRUE(e.horizon_tiles.empty());
  EXPECT_FALSE(e.busiest_tile);
  EXPECT_TRUE(e.chain.empty());
  // The busiest fields are omitted and horizonTiles prints "-". horizonPerBound prints 0.000
  // although the bound is zero, and the phase number printed is the problem's 4.
  EXPECT_EQ(explain_lines(ExchangeScheduleProblem{4, {}}, e),
            "explain phase=4 horizonCycles=0 endpointLowerBoundCycles=0 horizonPerBound=0.000 horizonTiles=- "
            "chainSteps=0\n");
}

// On real phases the busiest tile's work is the lower bound, and the chain ends at the horizon.
TEST(Explain, EndToEndAgreesWithThePhaseLines) {
  const auto run = test_support::run_replay({test_support::data_path("replay.json"), "--explain"});
  ASSERT_EQ(run.status, 0) << run.err;
  // regex_match needs the whole line, so report lines starting with "phase=" and explain lines
  // starting with "explain" never match each other's pattern.
  const std::regex phase_line("phase=(\\d+) .* horizonCycles=(\\d+) endpointLowerBoundCycles=(\\d+) .*");
  const std::regex facts("explain phase=(\\d+) horizonCycles=(\\d+) endpointLowerBoundCycles=(\\d+) .*"
                         "chainSteps=(\\d+)");
  const std::regex busiest(".* busiestCycles=(\\d+) .*");
  const std::regex step("explain phase=(\\d+) step=(\\d+) .* cycles=\\d+\\.\\.(\\d+) .*");
  std::smatch m;
  std::string horizon, bound;
  std::map<std::string, std::string> last_step_end;
  std::size_t explained = 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // Each phase line comes before its explain lines, so horizon and bound hold that phase's
    // values when its summary is checked.
    if (std::regex_match(line, m, phase_line)) {
      horizon = m[2];
      bound = m[3];
    } else if (std::regex_match(line, m, facts)) {
      ++explained;
      EXPECT_EQ(m[2], horizon) << line;
      EXPECT_EQ(m[3], bound) << line;
      // Only phases with transfers carry busiestCycles, and it must equal the endpoint lower
      // bound.
      if (std::regex_match(line, m, busiest)) {
        EXPECT_EQ(m[1], bound) << line;
      }
    } else if (std::regex_match(line, m, step)) {
      // Steps come in order, so overwriting leaves the last step's end cycle for each phase.
      last_step_end[m[1]] = m[3];
    }
  }
  // Seven phases are explained, and six of them print chain steps.
  EXPECT_EQ(explained, 7u);
  // The chain of every phase with transfers ends at its horizon.
  EXPECT_EQ(last_step_end, (std::map<std::string, std::string>{
                               {"1", "186"}, {"2", "163"}, {"3", "191"}, {"4", "69"}, {"5", "475"}, {"6", "356"}}));
}

}  // namespace
}  // namespace tessel_tools
