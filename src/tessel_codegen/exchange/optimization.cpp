/*
 * Builds a phase's greedy exchange schedule and then improves it. The greedy pass first runs
 * without incremental instruction-alignment validation, and its programs are test-finished. Only a
 * SENDPICP alignment schedule error leads to one more pass with validation on; that pass reuses
 * the first pass's routes and is logged with its duration. Any other finish error is returned
 * unchanged. optimize_pending_schedule builds the dependency graph once and passes it to both the
 * greedy pass and the improvement.
 */
#include "tessel_codegen/exchange/optimization.hpp"

#include <chrono>

#include "support/events.hpp"
#include "support/result.hpp"
#include "tessel_codegen/exchange/greedy.hpp"

namespace tessel_codegen::exchange {

namespace {
constexpr const char* kTarget = "tessel_codegen::exchange";
}  // namespace

Result<MaterializedSchedule> materialize_greedy_schedule(const tessel_exchange::Topology& topology,
                                                         const std::vector<PendingTransfer>& transfers,
                                                         const ReceiveConfiguration& receive,
                                                         std::uint16_t tile_count) {
  // This overload builds the graph itself, so a caller that already holds one should use the other
  // overload.
  return materialize_greedy_schedule(topology, transfers, receive, tile_count, dependency_graph(transfers, tile_count));
}

Result<MaterializedSchedule> materialize_greedy_schedule(const tessel_exchange::Topology& topology,
                                                         const std::vector<PendingTransfer>& transfers,
                                                         const ReceiveConfiguration& receive,
                                                         std::uint16_t tile_count, const DependencyGraph& graph) {
  using support::events::field;
  using support::events::Level;
  MaterializedSchedule first =
      TESSEL_TRY(materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, false, graph));
  auto finished = first.builder.finish();
  if (finished) return first;
  // Only the alignment failure is retried; every other finish error goes back to the caller.
  if (!finished.error().is_schedule("SENDPICP instruction alignment")) return std::unexpected(finished.error());

  TESSEL_EVENT(Level::Info, kTarget, "retrying exchange schedule with incremental instruction-alignment validation",
               field("transfers", transfers.size()));
  const auto started = std::chrono::steady_clock::now();
  // The second pass gets the first pass's routes, and its result is returned as it is, success or
  // error, with no further finish check here.
  auto second = materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, true, graph, first.routes);
  // Only the retry is timed, and the time is reported in whole milliseconds.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  TESSEL_EVENT(Level::Info, kTarget, "finished incremental instruction-alignment validation",
               field("transfers", transfers.size()),
               field("elapsed_ms", static_cast<std::uint64_t>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())),
               field("success", second.has_value()));
  return second;
}

Result<ImprovedSchedule> optimize_pending_schedule(const tessel_exchange::Topology& topology,
                                                   const std::vector<PendingTransfer>& transfers,
                                                   const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  // The dependencies are a function of the phase alone: every strategy reads the same graph.
  const DependencyGraph graph = dependency_graph(transfers, tile_count);
  // Passing the graph keeps the greedy pass from computing the same dependencies again.
  MaterializedSchedule schedule =
      TESSEL_TRY(materialize_greedy_schedule(topology, transfers, receive, tile_count, graph));
  // The greedy schedule is moved into the improvement step, which reads the same graph.
  return improve_pending_schedule(topology, transfers, receive, tile_count, std::move(schedule), graph);
}

}  // namespace tessel_codegen::exchange
