#include "tessel_codegen/exchange/order/matching_wave.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>

#include "support/invariant.hpp"
#include "tessel_codegen/exchange/memory_dependencies.hpp"

namespace tessel_codegen::exchange::order {

namespace {

// Level of a source tile that the breadth-first search has not reached, or that has no augmenting
// path left in this round.
constexpr std::size_t kNoLevel = SIZE_MAX;
// Order position of a transfer missing from the current order.
constexpr std::size_t kNoPosition = SIZE_MAX;

// A tile that neither sends nor receives more than twice its fair share of the waves: beyond that,
// waves are mostly single transfers of the overloaded tile and the order has nothing to gain.
constexpr std::size_t kBalanceFactor = 2;

std::uint16_t destination_tile(const PendingTransfer& transfer) { return transfer.destinations.front().first; }

bool costable(const PendingTransfer& transfer) {
  return transfer.words != 0 && !(transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0);
}

bool balanced(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  std::vector<std::size_t> sends(tile_count, 0);
  std::vector<std::size_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    const std::uint16_t destination = destination_tile(transfer);
    support::check_invariant(transfer.source < tile_count && destination < tile_count, "index out of range");
    ++sends[transfer.source];
    ++receives[destination];
  }
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::size_t max_degree = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    senders += sends[tile] != 0;
    receivers += receives[tile] != 0;
    max_degree = std::max({max_degree, sends[tile], receives[tile]});
  }
  const std::size_t n = transfers.size();
  const std::size_t m = std::max<std::size_t>(1, std::min(senders, receivers));
  const std::size_t fair_share = n / m + (n % m != 0);
  return max_degree <= kBalanceFactor * fair_share;
}

bool applicable(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  if (transfers.size() < 2) return false;
  for (const PendingTransfer& transfer : transfers)
    if (transfer.destinations.size() != 1) return false;
  return balanced(transfers, tile_count);
}

// Per-call working state, sized once and reused by every wave.
struct WaveState {
  std::vector<std::vector<std::size_t>> ready_lists;  // per source tile
  std::vector<std::uint16_t> source_set;
  std::vector<std::optional<std::size_t>> match_of_source;
  std::vector<std::optional<std::uint16_t>> match_of_destination;
  std::vector<std::size_t> level;
  std::vector<std::uint16_t> queue;
  std::vector<AugmentFrame> stack;
  std::vector<std::size_t> wave;

  explicit WaveState(std::uint16_t tile_count)
      : ready_lists(tile_count), match_of_source(tile_count), match_of_destination(tile_count),
        level(tile_count, kNoLevel) {
    source_set.reserve(tile_count);
    queue.reserve(tile_count);
    stack.reserve(tile_count);
    wave.reserve(tile_count);
  }
};

// The breadth-first levels of a matching round: the unmatched source tiles on level 0, and a matched
// source tile one level below the tile whose ready transfer reaches the destination it holds. The
// search runs to the end rather than stopping at the first layer with a free destination. Returns
// whether some ready transfer reaches a free destination.
bool level_source_tiles(const std::vector<PendingTransfer>& transfers, WaveState& state) {
  state.queue.clear();
  for (std::uint16_t u : state.source_set) {
    if (state.match_of_source[u]) {
      state.level[u] = kNoLevel;
    } else {
      state.level[u] = 0;
      state.queue.push_back(u);
    }
  }
  bool found = false;
  for (std::size_t head = 0; head < state.queue.size(); ++head) {
    const std::uint16_t u = state.queue[head];
    for (std::size_t t : state.ready_lists[u]) {
      const auto& owner = state.match_of_destination[destination_tile(transfers[t])];
      if (!owner) {
        found = true;
      } else if (state.level[*owner] == kNoLevel) {
        state.level[*owner] = state.level[u] + 1;
        state.queue.push_back(*owner);
      }
    }
  }
  return found;
}

// Hopcroft-Karp over the ready lists of the source set: breadth-first levels from the unmatched
// source tiles, then augmenting paths along them, until a round finds no free destination or
// augments nothing.
void maximum_ready_matching(const std::vector<PendingTransfer>& transfers, WaveState& state) {
  std::fill(state.match_of_source.begin(), state.match_of_source.end(), std::nullopt);
  std::fill(state.match_of_destination.begin(), state.match_of_destination.end(), std::nullopt);
  std::fill(state.level.begin(), state.level.end(), kNoLevel);
  while (true) {
    const bool found = level_source_tiles(transfers, state);
    if (state.source_set.empty() || !found) return;

    bool augmented = false;
    for (std::uint16_t u : state.source_set) {
      if (state.match_of_source[u])
        continue;
      if (augment_ready_matching(u, transfers, state.ready_lists, state.match_of_source,
                                 state.match_of_destination, state.level, state.stack))
        augmented = true;
    }
    if (!augmented) return;
  }
}

// The wave loop when every transfer has its own order position, which then decides every sort key
// on its own: a ready list is in position order, the source set in the order of its lists' first
// positions, a wave in position order. The ready lists are kept up to date as transfers are ordered
// and become ready instead of being rebuilt from all transfers for every wave, and a matching stops
// as soon as every destination tile with a ready transfer is matched, since no augmenting path can
// then exist. The first round of a wave starts from an empty matching, where every source tile is
// on level 0 and an augmenting path is a single free edge, so it is done without a search.
class UniquePositionWaves {
 public:
  UniquePositionWaves(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                      const std::vector<std::size_t>& position)
      : transfers_(transfers), position_(position), state_(tile_count), ready_into_(tile_count, 0) {}

  void make_ready(std::size_t t) {
    const std::uint16_t u = transfers_[t].source;
    std::vector<std::size_t>& list = state_.ready_lists[u];
    const auto at = std::lower_bound(list.begin(), list.end(), t,
                                     [&](std::size_t a, std::size_t b) { return position_[a] < position_[b]; });
    if (at == list.begin()) {
      if (!list.empty()) sources_.erase({position_[list.front()], u});
      sources_.insert({position_[t], u});
    }
    list.insert(at, t);
    if (ready_into_[destination_tile(transfers_[t])]++ == 0) ++active_destinations_;
  }

  void take(std::size_t t) {
    const std::uint16_t u = transfers_[t].source;
    std::vector<std::size_t>& list = state_.ready_lists[u];
    const auto at = std::lower_bound(list.begin(), list.end(), t,
                                     [&](std::size_t a, std::size_t b) { return position_[a] < position_[b]; });
    support::check_invariant(at != list.end() && *at == t, "ready transfer listed");
    if (at == list.begin()) {
      sources_.erase({position_[t], u});
      if (list.size() >= 2) sources_.insert({position_[list[1]], u});
    }
    list.erase(at);
    if (--ready_into_[destination_tile(transfers_[t])] == 0) --active_destinations_;
  }

  // The wave's transfers, in position order; empty when nothing is ready.
  const std::vector<std::size_t>& next_wave() {
    WaveState& state = state_;
    state.wave.clear();
    matched_sources_.clear();
    std::size_t matched = 0;
    const auto saturated = [&] { return matched == active_destinations_ || matched == sources_.size(); };
    for (const auto& [first_position, u] : sources_) {
      if (saturated()) break;
      for (std::size_t t : state.ready_lists[u]) {
        auto& owner = state.match_of_destination[destination_tile(transfers_[t])];
        if (owner) continue;
        owner = u;
        state.match_of_source[u] = t;
        matched_sources_.push_back(u);
        ++matched;
        break;
      }
    }
    if (!saturated()) {
      // Later rounds search level graphs as usual.
      state.source_set.clear();
      for (const auto& entry : sources_) state.source_set.push_back(entry.second);
      while (!saturated()) {
        if (!level_source_tiles(transfers_, state)) break;
        bool augmented = false;
        for (std::uint16_t u : state.source_set) {
          if (state.match_of_source[u]) continue;
          if (!augment_ready_matching(u, transfers_, state.ready_lists, state.match_of_source,
                                      state.match_of_destination, state.level, state.stack))
            continue;
          augmented = true;
          matched_sources_.push_back(u);
          ++matched;
          if (saturated()) break;
        }
        if (!augmented) break;
      }
    }
    for (std::uint16_t u : matched_sources_) {
      const std::size_t t = *state.match_of_source[u];
      state.wave.push_back(t);
      state.match_of_source[u].reset();
      state.match_of_destination[destination_tile(transfers_[t])].reset();
    }
    std::sort(state.wave.begin(), state.wave.end(),
              [&](std::size_t a, std::size_t b) { return position_[a] < position_[b]; });
    return state.wave;
  }

 private:
  const std::vector<PendingTransfer>& transfers_;
  const std::vector<std::size_t>& position_;
  WaveState state_;
  std::set<std::pair<std::size_t, std::uint16_t>> sources_;  // (first ready position, tile)
  std::vector<std::size_t> ready_into_;                      // per destination tile: ready transfers
  std::size_t active_destinations_ = 0;                      // destination tiles with a ready transfer
  std::vector<std::uint16_t> matched_sources_;
};

}  // namespace

bool augment_ready_matching(std::uint16_t source, const std::vector<PendingTransfer>& transfers,
                            const std::vector<std::vector<std::size_t>>& ready_lists,
                            std::vector<std::optional<std::size_t>>& match_of_source,
                            std::vector<std::optional<std::uint16_t>>& match_of_destination,
                            std::vector<std::size_t>& level, std::vector<AugmentFrame>& stack) {
  // Each frame is one source tile on the path; its `edge` is the ready transfer being tried. A frame
  // that finishes reports to the frame below, which either takes the edge it descended through (the
  // child has re-matched its tile elsewhere) or moves on to its next edge. Levels grow by one per
  // frame, so the path never revisits a tile and `level[u] + 1` never wraps.
  stack.clear();
  stack.push_back({source, 0});
  bool found = false;    // outcome of the frame that finished last
  bool resumed = false;  // the top frame is resumed after its child finished
  while (!stack.empty()) {
    AugmentFrame& frame = stack.back();
    const std::uint16_t u = frame.source;
    const std::vector<std::size_t>& edges = ready_lists[u];
    if (resumed) {
      resumed = false;
      if (!found) ++frame.edge;
    }
    std::optional<std::uint16_t> deeper;
    if (!found) {
      for (; frame.edge < edges.size(); ++frame.edge) {
        const auto& matched = match_of_destination[destination_tile(transfers[edges[frame.edge]])];
        if (!matched) {
          found = true;
          break;
        }
        if (level[*matched] == level[u] + 1) {
          deeper = *matched;
          break;
        }
      }
    }
    if (deeper) {
      stack.push_back({*deeper, 0});
      continue;
    }
    if (found) {
      const std::size_t t = edges[frame.edge];
      match_of_source[u] = t;
      match_of_destination[destination_tile(transfers[t])] = u;
    } else {
      level[u] = kNoLevel;
    }
    stack.pop_back();
    resumed = true;
  }
  return found;
}

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
    const std::vector<std::size_t>& current_order) {
  if (!applicable(transfers, tile_count)) return std::nullopt;
  return point_to_point_matching_wave_order(transfers, tile_count, current_order,
                                            dependency_graph(transfers, tile_count));
}

namespace {

// The waves when every transfer has its own order position, with ready lists kept up to date.
std::optional<std::vector<std::size_t>> unique_position_wave_order(const std::vector<PendingTransfer>& transfers,
                                                                   std::uint16_t tile_count,
                                                                   const std::vector<std::size_t>& position,
                                                                   const DependencyGraph& graph) {
  const std::size_t n = transfers.size();
  for (const PendingTransfer& transfer : transfers)
    if (!costable(transfer)) return std::nullopt;
  std::vector<std::size_t> indegree = graph.indegree;
  UniquePositionWaves waves(transfers, tile_count, position);
  for (std::size_t t = 0; t < n; ++t)
    if (indegree[t] == 0) waves.make_ready(t);
  std::vector<std::size_t> result;
  result.reserve(n);
  while (result.size() < n) {
    const std::vector<std::size_t>& wave = waves.next_wave();
    if (wave.empty()) return std::nullopt;
    for (std::size_t t : wave) waves.take(t);
    for (std::size_t t : wave) {
      result.push_back(t);
      for (std::size_t successor : graph.successors(t))
        if (--indegree[successor] == 0) waves.make_ready(successor);
    }
  }
  return result;
}

// The waves with every sort key in full, the ready lists rebuilt from all transfers for every wave.
class RebuiltWaves {
 public:
  RebuiltWaves(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
               const std::vector<std::size_t>& position, const DependencyGraph& graph)
      : transfers_(transfers), tile_count_(tile_count), position_(position), graph_(graph),
        indegree_(graph.indegree), cycles_(transfers.size()), send_work_(tile_count, 0),
        receive_work_(tile_count, 0), scheduled_(transfers.size(), false), state_(tile_count) {}

  // Cycles of every transfer and the work of every tile; false when some transfer has none.
  bool count_work() {
    for (std::size_t t = 0; t < transfers_.size(); ++t) {
      if (!costable(transfers_[t])) return false;
      cycles_[t] = transfer_cycles(transfers_[t]);
      send_work_[transfers_[t].source] += cycles_[t];
      receive_work_[destination_tile(transfers_[t])] += cycles_[t];
    }
    return true;
  }

  // The next wave, in wave order; empty when no transfer can be matched.
  const std::vector<std::size_t>& next_wave() {
    collect_ready_lists();
    order_source_set();
    maximum_ready_matching(transfers_, state_);
    read_wave();
    return state_.wave;
  }

  // Orders the wave: its transfers leave the work tables and release their successors.
  void take(const std::vector<std::size_t>& wave, std::vector<std::size_t>& result) {
    for (std::size_t t : wave) {
      scheduled_[t] = true;
      result.push_back(t);
      std::uint64_t& sent = send_work_[transfers_[t].source];
      std::uint64_t& received = receive_work_[destination_tile(transfers_[t])];
      sent -= std::min<std::uint64_t>(sent, cycles_[t]);
      received -= std::min<std::uint64_t>(received, cycles_[t]);
      for (std::size_t successor : graph_.successors(t)) --indegree_[successor];
    }
  }

 private:
  // Sort keys compare tuples; a reversed field takes its value from the other operand.
  bool ready_before(std::size_t a, std::size_t b) const {
    return std::tuple(position_[a], receive_work_[destination_tile(transfers_[b])], cycles_[b], a) <
           std::tuple(position_[b], receive_work_[destination_tile(transfers_[a])], cycles_[a], b);
  }
  bool source_before(std::uint16_t a, std::uint16_t b) const {
    return std::tuple(position_[state_.ready_lists[a].front()], send_work_[b], a) <
           std::tuple(position_[state_.ready_lists[b].front()], send_work_[a], b);
  }
  bool wave_before(std::size_t a, std::size_t b) const {
    return std::tuple(position_[a], cycles_[b], transfers_[a].source, destination_tile(transfers_[a]), a) <
           std::tuple(position_[b], cycles_[a], transfers_[b].source, destination_tile(transfers_[b]), b);
  }

  // Every ready, unordered transfer in its source tile's list, each list sorted.
  void collect_ready_lists() {
    for (std::uint16_t u : state_.source_set) state_.ready_lists[u].clear();
    for (std::size_t t = 0; t < transfers_.size(); ++t)
      if (!scheduled_[t] && indegree_[t] == 0) state_.ready_lists[transfers_[t].source].push_back(t);
    for (std::vector<std::size_t>& ready : state_.ready_lists)
      if (ready.size() >= 2)
        std::sort(ready.begin(), ready.end(), [&](std::size_t a, std::size_t b) { return ready_before(a, b); });
  }

  // The tiles with ready transfers, sorted (the key reads each sorted list's earliest transfer).
  void order_source_set() {
    state_.source_set.clear();
    for (std::uint16_t u = 0; u < tile_count_; ++u)
      if (!state_.ready_lists[u].empty()) state_.source_set.push_back(u);
    if (state_.source_set.size() >= 2)
      std::sort(state_.source_set.begin(), state_.source_set.end(),
                [&](std::uint16_t a, std::uint16_t b) { return source_before(a, b); });
  }

  // The matched transfers in ascending source tile, then in wave order.
  void read_wave() {
    state_.wave.clear();
    for (std::uint16_t u = 0; u < tile_count_; ++u)
      if (state_.match_of_source[u]) state_.wave.push_back(*state_.match_of_source[u]);
    if (state_.wave.size() >= 2)
      std::sort(state_.wave.begin(), state_.wave.end(), [&](std::size_t a, std::size_t b) { return wave_before(a, b); });
  }

  const std::vector<PendingTransfer>& transfers_;
  std::uint16_t tile_count_;
  const std::vector<std::size_t>& position_;
  const DependencyGraph& graph_;
  std::vector<std::size_t> indegree_;
  std::vector<std::uint32_t> cycles_;
  std::vector<std::uint64_t> send_work_;
  std::vector<std::uint64_t> receive_work_;
  std::vector<bool> scheduled_;
  WaveState state_;
};

std::optional<std::vector<std::size_t>> matching_wave_order(const std::vector<PendingTransfer>& transfers,
                                                            std::uint16_t tile_count,
                                                            const std::vector<std::size_t>& current_order,
                                                            const DependencyGraph& graph, bool incremental) {
  if (!applicable(transfers, tile_count)) return std::nullopt;
  const std::size_t n = transfers.size();
  std::vector<std::size_t> position(n, kNoPosition);
  for (std::size_t i = 0; i < current_order.size(); ++i) {
    support::check_invariant(current_order[i] < n, "index out of range");
    position[current_order[i]] = i;
  }
  const bool unique_positions = std::find(position.begin(), position.end(), kNoPosition) == position.end();
  if (incremental && unique_positions) return unique_position_wave_order(transfers, tile_count, position, graph);

  RebuiltWaves waves(transfers, tile_count, position, graph);
  if (!waves.count_work()) return std::nullopt;
  std::vector<std::size_t> result;
  result.reserve(n);
  while (result.size() < n) {
    const std::vector<std::size_t>& wave = waves.next_wave();
    if (wave.empty()) return std::nullopt;
    waves.take(wave, result);
  }
  return result;
}

}  // namespace

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
    const std::vector<std::size_t>& current_order, const DependencyGraph& graph) {
  return matching_wave_order(transfers, tile_count, current_order, graph, true);
}

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order_rebuilt(
    const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
    const std::vector<std::size_t>& current_order) {
  if (!applicable(transfers, tile_count)) return std::nullopt;
  return matching_wave_order(transfers, tile_count, current_order, dependency_graph(transfers, tile_count), false);
}

}  // namespace tessel_codegen::exchange::order
