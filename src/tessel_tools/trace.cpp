#include "tessel_tools/trace.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/display_text.hpp"
#include "support/result.hpp"
#include "tessel_tools/json_writer.hpp"
#include "tessel_tools/output_file.hpp"

namespace tessel_tools {

namespace {

using tessel_codegen::exchange::ExchangeActivity;
using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;

std::uint32_t span_cycles(const ExchangeActivity& a) { return a.horizon > a.start ? a.horizon - a.start : 0; }

// Splits a tile's activities into lanes in which no two overlap: each activity, by start cycle,
// goes to the first lane that is free by then. Returns the lanes as positions in `activities`.
std::vector<std::vector<std::size_t>> activity_lanes(const std::vector<ExchangeActivity>& activities) {
  std::vector<std::size_t> by_start(activities.size());
  for (std::size_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return activities[a].start < activities[b].start; });
  std::vector<std::vector<std::size_t>> lanes;
  std::vector<std::uint32_t> lane_free_at;
  for (std::size_t i : by_start) {
    const ExchangeActivity& a = activities[i];
    std::size_t lane = 0;
    while (lane < lanes.size() && lane_free_at[lane] > a.start) ++lane;
    if (lane == lanes.size()) {
      lanes.emplace_back();
      lane_free_at.push_back(0);
    }
    lanes[lane].push_back(i);
    lane_free_at[lane] = std::max(a.start, a.horizon);
  }
  return lanes;
}

// Events joined as the file holds them: comma and line break between two.
struct EventList {
  std::string text;

  void add(const std::string& event) {
    if (!text.empty()) text += ",\n";
    text += event;
  }
};

// The threads of one tile, one per lane, and an event per activity. Lane 0 of tile t is thread t;
// lane k > 0 is thread k * tile_count + t, so thread ids stay unique. Returns the number of lanes.
std::size_t add_tile_events(EventList& events, std::size_t process, std::uint16_t tile_count, std::size_t tile,
                            const std::vector<ExchangeActivity>& activities, std::size_t& thread_position) {
  const auto lanes = activity_lanes(activities);
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    const std::size_t thread = lane * tile_count + tile;
    const std::string name = lane == 0 ? fmt::format("tile {}", tile) : fmt::format("tile {} lane {}", tile, lane + 1);
    events.add(fmt::format(R"({{"name":"thread_name","ph":"M","pid":{},"tid":{},"args":{{"name":"{}"}}}})", process,
                           thread, name));
    events.add(fmt::format(R"({{"name":"thread_sort_index","ph":"M","pid":{},"tid":{},"args":{{"sort_index":{}}}}})",
                           process, thread, thread_position++));
    for (std::size_t i : lanes[lane]) {
      const ExchangeActivity& a = activities[i];
      const char* kind = activity_kind_name(a.kind);
      events.add(fmt::format(
          R"({{"name":"{} {}","cat":"{}","ph":"X","pid":{},"tid":{},"ts":{},"dur":{},"args":{{"tile":{},"transfer":{},"words":{},"address":"0x{:x}","payload_end":{},"destinations":{},"width":"{}"}}}})",
          kind, a.transfer, kind, process, thread, a.start, span_cycles(a), tile, a.transfer, a.words, a.address,
          a.payload_end, a.destination_count,
          a.width == tessel_codegen::exchange::ExchangeItemWidth::Paired64 ? "Paired64" : "Word32"));
    }
  }
  return lanes.size();
}

// A phase-level track above the tiles: the horizon and the lower bound as spans from the
// phase-entry sync, whose ends viewers draw where process-scoped instants may not show. Both start
// at 0, so the shorter nests in the longer, which comes first. Then both as process-level instants.
void add_phase_track(EventList& events, std::size_t process, std::size_t phase_thread,
                     const PhysicalExchangePhase& result) {
  events.add(fmt::format(R"({{"name":"thread_name","ph":"M","pid":{},"tid":{},"args":{{"name":"phase"}}}})", process,
                         phase_thread));
  events.add(fmt::format(R"({{"name":"thread_sort_index","ph":"M","pid":{},"tid":{},"args":{{"sort_index":-1}}}})",
                         process, phase_thread));
  const std::pair<const char*, std::uint32_t> spans[] = {{"horizon", result.horizon},
                                                          {"endpoint lower bound", result.endpoint_lower_bound}};
  const bool bound_first = result.endpoint_lower_bound > result.horizon;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [name, cycles] = spans[bound_first ? 1 - i : i];
    events.add(fmt::format(
        R"({{"name":"{}","cat":"phase","ph":"X","pid":{},"tid":{},"ts":0,"dur":{},"args":{{"cycles":{}}}}})", name,
        process, phase_thread, cycles, cycles));
  }

  events.add(fmt::format(
      R"({{"name":"horizon","cat":"phase","ph":"i","s":"p","pid":{},"ts":{},"args":{{"cycles":{}}}}})", process,
      result.horizon, result.horizon));
  events.add(fmt::format(
      R"({{"name":"endpoint lower bound","cat":"phase","ph":"i","s":"p","pid":{},"ts":{},"args":{{"cycles":{}}}}})",
      process, result.endpoint_lower_bound, result.endpoint_lower_bound));
}

}  // namespace

std::string trace_phase_events(std::size_t process, std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                               const PhysicalExchangePhase& result) {
  EventList events;
  events.add(fmt::format(R"({{"name":"process_name","ph":"M","pid":{},"args":{{"name":"phase {}"}}}})", process,
                         problem.phase));
  events.add(fmt::format(R"({{"name":"process_sort_index","ph":"M","pid":{},"args":{{"sort_index":{}}}}})", process,
                         process));
  std::size_t thread_position = 0;
  std::size_t most_lanes = 1;
  for (std::size_t tile = 0; tile < result.activities.size(); ++tile)
    most_lanes = std::max(most_lanes, add_tile_events(events, process, tile_count, tile, result.activities[tile],
                                                      thread_position));
  add_phase_track(events, process, most_lanes * tile_count, result);
  return std::move(events.text);
}

std::string trace_other_data(const std::string& snapshot, std::size_t tile_count, bool repeat_aware) {
  return fmt::format(
      R"({{"timeUnit":"one microsecond of trace time is one cycle from the phase-entry sync","snapshot":{},"tiles":{},"repeatAware":{}}})",
      json_string(snapshot), tile_count, repeat_aware ? "true" : "false");
}

Result<TraceFile> TraceFile::create(const std::string& path, const std::string& other_data,
                                     const std::vector<std::string>& inputs) {
  const std::string context = fmt::format("create trace {}", support::display_path(path));
  auto file = open_output_file(path, inputs);
  if (!file) return std::unexpected(caused_by(context, std::move(file).error()));

  TraceFile trace(path, std::move(*file), fmt::format("\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{}}}\n", other_data));
  const std::string head = "{\"traceEvents\":[\n";
  if (!write_at(trace.file_.get(), head, 0))
    return std::unexpected(RunError{context, {std::strerror(errno != 0 ? errno : EIO)}});
  trace.events_end_ = head.size();
  TESSEL_TRY(trace.write_at_end_of_events(""));
  return trace;
}

Result<void> TraceFile::add_phase(std::size_t process, std::uint16_t tile_count,
                                                   const ExchangeScheduleProblem& problem,
                                                   const PhysicalExchangePhase& result) {
  std::string events = trace_phase_events(process, tile_count, problem, result);
  if (has_events_) events.insert(0, ",\n");
  TESSEL_TRY(write_at_end_of_events(events));
  has_events_ = true;
  return {};
}

// Writes `events` over the closing part, then the closing part again after them. When that fails,
// the file is cut back to what it held before and its closing part restored: the old closing part
// lies within the old length, so restoring it needs no new space on the disk.
Result<void> TraceFile::write_at_end_of_events(const std::string& events) {
  const int fd = file_.get();
  errno = 0;
  const std::uint64_t end = events_end_ + events.size();
  if (write_at(fd, events, events_end_) && write_at(fd, tail_, end)) {
    events_end_ = end;
    return {};
  }
  const int saved = errno != 0 ? errno : EIO;
  if (::ftruncate(fd, static_cast<off_t>(events_end_ + tail_.size())) == 0) write_at(fd, tail_, events_end_);
  return std::unexpected(
      RunError{fmt::format("write trace {}", support::display_path(path_)), {std::strerror(saved)}});
}

}  // namespace tessel_tools
