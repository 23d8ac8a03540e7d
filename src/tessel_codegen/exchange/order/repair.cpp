#include "tessel_codegen/exchange/order/repair.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "tessel_codegen/exchange/memory_dependencies.hpp"

namespace tessel_codegen::exchange::order {

std::strong_ordering RepairReady::operator<=>(const RepairReady& other) const {
  // A field where smaller is better compares the operands the other way round.
  if (auto c = other.ready_cycle <=> ready_cycle; c != 0) return c;
  if (auto c = other.bucket <=> bucket; c != 0) return c;
  if (auto c = continuing_destinations <=> other.continuing_destinations; c != 0) return c;
  if (auto c = critical <=> other.critical; c != 0) return c;
  if (auto c = endpoint_work <=> other.endpoint_work; c != 0) return c;
  if (auto c = other.order_position <=> order_position; c != 0) return c;
  return other.transfer <=> transfer;
}

RepairTileState::RepairTileState(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count)
    : send_ready(tile_count, 0), receive_ready(tile_count, 0), receive_cursor(tile_count),
      endpoint_work(tile_count, 0) {
  for (const PendingTransfer& transfer : transfers) {
    const std::uint32_t cycles = transfer_cycles(transfer);
    transfer.for_each_tile([&](std::uint16_t tile) {
      support::check_invariant(tile < tile_count, "index out of range");
      endpoint_work[tile] += cycles;
    });
  }
}

bool RepairTileState::place(const PendingTransfer& transfer, std::uint32_t ready_cycle) {
  const std::uint32_t cycles = transfer_cycles(transfer);
  const std::optional<std::uint32_t> end = support::checked_add(ready_cycle, cycles);
  const std::optional<std::uint32_t> bytes = support::checked_mul(transfer.words, 4);
  if (!end || !bytes) return false;

  send_ready[transfer.source] = *end;
  if (transfer.paired_source) send_ready[*transfer.paired_source] = *end;
  for (const auto& [tile, address] : transfer.destinations) {
    receive_ready[tile] = *end;
    receive_cursor[tile] = support::checked_add(address, *bytes);
  }
  transfer.for_each_tile([&](std::uint16_t tile) {
    endpoint_work[tile] -= std::min<std::uint64_t>(endpoint_work[tile], cycles);
  });
  return true;
}

std::size_t repair_bucket_width(std::size_t transfer_count) {
  auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(transfer_count)));
  while (root > 0 && root * root > transfer_count) --root;
  while ((root + 1) * (root + 1) <= transfer_count) ++root;
  return std::max<std::size_t>(root, 1);
}

RepairReady repair_static_key(std::size_t t, const RepairContext& context) {
  RepairReady key;
  key.order_position = context.order_positions[t];
  key.bucket = key.order_position / context.bucket_width;
  key.critical = context.critical[t];
  key.transfer = t;
  return key;
}

RepairReady repair_ready(std::size_t t, const RepairContext& context) {
  const PendingTransfer& transfer = context.transfers[t];
  const RepairTileState& tiles = context.tiles;
  RepairReady key = repair_static_key(t, context);
  key.ready_cycle = tiles.send_ready[transfer.source];
  if (transfer.paired_source) key.ready_cycle = std::max(key.ready_cycle, tiles.send_ready[*transfer.paired_source]);
  for (const auto& [tile, address] : transfer.destinations) {
    key.ready_cycle = std::max(key.ready_cycle, tiles.receive_ready[tile]);
    if (tiles.receive_cursor[tile] == address) ++key.continuing_destinations;
  }
  transfer.for_each_tile([&](std::uint16_t tile) { key.endpoint_work += tiles.endpoint_work[tile]; });
  return key;
}

std::optional<RepairReady> RepairGroup::best(const RepairContext& context) const {
  if (ready.empty()) return std::nullopt;
  const std::size_t top = ready.rbegin()->transfer;
  RepairReady current = repair_ready(top, context);
  // Only a transfer of the same bucket that continues a receive stream can outrank the first one in
  // static order: all transfers of a group share their tiles, hence ready cycle and endpoint work.
  const auto consider = [&](std::size_t c) {
    if (context.order_positions[c] / context.bucket_width != current.bucket) return;
    if (!ready.contains(repair_static_key(c, context))) return;
    const RepairReady fresh = repair_ready(c, context);
    if (fresh >= current) current = fresh;
  };
  const auto& destinations = context.transfers[top].destinations;
  // A transfer that continues streams on several tiles is listed under each of them; keys of distinct
  // transfers never tie, so evaluating each candidate once gives the same maximum.
  std::vector<std::size_t> candidates;
  for (const auto& destination : destinations) {
    const std::optional<std::uint32_t> cursor = context.tiles.receive_cursor[destination.first];
    if (!cursor) continue;
    const auto continuing = by_destination.find({destination.first, *cursor});
    if (continuing == by_destination.end()) continue;
    if (destinations.size() == 1) {
      for (std::size_t c : continuing->second) consider(c);
    } else {
      candidates.insert(candidates.end(), continuing->second.begin(), continuing->second.end());
    }
  }
  if (!candidates.empty()) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (std::size_t c : candidates) consider(c);
  }
  return current;
}

namespace {

// A proposal packed into integers that compare in the order of RepairReady: the greater key is the
// better one. Order positions and transfer indices fit u32 (every transfer index does).
struct PackedProposal {
  std::uint64_t first = 0;     // ready cycle (reversed), bucket (reversed)
  std::uint64_t streams = 0;   // continuing destinations, critical flag
  std::uint64_t work = 0;      // endpoint work
  std::uint64_t position = 0;  // order position (reversed), transfer (reversed)

  static PackedProposal of(const RepairReady& r) {
    return {(std::uint64_t{~r.ready_cycle} << 32) | static_cast<std::uint32_t>(~r.bucket),
            (static_cast<std::uint64_t>(r.continuing_destinations) << 1) | std::uint64_t{r.critical},
            r.endpoint_work,
            (std::uint64_t{static_cast<std::uint32_t>(~r.order_position)} << 32) |
                static_cast<std::uint32_t>(~r.transfer)};
  }
  bool operator==(const PackedProposal&) const = default;
  friend bool operator<(const PackedProposal& a, const PackedProposal& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.streams != b.streams) return a.streams < b.streams;
    if (a.work != b.work) return a.work < b.work;
    return a.position < b.position;
  }
};

// The proposals, at most one per group: a group's newer proposal replaces its older one in place
// instead of leaving it behind to be discarded when it surfaces. Keys of different transfers never
// tie, so the order in which proposals surface is that of any max-heap over the same keys.
class ProposalHeap {
 public:
  explicit ProposalHeap(std::size_t groups) : slot_of_(groups, kAbsent) {}

  bool empty() const { return heap_.empty(); }
  std::size_t top_group() const { return heap_.front().group; }
  const PackedProposal& top_key() const { return heap_.front().key; }

  void set(std::size_t group, const PackedProposal& key) {
    std::size_t i = slot_of_[group];
    if (i == kAbsent) {
      i = heap_.size();
      heap_.push_back({key, group});
      slot_of_[group] = i;
      sift_up(i);
      return;
    }
    const bool better = heap_[i].key < key;
    heap_[i].key = key;
    if (better) sift_up(i);
    else sink(i);
  }

  void remove(std::size_t group) {
    const std::size_t i = slot_of_[group];
    if (i == kAbsent) return;
    slot_of_[group] = kAbsent;
    const std::size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = heap_[last];
      slot_of_[heap_[i].group] = i;
    }
    heap_.pop_back();
    if (i < heap_.size()) {
      sift_up(i);
      sift_down(i);
    }
  }

 private:
  static constexpr std::size_t kAbsent = SIZE_MAX;
  struct Entry {
    PackedProposal key;
    std::size_t group = 0;
  };

  void place(std::size_t i, const Entry& entry) {
    heap_[i] = entry;
    slot_of_[entry.group] = i;
  }
  void sift_up(std::size_t i) {
    const Entry entry = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(heap_[parent].key < entry.key)) break;
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, entry);
  }
  void sift_down(std::size_t i) {
    const Entry entry = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child].key < heap_[child + 1].key) ++child;
      if (!(entry.key < heap_[child].key)) break;
      place(i, heap_[child]);
      i = child;
    }
    place(i, entry);
  }

  // A re-checked proposal has usually become worse than most others: its hole goes down along the
  // larger children to a leaf with one comparison per level, and the entry then climbs back up.
  void sink(std::size_t i) {
    const Entry entry = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child].key < heap_[child + 1].key) ++child;
      place(i, heap_[child]);
      i = child;
    }
    heap_[i] = entry;
    sift_up(i);
  }

  std::vector<Entry> heap_;
  std::vector<std::size_t> slot_of_;
};

}  // namespace

std::vector<std::size_t> repair_order(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                                      const std::vector<std::size_t>& current_order,
                                      const std::vector<bool>& critical) {
  return repair_order(transfers, tile_count, current_order, critical, dependency_graph(transfers, tile_count));
}

std::vector<std::size_t> repair_order(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                                      const std::vector<std::size_t>& current_order,
                                      const std::vector<bool>& critical, const DependencyGraph& graph) {
  const std::size_t n = transfers.size();
  support::check_invariant(critical.size() == n, "index out of range");
  std::vector<std::size_t> indegree = graph.indegree;

  std::vector<std::size_t> order_positions(n, 0);
  for (std::size_t i = 0; i < current_order.size(); ++i) {
    support::check_invariant(current_order[i] < n, "index out of range");
    order_positions[current_order[i]] = i;
  }

  RepairTileState tiles(transfers, tile_count);
  const RepairContext context{transfers, tiles, order_positions, repair_bucket_width(n), critical};

  std::vector<RepairGroup> groups;
  std::vector<std::size_t> group_of(n);
  {
    std::unordered_map<EndpointKey, std::size_t, EndpointKeyHash> group_numbers;
    for (std::size_t t = 0; t < n; ++t) {
      const PendingTransfer& transfer = transfers[t];
      EndpointKey signature{transfer.source, transfer.paired_source, {}};
      std::vector<std::uint16_t>& destination_tiles = signature.destinations;
      for (const auto& destination : transfer.destinations) destination_tiles.push_back(destination.first);
      std::sort(destination_tiles.begin(), destination_tiles.end());
      const auto [entry, created] = group_numbers.try_emplace(std::move(signature), groups.size());
      if (created) groups.emplace_back();
      group_of[t] = entry->second;
      RepairGroup& group = groups[entry->second];
      for (const auto& destination : transfer.destinations) group.by_destination[destination].push_back(t);
      if (indegree[t] == 0) group.ready.insert(repair_static_key(t, context));
    }
  }

  ProposalHeap heap(groups.size());
  const auto propose = [&](std::size_t g) {
    if (const std::optional<RepairReady> proposal = groups[g].best(context))
      heap.set(g, PackedProposal::of(*proposal));
    else
      heap.remove(g);
  };
  for (std::size_t g = 0; g < groups.size(); ++g) propose(g);

  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::size_t> touched;
  while (!heap.empty()) {
    const std::size_t g = heap.top_group();
    RepairGroup& group = groups[g];
    // Proposals of untouched groups may be out of date: an entry is only acted on when exact.
    const std::optional<RepairReady> proposal = group.best(context);
    if (!proposal) {
      heap.remove(g);
      continue;
    }
    const PackedProposal key = PackedProposal::of(*proposal);
    if (!(key == heap.top_key())) {
      heap.set(g, key);
      continue;
    }
    heap.remove(g);

    const std::size_t t = proposal->transfer;
    group.ready.erase(repair_static_key(t, context));
    if (!tiles.place(transfers[t], proposal->ready_cycle)) return current_order;
    order.push_back(t);

    touched.clear();
    touched.push_back(g);
    for (std::size_t successor : graph.successors(t)) {
      if (--indegree[successor] != 0) continue;
      groups[group_of[successor]].ready.insert(repair_static_key(successor, context));
      touched.push_back(group_of[successor]);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (std::size_t touched_group : touched) {
      ++groups[touched_group].version;
      propose(touched_group);
    }
  }
  if (order.size() != n) return current_order;
  return order;
}

}  // namespace tessel_codegen::exchange::order
