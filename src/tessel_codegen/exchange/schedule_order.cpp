/*
 * Replays a given transfer order into a MaterializedSchedule, placing each transfer no earlier
 * than the latest end cycle among its dependency-graph predecessors. The short overload checks the
 * order's length and builds the graph. The long overload does the replay, sharing per-tile
 * LastTransfer state and each transfer's end cycle across the appends.
 */
#include "tessel_codegen/exchange/schedule_order.hpp"

#include <algorithm>
#include <optional>

#include "support/result.hpp"
#include "tessel_codegen/exchange/memory_dependencies.hpp"

namespace tessel_codegen::exchange {

Result<MaterializedSchedule> materialize_schedule_order(const tessel_exchange::Topology& topology,
                                                        const std::vector<PendingTransfer>& transfers,
                                                        const ReceiveConfiguration& receive,
                                                        std::uint16_t tile_count, const std::vector<std::size_t>& order,
                                                        bool incremental_validation) {
  // The length is checked before the graph is built, so an order of the wrong length costs no
  // graph; the mismatch is reported as overflow.
  if (order.size() != transfers.size()) return std::unexpected(ExchangeLoweringError::overflow());
  return materialize_schedule_order(topology, transfers, receive, tile_count, order, incremental_validation,
                                    dependency_graph(transfers, tile_count));
}

Result<MaterializedSchedule> materialize_schedule_order(const tessel_exchange::Topology& topology,
                                                        const std::vector<PendingTransfer>& transfers,
                                                        const ReceiveConfiguration& receive,
                                                        std::uint16_t tile_count, const std::vector<std::size_t>& order,
                                                        bool incremental_validation, const DependencyGraph& graph,
                                                        std::shared_ptr<RouteCache> routes) {
  const std::size_t n = transfers.size();
  if (order.size() != n) return std::unexpected(ExchangeLoweringError::overflow());
  MaterializedSchedule schedule = MaterializedSchedule::create(tile_count, transfers, std::move(routes));
  std::vector<LastTransfer> last(tile_count);

  // Stays absent until the transfer is placed, so it also marks repeated indices in the order.
  std::vector<std::optional<std::uint32_t>> placed_end(n);

  const auto not_topological = [] {
    return std::unexpected(ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
  };
  for (std::size_t t : order) {
    // An out-of-range index, a repeated index or an unplaced predecessor rejects the order; for
    // example, order [1, 0] fails at 1 when 0 is a predecessor of 1.
    if (t >= n || placed_end[t]) return not_topological();
    std::uint32_t earliest = 0;
    for (std::size_t p : graph.predecessors(t)) {
      if (!placed_end[p]) return not_topological();
      earliest = std::max(earliest, *placed_end[p]);
    }
    // append returns the end cycle of the placed transfer, which its successors then use as their
    // earliest start.
    placed_end[t] = TESSEL_TRY(schedule.append(topology, transfers, receive.incoming_bases, receive.receive_counts, t,
                                               earliest, incremental_validation, last));
  }
  // The horizon is read from the builder before finish; finish only checks that the programs can
  // be built, and its result is dropped.
  schedule.horizon = schedule.builder.event_cycles();
  TESSEL_TRY(schedule.builder.finish());
  return schedule;
}

}  // namespace tessel_codegen::exchange
