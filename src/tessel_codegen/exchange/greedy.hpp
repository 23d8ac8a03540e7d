#pragma once
// The first schedule of a phase: a list scheduler over the memory dependencies that always places the
// ready transfer which can start earliest, preferring busy tiles.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel_codegen/exchange/materialized_schedule.hpp"
#include "tessel_codegen/exchange/memory_dependencies.hpp"
#include "tessel_codegen/exchange/pending_transfer.hpp"

namespace tessel_codegen::exchange {

// One ready-queue entry; the greatest entry is placed first.
struct ReadyTransfer {
  std::uint32_t ready = 0;   // earliest start; smaller is better
  std::uint64_t work = 0;    // remaining work on the transfer's tiles; larger is better
  std::size_t destinations = 0;
  std::uint32_t cost = 0;
  std::uint16_t source = 0;  // smaller is better
  std::size_t transfer = 0;  // smaller is better

  // Inline: the ready queue compares entries far more often than it does anything else.
  friend bool operator<(const ReadyTransfer& a, const ReadyTransfer& b) {
    if (a.ready != b.ready) return a.ready > b.ready;
    if (a.work != b.work) return a.work < b.work;
    if (a.destinations != b.destinations) return a.destinations < b.destinations;
    if (a.cost != b.cost) return a.cost < b.cost;
    if (a.source != b.source) return a.source > b.source;
    return a.transfer > b.transfer;
  }
  bool operator==(const ReadyTransfer&) const = default;
};

[[nodiscard]]
Result<MaterializedSchedule> materialize_greedy_schedule_impl(const tessel_exchange::Topology& topology,
                                                              const std::vector<PendingTransfer>& transfers,
                                                              const ReceiveConfiguration& receive,
                                                              std::uint16_t tile_count, bool incremental_validation);
// The same with the phase's dependency graph computed once by the caller, and the routes of an
// earlier schedule of the phase when given.
[[nodiscard]]
Result<MaterializedSchedule> materialize_greedy_schedule_impl(const tessel_exchange::Topology& topology,
                                                              const std::vector<PendingTransfer>& transfers,
                                                              const ReceiveConfiguration& receive,
                                                              std::uint16_t tile_count, bool incremental_validation,
                                                              const DependencyGraph& graph,
                                                              std::shared_ptr<RouteCache> routes = nullptr);

// The same pass with the lazily re-keyed queue taking over from the start (`gathering_placements`
// 0), or after at most that many placements made without it in a phase that gathers into one tile.
// With 0 the queue also re-evaluates every entry by walking all its tiles in a phase whose
// transfers each occupy every tile. For tests that compare the two.
[[nodiscard]]
Result<MaterializedSchedule> materialize_greedy_schedule_requeued(const tessel_exchange::Topology& topology,
                                                                  const std::vector<PendingTransfer>& transfers,
                                                                  const ReceiveConfiguration& receive,
                                                                  std::uint16_t tile_count,
                                                                  bool incremental_validation,
                                                                  std::size_t gathering_placements);

}  // namespace tessel_codegen::exchange
