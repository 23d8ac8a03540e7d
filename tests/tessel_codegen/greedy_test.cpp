/*
 * Tests the greedy exchange scheduler. It checks the ranking of ready transfers, the order in
 * which placements happen and the timing of dependent transfers. It also checks that two other
 * routes give the same result: replaying the greedy order through materialize_schedule_order, and
 * materialize_greedy_schedule_requeued. Fixture derives the pending transfers, receive
 * configuration and topology from a tile count and a problem. The random phases come from
 * generated_phase and SplitMix.
 */
#include "tessel_codegen/exchange/greedy.hpp"

#include <gtest/gtest.h>

#include "generated_phases.hpp"
#include "tessel_codegen/exchange/schedule_order.hpp"

namespace tessel_codegen::exchange {
namespace {

TEST(Greedy, ReadyTransferOrder) {
  const ReadyTransfer base{10, 100, 2, 50, 3, 7};
  struct Case {
    const char* name;
    ReadyTransfer better;
  };
  auto with = [&](auto change) {
    ReadyTransfer e = base;
    change(e);
    return e;
  };
  // Each case improves one key and worsens the key below it, so it passes only if the improved key
  // decides first. The keys rank as earlier ready, more work, more destinations, larger cost,
  // lower source, then lower transfer index.
  const Case cases[] = {
      {"earlier ready", with([](ReadyTransfer& e) { e.ready = 9; e.work = 0; })},
      {"more work", with([](ReadyTransfer& e) { e.work = 101; e.destinations = 0; })},
      {"more destinations", with([](ReadyTransfer& e) { e.destinations = 3; e.cost = 0; })},
      {"larger cost", with([](ReadyTransfer& e) { e.cost = 51; e.source = 9; })},
      {"lower source", with([](ReadyTransfer& e) { e.source = 2; e.transfer = 99; })},
      {"lower index", with([](ReadyTransfer& e) { e.transfer = 6; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preferred entry compares greater, so it must hold in one direction and fail in the
    // other.
    EXPECT_TRUE(base < c.better);
    EXPECT_FALSE(c.better < base);
  }
  // Equal entries compare neither way, so the order is strict.
  EXPECT_FALSE(base < base);
}

// Members initialise in declaration order: receive reads transfers, so transfers must stay
// declared first, and each .value() assumes its step succeeds.
struct Fixture {
  std::uint16_t tiles;
  ExchangeScheduleProblem problem;
  std::vector<PendingTransfer> transfers = pending_from_problem(problem, tiles).value();
  ReceiveConfiguration receive = receive_configuration(transfers, tiles).value();
  tessel_exchange::Topology topology = tessel_exchange::Topology::r912_prefix(tiles).value();

  Result<MaterializedSchedule> greedy() const {
    return materialize_greedy_schedule_impl(topology, transfers, receive, tiles, false);
  }
};

// One source address and Word32 items; the source address defaults to 0x100.
ExchangeScheduleTransfer word_transfer(std::uint16_t source, std::vector<ExchangeScheduleDestination> destinations,
                                       std::uint32_t words, std::uint32_t address = 0x100) {
  return {source, {address}, std::move(destinations), words, ExchangeItemWidth::Word32};
}

TEST(Greedy, PlacementOrder) {
  struct Case {
    const char* name;
    std::vector<ExchangeScheduleTransfer> transfers;
    std::vector<std::size_t> order;
  };
  // In "dependency first", transfer 0 reads tile 3 at 0x100 and transfer 1 writes there. The read
  // must therefore be placed first, even though the write's 20 words would otherwise win on cost.
  const Case cases[] = {
      {"more destinations first", {word_transfer(0, {{1, 0}}, 8), word_transfer(2, {{3, 0}, {4, 0}}, 8)}, {1, 0}},
      {"larger cost first", {word_transfer(0, {{1, 0}}, 8), word_transfer(2, {{3, 0}}, 9)}, {1, 0}},
      {"lower source first", {word_transfer(2, {{1, 0}}, 8), word_transfer(0, {{3, 0}}, 8)}, {1, 0}},
      {"same endpoints by cost", {word_transfer(0, {{1, 0x0}}, 8), word_transfer(0, {{1, 0x40}}, 20)}, {1, 0}},
      {"dependency first", {word_transfer(3, {{1, 0x0}}, 8, 0x100), word_transfer(0, {{3, 0x100}}, 20)}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f{8, {1, c.transfers}};
    auto schedule = f.greedy();
    ASSERT_TRUE(schedule) << schedule.error().to_string();
    EXPECT_EQ(schedule->order, c.order);
  }
}

TEST(Greedy, DependentTransferStartsAfterItsPredecessorEnds) {
  // Transfer 1 overwrites what transfer 0 reads on tile 3.
  Fixture f{8, {1, {word_transfer(3, {{1, 0}}, 8, 0x100), word_transfer(0, {{3, 0x100}}, 20)}}};
  auto schedule = f.greedy().value();
  // placements[0] times the read, and the last activity on tile 3 is the write landing there.
  const auto& read = schedule.placements[0].value();
  const ExchangeActivity& write = schedule.activities[3].back();
  ASSERT_EQ(write.transfer, 1u);
  // GE, not GT: the write may start on the very cycle the read ends.
  EXPECT_GE(write.start, read.end);
}

// The greedy schedule's own order, materialized again, gives the same schedule; the empty phase has
// an empty schedule.
TEST(Greedy, OwnOrderMaterializesTheSameSchedule) {
  for (std::uint64_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(seed);
    // Tile counts run over 4..16, and the third generator argument over 5..44.
    const auto tiles = static_cast<std::uint16_t>(4 + seed % 13);
    Fixture f{tiles, testing::generated_phase(seed, tiles, 5 + seed % 40)};
    auto schedule = f.greedy();
    // Phases that the greedy pass rejects, or whose builder does not finish, have nothing to
    // replay.
    if (!schedule || !schedule->builder.finish()) continue;
    auto again = materialize_schedule_order(f.topology, f.transfers, f.receive, tiles, schedule->order, false);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->horizon, schedule->horizon);
    EXPECT_EQ(again->activities, schedule->activities);
    EXPECT_EQ(again->placements, schedule->placements);
  }
  // An empty phase still succeeds, with horizon 0 and no order.
  Fixture empty{4, {1, {}}};
  auto schedule = empty.greedy().value();
  EXPECT_EQ(schedule.horizon, 0u);
  EXPECT_TRUE(schedule.order.empty());
}

// A phase that gathers into one tile is placed without the lazily re-keyed queue for as long as that
// gives the queue's order; the queue takes over from the start, after a few placements, or where the
// shortcut's conditions fail. Every variant must give the same schedule or the same error.
TEST(Greedy, GatheringPhasesGiveTheRequeuedSchedule) {
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    testing::SplitMix random(seed);
    const auto tiles = static_cast<std::uint16_t>(3 + random.below(14));
    const auto hub = static_cast<std::uint16_t>(random.below(tiles));
    ExchangeScheduleProblem problem{static_cast<std::uint32_t>(seed), {}};
    const std::size_t n = 2 + random.below(50);
    while (problem.transfers.size() < n) {
      const auto source = static_cast<std::uint16_t>(random.below(tiles));
      if (source == hub) continue;
      // A mix of very short and longer streams.
      const std::uint32_t words = random.chance(30) ? 1 + random.below(8) : 4 + random.below(120);
      // Destinations on a small grid overlap (dependencies) and continue each other's streams.
      problem.transfers.push_back(word_transfer(source, {{hub, 0x1000 + 16 * random.below(48)}}, words,
                                                0x100 + 0x400 * random.below(4)));
    }
    Fixture f{tiles, problem};
    const auto schedule = f.greedy();
    // Limit 0 hands control to the queue from the start; the other limit, from 1 to n, lets the
    // shortcut run for some placements first.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1 + random.below(static_cast<std::uint32_t>(n))}}) {
      SCOPED_TRACE(limit);
      const auto requeued = materialize_greedy_schedule_requeued(f.topology, f.transfers, f.receive, tiles, false, limit);
      // Both routes must succeed together or fail with equal errors.
      ASSERT_EQ(schedule.has_value(), requeued.has_value());
      if (!schedule) {
        EXPECT_EQ(schedule.error(), requeued.error());
        continue;
      }
      EXPECT_EQ(schedule->order, requeued->order);
      EXPECT_EQ(schedule->placements, requeued->placements);
      EXPECT_EQ(schedule->activities, requeued->activities);
      EXPECT_EQ(schedule->horizon, requeued->horizon);
    }
  }
}

// Phases in which every transfer occupies every tile: entries re-evaluated from per-placement
// summaries give the schedule of entries re-evaluated over all their tiles.
TEST(Greedy, PhasesCoveringEveryTileGiveTheRequeuedSchedule) {
  // Here every transfer goes from its source to every other tile.
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    testing::SplitMix random(seed);
    const auto tiles = static_cast<std::uint16_t>(3 + random.below(8));
    ExchangeScheduleProblem problem{static_cast<std::uint32_t>(seed), {}};
    const std::size_t n = 2 + random.below(30);
    while (problem.transfers.size() < n) {
      const auto source = static_cast<std::uint16_t>(random.below(tiles));
      const std::uint32_t words = random.chance(30) ? 1 + random.below(8) : 4 + random.below(120);
      std::vector<ExchangeScheduleDestination> destinations;
      for (std::uint16_t tile = 0; tile < tiles; ++tile)
        if (tile != source) destinations.push_back({tile, 0x1000 + 16 * random.below(48)});
      // Now and then a tile is left out, so that the summaries must not be used.
      if (seed % 10 == 0 && problem.transfers.empty()) destinations.pop_back();
      problem.transfers.push_back(word_transfer(source, destinations, words, 0x100 + 0x400 * random.below(4)));
    }
    Fixture f{tiles, problem};
    const auto schedule = f.greedy();
    // Limit 0 is used, so the requeued route never takes the gathering shortcut.
    const auto requeued = materialize_greedy_schedule_requeued(f.topology, f.transfers, f.receive, tiles, false, 0);
    ASSERT_EQ(schedule.has_value(), requeued.has_value());
    if (!schedule) {
      EXPECT_EQ(schedule.error(), requeued.error());
      continue;
    }
    EXPECT_EQ(schedule->order, requeued->order);
    EXPECT_EQ(schedule->placements, requeued->placements);
    EXPECT_EQ(schedule->activities, requeued->activities);
    EXPECT_EQ(schedule->horizon, requeued->horizon);
  }
}

}  // namespace
}  // namespace tessel_codegen::exchange
