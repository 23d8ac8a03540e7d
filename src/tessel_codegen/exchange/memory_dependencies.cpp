#include "tessel_codegen/exchange/memory_dependencies.hpp"

#include <algorithm>
#include <optional>

#include "support/invariant.hpp"

namespace tessel_codegen::exchange {

namespace {

struct TransferAccess {
  std::size_t transfer = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool write = false;
};

struct AccessFrontier {
  std::optional<std::size_t> last_writer;
  std::vector<std::size_t> readers;
};

std::size_t boundary_position(const std::vector<std::uint64_t>& boundaries, std::uint64_t value, const char* what) {
  auto found = std::lower_bound(boundaries.begin(), boundaries.end(), value);
  support::check_invariant(found != boundaries.end() && *found == value, what);
  return static_cast<std::size_t>(found - boundaries.begin());
}

// Replays one tile's accesses in pending order over the segments their boundaries cut the address space
// into, collecting the pairs. `paired` holds, per transfer, the number of the last access that added a
// pair with it as the earlier member, so that an access spanning many segments adds each pair once.
void tile_dependencies(const std::vector<TransferAccess>& accesses, std::vector<std::uint64_t>& boundaries,
                       std::vector<AccessFrontier>& frontiers, std::vector<std::size_t>& paired,
                       std::size_t& access_number, std::vector<MemoryDependency>& pairs) {
  boundaries.clear();
  for (const TransferAccess& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  frontiers.assign(boundaries.empty() ? 0 : boundaries.size() - 1, AccessFrontier{});

  for (const TransferAccess& access : accesses) {
    const std::size_t first = boundary_position(boundaries, access.start, "access start is a boundary");
    const std::size_t last = boundary_position(boundaries, access.end, "access end is a boundary");
    const std::size_t t = access.transfer;
    const std::size_t number = ++access_number;
    const auto add = [&](std::size_t earlier) {
      if (earlier == t || paired[earlier] == number) return;
      paired[earlier] = number;
      pairs.emplace_back(earlier, t);
    };
    for (std::size_t segment = first; segment < last; ++segment) {
      AccessFrontier& frontier = frontiers[segment];
      if (frontier.last_writer) add(*frontier.last_writer);
      if (access.write) {
        for (std::size_t reader : frontier.readers) add(reader);
        frontier.readers.clear();
        frontier.last_writer = t;
      } else if (frontier.readers.empty() || frontier.readers.back() != t) {
        frontier.readers.push_back(t);
      }
    }
  }
}

}  // namespace

std::vector<MemoryDependency> memory_dependencies(const std::vector<PendingTransfer>& transfers,
                                                  std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> per_tile(tile_count);
  // A transfer's reads of its source tile follow each other in the tile's list, so reading a byte range
  // twice, or two overlapping ranges, adds nothing that reading their union once does not: the reads
  // are merged first, and a Repeat that reads one buffer many times costs one access.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const PendingTransfer& transfer = transfers[t];
    const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
    support::check_invariant(transfer.source < tile_count, "index out of range");
    std::vector<TransferAccess>& source_accesses = per_tile[transfer.source];
    if (transfer.source_addresses.size() == 1) {
      const std::uint64_t address = transfer.source_addresses.front();
      source_accesses.push_back({t, address, address + bytes, false});
    } else {
      reads.clear();
      for (std::uint32_t address : transfer.source_addresses) reads.emplace_back(address, address + bytes);
      std::sort(reads.begin(), reads.end());
      for (std::size_t i = 0; i < reads.size();) {
        auto [start, end] = reads[i];
        for (++i; i < reads.size() && reads[i].first <= end; ++i) end = std::max(end, reads[i].second);
        source_accesses.push_back({t, start, end, false});
      }
    }
    for (const auto& [tile, address] : transfer.destinations) {
      support::check_invariant(tile < tile_count, "index out of range");
      per_tile[tile].push_back({t, address, address + bytes, true});
    }
  }

  std::vector<MemoryDependency> pairs;
  std::vector<std::uint64_t> boundaries;
  std::vector<AccessFrontier> frontiers;
  std::vector<std::size_t> paired(transfers.size(), 0);
  std::size_t access_number = 0;
  for (const auto& accesses : per_tile)
    if (!accesses.empty()) tile_dependencies(accesses, boundaries, frontiers, paired, access_number, pairs);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

DependencyGraph dependency_graph(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  const std::size_t n = transfers.size();
  const std::vector<MemoryDependency> pairs = memory_dependencies(transfers, tile_count);
  DependencyGraph graph;
  graph.indegree.assign(n, 0);
  graph.successor_offsets.assign(n + 1, 0);
  graph.predecessor_offsets.assign(n + 1, 0);
  for (const auto& [earlier, later] : pairs) {
    ++graph.successor_offsets[earlier + 1];
    ++graph.predecessor_offsets[later + 1];
    ++graph.indegree[later];
  }
  for (std::size_t t = 0; t < n; ++t) {
    graph.successor_offsets[t + 1] += graph.successor_offsets[t];
    graph.predecessor_offsets[t + 1] += graph.predecessor_offsets[t];
  }
  // Pairs ascend by earlier, then later: both lists come out ascending.
  graph.successor_list.resize(pairs.size());
  graph.predecessor_list.resize(pairs.size());
  std::vector<std::size_t> next_predecessor(graph.predecessor_offsets.begin(), graph.predecessor_offsets.end() - 1);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    graph.successor_list[i] = pairs[i].second;
    graph.predecessor_list[next_predecessor[pairs[i].second]++] = pairs[i].first;
  }
  return graph;
}

}  // namespace tessel_codegen::exchange
