#include "tessel_codegen/exchange/greedy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <bit>
#include <limits>
#include <unordered_map>
#include <tuple>

#include "support/invariant.hpp"
#include "support/result.hpp"
#include "tessel_codegen/exchange/memory_dependencies.hpp"

namespace tessel_codegen::exchange {

namespace {

constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kLazyRekeyQueue = 128;

struct TransferScheduler {
  const std::vector<PendingTransfer>& transfers;
  std::vector<std::uint64_t> tile_work;
  std::vector<std::size_t> indegree;
  std::vector<std::uint32_t> ready_at;
  std::vector<ReadyTransfer> heads;  // a max-heap
  std::vector<std::vector<ReadyTransfer>> groups;
  std::vector<std::size_t> group_of;
  bool has_multicast = false;
  // Every transfer occupies every tile (at least three) exactly once: then the work of every entry
  // is the work of all tiles, and its ready cycle needs, of the receive sides, only the latest one
  // outside its own source and partner. Both are summarized once per placement.
  bool covering = false;
  std::uint64_t all_work = 0;
  std::array<std::pair<std::uint32_t, std::uint16_t>, 3> latest_receives{};  // (readiness, tile), latest first

  void summarize(const std::vector<TileReadiness>& tile_ready) {
    all_work = 0;
    for (std::uint64_t work : tile_work) all_work += work;
    latest_receives.fill({0, 0});
    std::size_t known = 0;
    for (std::size_t tile = 0; tile < tile_ready.size(); ++tile) {
      const std::pair<std::uint32_t, std::uint16_t> entry{tile_ready[tile].receive, static_cast<std::uint16_t>(tile)};
      std::size_t at = std::min<std::size_t>(known, 3);
      while (at > 0 && latest_receives[at - 1].first < entry.first) --at;
      if (at == 3) continue;
      for (std::size_t k = 2; k > at; --k) latest_receives[k] = latest_receives[k - 1];
      latest_receives[at] = entry;
      known = std::min<std::size_t>(known + 1, 3);
    }
  }
  std::uint32_t latest_receive_outside(std::uint16_t source, std::optional<std::uint16_t> partner) const {
    for (const auto& [readiness, tile] : latest_receives)
      if (tile != source && tile != partner) return readiness;
    return 0;
  }

  std::uint64_t work_of(const PendingTransfer& t) const {
    std::uint64_t work = 0;
    t.for_each_tile([&](std::uint16_t tile) { work += tile_work[tile]; });
    return work;
  }

  ReadyTransfer entry(std::size_t index, std::uint32_t ready) const {
    const PendingTransfer& t = transfers[index];
    return {ready, work_of(t), t.destinations.size(), transfer_cycles(t), t.source, index};
  }

  std::uint32_t fresh_ready(std::size_t index, const std::vector<TileReadiness>& tile_ready) const {
    const PendingTransfer& t = transfers[index];
    std::uint32_t ready = std::max(ready_at[index], tile_ready[t.source].send);
    if (t.paired_source) ready = std::max(ready, tile_ready[*t.paired_source].send);
    for (const auto& destination : t.destinations) ready = std::max(ready, tile_ready[destination.first].receive);
    return ready;
  }

  // Re-evaluates an entry; true when it changed. One walk over the transfer's tiles gives both the
  // ready cycle and, when it is kept up to date, the work.
  bool refresh(ReadyTransfer& e, const std::vector<TileReadiness>& tile_ready) const {
    if (!has_multicast) {
      const std::uint32_t ready = fresh_ready(e.transfer, tile_ready);
      if (ready == e.ready) return false;
      e.ready = ready;
      return true;
    }
    const PendingTransfer& t = transfers[e.transfer];
    std::uint32_t ready = std::max(ready_at[e.transfer], tile_ready[t.source].send);
    if (covering) {
      if (t.paired_source) ready = std::max(ready, tile_ready[*t.paired_source].send);
      ready = std::max(ready, latest_receive_outside(t.source, t.paired_source));
      if (ready == e.ready && all_work == e.work) return false;
      e.ready = ready;
      e.work = all_work;
      return true;
    }
    std::uint64_t work = tile_work[t.source];
    if (t.paired_source) {
      ready = std::max(ready, tile_ready[*t.paired_source].send);
      work += tile_work[*t.paired_source];
    }
    for (const auto& destination : t.destinations) {
      ready = std::max(ready, tile_ready[destination.first].receive);
      work += tile_work[destination.first];
    }
    if (ready == e.ready && work == e.work) return false;
    e.ready = ready;
    e.work = work;
    return true;
  }
};

// Restores the heap after the root's key changed.
void sift_down_root(std::vector<ReadyTransfer>& heap) {
  // The root moves out, larger children move up into the hole, and it goes where it belongs.
  const std::size_t n = heap.size();
  if (n < 2) return;
  const ReadyTransfer moving = heap[0];
  std::size_t i = 0;
  for (;;) {
    const std::size_t left = 2 * i + 1;
    if (left >= n) break;
    std::size_t larger = left;
    if (left + 1 < n && heap[left] < heap[left + 1]) larger = left + 1;
    if (!(moving < heap[larger])) break;
    heap[i] = heap[larger];
    i = larger;
  }
  heap[i] = moving;
}


// Setup: every tile carries the cost of each transfer that occupies it.
void count_tile_work(TransferScheduler& state) {
  for (const PendingTransfer& t : state.transfers) {
    const std::uint32_t cost = transfer_cycles(t);
    t.for_each_tile([&](std::uint16_t tile) { state.tile_work[tile] += cost; });
    state.has_multicast = state.has_multicast || t.destinations.size() >= 2;
  }
}

// Setup: initially ready transfers with identical endpoints queue behind each other, and the queue
// holds the first entry of every group.
void queue_initial_entries(TransferScheduler& state) {
  std::unordered_map<EndpointKey, std::size_t, EndpointKeyHash> group_index;
  for (std::size_t i = 0; i < state.transfers.size(); ++i) {
    if (state.indegree[i] != 0) continue;
    const PendingTransfer& t = state.transfers[i];
    std::vector<std::uint16_t> tiles;
    tiles.reserve(t.destinations.size());
    for (const auto& destination : t.destinations) tiles.push_back(destination.first);
    auto [it, inserted] = group_index.try_emplace(EndpointKey{t.source, t.paired_source, std::move(tiles)}, state.groups.size());
    if (inserted) state.groups.emplace_back();
    state.group_of[i] = it->second;
    auto& group = state.groups[it->second];
    group.push_back(state.entry(i, 0));
    std::push_heap(group.begin(), group.end());
  }
  for (const auto& group : state.groups)
    if (!group.empty()) state.heads.push_back(group.front());
  std::make_heap(state.heads.begin(), state.heads.end());
}

// Re-evaluates the head of the queue until it is up to date: a stale head moves down with its fresh
// values, unless corrections since the last placement have become too many for the queue's size, in
// which case every entry is re-evaluated and the heap rebuilt.
void settle_head(TransferScheduler& state, const std::vector<TileReadiness>& tile_ready) {
  if (state.covering) state.summarize(tile_ready);
  std::size_t stale = 0;
  for (;;) {
    support::check_invariant(!state.heads.empty(), "ready head");
    ReadyTransfer& head = state.heads.front();
    if (!state.refresh(head, tile_ready)) return;
    ++stale;
    const std::size_t size = state.heads.size();
    if (size < kLazyRekeyQueue || static_cast<std::size_t>(std::bit_width(size) - 1) * stale < size) {
      sift_down_root(state.heads);
    } else {
      for (ReadyTransfer& e : state.heads) state.refresh(e, tile_ready);
      std::make_heap(state.heads.begin(), state.heads.end());
    }
  }
}

// Takes the (settled) head out of the queue; the next transfer of its group, if any, takes its place
// with the head's ready cycle.
ReadyTransfer take_head(TransferScheduler& state) {
  std::pop_heap(state.heads.begin(), state.heads.end());
  const ReadyTransfer taken = state.heads.back();
  state.heads.pop_back();
  const std::size_t group_index = state.group_of[taken.transfer];
  if (group_index == kNoGroup) return taken;
  auto& group = state.groups[group_index];
  support::check_invariant(!group.empty(), "nonempty ready group");
  std::pop_heap(group.begin(), group.end());
  group.pop_back();
  if (!group.empty()) {
    ReadyTransfer next = group.front();
    next.ready = taken.ready;
    state.heads.push_back(next);
    std::push_heap(state.heads.begin(), state.heads.end());
  }
  return taken;
}

// After placing transfer `t`, ending at `end`: its cost leaves its tiles' work (kept only when some
// transfer is a multicast), and each successor learns the end and joins the queue once its last
// predecessor is placed.
void release_placed(TransferScheduler& state, const DependencyGraph& graph, std::size_t t, std::uint32_t end) {
  if (state.has_multicast) {
    const std::uint64_t cost = transfer_cycles(state.transfers[t]);
    state.transfers[t].for_each_tile([&](std::uint16_t tile) {
      state.tile_work[tile] = state.tile_work[tile] > cost ? state.tile_work[tile] - cost : 0;
    });
  }
  for (std::size_t successor : graph.successors(t)) {
    state.ready_at[successor] = std::max(state.ready_at[successor], end);
    if (--state.indegree[successor] == 0) {
      state.heads.push_back(state.entry(successor, state.ready_at[successor]));
      std::push_heap(state.heads.begin(), state.heads.end());
    }
  }
}

// One placement made by the gathering pass, as the lazily re-keyed queue needs it to catch up.
struct GatheredPlacement {
  std::size_t transfer = 0;
  std::uint32_t end = 0;
  std::uint32_t source_send = 0;   // the source's send readiness after the placement
  std::uint32_t hub_receive = 0;   // the gathering tile's receive readiness after it
};

// The greedy pass over a phase that gathers into tile `hub`. Every transfer occupies the hub and
// one source, so every placement makes every queued entry stale, and the lazily re-keyed queue
// re-evaluates (and every so often rebuilds) all of them for each placement. As long as no tile's
// readiness has gone down, no entry can have improved since it was stored, and the queue takes the
// entry with the greatest fresh key. When moreover the best entry by the other fields is ready by
// the hub's receive readiness, every entry's fresh ready cycle is at least that, so it is the
// greatest fresh key: a heap ordered without the ready cycle finds it. When either condition fails
// (or after `limit` placements) the pass stops with the placements made so far, for the queue to
// catch up and carry on. True when every transfer was placed.
Result<bool> gather(const tessel_exchange::Topology& topology, const std::vector<PendingTransfer>& transfers,
                    const ReceiveConfiguration& receive, bool incremental_validation, const DependencyGraph& graph,
                    std::uint16_t hub, std::size_t limit, MaterializedSchedule& schedule,
                    std::vector<LastTransfer>& last, std::vector<GatheredPlacement>& gathered) {
  const std::size_t n = transfers.size();
  std::vector<std::uint64_t> tile_work(schedule.tile_ready.size(), 0);
  for (const PendingTransfer& t : transfers) {
    tile_work[t.source] += transfer_cycles(t);
    tile_work[hub] += transfer_cycles(t);
  }
  const auto entry = [&](std::size_t i) {
    const PendingTransfer& t = transfers[i];
    return ReadyTransfer{0, tile_work[t.source] + tile_work[hub], 1, transfer_cycles(t), t.source, i};
  };
  std::vector<std::size_t> indegree = graph.indegree;
  std::vector<std::uint32_t> ready_at(n, 0);
  std::vector<ReadyTransfer> queue;  // a max-heap, every ready field 0
  for (std::size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) queue.push_back(entry(i));
  std::make_heap(queue.begin(), queue.end());

  std::vector<TileReadiness>& ready = schedule.tile_ready;
  while (!queue.empty()) {
    const std::size_t t = queue.front().transfer;
    const std::uint16_t source = transfers[t].source;
    if (gathered.size() >= limit || std::max(ready_at[t], ready[source].send) > ready[hub].receive) return false;
    std::pop_heap(queue.begin(), queue.end());
    queue.pop_back();

    const TileReadiness source_before = ready[source];
    const TileReadiness hub_before = ready[hub];
    const std::uint32_t end = TESSEL_TRY(schedule.append(topology, transfers, receive.incoming_bases,
                                                         receive.receive_counts, t, ready_at[t],
                                                         incremental_validation, last));
    gathered.push_back({t, end, ready[source].send, ready[hub].receive});
    for (std::size_t successor : graph.successors(t)) {
      ready_at[successor] = std::max(ready_at[successor], end);
      if (--indegree[successor] == 0) {
        queue.push_back(entry(successor));
        std::push_heap(queue.begin(), queue.end());
      }
    }
    if (ready[source].send < source_before.send || ready[hub].receive < hub_before.receive) return false;
  }
  return true;
}

// Brings the lazily re-keyed queue to where the gathering pass stopped: it takes the same
// transfers in the same order, with the tile readiness they left behind.
void catch_up(TransferScheduler& state, const DependencyGraph& graph, std::uint16_t hub,
              const std::vector<GatheredPlacement>& gathered) {
  std::vector<TileReadiness> ready(state.tile_work.size());
  for (const GatheredPlacement& placement : gathered) {
    settle_head(state, ready);
    const std::size_t t = take_head(state).transfer;
    support::check_invariant(t == placement.transfer, "gathered transfer replays");
    ready[state.transfers[t].source].send = placement.source_send;
    ready[hub].receive = placement.hub_receive;
    release_placed(state, graph, t, placement.end);
  }
}

Result<MaterializedSchedule> greedy_pass(const tessel_exchange::Topology& topology,
                                         const std::vector<PendingTransfer>& transfers,
                                         const ReceiveConfiguration& receive, std::uint16_t tile_count,
                                         bool incremental_validation, const DependencyGraph& graph,
                                         std::size_t gathering_limit, std::shared_ptr<RouteCache> routes = nullptr) {
  MaterializedSchedule schedule = MaterializedSchedule::create(tile_count, transfers, std::move(routes));
  std::vector<LastTransfer> last(tile_count);
  std::vector<GatheredPlacement> gathered;
  const std::optional<std::uint16_t> hub = gathering_tile(transfers);
  if (hub && TESSEL_TRY(gather(topology, transfers, receive, incremental_validation, graph, *hub, gathering_limit,
                               schedule, last, gathered))) {
    schedule.horizon = schedule.builder.event_cycles();
    return schedule;
  }

  const std::size_t n = transfers.size();
  TransferScheduler state{transfers, std::vector<std::uint64_t>(tile_count, 0), graph.indegree,
                          std::vector<std::uint32_t>(n, 0), {}, {},
                          std::vector<std::size_t>(n, kNoGroup), false};
  count_tile_work(state);
  state.covering = !hub && gathering_limit != 0 && state.has_multicast && tile_count >= 3 &&
                   occupies_every_tile(transfers, tile_count);
  queue_initial_entries(state);
  if (hub) catch_up(state, graph, *hub, gathered);

  while (!state.heads.empty()) {
    settle_head(state, schedule.tile_ready);
    const std::size_t t = take_head(state).transfer;
    const std::uint32_t end = TESSEL_TRY(schedule.append(topology, transfers, receive.incoming_bases,
                                                         receive.receive_counts, t, state.ready_at[t],
                                                         incremental_validation, last));
    release_placed(state, graph, t, end);
  }

  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

}  // namespace

Result<MaterializedSchedule> materialize_greedy_schedule_impl(const tessel_exchange::Topology& topology,
                                                              const std::vector<PendingTransfer>& transfers,
                                                              const ReceiveConfiguration& receive,
                                                              std::uint16_t tile_count, bool incremental_validation) {
  return materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, incremental_validation,
                                          dependency_graph(transfers, tile_count));
}

Result<MaterializedSchedule> materialize_greedy_schedule_impl(const tessel_exchange::Topology& topology,
                                                              const std::vector<PendingTransfer>& transfers,
                                                              const ReceiveConfiguration& receive,
                                                              std::uint16_t tile_count, bool incremental_validation,
                                                              const DependencyGraph& graph,
                                                              std::shared_ptr<RouteCache> routes) {
  return greedy_pass(topology, transfers, receive, tile_count, incremental_validation, graph, SIZE_MAX,
                     std::move(routes));
}

Result<MaterializedSchedule> materialize_greedy_schedule_requeued(const tessel_exchange::Topology& topology,
                                                                  const std::vector<PendingTransfer>& transfers,
                                                                  const ReceiveConfiguration& receive,
                                                                  std::uint16_t tile_count,
                                                                  bool incremental_validation,
                                                                  std::size_t gathering_placements) {
  return greedy_pass(topology, transfers, receive, tile_count, incremental_validation,
                     dependency_graph(transfers, tile_count), gathering_placements);
}

}  // namespace tessel_codegen::exchange
