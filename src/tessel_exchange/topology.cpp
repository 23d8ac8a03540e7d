/*
 * Builds the tables behind Topology: the R912 card's logical-to-physical layout and its inverse
 * are computed at compile time, and each Topology keeps a logical-to-physical vector plus a
 * reverse table indexed by physical id. Instances come from create, which rejects an empty or
 * repeated id list, or from r912 and r912_prefix, which copy a prefix of the compile-time layout.
 * Partner lookups flip the pair bit of a physical id and map the result back through the reverse
 * table.
 */
#include "tessel_exchange/topology.hpp"

#include <algorithm>
#include <array>

#include "support/invariant.hpp"

namespace tessel_exchange {

namespace {

// Groups of 46 logical tiles share a column two groups at a time. In a group, consecutive logical
// tiles differ only in the pair bit, positions run upward in even groups and downward in odd ones,
// and odd groups set the side bit. For example, logical 2 gives id 64, and logical 46 gives
// position 22, side 1, id 1409.
constexpr std::uint16_t r912_physical_id(std::size_t logical) {
  const std::size_t group = logical / 46;
  const std::size_t step = (logical / 2) % 23;
  const std::size_t pos = group % 2 == 0 ? step : 22 - step;
  const std::size_t col = group / 2;
  const std::size_t side = group % 2;
  const std::size_t pair = logical % 2;
  return static_cast<std::uint16_t>(pos * 64 + col * 4 + pair * 2 + side);
}

// The card's layout and its inverse, built by the compiler: a phase's topology is a copy of a prefix.
struct R912Tables {
  std::array<std::uint16_t, kR912TileCount> physical{};
  std::array<std::uint32_t, kR912TileCount> logical{};  // by physical id; the layout is one-to-one on 0-1 471
};

// The inverse can be indexed by physical id because the largest id is 22*64 + 15*4 + 2 + 1 = 1471.
constexpr R912Tables make_r912_tables() {
  R912Tables tables;
  for (std::size_t i = 0; i < kR912TileCount; ++i) {
    tables.physical[i] = r912_physical_id(i);
    tables.logical[tables.physical[i]] = static_cast<std::uint32_t>(i);
  }
  return tables;
}

constexpr R912Tables kR912 = make_r912_tables();

}  // namespace

std::uint16_t r912_physical_tile(std::size_t logical) { return r912_physical_id(logical); }

Topology::Topology(std::vector<std::uint16_t> physical_tiles) : physical_tiles_(std::move(physical_tiles)) {
  support::check_invariant(physical_tiles_.size() <= 65536, "logical tile count fits u16");
  std::uint16_t largest = 0;
  for (std::uint16_t id : physical_tiles_) largest = std::max(largest, id);
  // The reverse table reaches only the largest id present; paired_logical treats larger ids as
  // unmapped.
  logical_by_physical_.assign(std::size_t{largest} + 1, kNoLogicalTile);
  // Filled from the back, so that the lowest logical tile of an id is the one that stays.
  for (std::size_t i = physical_tiles_.size(); i-- > 0;)
    logical_by_physical_[physical_tiles_[i]] = static_cast<std::uint32_t>(i);
}

// Does no range check of its own: r912_prefix checks the count first, and r912 passes the full
// count.
Topology::Topology(std::size_t r912_tile_count)
    : physical_tiles_(kR912.physical.begin(), kR912.physical.begin() + static_cast<std::ptrdiff_t>(r912_tile_count)),
      logical_by_physical_(kR912.logical.begin(), kR912.logical.end()) {
  // Ids of the tiles beyond the prefix belong to no logical tile.
  for (std::size_t i = r912_tile_count; i < kR912TileCount; ++i) logical_by_physical_[kR912.physical[i]] = kNoLogicalTile;
}

Result<Topology> Topology::create(std::vector<std::uint16_t> physical_tiles) {
  if (physical_tiles.empty()) return std::unexpected(ExchangeError::receiver_set());
  // One bit per possible physical id.
  std::vector<std::uint64_t> seen(65536 / 64, 0);
  for (std::uint16_t id : physical_tiles) {
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    // For example, id 130 is bit 2 of word 2; a second 130 finds that bit set and the whole list
    // is rejected.
    if ((seen[id / 64] & bit) != 0) return std::unexpected(ExchangeError::receiver_set());
    seen[id / 64] |= bit;
  }
  return Topology(std::move(physical_tiles));
}

Topology Topology::r912() { return Topology(kR912TileCount); }

Result<Topology> Topology::r912_prefix(std::size_t tile_count) {
  if (tile_count == 0 || tile_count > kR912TileCount) return std::unexpected(ExchangeError::receiver_set());
  return Topology(tile_count);
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= physical_tiles_.size()) return std::unexpected(ExchangeError::tile(logical));
  return physical_tiles_[logical];
}

Result<std::uint16_t> Topology::paired_logical(std::uint16_t logical) const {
  if (logical >= physical_tiles_.size()) return std::unexpected(ExchangeError::tile(logical));
  // Flips the pair bit. For example, in the R912 layout logical 0 has id 0, its partner id is 2,
  // and id 2 maps back to logical 1. A failed lookup reports the queried tile, not its partner.
  const std::uint16_t partner = physical_tiles_[logical] ^ 2u;
  if (partner >= logical_by_physical_.size() || logical_by_physical_[partner] == kNoLogicalTile)
    return std::unexpected(ExchangeError::tile(logical));
  return static_cast<std::uint16_t>(logical_by_physical_[partner]);
}

}  // namespace tessel_exchange
