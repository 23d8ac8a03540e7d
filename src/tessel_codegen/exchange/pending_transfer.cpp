/*
 * Converts a snapshot phase's transfers into PendingTransfer form, rejecting any transfer whose
 * tiles, word counts, alignment or address spans are invalid, and derives per-phase facts from the
 * converted list. pending_from_problem runs convert_transfer on each transfer in snapshot order,
 * sharing one seen_stamp vector across the calls so that duplicate destinations are caught without
 * clearing it, and then fills each transfer's source_elements. receive_configuration counts
 * receives per tile and records a base only for certain single receives. gathering_tile and
 * occupies_every_tile are shape tests over the whole list.
 */
#include "tessel_codegen/exchange/pending_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/checked.hpp"
#include "support/result.hpp"
#include "tessel_exchange/topology.hpp"

namespace tessel_codegen::exchange {

namespace {

// Paired64 payloads below this word count are rejected, and so are paired payloads with an odd
// word count.
constexpr std::uint32_t kMinimumPairedWords = 128;

// True when address plus the span's byte length, words * 4, would not fit u32; convert_transfer
// calls it only after bounding words by kMaximumTransferWords.
bool span_overflows(std::uint32_t address, std::uint32_t words) {
  return !support::checked_add(address, words * 4).has_value();
}

// Checks one transfer and builds its pending form (without source elements).
[[nodiscard]] Result<PendingTransfer> convert_transfer(const ExchangeScheduleTransfer& transfer, std::uint32_t phase,
                                                       std::size_t index, std::uint16_t tile_count,
                                                       const tessel_exchange::Topology& r912,
                                                       std::vector<std::size_t>& seen_stamp) {
  // Prefixes every validation failure with the phase and transfer index, for example "phase 3
  // transfer 7 has no destinations".
  auto invalid = [&](std::string what) {
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot(fmt::format("phase {} transfer {} {}", phase, index, what)));
  };
  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  const std::uint32_t mask = alignment_mask(transfer.width);
  const std::uint32_t words = transfer.words;

  if (transfer.source >= tile_count)
    return invalid(fmt::format("has source tile {} outside 0..{}", transfer.source, tile_count));
  // The word count is checked before any address, so span_overflows only ever sees bounded counts.
  if (words == 0 || words > tessel_exchange::kMaximumTransferWords)
    return invalid(fmt::format("has invalid word count {}", words));
  if (paired && (words < kMinimumPairedWords || words % 2 != 0))
    return invalid(fmt::format("has invalid {}-word paired payload", words));
  if (transfer.source_addresses.empty()) return invalid("has no source addresses");
  // Each Repeat source address must be aligned to the width's mask, 3 or 7, and its span must fit
  // u32; span overflow is reported as its own error kind rather than as an invalid snapshot.
  for (std::uint32_t address : transfer.source_addresses) {
    if ((address & mask) != 0) return invalid(fmt::format("has unaligned source address {:#x}", address));
    if (span_overflows(address, words)) return std::unexpected(ExchangeLoweringError::overflow());
  }
  if (transfer.destinations.empty()) return invalid("has no destinations");

  // seen_stamp[tile] == index + 1 marks a tile already accepted as a receiver of this transfer.
  for (const ExchangeScheduleDestination& destination : transfer.destinations) {
    const auto invalid_tile = [&] { return invalid(fmt::format("has invalid destination tile {}", destination.tile)); };
    if (destination.tile >= tile_count) return invalid_tile();
    // Delivery to the source tile is allowed only for a Word32 transfer with at least two
    // destinations, and only when no source span shares a memory element with that tile's
    // destination span.
    if (destination.tile == transfer.source) {
      // A tile may receive its own multicast, provided it never reads and writes one memory element.
      if (paired || transfer.destinations.size() < 2) return invalid_tile();
      for (std::uint32_t address : transfer.source_addresses)
        if (spans_share_effective_memory_element(address, words, destination.address, words)) return invalid_tile();
    }
    // The stamp is index + 1 and indices rise by one per call, so a value left by an earlier
    // transfer never matches and the vector needs no reset; only a tile named twice within this
    // transfer is rejected here.
    if (seen_stamp[destination.tile] == index + 1) return invalid_tile();
    seen_stamp[destination.tile] = index + 1;
    if ((destination.address & mask) != 0)
      return invalid(fmt::format("has unaligned destination address {:#x}", destination.address));
    if (span_overflows(destination.address, words)) return std::unexpected(ExchangeLoweringError::overflow());
  }
  // Runs after all field checks, so a field error is reported before an index overflow.
  if (index > UINT32_MAX) return std::unexpected(ExchangeLoweringError::overflow());

  PendingTransfer pending;
  if (paired) {
    // The partner is looked up in the whole r912 topology passed in, and a lookup error is
    // returned unchanged.
    const std::uint16_t partner = TESSEL_TRY(r912.paired_logical(transfer.source));
    // With an odd tile count the last tile's partner on the card is not part of the phase.
    if (partner >= tile_count)
      return invalid(fmt::format("has paired source tile {} whose partner tile {} is outside 0..{}", transfer.source,
                                 partner, tile_count));
    pending.paired_source = partner;
  }
  pending.source = transfer.source;
  pending.words = words;
  pending.width = transfer.width;
  pending.destinations.reserve(transfer.destinations.size());
  for (const ExchangeScheduleDestination& destination : transfer.destinations)
    pending.destinations.emplace_back(destination.tile, destination.address);
  // source_elements is left empty here; pending_from_problem fills it right after conversion.
  pending.source_addresses = transfer.source_addresses;
  return pending;
}

}  // namespace

// Rebuilds the list from every source span, then sorts it and removes duplicates, so elements
// shared by several Repeat addresses appear once; it must run again after source_addresses or
// words change.
void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (std::uint32_t address : source_addresses) append_span_memory_elements(address, words, source_elements);
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()), source_elements.end());
}

// Collects the tiles in for_each_tile order; the reserve leaves room for a partner even when there
// is none.
std::vector<std::uint16_t> PendingTransfer::tiles() const {
  std::vector<std::uint16_t> out;
  out.reserve(destinations.size() + 2);
  for_each_tile([&](std::uint16_t tile) { out.push_back(tile); });
  return out;
}

Result<std::vector<PendingTransfer>> pending_from_problem(const ExchangeScheduleProblem& problem,
                                                          std::uint16_t tile_count) {
  // The card's fixed topology, built once: building it per phase made snapshots of many small phases
  // cost a sort of the whole card per phase.
  static const tessel_exchange::Topology r912 = tessel_exchange::Topology::r912();
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  // Starts all zero, which never equals index + 1, and is shared by every convert_transfer call of
  // the phase.
  std::vector<std::size_t> seen_stamp(tile_count, 0);
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    // The first failing transfer ends the conversion and its error is returned; transfers
    // converted before it are discarded.
    PendingTransfer transfer =
        TESSEL_TRY(convert_transfer(problem.transfers[i], problem.phase, i, tile_count, r912, seen_stamp));
    transfer.refresh_source_elements();
    pending.push_back(std::move(transfer));
  }
  return pending;
}

// Works in two passes. The first counts every destination entry per tile and fails on a tile
// outside the range. The second gives a tile an incoming base only when its one receive comes from
// a single-destination transfer, so a tile whose only receive is part of a multicast keeps base 0.
Result<ReceiveConfiguration> receive_configuration(const std::vector<PendingTransfer>& transfers,
                                                   std::uint16_t tile_count) {
  ReceiveConfiguration config;
  config.receive_counts.assign(tile_count, 0);
  config.incoming_bases.assign(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    for (const auto& [tile, address] : transfer.destinations) {
      if (tile >= tile_count) return std::unexpected(ExchangeLoweringError::invalid_destination());
      ++config.receive_counts[tile];
    }
  }
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.destinations.size() != 1) continue;
    const auto [tile, address] = transfer.destinations.front();
    // For example, tile 4 named once, by a transfer whose sole destination is (4, 0x100), gets
    // base 0x100; if another transfer also names tile 4, its count is 2 and its base stays 0.
    if (config.receive_counts[tile] == 1) config.incoming_bases[tile] = address;
  }
  return config;
}

// The candidate hub is the first transfer's destination. Every transfer must have that tile as its
// sole destination, have no partner, and send from another tile. An empty list yields none.
std::optional<std::uint16_t> gathering_tile(const std::vector<PendingTransfer>& transfers) {
  if (transfers.empty() || transfers.front().destinations.size() != 1) return std::nullopt;
  const std::uint16_t hub = transfers.front().destinations.front().first;
  for (const PendingTransfer& transfer : transfers)
    if (transfer.destinations.size() != 1 || transfer.destinations.front().first != hub || transfer.paired_source ||
        transfer.source == hub)
      return std::nullopt;
  return hub;
}

bool occupies_every_tile(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  // seen[tile] holds the index of the last transfer that visited the tile, so one vector serves
  // all transfers without clearing; SIZE_MAX never equals a transfer index.
  std::vector<std::size_t> seen(tile_count, SIZE_MAX);
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const PendingTransfer& transfer = transfers[t];
    // The size test needs source, partner and destinations to add up to tile_count; with 4 tiles a
    // paired transfer needs 2 destinations, 2 + 1 + 1 = 4. The visit below then rules out repeats
    // and out-of-range tiles.
    if (transfer.destinations.size() + 1 + (transfer.paired_source ? 1 : 0) != tile_count) return false;
    bool once = true;
    // for_each_tile cannot stop early, so a repeat only clears the flag and the remaining tiles
    // are still visited.
    transfer.for_each_tile([&](std::uint16_t tile) {
      if (tile >= tile_count || seen[tile] == t) {
        once = false;
        return;
      }
      seen[tile] = t;
    });
    if (!once) return false;
  }
  return true;
}

}  // namespace tessel_codegen::exchange
