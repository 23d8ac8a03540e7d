/*
 * Checks a finished PhysicalExchangePhase against the snapshot problem it came from and returns
 * the first violated invariant. validate_exchange_schedule first checks the phase's own fields.
 * Then, for each tile, it decodes the program, checks the active flag and every activity, and
 * tests that tile's activities for bus, memory and partner overlaps. ActivityCounts gathers
 * activities across all tiles, so the per-transfer totals are checked only after the last tile.
 * Paired partners are looked up in the full r912 topology, which is built once.
 */
#include "tessel_codegen/exchange/schedule_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "support/result.hpp"
#include "tessel_codegen/exchange/memory_elements.hpp"
#include "tessel_exchange/diagnostic/plan_program.hpp"
#include "tessel_exchange/topology.hpp"

namespace tessel_codegen::exchange {

namespace {

using Kind = ExchangeActivityKind;

// Wraps a formatted message as an invariant error; the other errors seen here pass through from
// decoding and partner lookups.
template <class... Args>
std::unexpected<ExchangeLoweringError> violated(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(ExchangeLoweringError::invariant(fmt::format(text, std::forward<Args>(args)...)));
}

[[nodiscard]]
Result<void> check_table_sizes(std::uint16_t tile_count, const PhysicalExchangePhase& phase, std::uint32_t id) {
  // Each per-tile table must have exactly tile_count entries; the error names the first table that
  // does not.
  const std::pair<std::size_t, const char*> tables[] = {
      {phase.active.size(), "active"},
      {phase.programs.size(), "programs"},
      {phase.incoming_bases.size(), "incoming bases"},
      {phase.tile_horizons.size(), "tile horizons"},
      {phase.activities.size(), "activities"},
      {phase.repeat_patches.size(), "repeat patches"},
  };
  for (const auto& [size, label] : tables)
    if (size != tile_count) return violated("phase {} has {} {} entries for {} tiles", id, size, label, tile_count);
  return {};
}

// Send or Receive intervals of one tile must not overlap; touching is fine.
bool bus_intervals_disjoint(const std::vector<ExchangeActivity>& activities, Kind kind,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>>& scratch) {
  // Sorting by (start, payload_end) reduces overlap to a check of neighbours: [0,4) and [4,8)
  // pass, while [0,5) and [4,8) fail. Only the payload part of each activity counts here, not its
  // full horizon.
  scratch.clear();
  for (const ExchangeActivity& a : activities)
    if (a.kind == kind) scratch.emplace_back(a.start, a.payload_end);
  std::sort(scratch.begin(), scratch.end());
  for (std::size_t i = 1; i < scratch.size(); ++i)
    if (scratch[i].first < scratch[i - 1].second) return false;
  return true;
}

// The phase's own fields: id, one table entry per tile, no Repeat patches, horizon.
[[nodiscard]]
Result<void> check_phase_fields(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                const PhysicalExchangePhase& phase) {
  const std::uint32_t id = problem.phase;
  if (phase.phase != problem.phase)
    return violated("phase id {} differs from snapshot phase {}", phase.phase, problem.phase);
  TESSEL_TRY(check_table_sizes(tile_count, phase, id));
  for (const auto& patches : phase.repeat_patches)
    if (!patches.empty()) return violated("standalone phase {} unexpectedly contains repeat patches", id);
  // After the size check, an empty table means tile_count is 0, and then the phase horizon must be
  // 0.
  const std::uint32_t maximum_tile_horizon =
      phase.tile_horizons.empty() ? 0 : *std::max_element(phase.tile_horizons.begin(), phase.tile_horizons.end());
  if (phase.horizon != maximum_tile_horizon)
    return violated("phase {} horizon {} differs from maximum tile horizon {}", id, phase.horizon,
                    maximum_tile_horizon);
  return {};
}

// The card's layout never changes; built once.
const tessel_exchange::Topology& r912() {
  static const tessel_exchange::Topology topology = tessel_exchange::Topology::r912();
  return topology;
}

// Activities found so far per transfer: sends, partner reservations, and receives per destination.
class ActivityCounts {
 public:
  // first_destination_ is a prefix sum of destination counts, so receives_ has one slot per
  // (transfer, destination); destination counts 2, 1 and 3 give offsets 0, 2, 3 and 6.
  explicit ActivityCounts(const std::vector<ExchangeScheduleTransfer>& transfers)
      : sends_(transfers.size(), 0), partners_(transfers.size(), 0), first_destination_(transfers.size() + 1, 0) {
    for (std::size_t i = 0; i < transfers.size(); ++i)
      first_destination_[i + 1] = first_destination_[i] + transfers[i].destinations.size();
    receives_.assign(first_destination_.back(), 0);
  }

  // The add methods index without range checks; check_activity calls them only after checking
  // a.transfer against the transfer count.
  void add_send(std::uint32_t transfer) { ++sends_[transfer]; }
  void add_partner(std::uint32_t transfer) { ++partners_[transfer]; }
  void add_receive(std::uint32_t transfer, std::size_t destination) {
    ++receives_[first_destination_[transfer] + destination];
  }

  // Exactly one send per transfer, one partner reservation per paired transfer, one receive per
  // destination.
  [[nodiscard]] Result<void> check(std::uint32_t id, const std::vector<ExchangeScheduleTransfer>& transfers) const {
    // All sends are checked first, then partner reservations, then receives, so a send miscount is
    // reported before any other miscount.
    for (std::size_t i = 0; i < transfers.size(); ++i)
      if (sends_[i] != 1) return violated("phase {} transfer {} has {} send activities", id, i, sends_[i]);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const std::size_t expected = transfers[i].width == ExchangeItemWidth::Paired64 ? 1 : 0;
      if (partners_[i] != expected)
        return violated("phase {} transfer {} has {} partner-busy activities, expected {}", id, i, partners_[i],
                        expected);
    }
    for (std::size_t i = 0; i < transfers.size(); ++i)
      for (std::size_t k = first_destination_[i]; k < first_destination_[i + 1]; ++k)
        if (receives_[k] != 1)
          return violated("phase {} transfer {} does not have exactly one activity per destination", id, i);
    return {};
  }

 private:
  std::vector<std::size_t> sends_;
  std::vector<std::size_t> partners_;
  std::vector<std::size_t> first_destination_;  // index of each transfer's first destination in receives_
  std::vector<std::size_t> receives_;
};

// One activity of tile `t`: its interval and word count, and that the transfer has that side on the
// tile; counted.
[[nodiscard]]
Result<void> check_activity(std::uint32_t id, std::uint16_t t, std::uint32_t tile_horizon, const ExchangeActivity& a,
                            const std::vector<ExchangeScheduleTransfer>& transfers, ActivityCounts& counts) {
  // An activity must satisfy start <= payload_end <= horizon <= the tile's horizon; this is
  // checked before the transfer index is used.
  if (!(a.start <= a.payload_end && a.payload_end <= a.horizon && a.horizon <= tile_horizon))
    return violated("phase {} tile {} transfer {} has invalid cycle interval", id, t, a.transfer);
  if (a.transfer >= transfers.size()) return violated("phase {} tile {} references missing transfer {}", id, t, a.transfer);
  const ExchangeScheduleTransfer& transfer = transfers[a.transfer];
  if (a.words != transfer.words) return violated("phase {} tile {} transfer {} has wrong word count", id, t, a.transfer);
  switch (a.kind) {
    case Kind::Send:
      // A send must sit on the source tile and use the first source address.
      if (transfer.source != t || a.address != transfer.source_addresses.front())
        return violated("phase {} transfer {} has a mismatched send activity", id, a.transfer);
      counts.add_send(a.transfer);
      break;
    case Kind::Receive: {
      const auto& destinations = transfer.destinations;
      // The receive is matched by both tile and address, and the matched position selects the
      // counter, so a second activity for the same destination raises its count to 2.
      auto found = std::find_if(destinations.begin(), destinations.end(),
                                [&](const auto& d) { return d.tile == t && d.address == a.address; });
      if (found == destinations.end())
        return violated("phase {} transfer {} has an unexpected receive activity on tile {}", id, a.transfer, t);
      counts.add_receive(a.transfer, static_cast<std::size_t>(found - destinations.begin()));
      break;
    }
    case Kind::PartnerBusy: {
      if (transfer.width != ExchangeItemWidth::Paired64)
        return violated("phase {} transfer {} has a mismatched partner-busy activity", id, a.transfer);
      // A partner-busy activity must sit on the source's r912 partner and carry the first source
      // address.
      const std::uint16_t partner = TESSEL_TRY(r912().paired_logical(transfer.source));
      if (partner != t || a.address != transfer.source_addresses.front())
        return violated("phase {} transfer {} has a mismatched partner-busy activity", id, a.transfer);
      counts.add_partner(a.transfer);
      break;
    }
  }
  return {};
}

// What one tile's activities must not do at the same time: use a bus twice, send from and receive into
// one memory element, transmit locally while the partner borrows the tile.
[[nodiscard]]
Result<void> check_tile_overlaps(std::uint32_t id, std::uint16_t t, const std::vector<ExchangeActivity>& activities,
                                 const std::vector<ExchangeScheduleTransfer>& transfers,
                                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& scratch) {
  for (Kind kind : {Kind::Send, Kind::Receive})
    if (!bus_intervals_disjoint(activities, kind, scratch))
      return violated("phase {} tile {} has overlapping {} bus intervals", id, t, activity_kind_name(kind));

  for (const ExchangeActivity& s : activities) {
    if (s.kind != Kind::Send) continue;
    for (const ExchangeActivity& r : activities) {
      // The memory check uses the full [start, horizon) intervals, which are wider than the
      // payload intervals used for the bus checks.
      if (r.kind != Kind::Receive || !(s.start < r.horizon && r.start < s.horizon)) continue;
      for (std::uint32_t address : transfers[s.transfer].source_addresses)
        if (spans_share_effective_memory_element(address, s.words, r.address, r.words))
          return violated("phase {} tile {} overlaps send/receive access to one SRAM element", id, t);
    }
  }

  for (const ExchangeActivity& p : activities) {
    if (p.kind != Kind::PartnerBusy) continue;
    // Any send or partner reservation of another transfer whose payload interval overlaps the
    // borrowed payload interval is a violation; receives are exempt.
    for (const ExchangeActivity& o : activities)
      if (o.transfer != p.transfer && o.kind != Kind::Receive && o.start < p.payload_end && p.start < o.payload_end)
        return violated("phase {} tile {} overlaps borrowed and local transmit intervals", id, t);
  }
  return {};
}

}  // namespace

Result<void> validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                        const PhysicalExchangePhase& phase) {
  const std::uint32_t id = problem.phase;
  TESSEL_TRY(check_phase_fields(tile_count, problem, phase));

  const std::vector<ExchangeScheduleTransfer>& transfers = problem.transfers;
  // Tiles lent as partners must be active even when they list no activities of their own.
  std::set<std::uint16_t> borrowed;  // partners of paired sources
  for (const ExchangeScheduleTransfer& transfer : transfers)
    if (transfer.width == ExchangeItemWidth::Paired64) borrowed.insert(TESSEL_TRY(r912().paired_logical(transfer.source)));

  ActivityCounts counts(transfers);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scratch;
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    // Decoding errors are passed through, and the decoded horizon must match the recorded tile
    // horizon.
    const auto decoded = TESSEL_TRY(tessel_exchange::diagnostic::diagnose_plan_program(phase.programs[t], false));
    if (decoded.horizon != phase.tile_horizons[t])
      return violated("phase {} tile {} decoded horizon {} differs from {}", id, t, decoded.horizon,
                      phase.tile_horizons[t]);

    const std::vector<ExchangeActivity>& activities = phase.activities[t];
    const bool expect_active = !activities.empty() || borrowed.contains(t);
    // A tile must be active exactly when it has activities or is borrowed, and also exactly when
    // its horizon is nonzero.
    if (phase.active[t] != expect_active || phase.active[t] != (phase.tile_horizons[t] != 0))
      return violated("phase {} tile {} has inconsistent active state", id, t);
    for (const ExchangeActivity& a : activities)
      TESSEL_TRY(check_activity(id, t, phase.tile_horizons[t], a, transfers, counts));
    TESSEL_TRY(check_tile_overlaps(id, t, activities, transfers, scratch));
  }
  // The totals are checked only after every tile, because a transfer's send, partner reservation
  // and receives lie on different tiles.
  return counts.check(id, transfers);
}

}  // namespace tessel_codegen::exchange
