/*
 * Finds how far a transfer's placement must move past a candidate offset so that its timed
 * accesses do not overlap earlier accesses to the same memory elements. The sender's payload read
 * is checked against the writes already timed on its source tile. Each receiver write is checked
 * against the reads already timed on its destination tile. Every overlap that shares an element
 * gives a delay, and the largest one is added to the candidate. The per-tile lists must be built
 * with add_memory_access, whose running `latest_end` lets the search skip accesses that are
 * already over.
 */
#include "tessel_codegen/exchange/memory_safety.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "support/checked.hpp"

namespace tessel_codegen::exchange {

namespace {

// Whether a sorted element list holds an element of the consecutive range [first, last].
bool intersects_range(const std::vector<ExchangeMemoryElement>& elements, const ExchangeMemoryElement& first,
                      const ExchangeMemoryElement& last) {
  // Needs `elements` sorted ascending; the first element not below `first` is the only one that
  // can fall in the range. For elements {3, 7} and range [5, 6] it finds 7, which is above 6, so
  // there is no intersection.
  auto it = std::lower_bound(elements.begin(), elements.end(), first);
  return it != elements.end() && *it <= last;
}

// The accesses of a list from the first one that may still run at `window_start`: every access
// before it ends by then, so it cannot overlap a window that starts there.
std::span<const MemoryAccess> running_from(const std::vector<MemoryAccess>& accesses, std::uint32_t window_start) {
  // partition_point is valid here because `latest_end` is a running maximum, so the predicate
  // holds for a prefix of the list and then never again.
  const auto first = std::partition_point(accesses.begin(), accesses.end(), [&](const MemoryAccess& access) {
    return access.latest_end <= window_start;
  });
  return {first, accesses.end()};
}

}  // namespace

Result<std::uint32_t> memory_safe_transfer_offset(const std::vector<TileMemorySchedule>& memory,
                                                  const std::vector<PendingTransfer>& transfers,
                                                  const PendingTransfer& transfer,
                                                  const tessel_exchange::PhaseTransferTiming& timing,
                                                  std::uint32_t candidate) {
  std::optional<std::uint32_t> delay;
  const auto conflict = [&](std::uint32_t access_end, std::uint32_t start) {
    // An overlap means the access ends after `start`, so d is how long it outlasts the window
    // start. A write ending at 40 against a window starting at 32 gives a delay of 8.
    const std::uint32_t d = access_end > start ? access_end - start : 0;
    delay = delay ? std::max(*delay, d) : d;
  };

  for (const MemoryAccess& write : running_from(memory[transfer.source].writes, timing.sender_payload_start))
    if (write.start < timing.sender_end && timing.sender_payload_start < write.end &&
        intersects_range(transfer.source_elements, write.first, write.last))
      conflict(write.end, timing.sender_payload_start);

  // Receive windows pair with destinations by index; destinations beyond the shorter timing list
  // are not checked.
  const std::size_t windows = std::min(timing.receive_starts.size(), timing.receive_ends.size());
  const std::size_t considered = std::min(transfer.destinations.size(), windows);
  for (std::size_t i = 0; i < considered; ++i) {
    const auto [tile, address] = transfer.destinations[i];
    const auto range = span_element_range(address, transfer.words);
    // A destination whose span gives no element range has no elements to compare and is skipped.
    if (!range) continue;
    const std::uint32_t start = timing.receive_starts[i];
    const std::uint32_t end = timing.receive_ends[i];
    for (const MemoryAccess& read : running_from(memory[tile].reads, start))
      if (read.start < end && start < read.end && intersects_range(transfers[read.transfer].source_elements, range->first, range->second))
        conflict(read.end, start);
  }

  // No overlapping access means the candidate offset needs no shift.
  if (!delay) return candidate;
  const auto moved = support::checked_add(candidate, *delay);
  // A sum that does not fit in 32 bits is reported as an overflow error rather than wrapping.
  if (!moved) return std::unexpected(ExchangeLoweringError::overflow());
  return *moved;
}

}  // namespace tessel_codegen::exchange
