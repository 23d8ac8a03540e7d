/*
 * Tests schedule_exchange_problem, the entry point that turns one phase's transfers into per-tile
 * programs, and the greedy materialization beneath it. The tests check that the tile count is
 * rejected before any transfer is looked at, and that switching off encoding resumption changes
 * nothing. They also check the result tables for active and idle tiles, that generated phases
 * validate and never exceed the greedy horizon, and that only the alignment retry emits events.
 * Events are seen through a CapturingReceiver on the "tessel_codegen::exchange" target, which must
 * exist before the calls it records.
 */
#include "tessel_codegen/exchange/phase_entry.hpp"

#include <gtest/gtest.h>

#include "generated_phases.hpp"
#include "support/events.hpp"
#include "tessel_exchange/encoding/program.hpp"
#include "tessel_codegen/exchange/greedy.hpp"
#include "tessel_codegen/exchange/optimization.hpp"
#include "tessel_codegen/exchange/schedule_validation.hpp"

namespace tessel_codegen::exchange {
namespace {

using testing::generated_phase;

// Two outcomes of the search as it stands: a loopback multicast whose own receive controls fall at its
// payload start, and paired rows whose controls coincide. Everything else must schedule.
bool known_unencodable(const ExchangeLoweringError& error) {
  // Matches on both the error kind and the exact schedule message, so rewording either message in
  // the scheduler makes the generated-phase test fail.
  return error.kind() == ExchangeLoweringErrorKind::Exchange &&
         (error.exchange_error().is_schedule("unencodable initial send control") ||
          error.exchange_error().is_schedule("paired receive coincident controls"));
}

TEST(PhaseEntry, TileCountIsCheckedFirst) {
  // Source tile 9999 is invalid under any tile count, so getting the tile-count message back shows
  // that the count is checked before the transfers.
  const ExchangeScheduleProblem bad_transfer{3, {{9999, {}, {}, 0, ExchangeItemWidth::Word32}}};
  // 0 lies below the accepted range and 1473 one past its top, 1472, which is accepted below.
  for (std::uint16_t tiles : {0, 1473}) {
    auto result = schedule_exchange_problem(tiles, bad_transfer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              fmt::format("invalid exchange-schedule snapshot: tile count {} is outside the R912 topology", tiles));
  }
  // Even an empty phase at the largest count yields one program per tile.
  auto full = schedule_exchange_problem(1472, ExchangeScheduleProblem{3, {}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->programs.size(), 1472u);
}

// Resumed encodings are only a shortcut: with every encoding made from scratch, every phase gives the
// same output or the same error.
TEST(PhaseEntry, ResumedAndFreshEncodingsGiveTheSameOutput) {
  // Resumption is switched by a free function rather than per call, so the destructor turns it
  // back on even if the lambda exits early, and the loop's next resumed run stays resumed.
  struct FreshEncodings {
    FreshEncodings() { tessel_exchange::encoding::set_resumption_enabled(false); }
    ~FreshEncodings() { tessel_exchange::encoding::set_resumption_enabled(true); }
  };
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    // Tile counts cycle through 4..32 and the size argument through 10..69; for example, seed 30
    // gives 4 + 30 % 29 = 5 tiles and 10 + 30 % 60 = 40.
    const auto tiles = static_cast<std::uint16_t>(4 + seed % 29);
    const ExchangeScheduleProblem problem = generated_phase(seed, tiles, 10 + seed % 60);
    auto resumed = schedule_exchange_problem(tiles, problem);
    auto fresh = [&] {
      FreshEncodings scope;
      return schedule_exchange_problem(tiles, problem);
    }();
    // Both runs must succeed or both must fail; errors are compared whole, and successful results
    // through same_output.
    ASSERT_EQ(resumed.has_value(), fresh.has_value());
    if (!resumed) {
      EXPECT_EQ(resumed.error(), fresh.error());
    } else {
      EXPECT_TRUE(resumed->same_output(*fresh));
    }
  }
}

TEST(PhaseEntry, ResultTables) {
  // Tile 3 receives one point-to-point transfer at 0x2000; tile 2 receives twice; tile 5 is idle.
  const ExchangeScheduleProblem problem{
      4,
      {{0, {0x100}, {{3, 0x2000}}, 16, ExchangeItemWidth::Word32},
       {1, {0x100}, {{2, 0x3000}}, 16, ExchangeItemWidth::Word32},
       {4, {0x100}, {{2, 0x4000}, {1, 0x4000}}, 16, ExchangeItemWidth::Word32}}};
  // Six tiles while the transfers name tiles up to 4, so tile 5 has no role at all.
  auto result = schedule_exchange_problem(6, problem);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->phase, 4u);
  // Only tile 3, the single point-to-point receiver, gets a base, equal to its destination
  // address; the other receivers read 0 like the idle tile.
  EXPECT_EQ(result->incoming_bases, (std::vector<std::uint32_t>{0, 0, 0, 0x2000, 0, 0}));
  EXPECT_EQ(result->active, (std::vector<bool>{true, true, true, true, true, false}));
  // The idle tile's program is this one word and its horizon is 0.
  EXPECT_EQ(result->programs[5], (std::vector<std::uint32_t>{0x43A00000}));
  EXPECT_EQ(result->tile_horizons[5], 0u);
  // No tile needs repeat patches: six empty lists.
  EXPECT_EQ(result->repeat_patches, (std::vector<std::vector<ExchangeRowPatch>>(6)));
  EXPECT_EQ(result->activities.size(), 6u);
  EXPECT_TRUE(validate_exchange_schedule(6, problem, *result));
}

// Generated phases of every kind schedule, pass the invariant validation, never get longer than the
// greedy schedule and give the same output on a second call.
TEST(PhaseEntry, GeneratedPhasesScheduleAndValidate) {
  std::size_t scheduled = 0;
  std::size_t improved = 0;
  // Tiles cycle through 4..16 and the size argument through 5..44.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    const auto tiles = static_cast<std::uint16_t>(4 + seed % 13);
    const ExchangeScheduleProblem problem = generated_phase(seed, tiles, 5 + seed % 40);
    auto result = schedule_exchange_problem(tiles, problem);
    if (!result) {
      // A failure is allowed only with one of the two known messages, and the check below allows
      // at most 10 of the 300 seeds to fail.
      EXPECT_TRUE(known_unencodable(result.error())) << result.error().to_string();
      continue;
    }
    ++scheduled;
    auto valid = validate_exchange_schedule(tiles, problem, *result);
    EXPECT_TRUE(valid) << valid.error().to_string();
    EXPECT_LE(result->horizon, result->initial_horizon);
    // A reported neighborhood improvement must mean a strictly shorter horizon, not just an equal
    // one.
    if (result->neighborhood_improvements > 0) {
      ++improved;
      EXPECT_LT(result->horizon, result->initial_horizon);
    }
    auto again = schedule_exchange_problem(tiles, problem);
    ASSERT_TRUE(again);
    EXPECT_TRUE(result->same_output(*again));
  }
  EXPECT_GE(scheduled, 290u);
  // At least one seed must exercise the neighborhood search, or the strict check above would never
  // run.
  EXPECT_GT(improved, 0u);
}

// A phase whose first greedy schedule fails on instruction alignment: the driver repeats the pass with
// incremental validation, reports both events and keeps the second schedule.
TEST(PhaseEntry, AlignmentRetry) {
  // Seed 560 on 5 tiles is a phase whose first greedy pass fails on alignment; a change to the
  // generator can require a different seed.
  constexpr std::uint64_t kSeed = 560;
  constexpr std::uint16_t kTiles = 5;
  const ExchangeScheduleProblem problem = generated_phase(kSeed, kTiles, 5);
  const auto transfers = pending_from_problem(problem, kTiles).value();
  const auto receive = receive_configuration(transfers, kTiles).value();
  const auto topology = tessel_exchange::Topology::r912_prefix(kTiles).value();

  // With the last argument false the pass runs without incremental validation, and its failure
  // only shows when the builder finishes.
  auto first = materialize_greedy_schedule_impl(topology, transfers, receive, kTiles, false);
  ASSERT_TRUE(first);
  auto finished = first->builder.finish();
  ASSERT_FALSE(finished);
  ASSERT_TRUE(finished.error().is_schedule("SENDPICP instruction alignment"));

  // Constructed before the public call so that both retry events are recorded; the Info level
  // admits them.
  support::events::CapturingReceiver capture(support::events::Level::Info, "tessel_codegen::exchange");
  auto greedy = materialize_greedy_schedule(topology, transfers, receive, kTiles);
  ASSERT_TRUE(greedy) << greedy.error().to_string();
  // Rerunning the pass with incremental validation and getting the same order and activities shows
  // that the public call kept the second schedule.
  auto second = materialize_greedy_schedule_impl(topology, transfers, receive, kTiles, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(greedy->order, second->order);
  EXPECT_EQ(greedy->activities, second->activities);
  EXPECT_TRUE(greedy->builder.finish());

  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "retrying exchange schedule with incremental instruction-alignment validation");
  // The transfers field carries the transfer count of the phase, here 5.
  EXPECT_EQ(*capture.events()[0].field("transfers"), "5");
  EXPECT_EQ(capture.events()[1].message, "finished incremental instruction-alignment validation");
  EXPECT_EQ(*capture.events()[1].field("success"), "true");
  EXPECT_NE(capture.events()[1].field("elapsed_ms"), nullptr);

  auto result = schedule_exchange_problem(kTiles, problem);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(validate_exchange_schedule(kTiles, problem, *result));
}

// Counterpart to the retry test: seed 3 on 8 tiles finishes on the first pass, so nothing is
// logged.
TEST(PhaseEntry, NoEventsWhenTheGreedyScheduleFinishes) {
  support::events::CapturingReceiver capture(support::events::Level::Info, "tessel_codegen::exchange");
  ASSERT_TRUE(schedule_exchange_problem(8, generated_phase(3, 8, 10)));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace tessel_codegen::exchange
