/*
 * Runs the replay binary with --trace and checks the trace event JSON it writes. parse_trace reads
 * metadata, phase spans, activity spans and instant events into maps keyed by process and thread
 * ids, and fails the test on any field it cannot read. The tests compare those maps with a fresh
 * in-process schedule of the same snapshot. They also check that no thread's spans overlap, that
 * the plain report is unchanged, that failed runs and full disks leave a valid trace of the
 * earlier phases, and that unsuitable output paths are refused before anything is written.
 */
#include "tessel_tools/trace.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tessel_codegen/exchange/phase_entry.hpp"
#include "tessel_tools/loading.hpp"
#include "test_support/run_program.hpp"

namespace tessel_tools {
namespace {

using test_support::data_path;
using test_support::run_replay;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces every run of digits and dots after Ms= with X, so totalMs=1.235 becomes totalMs=X and
// the reports of two runs compare equal despite their timings.
std::string mask_timings(const std::string& report) {
  return std::regex_replace(report, std::regex("Ms=[0-9.]+"), "Ms=X");
}

// One complete event as the trace holds it.
struct TracedActivity {
  std::uint64_t pid, tid, ts, dur, tile, transfer, words, payload_end, destinations;
  std::string name, address;
};

// Events are sorted by kind: metadata goes into the name and order maps, phase-category complete
// events into phase_spans, other complete events into activities, and instants into instants; a
// repeated key keeps the last event.
struct ParsedTrace {
  std::map<std::uint64_t, std::string> process_names;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> thread_names;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> thread_order;
  std::map<std::uint64_t, std::uint64_t> process_order;
  // (pid, name) -> (tid, ts, dur) of the phase track's spans
  std::map<std::pair<std::uint64_t, std::string>, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> phase_spans;
  std::vector<TracedActivity> activities;
  std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> instants;  // (pid, name) -> ts
  std::string time_unit;
};

ParsedTrace parse_trace(const std::string& path) {
  ParsedTrace trace;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // padded_string copies the text with the tail padding that the parser requires.
  const simdjson::padded_string text(slurp(path));
  auto error = parser.parse(text).get(root);
  EXPECT_EQ(error, simdjson::SUCCESS) << "the trace is not valid JSON";
  // An unparsable file yields an empty trace once the failure is recorded.
  if (error) return trace;
  std::string_view unit;
  EXPECT_EQ(root["otherData"]["timeUnit"].get(unit), simdjson::SUCCESS);
  trace.time_unit = unit;
  simdjson::dom::array events;
  EXPECT_EQ(root["traceEvents"].get(events), simdjson::SUCCESS);
  for (simdjson::dom::object event : events) {
    std::string_view ph, name;
    std::uint64_t pid = 0;
    EXPECT_EQ(event["ph"].get(ph), simdjson::SUCCESS);
    EXPECT_EQ(event["name"].get(name), simdjson::SUCCESS);
    EXPECT_EQ(event["pid"].get(pid), simdjson::SUCCESS);
    // Metadata must be one of the four known names with its argument; anything else fails the test
    // and reports the event name.
    if (ph == "M") {
      std::uint64_t tid = 0;
      const bool has_tid = event["tid"].get(tid) == simdjson::SUCCESS;
      std::string_view label;
      std::int64_t index = 0;
      std::uint64_t process_index = 0;
      if (name == "process_name" && event["args"]["name"].get(label) == simdjson::SUCCESS)
        trace.process_names[pid] = label;
      else if (name == "thread_name" && has_tid && event["args"]["name"].get(label) == simdjson::SUCCESS)
        trace.thread_names[{pid, tid}] = label;
      else if (name == "thread_sort_index" && has_tid &&
               event["args"]["sort_index"].get(index) == simdjson::SUCCESS)
        trace.thread_order[{pid, tid}] = index;
      else if (name == "process_sort_index" && event["args"]["sort_index"].get(process_index) == simdjson::SUCCESS)
        trace.process_order[pid] = process_index;
      else
        ADD_FAILURE() << name;
    } else if (ph == "X" && event["cat"].get_string().value_unsafe() == "phase") {
      // Phase-track spans also give their length in args.cycles, which must equal dur because
      // trace time counts cycles.
      std::uint64_t tid = 0, ts = 0, dur = 0, cycles = 0;
      EXPECT_EQ(event["tid"].get(tid), simdjson::SUCCESS);
      EXPECT_EQ(event["ts"].get(ts), simdjson::SUCCESS);
      EXPECT_EQ(event["dur"].get(dur), simdjson::SUCCESS);
      EXPECT_EQ(event["args"]["cycles"].get(cycles), simdjson::SUCCESS);
      EXPECT_EQ(cycles, dur);
      trace.phase_spans[{pid, std::string(name)}] = {tid, ts, dur};
    } else if (ph == "X") {
      // Every other complete event is a tile activity and must carry all six args.
      TracedActivity a{};
      a.pid = pid;
      a.name = name;
      simdjson::dom::object args = event["args"];
      std::string_view address;
      EXPECT_EQ(event["tid"].get(a.tid), simdjson::SUCCESS);
      EXPECT_EQ(event["ts"].get(a.ts), simdjson::SUCCESS);
      EXPECT_EQ(event["dur"].get(a.dur), simdjson::SUCCESS);
      EXPECT_EQ(args["tile"].get(a.tile), simdjson::SUCCESS);
      EXPECT_EQ(args["transfer"].get(a.transfer), simdjson::SUCCESS);
      EXPECT_EQ(args["words"].get(a.words), simdjson::SUCCESS);
      EXPECT_EQ(args["payload_end"].get(a.payload_end), simdjson::SUCCESS);
      EXPECT_EQ(args["destinations"].get(a.destinations), simdjson::SUCCESS);
      EXPECT_EQ(args["address"].get(address), simdjson::SUCCESS);
      a.address = address;
      trace.activities.push_back(a);
    } else {
      // Anything that is neither metadata nor a complete event must be an instant.
      EXPECT_EQ(ph, "i");
      std::string_view scope;
      std::uint64_t ts = 0;
      EXPECT_EQ(event["s"].get(scope), simdjson::SUCCESS);
      EXPECT_EQ(scope, "p") << "phase-level events belong to the process track";
      EXPECT_EQ(event["ts"].get(ts), simdjson::SUCCESS);
      trace.instants[{pid, std::string(name)}] = ts;
    }
  }
  return trace;
}

// Every activity of every phase of the fixture appears exactly once, on a thread of its tile, with
// its start and span; the processes, threads and phase-level events are named and ordered.
TEST(Trace, HoldsEveryActivityOnceWithItsTimes) {
  const std::string snapshot = data_path("tools_two_phases.json");
  const std::string path = test_support::write_temp_file("two_phases.trace.json", "");
  // Two timed iterations must still leave each activity in the trace only once.
  const auto run = run_replay({snapshot, "--trace", path, "--iterations", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const ParsedTrace trace = parse_trace(path);
  // The time-unit note must state the mapping that lets ts and dur hold cycles.
  EXPECT_NE(trace.time_unit.find("one microsecond of trace time is one cycle"), std::string::npos);

  Arguments args;
  args.snapshot = snapshot;
  // The expected values come from loading the same snapshot and scheduling each selected phase
  // again in this process.
  auto loaded = load_snapshot(args);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->selected.size(), 2u);

  // A multiset, so a duplicated event shows up as a count of two instead of being hidden.
  std::multiset<std::tuple<std::uint64_t, std::string, std::uint64_t>> seen;  // (pid, name, tile)
  for (const TracedActivity& a : trace.activities) seen.insert({a.pid, a.name, a.tile});
  std::size_t expected_events = 0;
  // Trace process ids are run positions starting at 1, not phase numbers.
  for (std::size_t position = 1; position <= 2; ++position) {
    const auto& problem = loaded->snapshot.phases[loaded->selected[position - 1]];
    SCOPED_TRACE(testing::Message() << "phase " << problem.phase);
    auto result = tessel_codegen::exchange::schedule_exchange_problem(loaded->snapshot.tile_count, problem);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(trace.process_names.at(position), "phase " + std::to_string(problem.phase));
    EXPECT_EQ(trace.instants.at({position, "horizon"}), result->horizon);
    EXPECT_EQ(trace.instants.at({position, "endpoint lower bound"}), result->endpoint_lower_bound);
    // The phase track, above every tile, spans from the sync to the horizon and to the lower bound.
    EXPECT_EQ(trace.process_order.at(position), position) << "phases in run order";
    const auto [horizon_tid, horizon_ts, horizon_dur] = trace.phase_spans.at({position, "horizon"});
    const auto [bound_tid, bound_ts, bound_dur] = trace.phase_spans.at({position, "endpoint lower bound"});
    EXPECT_EQ(horizon_tid, bound_tid);
    EXPECT_EQ(trace.thread_names.at({position, horizon_tid}), "phase");
    // The phase thread's sort index is -1; the tile threads below are checked to rise with the
    // tile.
    EXPECT_EQ(trace.thread_order.at({position, horizon_tid}), -1);
    EXPECT_EQ(horizon_ts, 0u);
    EXPECT_EQ(horizon_dur, result->horizon);
    EXPECT_EQ(bound_ts, 0u);
    EXPECT_EQ(bound_dur, result->endpoint_lower_bound);

    std::int64_t previous_order = 0;
    bool first_thread = true;
    for (std::size_t tile = 0; tile < result->activities.size(); ++tile) {
      const bool has_thread = trace.thread_names.contains({position, tile});
      // A tile gets a thread exactly when it has at least one activity.
      EXPECT_EQ(has_thread, !result->activities[tile].empty()) << "tile " << tile;
      if (!has_thread) continue;
      EXPECT_EQ(trace.thread_names.at({position, tile}), "tile " + std::to_string(tile));
      const std::int64_t order = trace.thread_order.at({position, tile});
      EXPECT_TRUE(first_thread || order > previous_order) << "threads are sorted by tile";
      first_thread = false;
      previous_order = order;

      for (const auto& activity : result->activities[tile]) {
        // Event names are the kind name, a space and the transfer index, so each (phase, name,
        // tile) triple identifies one activity.
        const std::string name =
            std::string(activity_kind_name(activity.kind)) + " " + std::to_string(activity.transfer);
        SCOPED_TRACE(name);
        ++expected_events;
        EXPECT_EQ(seen.count({position, name, tile}), 1u);
        for (const TracedActivity& a : trace.activities) {
          if (a.pid != position || a.name != name || a.tile != tile) continue;
          EXPECT_EQ(a.ts, activity.start);
          // Spans run from the start to the activity's horizon; the address is written as
          // lowercase hex with a 0x prefix.
          EXPECT_EQ(a.dur, activity.horizon - activity.start);
          EXPECT_EQ(a.transfer, activity.transfer);
          EXPECT_EQ(a.words, activity.words);
          EXPECT_EQ(a.payload_end, activity.payload_end);
          EXPECT_EQ(a.destinations, activity.destination_count);
          EXPECT_EQ(a.address, fmt::format("0x{:x}", activity.address));
          // The thread name may carry a suffix after the tile name, as the lane threads in the
          // next test do.
          EXPECT_TRUE(trace.thread_names.at({a.pid, a.tid}).starts_with("tile " + std::to_string(tile)));
        }
      }
    }
  }
  // Equal totals mean there is no event beyond the expected ones.
  EXPECT_EQ(trace.activities.size(), expected_events);
  EXPECT_EQ(trace.process_names.size(), 2u);
}

// Viewers drop complete events that overlap on one thread without nesting; a tile that sends while
// it receives needs a second thread.
TEST(Trace, NoTwoEventsOfAThreadOverlap) {
  const std::string path = test_support::write_temp_file("small.trace.json", "");
  const auto run = run_replay({data_path("../../examples/small.json"), "--trace", path});
  ASSERT_EQ(run.status, 0) << run.err;
  const ParsedTrace trace = parse_trace(path);
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::pair<std::uint64_t, std::uint64_t>>> spans;
  // Spans are grouped per (pid, tid) as [ts, ts + dur) and sorted by start; each must end no later
  // than the next one begins, so spans that only touch pass.
  for (const TracedActivity& a : trace.activities) spans[{a.pid, a.tid}].push_back({a.ts, a.ts + a.dur});
  bool some_tile_has_two_threads = false;
  for (auto& [thread, list] : spans) {
    std::sort(list.begin(), list.end());
    for (std::size_t i = 1; i < list.size(); ++i)
      EXPECT_LE(list[i - 1].second, list[i].first) << "pid " << thread.first << " tid " << thread.second;
    // A thread name with a lane part marks a tile's extra thread.
    some_tile_has_two_threads =
        some_tile_has_two_threads || trace.thread_names.at(thread).find(" lane ") != std::string::npos;
  }
  EXPECT_TRUE(some_tile_has_two_threads) << "the sample overlaps sends and receives";
}

TEST(Trace, ReportIsUnchangedAndFailedRunLeavesEarlierPhases) {
  const std::string snapshot = data_path("tools_two_phases.json");
  const std::string path = test_support::write_temp_file("unchanged.trace.json", "");
  const auto plain = run_replay({snapshot, "--dump-tile", "3"});
  const auto traced = run_replay({snapshot, "--dump-tile", "3", "--trace", path});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(traced.status, 0);
  // Both reports are compared with their timings masked, so only the timing numbers may differ.
  EXPECT_EQ(mask_timings(traced.out), mask_timings(plain.out));
  EXPECT_EQ(traced.err, "");

  // The second phase fails to encode: the trace holds the first and is still valid JSON.
  const std::string failed_path = test_support::write_temp_file("failed.trace.json", "");
  // The second phase has a tile address the encoder rejects, so the run stops with status 1 after
  // phase 1.
  const auto failed = run_replay({data_path("tools_failing_second_phase.json"), "--trace", failed_path});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: tile address 0x100000 is not encodable\n")) << failed.err;
  const ParsedTrace trace = parse_trace(failed_path);
  // Only process 1, phase 5, remains, with its three activities.
  EXPECT_EQ(trace.process_names, (std::map<std::uint64_t, std::string>{{1, "phase 5"}}));
  EXPECT_EQ(trace.activities.size(), 3u);
}

TEST(Trace, UnwritablePathFailsBeforeTheHeader) {
  const std::string snapshot = data_path("tools_two_phases.json");
  struct Case {
    std::string path, err;
  };
  // The causes come from the system for a missing directory and for a directory, and from the
  // replay itself for its own input file.
  const Case cases[] = {
      {"/nonexistent-dir/t.json",
       "Error: create trace /nonexistent-dir/t.json\n\nCaused by:\n    No such file or directory\n"},
      {"/", "Error: create trace /\n\nCaused by:\n    Is a directory\n"},
      {snapshot, "Error: create trace " + snapshot + "\n\nCaused by:\n    it is the input file " + snapshot + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each refusal happens before the report header: nothing reaches standard output and the exit
    // status is 1.
    const auto run = run_replay({snapshot, "--trace", c.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // The input-file case must not have truncated the snapshot.
  EXPECT_NE(slurp(snapshot).find("\"schema_version\""), std::string::npos) << "the snapshot is intact";
}

// A disk that fills up during the second phase: the run fails, and the trace is cut back to the
// first phase, valid, instead of ending in the middle of an event.
TEST(Trace, AWriteFailureLeavesTheTraceOfTheEarlierPhases) {
  const std::string snapshot = data_path("../../examples/small.json");
  const std::string whole_path = test_support::write_temp_file("whole.trace.json", "");
  ASSERT_EQ(run_replay({snapshot, "--trace", whole_path, "--phase", "1"}).status, 0);
  // With --phase 1 the trace holds only the first phase, and its size is the size the cut trace
  // must return to.
  const std::size_t first_phase_bytes = slurp(whole_path).size();

  const std::string path = test_support::write_temp_file("full-disk.trace.json", "");
  // The limit leaves 2000 bytes past the first phase; the child ignores SIGXFSZ, so the write that
  // overflows fails with File too large instead of killing the process.
  const auto run = run_replay({snapshot, "--trace", path}, {.file_size_limit = first_phase_bytes + 2000});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: write trace " + path + "\n\nCaused by:\n    File too large\n");
  EXPECT_EQ(slurp(path).size(), first_phase_bytes);
  const ParsedTrace trace = parse_trace(path);
  EXPECT_EQ(trace.process_names, (std::map<std::uint64_t, std::string>{{1, "phase 1"}}));
}

// The trace is rewritten in place: it must be a regular file of its own.
TEST(Trace, RefusesFilesItWouldCorruptOrBlockOn) {
  const std::string snapshot = data_path("tools_two_phases.json");
  // write_temp_file creates a file at this name; it is removed so that mkfifo can put a FIFO
  // there.
  const std::string fifo = test_support::write_temp_file("trace.fifo", "");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string trace, cause;
  };
  const Case cases[] = {
      {fifo, "it is not a regular file"},
      {"/dev/null", "it is not a regular file"},
      {"/dev/stdout", "it is the file standard output writes to"},
      {"/dev/stderr", "it is the file standard error writes to"},
  };
  // The timeline page is opened the same way as the trace.
  for (const std::string output : {"trace", "timeline"})
    for (const Case& c : cases) {
      SCOPED_TRACE(output + " " + c.trace);
      // Each case runs once for each of the two flags.
      const auto run = run_replay({snapshot, "--" + output, c.trace});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "Error: create " + output + " " + c.trace + "\n\nCaused by:\n    " + c.cause + "\n");
    }
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace tessel_tools
