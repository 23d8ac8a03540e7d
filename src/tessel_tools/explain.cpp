/*
 * Builds a PhaseExplanation from a phase's scheduling problem and its physical schedule, then
 * renders it either as text lines or as one JSON line. explain_phase copies the horizon and lower
 * bound and collects the tiles that end at the horizon. It then picks the busiest endpoint side by
 * summing explained_transfer_cycles per tile, and walks the critical chain backwards from the
 * activity with the latest memory end. The two renderers only read the finished explanation,
 * looking up each step's source and destination tiles in the problem; a transfer index past the
 * problem's list gives source 0 and no destinations.
 */
#include "tessel_tools/explain.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tessel_tools/json_writer.hpp"

namespace tessel_tools {

namespace {

using tessel_codegen::exchange::ExchangeActivity;
using tessel_codegen::exchange::ExchangeActivityKind;
using tessel_codegen::exchange::ExchangeItemWidth;
using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;

// Every activity kind other than Receive is counted on the send side.
bool receive_side(const ExchangeActivity& a) { return a.kind == ExchangeActivityKind::Receive; }

// One activity of a transfer together with the tile that carries it; the pointer refers into the
// schedule's activity lists, so the schedule must outlive every Placed.
struct Placed {
  std::uint16_t tile;
  const ExchangeActivity* activity;
};

// The activity of another transfer on one of the step's tiles that ended last before the step
// started there: what the step waited for. Either side of the tile counts: a send side waits for its
// own previous send, and also for a receive that writes the memory it reads (and the other way round).
// Ties go to the lower tile, then the lower transfer.
struct Predecessor {
  // The cycle at which the other transfer's payload ended on the tile.
  std::uint32_t ready = 0;
  std::uint16_t tile = 0;
  std::uint32_t transfer = 0;
  // Cycles from `ready` to the waiting activity's start on that tile.
  std::uint32_t idle = 0;
  const ExchangeActivity* own = nullptr;  // the waiting transfer's activity on the tile
};

// Scans, on every tile the transfer touches, the activities of other transfers whose payload ends
// no later than the transfer starts there. Example: the step starts at cycle 40 on tile 3, where
// transfer 2 ends its payload at 32, and at cycle 30 on tile 7, where transfer 9 ends at 28;
// transfer 2 wins with ready 32 and idle 8. Returns nothing when no such activity exists, which
// ends the chain.
std::optional<Predecessor> predecessor_of(const PhysicalExchangePhase& result, const std::vector<Placed>& step,
                                          std::uint32_t transfer) {
  std::optional<Predecessor> best;
  for (const Placed& own : step) {
    for (const ExchangeActivity& other : result.activities[own.tile]) {
      if (other.transfer == transfer) continue;
      // A payload still running when this activity starts cannot be what it waited for; an end
      // equal to the start counts, with zero idle cycles.
      if (other.payload_end > own.activity->start) continue;
      const Predecessor candidate{other.payload_end, own.tile, other.transfer, own.activity->start - other.payload_end,
                                  own.activity};
      if (!best || candidate.ready > best->ready ||
          (candidate.ready == best->ready &&
           (candidate.tile < best->tile || (candidate.tile == best->tile && candidate.transfer < best->transfer))))
        best = candidate;
    }
  }
  return best;
}

std::string tile_list(const std::vector<std::uint16_t>& tiles, const char* separator) {
  std::string out;
  // Joins the numbers with `separator`; an empty list gives an empty string.
  for (std::size_t i = 0; i < tiles.size(); ++i) out += (i == 0 ? "" : separator) + std::to_string(tiles[i]);
  return out;
}

std::vector<std::uint16_t> destination_tiles(const ExchangeScheduleProblem& problem, std::uint32_t transfer) {
  std::vector<std::uint16_t> tiles;
  // A transfer index outside the problem gives no destinations instead of reading past the list.
  if (transfer >= problem.transfers.size()) return tiles;
  for (const auto& d : problem.transfers[transfer].destinations) tiles.push_back(d.tile);
  return tiles;
}

std::uint16_t source_tile(const ExchangeScheduleProblem& problem, std::uint32_t transfer) {
  return transfer < problem.transfers.size() ? problem.transfers[transfer].source : 0;
}

// The endpoint side with the most work, as the lower bound counts it: the first in tile order,
// the send side before the receive side.
void set_busiest_endpoint(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result,
                          PhaseExplanation& out) {
  // A side's total replaces the best only when strictly larger than it; busiest_cycles starts at
  // 0, so when every total is 0 busiest_tile stays empty and both reports leave out the busiest
  // fields.
  for (std::size_t t = 0; t < result.activities.size(); ++t) {
    std::uint64_t send = 0, receive = 0;
    for (const ExchangeActivity& a : result.activities[t])
      if (a.transfer < problem.transfers.size())
        (receive_side(a) ? receive : send) += explained_transfer_cycles(problem.transfers[a.transfer]);
    for (const auto& [cycles, sends] : {std::pair{send, true}, std::pair{receive, false}})
      if (cycles > out.busiest_cycles) {
        out.busiest_cycles = cycles;
        out.busiest_tile = static_cast<std::uint16_t>(t);
        out.busiest_sends = sends;
      }
  }
}

// The chain of transfers that ends the phase, in time order: it ends with the activity that ends
// last (the first such in tile order) and goes back through what each transfer waited for.
std::vector<ChainStep> critical_chain(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result) {
  // Groups the activities by transfer, each group in ascending tile order; activities whose
  // transfer lies outside the problem are dropped here and below.
  std::vector<std::vector<Placed>> by_transfer(problem.transfers.size());
  for (std::size_t t = 0; t < result.activities.size(); ++t)
    for (const ExchangeActivity& a : result.activities[t])
      if (a.transfer < problem.transfers.size()) by_transfer[a.transfer].push_back({static_cast<std::uint16_t>(t), &a});

  // Only a strictly greater memory end replaces the current pick, so a tie goes to the first such
  // activity in tile order; with no activities at all the chain is empty.
  const ExchangeActivity* last = nullptr;
  for (const auto& activities : result.activities)
    for (const ExchangeActivity& a : activities)
      if (a.transfer < problem.transfers.size() && (!last || a.horizon > last->horizon)) last = &a;
  // Marks transfers already in the chain, so a predecessor that leads back to one of them stops
  // the walk instead of looping.
  std::vector<bool> visited(problem.transfers.size(), false);
  std::optional<std::uint32_t> current;
  if (last) current = last->transfer;
  std::vector<ChainStep> reversed;
  while (current && !visited[*current]) {
    visited[*current] = true;
    const std::vector<Placed>& step = by_transfer[*current];
    ChainStep s;
    s.transfer = *current;
    // The minimum is seeded with a real start; `end` starts from 0 and takes the largest memory
    // end.
    s.start = step.front().activity->start;
    for (const Placed& p : step) {
      s.start = std::min(s.start, p.activity->start);
      s.end = std::max(s.end, p.activity->horizon);
    }
    const auto before = predecessor_of(result, step, *current);
    if (before) {
      s.via_tile = before->tile;
      s.idle_cycles = before->idle;
      s.via_start = before->own->start;
      s.via_payload_end = before->own->payload_end;
      current = before->transfer;
    } else {
      // Nothing ended before it on any of its tiles, so its whole start time since phase entry
      // counts as idle and the walk stops.
      s.idle_cycles = s.start;
      current.reset();
    }
    reversed.push_back(s);
  }
  // The walk ran from the last step backwards, so the steps are reversed into time order.
  return {reversed.rbegin(), reversed.rend()};
}

}  // namespace

// Example: horizon 120 over bound 100 gives 1.2; a zero bound gives 0 instead of dividing by zero.
double horizon_per_bound(std::uint32_t horizon, std::uint32_t lower_bound) {
  return lower_bound == 0 ? 0.0 : static_cast<double>(horizon) / static_cast<double>(lower_bound);
}

// A transfer that is not Word32 and has an even word count takes half as many cycles as words (8
// words give 4); Word32 or an odd count gives one per word (7 words give 7).
std::uint64_t explained_transfer_cycles(const tessel_codegen::exchange::ExchangeScheduleTransfer& transfer) {
  if (transfer.width == ExchangeItemWidth::Word32 || transfer.words % 2 != 0) return transfer.words;
  return transfer.words / 2;
}

PhaseExplanation explain_phase(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result) {
  PhaseExplanation out;
  out.phase = problem.phase;
  out.horizon = result.horizon;
  out.lower_bound = result.endpoint_lower_bound;
  // Tiles are matched only when the horizon is positive, so a phase of length 0 lists no tiles
  // rather than every tile.
  for (std::size_t t = 0; t < result.tile_horizons.size(); ++t)
    if (result.horizon > 0 && result.tile_horizons[t] == result.horizon) out.horizon_tiles.push_back(static_cast<std::uint16_t>(t));
  set_busiest_endpoint(problem, result, out);
  out.chain = critical_chain(problem, result);
  return out;
}

std::string explain_lines(const ExchangeScheduleProblem& problem, const PhaseExplanation& e) {
  std::string out = fmt::format("explain phase={} horizonCycles={} endpointLowerBoundCycles={} horizonPerBound={:.3f}",
                                e.phase, e.horizon, e.lower_bound, horizon_per_bound(e.horizon, e.lower_bound));
  // An empty tile list prints as "-" so the key always has a value.
  out += fmt::format(" horizonTiles={}", e.horizon_tiles.empty() ? "-" : tile_list(e.horizon_tiles, ","));
  if (e.busiest_tile)
    out += fmt::format(" busiestTile={} busiestSide={} busiestCycles={}", *e.busiest_tile,
                       e.busiest_sends ? "send" : "receive", e.busiest_cycles);
  out += fmt::format(" chainSteps={}\n", e.chain.size());
  for (std::size_t i = 0; i < e.chain.size(); ++i) {
    const ChainStep& s = e.chain[i];
    // Steps are numbered from 1; the source and destinations come from the problem, not from the
    // schedule.
    out += fmt::format("explain phase={} step={} transfer={} tiles={}->{} cycles={}..{} idleCycles={}", e.phase, i + 1,
                       s.transfer, source_tile(problem, s.transfer),
                       tile_list(destination_tiles(problem, s.transfer), ","), s.start, s.end, s.idle_cycles);
    // The first step has no via_tile and reports "entry" in place of a tile.
    out += s.via_tile ? fmt::format(" afterTile={} tileCycles={}..{}\n", *s.via_tile, s.via_start, s.via_payload_end)
                      : std::string(" afterTile=entry\n");
  }
  return out;
}

std::string json_explain_line(const ExchangeScheduleProblem& problem, const PhaseExplanation& e) {
  // Doubled braces are literal braces for fmt; horizonTiles is always written, as [] when empty.
  std::string out = fmt::format(
      "{{\"type\":\"explain\",\"phase\":{},\"horizonCycles\":{},\"endpointLowerBoundCycles\":{},\"horizonPerBound\":{},"
      "\"horizonTiles\":[{}]",
      e.phase, e.horizon, e.lower_bound, json_number(horizon_per_bound(e.horizon, e.lower_bound)),
      tile_list(e.horizon_tiles, ","));
  if (e.busiest_tile)
    out += fmt::format(",\"busiestTile\":{},\"busiestSide\":\"{}\",\"busiestCycles\":{}", *e.busiest_tile,
                       e.busiest_sends ? "send" : "receive", e.busiest_cycles);
  out += ",\"chain\":[";
  for (std::size_t i = 0; i < e.chain.size(); ++i) {
    const ChainStep& s = e.chain[i];
    out += fmt::format("{}{{\"transfer\":{},\"source\":{},\"destinations\":[{}],\"start\":{},\"end\":{},\"idleCycles\":{}",
                       i == 0 ? "" : ",", s.transfer, source_tile(problem, s.transfer),
                       tile_list(destination_tiles(problem, s.transfer), ","), s.start, s.end, s.idle_cycles);
    // The tripled brace ends in the step object's closing brace; a step without via_tile gets
    // afterTile null.
    out += s.via_tile ? fmt::format(",\"afterTile\":{},\"tileStart\":{},\"tilePayloadEnd\":{}}}", *s.via_tile,
                                    s.via_start, s.via_payload_end)
                      : std::string(",\"afterTile\":null}");
  }
  // Closes the chain array and the object, ending the JSON line.
  return out + "]}\n";
}

}  // namespace tessel_tools
