#include "tessel_exchange/topology.hpp"

#include <algorithm>

#include "support/invariant.hpp"

namespace tessel_exchange {

std::uint16_t r912_physical_tile(std::size_t logical) {
  const std::size_t group = logical / 46;
  const std::size_t step = (logical / 2) % 23;
  const std::size_t pos = group % 2 == 0 ? step : 22 - step;
  const std::size_t col = group / 2;
  const std::size_t side = group % 2;
  const std::size_t pair = logical % 2;
  return static_cast<std::uint16_t>(pos * 64 + col * 4 + pair * 2 + side);
}

namespace {

// The physical ids of the card's first `count` logical tiles.
std::vector<std::uint16_t> r912_physical_tiles(std::size_t count) {
  std::vector<std::uint16_t> tiles(count);
  for (std::size_t i = 0; i < count; ++i) tiles[i] = r912_physical_tile(i);
  return tiles;
}

}  // namespace

Topology::Topology(std::vector<std::uint16_t> physical_tiles) : physical_tiles_(std::move(physical_tiles)) {
  support::check_invariant(physical_tiles_.size() <= 65536, "logical tile count fits u16");
  std::uint16_t largest = 0;
  for (std::uint16_t id : physical_tiles_) largest = std::max(largest, id);
  logical_by_physical_.assign(std::size_t{largest} + 1, kNoLogicalTile);
  // Filled from the back, so that the lowest logical tile of an id is the one that stays.
  for (std::size_t i = physical_tiles_.size(); i-- > 0;)
    logical_by_physical_[physical_tiles_[i]] = static_cast<std::uint32_t>(i);
}

Result<Topology> Topology::create(std::vector<std::uint16_t> physical_tiles) {
  if (physical_tiles.empty()) return std::unexpected(ExchangeError::receiver_set());
  // One bit per possible physical id.
  std::vector<std::uint64_t> seen(65536 / 64, 0);
  for (std::uint16_t id : physical_tiles) {
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if ((seen[id / 64] & bit) != 0) return std::unexpected(ExchangeError::receiver_set());
    seen[id / 64] |= bit;
  }
  return Topology(std::move(physical_tiles));
}

Topology Topology::r912() { return Topology(r912_physical_tiles(kR912TileCount)); }

Result<Topology> Topology::r912_prefix(std::size_t tile_count) {
  if (tile_count == 0 || tile_count > kR912TileCount) return std::unexpected(ExchangeError::receiver_set());
  return Topology(r912_physical_tiles(tile_count));
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= physical_tiles_.size()) return std::unexpected(ExchangeError::tile(logical));
  return physical_tiles_[logical];
}

Result<std::uint16_t> Topology::paired_logical(std::uint16_t logical) const {
  if (logical >= physical_tiles_.size()) return std::unexpected(ExchangeError::tile(logical));
  const std::uint16_t partner = physical_tiles_[logical] ^ 2u;
  if (partner >= logical_by_physical_.size() || logical_by_physical_[partner] == kNoLogicalTile)
    return std::unexpected(ExchangeError::tile(logical));
  return static_cast<std::uint16_t>(logical_by_physical_[partner]);
}

}  // namespace tessel_exchange
