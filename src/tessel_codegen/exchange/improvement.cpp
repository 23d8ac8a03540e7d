/*
 * Shortens a phase's schedule and reports a bound to compare it with. endpoint_work_lower_bound
 * takes the busiest tile's summed send or receive cycles, and its result is stored in the returned
 * ImprovedSchedule. improve_pending_schedule tries one matching-wave reordering of the given
 * schedule. It then repeatedly flags the critical path and its per-tile neighbours with
 * critical_neighborhood, asks repair_order for a new order and materializes it. A candidate
 * replaces the best only when its horizon is strictly smaller, and each materialization reuses the
 * current best schedule's routes.
 */
#include "tessel_codegen/exchange/improvement.hpp"

#include <algorithm>
#include <cmath>

#include "tessel_codegen/exchange/memory_dependencies.hpp"
#include "tessel_codegen/exchange/order/matching_wave.hpp"
#include "tessel_codegen/exchange/order/repair.hpp"
#include "tessel_codegen/exchange/schedule_order.hpp"

namespace tessel_codegen::exchange {

namespace {

// The double square root can round past the exact floor for large n, so both loops nudge r until
// r*r <= n < (r+1)*(r+1); for n = 10 the estimate 3 already satisfies 9 <= 10 < 16.
std::size_t integer_sqrt(std::size_t n) {
  auto r = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

}  // namespace

std::uint32_t endpoint_work_lower_bound(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  // Tile ids in sources, paired sources and destinations must be below tile_count, since they
  // index these vectors unchecked.
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    const std::uint64_t cycles = transfer_cycles(t);
    send[t.source] += cycles;
    // A paired source is charged the full transfer cycles as well, not a share: two 5-cycle
    // transfers from tile 0 with tile 1 paired give send[0] = send[1] = 10.
    if (t.paired_source) send[*t.paired_source] += cycles;
    for (const auto& destination : t.destinations) receive[destination.first] += cycles;
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) bound = std::max({bound, send[tile], receive[tile]});
  // Empty transfers give 0; loads above u32 are clamped to 0xFFFFFFFF rather than wrapped.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 0xFFFFFFFFu));
}

std::vector<bool> critical_neighborhood(const MaterializedSchedule& schedule,
                                        const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  const std::size_t n = transfers.size();
  std::vector<bool> on_path(n, false);
  std::optional<std::size_t> current;
  // The >= makes the latest-indexed placement win a tie on end time; unplaced transfers are
  // skipped.
  for (std::size_t t = 0; t < schedule.placements.size(); ++t)
    if (schedule.placements[t] && (!current || schedule.placements[t]->end >= schedule.placements[*current]->end))
      current = t;
  // Stopping at an already flagged transfer ends the walk even if the predecessor links loop back.
  while (current && !on_path[*current]) {
    on_path[*current] = true;
    const auto& placement = schedule.placements[*current];
    current = placement ? placement->critical_predecessor : std::nullopt;
  }

  // Only tiles that hold a critical-path transfer open windows, so only their lists are built, all in
  // one array: each tile's list is its transfers in schedule order.
  std::vector<std::size_t> list_start(std::size_t{tile_count} + 1, 0);
  std::vector<bool> opens(tile_count, false);
  for (std::size_t t = 0; t < n; ++t)
    if (on_path[t]) transfers[t].for_each_tile([&](std::uint16_t tile) { opens[tile] = true; });
  // Counting pass: each opening tile's count lands one slot ahead, so the prefix sum below turns
  // list_start into per-tile start offsets.
  for (std::size_t t : schedule.order)
    transfers[t].for_each_tile([&](std::uint16_t tile) {
      if (opens[tile]) ++list_start[tile + 1];
    });
  for (std::size_t tile = 0; tile < tile_count; ++tile) list_start[tile + 1] += list_start[tile];
  std::vector<std::size_t> lists(list_start[tile_count]);
  std::vector<std::size_t> fill(list_start.begin(), list_start.end() - 1);
  // Second pass writes in schedule order, so positions within a tile's list follow the schedule.
  for (std::size_t t : schedule.order)
    transfers[t].for_each_tile([&](std::uint16_t tile) {
      if (opens[tile]) lists[fill[tile]++] = t;
    });

  std::vector<bool> flags = on_path;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::size_t* list = lists.data() + list_start[tile];
    const std::size_t m = list_start[tile + 1] - list_start[tile];
    if (m == 0) continue;
    // Example: m = 10 gives radius 3, so a critical transfer at position 5 flags positions 2 to 8.
    const std::size_t radius = integer_sqrt(m);
    // Windows open in ascending position, so each one only flags what the previous ones have not.
    std::size_t flagged_to = 0;
    for (std::size_t i = 0; i < m; ++i) {
      if (!on_path[list[i]]) continue;
      // Starting at flagged_to skips positions the previous window already covered, so each tile's
      // list is walked at most once by the windows.
      const std::size_t from = std::max(i >= radius ? i - radius : 0, flagged_to);
      const std::size_t to = std::min(m, i + radius + 1);
      for (std::size_t k = from; k < to; ++k) flags[list[k]] = true;
      flagged_to = to;
    }
  }
  return flags;
}

ImprovedSchedule improve_pending_schedule(const tessel_exchange::Topology& topology,
                                          const std::vector<PendingTransfer>& transfers,
                                          const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                          MaterializedSchedule schedule) {
  return improve_pending_schedule(topology, transfers, receive, tile_count, std::move(schedule),
                                  dependency_graph(transfers, tile_count));
}

ImprovedSchedule improve_pending_schedule(const tessel_exchange::Topology& topology,
                                          const std::vector<PendingTransfer>& transfers,
                                          const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                          MaterializedSchedule schedule, const DependencyGraph& graph) {
  // Fields in order: the schedule, zero improvements, an initial horizon filled in next from the
  // moved schedule, and the endpoint bound.
  ImprovedSchedule result{std::move(schedule), 0, 0, endpoint_work_lower_bound(transfers, tile_count)};
  result.initial_horizon = result.schedule.horizon;
  MaterializedSchedule& best = result.schedule;

  if (auto waves = order::point_to_point_matching_wave_order(transfers, tile_count, best.order, graph)) {
    auto candidate =
        materialize_schedule_order(topology, transfers, receive, tile_count, *waves, false, graph, best.routes);
    // A failed or not strictly shorter wave order is dropped silently; this step runs once.
    if (candidate && candidate->horizon < best.horizon) best = std::move(*candidate);
  }

  const std::size_t n = transfers.size();
  for (;;) {
    std::vector<std::size_t> order = best.order;
    if (n >= 2) {
      const std::vector<bool> flags = critical_neighborhood(best, transfers, tile_count);
      // Fewer than two flagged transfers leave nothing for repair_order to rearrange, so the order
      // stays unchanged and the loop ends.
      if (std::count(flags.begin(), flags.end(), true) >= 2)
        order = order::repair_order(transfers, tile_count, best.order, flags, graph);
    }
    if (order == best.order) break;
    auto candidate =
        materialize_schedule_order(topology, transfers, receive, tile_count, order, false, graph, best.routes);
    // Requiring a strictly smaller unsigned horizon guarantees the loop terminates.
    if (!candidate || !(candidate->horizon < best.horizon)) break;
    best = std::move(*candidate);
    ++result.neighborhood_improvements;
  }
  return result;
}

}  // namespace tessel_codegen::exchange
