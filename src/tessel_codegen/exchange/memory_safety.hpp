#pragma once
// Timed memory accesses per tile, and the earliest offset at which a transfer's sender read and
// receiver writes do not run at the same time as an earlier access to one of the same memory elements.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tessel_codegen/exchange/lowering_error.hpp"
#include "tessel_codegen/exchange/memory_elements.hpp"
#include "tessel_codegen/exchange/pending_transfer.hpp"
#include "tessel_exchange/timing.hpp"

namespace tessel_codegen::exchange {

// One timed access. A receiver write touches the consecutive elements of one span, kept as their
// first and last; a sender read touches the source elements of its transfer, which stay in the
// pending transfer and are found through its index.
struct MemoryAccess {
  std::size_t transfer = 0;
  ExchangeMemoryElement first;  // a write's elements: first to last
  ExchangeMemoryElement last;
  std::uint32_t start = 0;  // the access occupies [start, end)
  std::uint32_t end = 0;
  // The latest end of this access and every one before it in its list, so that a search for the
  // accesses overlapping a window can skip the leading ones that are all over before it starts.
  std::uint32_t latest_end = 0;
};

// Appends an access to a tile's reads or writes, keeping `latest_end` up to date.
inline void add_memory_access(std::vector<MemoryAccess>& accesses, MemoryAccess access) {
  access.latest_end = accesses.empty() ? access.end : std::max(access.end, accesses.back().latest_end);
  accesses.push_back(access);
}

struct TileMemorySchedule {
  std::vector<MemoryAccess> reads;   // one per transfer sent from the tile, in placement order
  std::vector<MemoryAccess> writes;  // one per transfer received into the tile, in placement order
};

// The earliest offset not before `candidate` at which the transfer, timed at `candidate`, does not read
// an element while an earlier write into it runs on its source tile, nor write an element while an
// earlier read of it runs on a destination tile.
[[nodiscard]] Result<std::uint32_t> memory_safe_transfer_offset(const std::vector<TileMemorySchedule>& memory,
                                                                const std::vector<PendingTransfer>& transfers,
                                                                const PendingTransfer& transfer,
                                                                const tessel_exchange::PhaseTransferTiming& timing,
                                                                std::uint32_t candidate);

}  // namespace tessel_codegen::exchange
