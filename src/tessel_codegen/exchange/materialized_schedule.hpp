#pragma once
// A phase being turned into real tile programs: transfers are appended one at a time, each routed,
// placed at the earliest offset its tiles' programs and memory allow, and recorded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessel_codegen/exchange/activity.hpp"
#include "tessel_codegen/exchange/lowering_error.hpp"
#include "tessel_codegen/exchange/memory_safety.hpp"
#include "tessel_codegen/exchange/pending_transfer.hpp"
#include "tessel_exchange/phase_builder.hpp"
#include "tessel_exchange/topology.hpp"

namespace tessel_codegen::exchange {

struct TransferPlacement {
  // The transfer that last occupied the relevant side of the critical tile before this one.
  std::optional<std::size_t> critical_predecessor;
  std::uint32_t end = 0;  // latest of the sender's and every receiver's payload end

  bool operator==(const TransferPlacement&) const = default;
};

// Cycles from which a tile's send side and receive side are free.
struct TileReadiness {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;
};

// The last transfers of a tile, kept by the caller across appends.
struct LastTransfer {
  std::optional<std::size_t> last_sender;    // sent from the tile, or borrowed it as paired partner
  std::optional<std::size_t> last_receiver;  // received into the tile
};

// A transfer's rows, addresses patched in, and the tiles they run on.
struct RoutedTransfer {
  std::vector<std::uint16_t> receivers;  // destination tiles, in the transfer's order
  std::vector<std::uint16_t> partners;   // the paired partner of a Paired64 source
  tessel_exchange::ExchangeRoute route;
  std::uint32_t rows = 0;  // rows of the sender's payload
};

// The routes of a phase's transfers, kept for every schedule built for the phase: a route depends
// only on the transfer, the card and the phase's receive configuration, and each strategy appends
// every transfer once more. Only routes that could be built are kept; a transfer whose route fails
// fails again, with the same error, each time it is appended.
class RouteCache {
 public:
  explicit RouteCache(std::size_t transfer_count) : routes_(transfer_count) {}
  std::size_t size() const { return routes_.size(); }
  std::optional<RoutedTransfer>& operator[](std::size_t index) { return routes_[index]; }

 private:
  std::vector<std::optional<RoutedTransfer>> routes_;
};

struct MaterializedSchedule {
  tessel_exchange::PhaseProgramBuilder builder;
  std::vector<TileReadiness> tile_ready;
  std::vector<TileMemorySchedule> memory;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::size_t> order;
  std::vector<std::optional<TransferPlacement>> placements;
  std::uint32_t horizon = 0;  // set by the strategy that finishes the schedule
  // The phase's routes, shared with the schedules built before and after this one for the same
  // phase (same transfers, card and receive configuration).
  std::shared_ptr<RouteCache> routes;

  // An empty schedule for the phase, with a validation budget sized from its transfers. It takes
  // the routes of an earlier schedule of the same phase when given, otherwise it starts its own.
  static MaterializedSchedule create(std::uint16_t tile_count, const std::vector<PendingTransfer>& transfers,
                                     std::shared_ptr<RouteCache> routes = nullptr);

  // Routes, places and records transfer `index` at or after `not_before`; returns its end cycle. On an
  // error the schedule is left partly changed and must be dropped.
  [[nodiscard]]
  Result<std::uint32_t> append(const tessel_exchange::Topology& topology, const std::vector<PendingTransfer>& transfers,
                               const std::vector<std::uint32_t>& incoming_bases,
                               const std::vector<std::size_t>& receive_counts, std::size_t index,
                               std::uint32_t not_before, bool incremental_validation, std::vector<LastTransfer>& last);

 private:
  // The tile whose readiness decides the transfer's start, and the transfer before it on the side
  // of that tile the transfer uses.
  struct CriticalTile {
    std::uint16_t tile = 0;
    std::optional<std::size_t> predecessor;
  };

  // `append` without the error's location; `offset` follows the offset search once it has started,
  // so that an error can name the transfer and the cycle at which it was being placed.
  [[nodiscard]]
  Result<std::uint32_t> place(const tessel_exchange::Topology& topology, const std::vector<PendingTransfer>& transfers,
                              const std::vector<std::uint32_t>& incoming_bases,
                              const std::vector<std::size_t>& receive_counts, std::size_t index,
                              std::uint32_t not_before, bool incremental_validation, std::vector<LastTransfer>& last,
                              std::optional<std::uint32_t>& offset);
  CriticalTile critical_tile(const PendingTransfer& t, std::uint32_t not_before,
                             const std::vector<LastTransfer>& last) const;
  // Checks the payload, builds the route into `routed` (empty) and patches the source and
  // destination addresses into it.
  [[nodiscard]] static Result<void> route_transfer(const tessel_exchange::Topology& topology, const PendingTransfer& t,
                                                   const std::vector<std::uint32_t>& incoming_bases,
                                                   const std::vector<std::size_t>& receive_counts,
                                                   RoutedTransfer& routed);
  // The earliest offset from `not_before` that both the tiles' programs and memory safety allow,
  // left in `offset`, with the transfer's timing there in `timing`.
  [[nodiscard]] Result<void> agree_on_offset(const std::vector<PendingTransfer>& transfers, const PendingTransfer& t,
                                             const RoutedTransfer& routed, std::uint32_t not_before,
                                             bool incremental_validation, std::optional<std::uint32_t>& offset,
                                             tessel_exchange::PhaseTransferTiming& timing);
  // Records a placed transfer: memory accesses, activities, readiness, last transfers, order and
  // placement. Returns its end cycle.
  [[nodiscard]] Result<std::uint32_t> record_placement(std::size_t index, const PendingTransfer& t,
                                                       const RoutedTransfer& routed,
                                                       const tessel_exchange::PhaseTransferTiming& timing,
                                                       std::optional<std::size_t> predecessor,
                                                       std::vector<LastTransfer>& last);
};

// The validation work budget of a phase's builder.
std::uint64_t validation_budget_for(std::uint16_t tile_count, const std::vector<PendingTransfer>& transfers);

}  // namespace tessel_codegen::exchange
