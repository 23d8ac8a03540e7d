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
  // One walk over the transfer's tiles: source, partner, each destination.
  key.ready_cycle = tiles.send_ready[transfer.source];
  key.endpoint_work = tiles.endpoint_work[transfer.source];
  if (transfer.paired_source) {
    key.ready_cycle = std::max(key.ready_cycle, tiles.send_ready[*transfer.paired_source]);
    key.endpoint_work += tiles.endpoint_work[*transfer.paired_source];
  }
  for (const auto& [tile, address] : transfer.destinations) {
    key.ready_cycle = std::max(key.ready_cycle, tiles.receive_ready[tile]);
    if (tiles.receive_cursor[tile] == address) ++key.continuing_destinations;
    key.endpoint_work += tiles.endpoint_work[tile];
  }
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
  // With one ready transfer, the only candidate is top itself.
  if (ready.size() == 1) return current;
  const auto& destinations = context.transfers[top].destinations;
  // A transfer that continues streams on several tiles is listed under each of them; keys of distinct
  // transfers never tie, so evaluating each candidate once gives the same maximum.
  std::vector<std::size_t> candidates;
  for (const auto& destination : destinations) {
    const std::optional<std::uint32_t> cursor = context.tiles.receive_cursor[destination.first];
    if (!cursor) continue;
    auto it = std::lower_bound(by_destination.begin(), by_destination.end(),
                               GroupDestination{destination.first, *cursor, 0});
    for (; it != by_destination.end() && it->tile == destination.first && it->address == *cursor; ++it) {
      if (destinations.size() == 1) {
        consider(it->transfer);
      } else {
        candidates.push_back(it->transfer);
      }
    }
  }
  if (!candidates.empty()) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (std::size_t c : candidates) consider(c);
  }
  return current;
}

void RepairGroup::add_destinations(std::size_t t, const PendingTransfer& transfer) {
  for (const auto& [tile, address] : transfer.destinations) by_destination.push_back({tile, address, t});
}

void RepairGroup::index_destinations() { std::sort(by_destination.begin(), by_destination.end()); }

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
  std::uint32_t ready_cycle() const { return ~static_cast<std::uint32_t>(first >> 32); }
  std::size_t transfer() const { return ~static_cast<std::uint32_t>(position); }
  bool operator==(const PackedProposal&) const = default;
  friend bool operator<(const PackedProposal& a, const PackedProposal& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.streams != b.streams) return a.streams < b.streams;
    if (a.work != b.work) return a.work < b.work;
    return a.position < b.position;
  }
};

// The proposal heap, kept as two parts. Stored proposals were computed before the latest placement
// and may be out of date; current proposals were computed since, so each is exact. The greatest
// entry of both parts is the one the heap would pop. A stored proposal at the top is re-checked and
// moves to the current part; after a placement the current part joins the stored one, as a sorted
// run when it is large (a placement on a tile shared by many groups makes all their proposals
// stale, and they are then all re-checked) or entry by entry into a binary heap when it is small.
// Entries of an older version of their group are dropped when they surface, as in a single heap;
// keys of different transfers never tie, so the order of surfacing is the heap's.
class ProposalQueue {
 public:
  struct Entry {
    PackedProposal key;
    std::size_t group = 0;
    std::size_t version = 0;
  };

  void add_current(const Entry& entry) {
    if (current_.empty() || current_[best_].key < entry.key) best_ = current_.size();
    current_.push_back(entry);
  }
  const Entry* best_current() const { return current_.empty() ? nullptr : &current_[best_]; }

  // The greatest stored entry of its group's current version, dropping older ones on the way.
  const Entry* stored_top(const std::vector<RepairGroup>& groups) {
    for (;;) {
      const bool in_run = run_next_ < run_.size();
      if (!in_run && heap_.empty()) return nullptr;
      const bool from_run = in_run && (heap_.empty() || heap_.front().key < run_[run_next_].key);
      const Entry& top = from_run ? run_[run_next_] : heap_.front();
      if (top.version == groups[top.group].version) return &top;
      pop_stored(from_run);
    }
  }
  void pop_stored_top() {
    const bool in_run = run_next_ < run_.size();
    pop_stored(in_run && (heap_.empty() || heap_.front().key < run_[run_next_].key));
  }

  // After a placement, every current proposal becomes a stored one.
  void age() {
    const std::size_t stored = heap_.size() + (run_.size() - run_next_);
    if (current_.size() >= kMinimumRun && 2 * current_.size() >= stored) {
      current_.insert(current_.end(), run_.begin() + static_cast<std::ptrdiff_t>(run_next_), run_.end());
      current_.insert(current_.end(), heap_.begin(), heap_.end());
      sort_descending(current_);
      run_.swap(current_);
      run_next_ = 0;
      heap_.clear();
    } else {
      for (const Entry& entry : current_) {
        heap_.push_back(entry);
        std::push_heap(heap_.begin(), heap_.end(), by_key);
      }
    }
    current_.clear();
    best_ = 0;
  }

 private:
  static constexpr std::size_t kMinimumRun = 32;

  // Re-checked proposals arrive in the order their stored keys surfaced, and re-checking mostly
  // shifts every key of a shared tile alike, so they are usually sorted already: an insertion sort
  // finishes them in a pass, and hands over to a full sort once it has moved entries too often.
  static void sort_descending(std::vector<Entry>& entries) {
    const auto before = [](const Entry& a, const Entry& b) { return b.key < a.key; };
    std::size_t budget = 4 * entries.size() + 64;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!before(entries[i], entries[i - 1])) continue;
      const Entry entry = entries[i];
      std::size_t j = i;
      do {
        entries[j] = entries[j - 1];
        --j;
      } while (j > 0 && before(entry, entries[j - 1]) && --budget > 0);
      entries[j] = entry;
      if (budget == 0) {
        std::sort(entries.begin(), entries.end(), before);
        return;
      }
    }
  }
  static bool by_key(const Entry& a, const Entry& b) { return a.key < b.key; }
  void pop_stored(bool from_run) {
    if (from_run) {
      ++run_next_;
    } else {
      std::pop_heap(heap_.begin(), heap_.end(), by_key);
      heap_.pop_back();
    }
  }

  std::vector<Entry> heap_;     // stored, a max-heap
  std::vector<Entry> run_;      // stored, descending from run_next_
  std::size_t run_next_ = 0;
  std::vector<Entry> current_;  // exact, in no order; best_ is the greatest
  std::size_t best_ = 0;
};

// Position of every transfer in the current order; 0 for one missing from it.
std::vector<std::size_t> order_positions_of(const std::vector<std::size_t>& current_order, std::size_t n) {
  std::vector<std::size_t> positions(n, 0);
  for (std::size_t i = 0; i < current_order.size(); ++i) {
    support::check_invariant(current_order[i] < n, "index out of range");
    positions[current_order[i]] = i;
  }
  return positions;
}

// One group per endpoint signature, numbered as first met in index order, with every transfer's
// destinations indexed and the initially ready transfers' static keys in `ready`.
std::vector<RepairGroup> form_groups(const RepairContext& context, const std::vector<std::size_t>& indegree,
                                     std::vector<std::size_t>& group_of) {
  std::vector<RepairGroup> groups;
  std::unordered_map<EndpointKey, std::size_t, EndpointKeyHash> group_numbers;
  for (std::size_t t = 0; t < context.transfers.size(); ++t) {
    const PendingTransfer& transfer = context.transfers[t];
    EndpointKey signature{transfer.source, transfer.paired_source, {}};
    std::vector<std::uint16_t>& destination_tiles = signature.destinations;
    for (const auto& destination : transfer.destinations) destination_tiles.push_back(destination.first);
    std::sort(destination_tiles.begin(), destination_tiles.end());
    const auto [entry, created] = group_numbers.try_emplace(std::move(signature), groups.size());
    if (created) groups.emplace_back();
    group_of[t] = entry->second;
    RepairGroup& group = groups[entry->second];
    group.add_destinations(t, transfer);
    if (indegree[t] == 0) group.ready.insert(repair_static_key(t, context));
  }
  for (RepairGroup& group : groups) group.index_destinations();
  return groups;
}

struct ExactProposal {
  std::size_t group = 0;
  PackedProposal key;
};

// Placing `t` releases its successors: each one whose last predecessor it was enters the ready set
// of its group, and is passed to `released`.
template <class Released>
void release_successors(std::size_t t, const RepairContext& context, const DependencyGraph& graph,
                        std::vector<std::size_t>& indegree, std::vector<RepairGroup>& groups,
                        const std::vector<std::size_t>& group_of, Released&& released) {
  for (std::size_t successor : graph.successors(t)) {
    if (--indegree[successor] != 0) continue;
    groups[group_of[successor]].ready.insert(repair_static_key(successor, context));
    released(successor);
  }
}

// The groups whose proposal placing `t` (of group `group`) may have changed, ascending and once each:
// its own, and those of the successors it released.
void touched_by_placement(std::size_t t, std::size_t group, const RepairContext& context,
                          const DependencyGraph& graph, std::vector<std::size_t>& indegree,
                          std::vector<RepairGroup>& groups, const std::vector<std::size_t>& group_of,
                          std::vector<std::size_t>& touched) {
  touched.clear();
  touched.push_back(group);
  release_successors(t, context, graph, indegree, groups, group_of,
                     [&](std::size_t successor) { touched.push_back(group_of[successor]); });
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
}


// The greatest proposal once it is known to be exact. A proposal of an untouched group may be out
// of date: it is re-checked when it surfaces and goes back with its current value when that
// differs. Absent when no group proposes anything.
std::optional<ExactProposal> next_exact_proposal(ProposalQueue& queue, const std::vector<RepairGroup>& groups,
                                                 const RepairContext& context) {
  for (;;) {
    const ProposalQueue::Entry* stored = queue.stored_top(groups);
    const ProposalQueue::Entry* current = queue.best_current();
    if (!stored && !current) return std::nullopt;
    // Computed since the last placement: exact.
    if (current && (!stored || stored->key < current->key)) return ExactProposal{current->group, current->key};
    const std::size_t g = stored->group;
    const PackedProposal key = stored->key;
    queue.pop_stored_top();
    const std::optional<RepairReady> proposal = groups[g].best(context);
    if (!proposal) continue;
    const PackedProposal fresh = PackedProposal::of(*proposal);
    if (fresh == key) return ExactProposal{g, key};
    queue.add_current({fresh, g, groups[g].version});
  }
}

// The repair of a phase that gathers into one tile. Every placement occupies that tile, so every
// group's proposal changes after each one, and the re-checking queue would re-evaluate all of them
// for every placement. Here the proposals are ranked without that. A placement ends on its source
// and on the gathering tile at once, and the gathering tile takes part in every placement, so no
// source is ever ready after it: every group's ready cycle is the gathering tile's. Endpoint work is
// the gathering tile's (shared by all) plus the source's, and a group continues a stream only with a
// transfer at the gathering tile's receive cursor. A group's own values change only when it places a
// transfer itself, so each group keeps one exact entry in a heap ranked by the rest of the key, and
// the groups holding a transfer at the cursor are evaluated in full. The greatest proposal is then
// the one the re-checking queue places, as long as no stored proposal there can have improved: that
// holds while every placement ends after the tiles' ready cycles, which makes every proposal's ready
// cycle grow. A placement that does not (a transfer of no cycles) leaves the order to that queue.
class GatheringRepair {
 public:
  GatheringRepair(const RepairContext& context, RepairTileState& tiles, std::uint16_t hub,
                  std::vector<RepairGroup>& groups, const std::vector<std::size_t>& group_of)
      : context_(context), tiles_(tiles), hub_(hub), groups_(groups), group_of_(group_of),
        placed_(context.transfers.size(), false) {
    at_address_.reserve(context.transfers.size());
    for (std::size_t t = 0; t < context.transfers.size(); ++t)
      at_address_.emplace_back(context.transfers[t].destinations.front().second, t);
    std::sort(at_address_.begin(), at_address_.end());
  }

  // Enters the group's proposal with its current values, replacing any earlier one.
  void propose(std::size_t g) {
    RepairGroup& group = groups_[g];
    ++group.version;
    if (group.ready.empty()) return;
    RepairReady key = *group.ready.rbegin();
    const std::uint16_t source = context_.transfers[key.transfer].source;
    key.endpoint_work = tiles_.endpoint_work[source];
    push({PackedProposal::of(key), g, group.version});
  }

  // The greatest exact proposal of all groups; absent when no group has a ready transfer.
  std::optional<ExactProposal> best() {
    while (!heap_.empty() && heap_.front().version != groups_[heap_.front().group].version) pop();
    std::optional<ExactProposal> result;
    const auto consider = [&](std::size_t g) {
      const std::optional<RepairReady> proposal = groups_[g].best(context_);
      if (!proposal) return;
      const PackedProposal key = PackedProposal::of(*proposal);
      if (!result || result->key < key) result = ExactProposal{g, key};
    };
    if (!heap_.empty()) consider(heap_.front().group);
    if (const std::optional<std::uint32_t> cursor = tiles_.receive_cursor[hub_]) {
      const auto first = std::lower_bound(at_address_.begin(), at_address_.end(), std::pair{*cursor, std::size_t{0}});
      for (auto it = first; it != at_address_.end() && it->first == *cursor; ++it)
        if (!placed_[it->second]) consider(group_of_[it->second]);
    }
    return result;
  }

  // Occupies the tiles for transfer `t`; false when the re-checking queue would not have placed it
  // (set `diverged`) or when the timing model overflows.
  bool place(std::size_t t, std::uint32_t ready_cycle, bool& diverged) {
    const std::uint64_t end = std::uint64_t{ready_cycle} + transfer_cycles(context_.transfers[t]);
    if (end <= tiles_.receive_ready[hub_]) {
      diverged = true;
      return false;
    }
    if (!tiles_.place(context_.transfers[t], ready_cycle)) return false;
    placed_[t] = true;
    return true;
  }

 private:
  struct Entry {
    PackedProposal key;
    std::size_t group = 0;
    std::size_t version = 0;
  };
  static bool by_key(const Entry& a, const Entry& b) { return a.key < b.key; }
  void push(const Entry& entry) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), by_key);
  }
  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), by_key);
    heap_.pop_back();
  }

  const RepairContext& context_;
  RepairTileState& tiles_;
  std::uint16_t hub_;
  std::vector<RepairGroup>& groups_;
  const std::vector<std::size_t>& group_of_;
  std::vector<std::pair<std::uint32_t, std::size_t>> at_address_;  // (destination address, transfer), sorted
  std::vector<bool> placed_;
  std::vector<Entry> heap_;  // one entry per group of its current version; older ones are dropped on the way
};

// The repair of a gathering phase, or absent when the re-checking queue must decide.
std::optional<std::vector<std::size_t>> gathering_repair_order(const std::vector<PendingTransfer>& transfers,
                                                               std::uint16_t tile_count, std::uint16_t hub,
                                                               const std::vector<std::size_t>& current_order,
                                                               const std::vector<bool>& critical,
                                                               const DependencyGraph& graph) {
  const std::size_t n = transfers.size();
  std::vector<std::size_t> indegree = graph.indegree;
  const std::vector<std::size_t> order_positions = order_positions_of(current_order, n);
  RepairTileState tiles(transfers, tile_count);
  std::vector<std::size_t> group_of(n);
  const RepairContext context{transfers, tiles, order_positions, repair_bucket_width(n), critical};
  std::vector<RepairGroup> groups = form_groups(context, indegree, group_of);

  GatheringRepair repair(context, tiles, hub, groups, group_of);
  for (std::size_t g = 0; g < groups.size(); ++g) repair.propose(g);

  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::size_t> touched;
  while (const std::optional<ExactProposal> next = repair.best()) {
    const std::size_t t = next->key.transfer();
    groups[next->group].ready.erase(repair_static_key(t, context));
    bool diverged = false;
    if (!repair.place(t, next->key.ready_cycle(), diverged)) {
      if (diverged) return std::nullopt;
      return current_order;
    }
    order.push_back(t);

    touched_by_placement(t, next->group, context, graph, indegree, groups, group_of, touched);
    for (std::size_t touched_group : touched) repair.propose(touched_group);
  }
  if (order.size() != n) return current_order;
  return order;
}

// The repair of a phase in which every transfer occupies every tile. Each placement ends after
// every tile's ready cycle and leaves at least one tile of every transfer ready at its end, so all
// transfers share their ready cycle (the last end) and their endpoint work (that of all tiles). The
// proposals then differ only from the bucket on, and the greatest is among the groups holding a
// ready transfer of the lowest bucket: only those are evaluated, instead of re-checking every
// group after each placement. The re-checking queue places the same greatest proposal as long as
// every placement ends strictly later than the one before (each stored proposal is then too good
// by its ready cycle, and is re-checked before any current one is placed); a placement of no cycles
// leaves the order to that queue.
std::optional<std::vector<std::size_t>> covering_repair_order(const std::vector<PendingTransfer>& transfers,
                                                              std::uint16_t tile_count,
                                                              const std::vector<std::size_t>& current_order,
                                                              const std::vector<bool>& critical,
                                                              const DependencyGraph& graph) {
  const std::size_t n = transfers.size();
  std::vector<std::size_t> indegree = graph.indegree;
  const std::vector<std::size_t> order_positions = order_positions_of(current_order, n);
  RepairTileState tiles(transfers, tile_count);
  std::vector<std::size_t> group_of(n);
  const std::size_t width = repair_bucket_width(n);
  const RepairContext context{transfers, tiles, order_positions, width, critical};
  std::vector<RepairGroup> groups = form_groups(context, indegree, group_of);

  // The ready transfers of every bucket, and the lowest bucket that may hold one.
  std::vector<std::vector<std::size_t>> bucket_ready((n - 1) / width + 1);
  std::size_t lowest = bucket_ready.size();
  const auto make_ready = [&](std::size_t t) {
    const std::size_t b = order_positions[t] / width;
    bucket_ready[b].push_back(t);
    lowest = std::min(lowest, b);
  };
  for (std::size_t t = 0; t < n; ++t)
    if (indegree[t] == 0) make_ready(t);

  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::size_t> evaluated_in(groups.size(), SIZE_MAX);
  std::uint32_t last_end = 0;
  for (;;) {
    while (lowest < bucket_ready.size() && bucket_ready[lowest].empty()) ++lowest;
    if (lowest == bucket_ready.size()) break;
    std::optional<ExactProposal> next;
    for (std::size_t t : bucket_ready[lowest]) {
      const std::size_t g = group_of[t];
      if (evaluated_in[g] == order.size()) continue;
      evaluated_in[g] = order.size();
      const std::optional<RepairReady> proposal = groups[g].best(context);
      if (!proposal) continue;
      const PackedProposal key = PackedProposal::of(*proposal);
      if (!next || next->key < key) next = ExactProposal{g, key};
    }
    support::check_invariant(next.has_value(), "ready bucket proposes");
    const std::size_t t = next->key.transfer();
    const std::uint32_t ready_cycle = next->key.ready_cycle();
    // Every transfer is ready at the last end; a placement of no cycles ends there again.
    if (ready_cycle != last_end || transfer_cycles(transfers[t]) == 0) return std::nullopt;
    groups[next->group].ready.erase(repair_static_key(t, context));
    std::vector<std::size_t>& bucket = bucket_ready[order_positions[t] / width];
    *std::find(bucket.begin(), bucket.end(), t) = bucket.back();
    bucket.pop_back();
    if (!tiles.place(transfers[t], ready_cycle)) return current_order;
    last_end = ready_cycle + transfer_cycles(transfers[t]);
    order.push_back(t);
    release_successors(t, context, graph, indegree, groups, group_of, make_ready);
  }
  if (order.size() != n) return current_order;
  return order;
}

}  // namespace

std::vector<std::size_t> repair_order(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                                      const std::vector<std::size_t>& current_order,
                                      const std::vector<bool>& critical, const DependencyGraph& graph) {
  support::check_invariant(critical.size() == transfers.size(), "index out of range");
  if (const std::optional<std::uint16_t> hub = gathering_tile(transfers)) {
    if (std::optional<std::vector<std::size_t>> order =
            gathering_repair_order(transfers, tile_count, *hub, current_order, critical, graph))
      return std::move(*order);
  } else if (!transfers.empty() && tile_count >= 5 && occupies_every_tile(transfers, tile_count)) {
    // At least five tiles, so that any two transfers share a receiving tile.
    if (std::optional<std::vector<std::size_t>> order =
            covering_repair_order(transfers, tile_count, current_order, critical, graph))
      return std::move(*order);
  }
  return repair_order_rechecked(transfers, tile_count, current_order, critical, graph);
}

std::vector<std::size_t> repair_order_rechecked(const std::vector<PendingTransfer>& transfers,
                                                std::uint16_t tile_count,
                                                const std::vector<std::size_t>& current_order,
                                                const std::vector<bool>& critical) {
  return repair_order_rechecked(transfers, tile_count, current_order, critical, dependency_graph(transfers, tile_count));
}

std::vector<std::size_t> repair_order(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                                      const std::vector<std::size_t>& current_order,
                                      const std::vector<bool>& critical) {
  return repair_order(transfers, tile_count, current_order, critical, dependency_graph(transfers, tile_count));
}

std::vector<std::size_t> repair_order_rechecked(const std::vector<PendingTransfer>& transfers,
                                                std::uint16_t tile_count,
                                                const std::vector<std::size_t>& current_order,
                                                const std::vector<bool>& critical, const DependencyGraph& graph) {
  const std::size_t n = transfers.size();
  support::check_invariant(critical.size() == n, "index out of range");
  std::vector<std::size_t> indegree = graph.indegree;
  const std::vector<std::size_t> order_positions = order_positions_of(current_order, n);
  RepairTileState tiles(transfers, tile_count);
  const RepairContext context{transfers, tiles, order_positions, repair_bucket_width(n), critical};
  std::vector<std::size_t> group_of(n);
  std::vector<RepairGroup> groups = form_groups(context, indegree, group_of);

  ProposalQueue queue;
  const auto propose = [&](std::size_t g) {
    if (const std::optional<RepairReady> proposal = groups[g].best(context))
      queue.add_current({PackedProposal::of(*proposal), g, groups[g].version});
  };
  for (std::size_t g = 0; g < groups.size(); ++g) propose(g);

  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::size_t> touched;
  while (const std::optional<ExactProposal> next = next_exact_proposal(queue, groups, context)) {
    // Place the proposed transfer on the timing model.
    const std::size_t t = next->key.transfer();
    groups[next->group].ready.erase(repair_static_key(t, context));
    if (!tiles.place(transfers[t], next->key.ready_cycle())) return current_order;
    order.push_back(t);
    queue.age();

    // Its group and every group that gained a ready transfer propose again.
    touched_by_placement(t, next->group, context, graph, indegree, groups, group_of, touched);
    for (std::size_t touched_group : touched) {
      ++groups[touched_group].version;
      propose(touched_group);
    }
  }
  if (order.size() != n) return current_order;
  return order;
}

}  // namespace tessel_codegen::exchange::order
