/*
 * Turns a phase's transfers into tile programs one transfer at a time. `create` sizes the
 * builder's validation budget and reserves per-tile records from counts of how often each tile
 * sends, receives or acts as paired partner. `append` wraps `place`, which finds the critical
 * tile, takes the transfer's route from the shared cache or builds and address-patches it, and
 * alternates the builder's earliest program offset with the memory-safe offset until they agree.
 * It then appends the transfer to the builder at that offset and records memory accesses,
 * activities, readiness and last transfers. The route cache is shared across schedules of one
 * phase, and `last` is carried by the caller across appends.
 */
#include "tessel_codegen/exchange/materialized_schedule.hpp"

#include <algorithm>
#include <limits>

#include "support/invariant.hpp"
#include "support/result.hpp"
#include "tessel_exchange/words.hpp"

namespace tessel_codegen::exchange {

namespace {

using tessel_exchange::ExchangeRoute;
using tessel_exchange::ExchangeRow;
using tessel_exchange::PhaseTransferTiming;
using tessel_exchange::is_pic_pair_send;
using tessel_exchange::is_pointer_control;
using tessel_exchange::pic_pair_carries_format;
using tessel_exchange::with_pic_control_value;
using tessel_exchange::with_pic_pair_pic_value;

// Floor of every validation budget, applied in `validation_budget`.
constexpr std::uint64_t kMinimumValidationBudget = 0x20000000;

// Clamps to the maximum on overflow, so budget sums for huge phases stick at the top instead of
// wrapping to a small value.
std::uint64_t saturating_add64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Same clamping for products.
std::uint64_t saturating_mul64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Writes the receive address into the first receive-pointer control of a receiver row.
tessel_exchange::Result<void> patch_receiver_address(ExchangeRow& row, std::uint32_t address) {
  // Receive addresses must be word-aligned and no higher than 0xFFFFC; the control holds a word
  // pointer, so an address of 0x100 is written as 0x40.
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(ExchangeError::address(address));
  const std::uint32_t pointer = address / 4;
  // Only the first control found is patched: a pointer control directly, or a PicPair send through
  // its second word. A row with neither yields the address error at the end.
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::uint32_t word = row[i];
    if (is_pointer_control(word)) {
      row[i] = with_pic_control_value(word, pointer);
      return {};
    }
    if (!is_pic_pair_send(word)) continue;
    // A two-word PicPair send: its second word carries the PIC value unless it is a format value.
    if (!pic_pair_carries_format(word)) {
      // The PIC value lives in the following word, so a PicPair send in the row's last word cannot
      // be patched.
      if (i + 1 >= row.size()) return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
      row[i + 1] = with_pic_pair_pic_value(row[i + 1], pointer);
      return {};
    }
    // A format-carrying PicPair's second word is stepped over so it is not read as a control
    // itself.
    ++i;
  }
  return std::unexpected(ExchangeError::address(address));
}

// True when a destination on the source tile could overwrite what is being sent. It is assumed
// whenever that is the only destination or the width is Paired64. Otherwise it is true when the
// destination's element range holds a source element. `source_elements` must be sorted for
// `lower_bound`. Example: range {5, 8} and elements {3, 7}: the search finds 7, which is at most
// 8, so true.
bool loopback_shares_memory(const PendingTransfer& t) {
  const bool single = t.destinations.size() == 1;
  for (const auto& [tile, address] : t.destinations) {
    if (tile != t.source) continue;
    if (single || t.width == ExchangeItemWidth::Paired64) return true;
    const auto range = span_element_range(address, t.words);
    // A span with no element range cannot overlap and is skipped.
    if (!range) continue;
    auto it = std::lower_bound(t.source_elements.begin(), t.source_elements.end(), range->first);
    if (it != t.source_elements.end() && *it <= range->second) return true;
  }
  return false;
}

}  // namespace

namespace {

// How often each tile takes part in the phase's transfers.
struct TileInvolvements {
  std::vector<std::uint64_t> sends;     // as source
  std::vector<std::uint64_t> receives;  // destination entries
  std::vector<std::uint64_t> partners;  // as paired partner
};

// Source and destination tiles are checked against `tile_count`. A `paired_source` outside the
// range is simply not counted.
TileInvolvements tile_involvements(std::uint16_t tile_count, const std::vector<PendingTransfer>& transfers) {
  TileInvolvements counts{std::vector<std::uint64_t>(tile_count, 0), std::vector<std::uint64_t>(tile_count, 0),
                          std::vector<std::uint64_t>(tile_count, 0)};
  for (const PendingTransfer& t : transfers) {
    support::check_invariant(t.source < tile_count, "index out of range");
    ++counts.sends[t.source];
    if (t.paired_source && *t.paired_source < tile_count) ++counts.partners[*t.paired_source];
    for (const auto& destination : t.destinations) {
      support::check_invariant(destination.first < tile_count, "index out of range");
      ++counts.receives[destination.first];
    }
  }
  return counts;
}

// Each tile adds (s + r) × (s + 3r + 1) work, and the total is quadrupled. Example: s = 2, r = 1
// gives 3 × 6 = 18, then 72, which the floor then raises.
std::uint64_t validation_budget(const TileInvolvements& counts) {
  std::uint64_t work = 0;
  for (std::size_t tile = 0; tile < counts.sends.size(); ++tile) {
    const std::uint64_t s = counts.sends[tile];
    const std::uint64_t r = counts.receives[tile];
    const std::uint64_t weight = saturating_add64(saturating_add64(s, saturating_mul64(3, r)), 1);
    work = saturating_add64(work, saturating_mul64(s + r, weight));
  }
  // Multiplying by 4 would overflow from 2^62 on, so the budget saturates there.
  const std::uint64_t budget = work >= (std::uint64_t{1} << 62) ? std::numeric_limits<std::uint64_t>::max() : 4 * work;
  return std::max(budget, kMinimumValidationBudget);
}

}  // namespace

// Public form of the budget that `create` gives the builder, for callers without a schedule.
std::uint64_t validation_budget_for(std::uint16_t tile_count, const std::vector<PendingTransfer>& transfers) {
  return validation_budget(tile_involvements(tile_count, transfers));
}

// Per-tile vectors are sized to `tile_count`, and `placements` to the transfer count. A missing
// route cache is replaced by a fresh one with one empty slot per transfer.
MaterializedSchedule MaterializedSchedule::create(std::uint16_t tile_count, const std::vector<PendingTransfer>& transfers,
                                                  std::shared_ptr<RouteCache> routes) {
  const TileInvolvements counts = tile_involvements(tile_count, transfers);
  MaterializedSchedule schedule{
      tessel_exchange::PhaseProgramBuilder::create(tile_count).with_validation_budget(validation_budget(counts)),
      std::vector<TileReadiness>(tile_count),
      std::vector<TileMemorySchedule>(tile_count),
      std::vector<std::vector<ExchangeActivity>>(tile_count),
      {},
      std::vector<std::optional<TransferPlacement>>(transfers.size()),
      0,
      routes ? std::move(routes) : std::make_shared<RouteCache>(transfers.size())};
  // Routes are looked up by transfer index, so a shared cache must come from a phase with the same
  // transfers.
  support::check_invariant(schedule.routes->size() == transfers.size(), "routes of the same phase");
  schedule.order.reserve(transfers.size());
  // Every tile's records get their final room at once rather than growing placement by placement.
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    // Reservations match what `record_placement` pushes: one read on the source per transfer, one
    // write per destination entry, and one activity for each of sender, partner and destination.
    if (counts.sends[tile] != 0) schedule.memory[tile].reads.reserve(counts.sends[tile]);
    if (counts.receives[tile] != 0) schedule.memory[tile].writes.reserve(counts.receives[tile]);
    const std::uint64_t involvements = counts.sends[tile] + counts.receives[tile] + counts.partners[tile];
    if (involvements != 0) schedule.activities[tile].reserve(involvements);
  }
  return schedule;
}

// Forwards to `place` and, on failure, tags the error with the transfer index and the offset
// reached, if the search had started. An index beyond 32 bits returns the error untagged.
Result<std::uint32_t> MaterializedSchedule::append(const tessel_exchange::Topology& topology,
                                                   const std::vector<PendingTransfer>& transfers,
                                                   const std::vector<std::uint32_t>& incoming_bases,
                                                   const std::vector<std::size_t>& receive_counts, std::size_t index,
                                                   std::uint32_t not_before, bool incremental_validation,
                                                   std::vector<LastTransfer>& last) {
  std::optional<std::uint32_t> offset;
  auto placed = place(topology, transfers, incoming_bases, receive_counts, index, not_before, incremental_validation,
                      last, offset);
  if (!placed && index <= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(placed.error().at_transfer(static_cast<std::uint32_t>(index), offset));
  return placed;
}

Result<std::uint32_t> MaterializedSchedule::place(const tessel_exchange::Topology& topology,
                                                  const std::vector<PendingTransfer>& transfers,
                                                  const std::vector<std::uint32_t>& incoming_bases,
                                                  const std::vector<std::size_t>& receive_counts, std::size_t index,
                                                  std::uint32_t not_before, bool incremental_validation,
                                                  std::vector<LastTransfer>& last,
                                                  std::optional<std::uint32_t>& offset) {
  support::check_invariant(index < transfers.size(), "index out of range");
  const PendingTransfer& t = transfers[index];
  support::check_invariant(t.source < tile_ready.size(), "index out of range");

  // Found before anything is recorded: `record_placement` rewrites `tile_ready` and `last`, so
  // afterwards this transfer would appear as its own predecessor.
  const CriticalTile critical = critical_tile(t, not_before, last);
  // A schedule holding no cache gets one here, sized to the phase.
  if (!routes) routes = std::make_shared<RouteCache>(transfers.size());
  std::optional<RoutedTransfer>& cached = (*routes)[index];
  // Only successful routes are stored; a failed build leaves the slot empty and is retried on the
  // next append.
  if (!cached) {
    RoutedTransfer built;
    TESSEL_TRY(route_transfer(topology, t, incoming_bases, receive_counts, built));
    cached = std::move(built);
  }
  const RoutedTransfer& routed = *cached;
  PhaseTransferTiming timing;
  // Fills `offset` and the matching `timing` that the builder append below relies on.
  TESSEL_TRY(agree_on_offset(transfers, t, routed, not_before, incremental_validation, offset, timing));
  TESSEL_TRY(builder.append_transfer_at(t.source, routed.partners, routed.receivers, routed.route, *offset,
                                        routed.rows, timing));
  return record_placement(index, t, routed, timing, critical.predecessor, last);
}

MaterializedSchedule::CriticalTile MaterializedSchedule::critical_tile(const PendingTransfer& t,
                                                                       std::uint32_t not_before,
                                                                       const std::vector<LastTransfer>& last) const {
  // The involved tile that becomes free last, lowest number on ties; the source when none is busy
  // past `not_before`.
  std::uint16_t critical = t.source;
  // Sources compete on their send readiness, destinations on their receive readiness.
  std::uint32_t readiness = tile_ready[t.source].send;
  const auto consider = [&](std::uint16_t tile, std::uint32_t ready) {
    if (ready > readiness || (ready == readiness && tile < critical)) {
      critical = tile;
      readiness = ready;
    }
  };
  if (t.paired_source) consider(*t.paired_source, tile_ready[*t.paired_source].send);
  for (const auto& destination : t.destinations) consider(destination.first, tile_ready[destination.first].receive);
  // When even the busiest tile is free before `not_before`, the start is set by `not_before`, so
  // the source is reported. Example: readinesses 10, 15 and 15 pick the lower-numbered 15 tile,
  // but with `not_before` 20 the source is reported.
  if (readiness < not_before) critical = t.source;
  // A paired partner counts as the sending side, matching how `record_placement` updates
  // `last_sender`.
  const bool sending_side = critical == t.source || (t.paired_source && critical == *t.paired_source);
  return {critical, sending_side ? last[critical].last_sender : last[critical].last_receiver};
}

Result<void> MaterializedSchedule::route_transfer(const tessel_exchange::Topology& topology, const PendingTransfer& t,
                                                  const std::vector<std::uint32_t>& incoming_bases,
                                                  const std::vector<std::size_t>& receive_counts,
                                                  RoutedTransfer& routed) {
  const std::uint16_t source = t.source;
  const std::uint32_t words = t.words;
  const bool paired = t.width == ExchangeItemWidth::Paired64;
  support::check_invariant(!t.source_addresses.empty(), "transfer has a source address");
  // No source elements or no words is reported as an unaligned payload.
  if (t.source_elements.empty() || words == 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  if (loopback_shares_memory(t))
    return std::unexpected(ExchangeLoweringError::invariant(
        "multicast loopback requires separate source and destination memory elements"));
  // Paired64 moves two words per row, so 6 words give 3 rows and an odd count is rejected.
  if (paired && words % 2 != 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());

  routed.rows = paired ? words / 2 : words;
  routed.receivers.reserve(t.destinations.size());
  for (const auto& destination : t.destinations) routed.receivers.push_back(destination.first);

  ExchangeRoute& route = routed.route;
  bool point_to_point = false;
  if (paired) {
    routed.partners.push_back(TESSEL_TRY(topology.paired_logical(source)));
    route = TESSEL_TRY(topology.paired_multicast(source, routed.receivers, routed.rows));
  } else if (t.destinations.size() == 1 && receive_counts[t.destinations[0].first] == 1 &&
             incoming_bases[t.destinations[0].first] == t.destinations[0].second) {
    const tessel_exchange::PointToPointRoute point = TESSEL_TRY(topology.point_to_point(source, routed.receivers[0], words));
    route.sender_row = point.sender_row;
    route.receiver_rows.push_back(TESSEL_TRY(tessel_exchange::finalize_point_receiver(
        point.receiver_patch_index, point.receiver_words, topology.physical_tiles()[source])));
    point_to_point = true;
  } else {
    route = TESSEL_TRY(topology.multicast(source, routed.receivers, words, 0));
  }
  // The sender row is patched with the first source address only.
  TESSEL_TRY(tessel_exchange::patch_sender_address(route.sender_row, t.source_addresses.front()));
  if (!point_to_point) {
    // Receiver rows are matched to destinations by position; rows or destinations beyond the
    // shorter list are left unpatched.
    const std::size_t patched = std::min(route.receiver_rows.size(), t.destinations.size());
    for (std::size_t k = 0; k < patched; ++k)
      TESSEL_TRY(patch_receiver_address(route.receiver_rows[k], t.destinations[k].second));
  }
  return {};
}

Result<void> MaterializedSchedule::agree_on_offset(const std::vector<PendingTransfer>& transfers,
                                                   const PendingTransfer& t, const RoutedTransfer& routed,
                                                   std::uint32_t not_before, bool incremental_validation,
                                                   std::optional<std::uint32_t>& offset, PhaseTransferTiming& timing) {
  // Alternate the programs' earliest offset and the memory-safe offset until they agree. One timing
  // record serves every round and the placement, so its lists are allocated once.
  const std::uint16_t source = t.source;
  // The offset exists from the first round, so an error from any round can name the cycle being
  // tried.
  std::uint32_t& candidate = offset.emplace(not_before);
  for (;;) {
    const std::uint32_t program_offset =
        incremental_validation
            ? TESSEL_TRY(builder.earliest_transfer_offset(source, routed.partners, routed.receivers, routed.route,
                                                          routed.rows, candidate))
            : TESSEL_TRY(builder.earliest_transfer_offset_deferred(source, routed.partners, routed.receivers,
                                                                   routed.route, routed.rows, candidate));
    // Timing is computed at the program offset, and the memory check uses that timing.
    TESSEL_TRY(builder.transfer_timing_at(source, routed.receivers, routed.route, program_offset, routed.rows, timing));
    const std::uint32_t memory_offset =
        TESSEL_TRY(memory_safe_transfer_offset(memory, transfers, t, timing, program_offset));
    // Example: from `not_before` 0, the program offset is 4 and memory returns 9, so the next
    // round starts at 9. If the program then gives 9 and memory also gives 9, the candidate is
    // confirmed here.
    if (memory_offset == candidate) return {};
    if (memory_offset == program_offset) {
      // The builder's search is a fixpoint: asked again from this offset, it returns it with the
      // same timing, so the round that would confirm it is skipped. Its only trace is the validation
      // it charges.
      if (incremental_validation) TESSEL_TRY(builder.charge_validation(source, routed.receivers));
      candidate = program_offset;
      return {};
    }
    // Memory pushed the offset past the program's answer, so the programs are asked again from
    // there.
    candidate = memory_offset;
  }
}

Result<std::uint32_t> MaterializedSchedule::record_placement(std::size_t index, const PendingTransfer& t,
                                                             const RoutedTransfer& routed,
                                                             const PhaseTransferTiming& timing,
                                                             std::optional<std::size_t> predecessor,
                                                             std::vector<LastTransfer>& last) {
  const std::uint16_t source = t.source;
  const std::uint32_t words = t.words;
  const bool paired = t.width == ExchangeItemWidth::Paired64;
  // End is the latest payload end: a sender ending at 12 with receivers ending at 15 and 14 gives
  // 15.
  std::uint32_t end = timing.sender_payload_end;
  for (std::uint32_t receive_end : timing.receive_payload_ends) end = std::max(end, receive_end);

  // Memory accesses, for the memory-safety checks of later transfers.
  const std::size_t considered = std::min(t.destinations.size(), timing.receive_starts.size());
  // The read records no element range, only the sender's payload start through sender end.
  add_memory_access(memory[source].reads, {index, {}, {}, timing.sender_payload_start, timing.sender_end});
  for (std::size_t k = 0; k < considered; ++k) {
    const auto [tile, address] = t.destinations[k];
    // An empty span (which no accepted transfer has) gets a range that contains nothing.
    const auto range = span_element_range(address, words).value_or(
        std::pair{ExchangeMemoryElement{true, UINT32_MAX}, ExchangeMemoryElement{false, 0}});
    add_memory_access(memory[tile].writes,
                      {index, range.first, range.second, timing.receive_starts[k], timing.receive_ends[k]});
  }

  // Activities of every involved tile.
  if (index > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ExchangeLoweringError::overflow());
  const auto transfer = static_cast<std::uint32_t>(index);
  const auto destination_count = static_cast<std::uint16_t>(t.destinations.size());
  const std::uint32_t first_source = t.source_addresses.front();
  activities[source].push_back({transfer, timing.sender_payload_start, timing.sender_payload_end, timing.sender_end,
                                first_source, words, destination_count, ExchangeActivityKind::Send, t.width});
  // The partner is busy from the payload start through the sender's end.
  if (paired)
    activities[routed.partners[0]].push_back({transfer, timing.sender_payload_start, timing.sender_end,
                                              timing.sender_end, first_source, words, destination_count,
                                              ExchangeActivityKind::PartnerBusy, t.width});
  for (std::size_t k = 0; k < considered; ++k) {
    const auto [tile, address] = t.destinations[k];
    activities[tile].push_back({transfer, timing.receive_starts[k], timing.receive_payload_ends[k],
                                timing.receive_ends[k], address, words, destination_count, ExchangeActivityKind::Receive,
                                t.width});
  }

  // Readiness and the last transfers of every involved tile.
  tile_ready[source].send = timing.sender_payload_end;
  // A paired source's send side is free at its payload end, but its partner's only at the sender's
  // end.
  if (paired) tile_ready[routed.partners[0]].send = timing.sender_end;
  // `critical_tile` of later transfers reads these fields.
  for (std::size_t k = 0; k < considered; ++k) tile_ready[t.destinations[k].first].receive = timing.receive_payload_ends[k];
  if (paired) last[routed.partners[0]].last_sender = index;
  last[source].last_sender = index;
  for (const auto& destination : t.destinations) last[destination.first].last_receiver = index;

  // `order` keeps placement sequence, while `placements` is indexed by transfer.
  order.push_back(index);
  placements[index] = TransferPlacement{predecessor, end};
  return end;
}

}  // namespace tessel_codegen::exchange
