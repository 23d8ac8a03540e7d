/*
 * Tests the helpers that improve a greedy schedule: endpoint_work_lower_bound,
 * critical_neighborhood, and improve_pending_schedule on a case with nothing to gain. The
 * schedules are built by hand with MaterializedSchedule::create, and each placement holds a
 * critical predecessor and an end time. critical_neighborhood flags transfers that lie near the
 * critical path in each tile's list. reference_neighborhood restates that window rule plainly, so
 * random schedules can be checked against it.
 */
#include "tessel_codegen/exchange/improvement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "tessel_codegen/exchange/greedy.hpp"

namespace tessel_codegen::exchange {
namespace {

// The Paired64 partner is source ^ 1, so tiles 2 and 3 pair. refresh_source_elements must run
// after the other fields are set.
PendingTransfer transfer(std::uint16_t source, std::uint16_t destination, std::uint32_t words,
                         ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = {0};
  t.destinations = {{destination, 0}};
  t.words = words;
  t.width = width;
  if (width == ExchangeItemWidth::Paired64) t.paired_source = source ^ 1;
  t.refresh_source_elements();
  return t;
}

TEST(Improvement, EndpointWorkLowerBound) {
  // Tile 0 sends 100 + 50 = 150 and tile 1 receives 100 + 30 = 130, so the bound is the larger,
  // 150.
  EXPECT_EQ(endpoint_work_lower_bound({transfer(0, 1, 100), transfer(0, 2, 50), transfer(3, 1, 30)}, 4), 150u);
  // 200 paired words take 100 cycles, and they also occupy partner tile 3, which then sends 60
  // more: 160.
  EXPECT_EQ(endpoint_work_lower_bound({transfer(2, 4, 200, ExchangeItemWidth::Paired64), transfer(3, 5, 60)}, 6), 160u);
  EXPECT_EQ(endpoint_work_lower_bound({}, 4), 0u);
}

TEST(Improvement, NeighborhoodWindows) {
  // Nine transfers from tile 0 in order; the critical path is the single transfer at a given position.
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t i = 0; i < 9; ++i) transfers.push_back(transfer(0, static_cast<std::uint16_t>(1 + i), 4));
  struct Case {
    std::size_t critical;
    std::vector<bool> flags;
  };
  // Tile 0's list holds nine transfers, so the radius is 3. That gives positions 1..7 around
  // position 4, and 0..3 around position 0.
  const Case cases[] = {
      {4, {false, true, true, true, true, true, true, true, false}},
      {0, {true, true, true, true, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.critical);
    MaterializedSchedule schedule = MaterializedSchedule::create(10, transfers);
    for (std::size_t i = 0; i < 9; ++i) {
      schedule.order.push_back(i);
      // The critical transfer ends last and has no predecessor, so the path is that transfer
      // alone.
      schedule.placements[i] = TransferPlacement{std::nullopt, i == c.critical ? 100u : 1u};
    }
    EXPECT_EQ(critical_neighborhood(schedule, transfers, 10), c.flags);
  }
}

// The windows as described, on every tile's full list, one window at a time.
std::vector<bool> reference_neighborhood(const std::vector<std::size_t>& order, const std::vector<bool>& on_path,
                                         const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  std::vector<std::vector<std::size_t>> lists(tile_count);
  // Lists follow the schedule's order, one list per tile that a transfer involves.
  for (std::size_t t : order) transfers[t].for_each_tile([&](std::uint16_t tile) { lists[tile].push_back(t); });
  std::vector<bool> flags = on_path;
  for (const auto& list : lists) {
    std::size_t radius = 0;
    while ((radius + 1) * (radius + 1) <= list.size()) ++radius;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (on_path[list[i]])
        for (std::size_t k = i >= radius ? i - radius : 0; k < std::min(list.size(), i + radius + 1); ++k)
          flags[list[k]] = true;
  }
  return flags;
}

TEST(Improvement, NeighborhoodOfRandomPathsMatchesEveryWindowFlaggedInTurn) {
  std::mt19937 random(15);
  for (int round = 0; round < 300; ++round) {
    const auto tile_count = static_cast<std::uint16_t>(2 + random() % 12);
    const std::size_t n = 1 + random() % 60;
    std::vector<PendingTransfer> transfers;
    for (std::size_t t = 0; t < n; ++t) {
      PendingTransfer p = transfer(static_cast<std::uint16_t>(random() % tile_count),
                                   static_cast<std::uint16_t>(random() % tile_count), 4);
      for (std::size_t extra = random() % 3; extra > 0; --extra)
        p.destinations.emplace_back(static_cast<std::uint16_t>(random() % tile_count), 0);
      transfers.push_back(p);
    }
    MaterializedSchedule schedule = MaterializedSchedule::create(tile_count, transfers);
    schedule.order.resize(n);
    std::iota(schedule.order.begin(), schedule.order.end(), std::size_t{0});
    std::shuffle(schedule.order.begin(), schedule.order.end(), random);
    // A path through earlier transfers of the order, ending at the one with the latest end.
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<std::size_t> predecessor;
      // Predecessors are drawn only from earlier positions in the order, and about a third of
      // transfers get none.
      if (i > 0 && random() % 3 != 0) predecessor = schedule.order[random() % i];
      schedule.placements[schedule.order[i]] = TransferPlacement{predecessor, static_cast<std::uint32_t>(random() % 50)};
    }
    std::vector<bool> on_path(n, false);
    std::size_t current = 0;
    // Latest end wins, and the >= hands ties to the higher index.
    for (std::size_t t = 0; t < n; ++t)
      if (schedule.placements[t]->end >= schedule.placements[current]->end) current = t;
    // The walk stops at a transfer with no predecessor or at one already flagged.
    for (std::optional<std::size_t> c = current; c && !on_path[*c]; c = schedule.placements[*c]->critical_predecessor)
      on_path[*c] = true;
    SCOPED_TRACE(round);
    EXPECT_EQ(critical_neighborhood(schedule, transfers, tile_count),
              reference_neighborhood(schedule.order, on_path, transfers, tile_count));
  }
}

TEST(Improvement, CriticalPathFollowsPredecessors) {
  std::vector<PendingTransfer> transfers{transfer(0, 1, 4), transfer(2, 3, 4), transfer(4, 5, 4)};
  MaterializedSchedule schedule = MaterializedSchedule::create(6, transfers);
  schedule.order = {0, 1, 2};
  schedule.placements[0] = TransferPlacement{std::nullopt, 10};
  schedule.placements[1] = TransferPlacement{0, 30};
  schedule.placements[2] = TransferPlacement{std::nullopt, 30};  // ties go to the higher index
  // Every transfer is on its own tiles, so each window holds only its own transfer.
  EXPECT_EQ(critical_neighborhood(schedule, transfers, 6), (std::vector<bool>{false, false, true}));
  schedule.placements[1]->end = 31;
  // Now transfer 1 ends last, and its predecessor 0 joins the path.
  EXPECT_EQ(critical_neighborhood(schedule, transfers, 6), (std::vector<bool>{true, true, false}));
}

TEST(Improvement, SingleTransferKeepsTheGreedySchedule) {
  const std::vector<PendingTransfer> transfers{transfer(0, 1, 40)};
  const auto receive = receive_configuration(transfers, 4).value();
  const auto topology = tessel_exchange::Topology::r912_prefix(4).value();
  auto greedy = materialize_greedy_schedule_impl(topology, transfers, receive, 4, false).value();
  const std::uint32_t horizon = greedy.horizon;
  ImprovedSchedule improved = improve_pending_schedule(topology, transfers, receive, 4, std::move(greedy));
  EXPECT_EQ(improved.neighborhood_improvements, 0u);
  EXPECT_EQ(improved.initial_horizon, horizon);
  EXPECT_EQ(improved.schedule.horizon, horizon);
  // With one transfer, the bound equals its 40 words.
  EXPECT_EQ(improved.endpoint_lower_bound, 40u);
}

}  // namespace
}  // namespace tessel_codegen::exchange
