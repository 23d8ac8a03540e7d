/*
 * Tests the workload generator: `generate_workload` turns a `WorkloadRequest` into a snapshot of
 * phases, and these tests check that every shape validates and schedules, that each shape has its
 * stated character, that the seed alone decides the output, that the JSON form reads back equal,
 * that the random generator is pinned, and that requests out of range fail with exact messages.
 * `expect_schedules` is the shared path: generate, validate the snapshot, then schedule each phase
 * and check the schedule against its problem.
 */
#include "workloads.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "tessel_codegen/exchange/memory_dependencies.hpp"
#include "tessel_codegen/exchange/pending_transfer.hpp"
#include "tessel_codegen/exchange/phase_entry.hpp"
#include "tessel_codegen/exchange/schedule_validation.hpp"
#include "tessel_codegen/exchange/snapshot_reader.hpp"

namespace tessel_bench {
namespace {

using namespace tessel_codegen::exchange;

// A failed ASSERT returns only from this helper, so the caller's loop goes on to the next tile
// count, with the failure still recorded under its SCOPED_TRACE.
void expect_schedules(const WorkloadRequest& request) {
  const auto snapshot = generate_workload(request);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->phases.size(), request.phases);
  const auto valid = snapshot->validate();
  ASSERT_TRUE(valid) << valid.error().to_string();
  for (const ExchangeScheduleProblem& problem : snapshot->phases) {
    EXPECT_EQ(problem.transfers.size(), request.transfers);
    // Each phase is scheduled on the request's tile count, the same count the workload was
    // generated for, and the result is validated against that same problem.
    const auto scheduled = schedule_exchange_problem(request.tiles, problem);
    ASSERT_TRUE(scheduled) << scheduled.error().to_string();
    const auto checked = validate_exchange_schedule(request.tiles, problem, *scheduled);
    EXPECT_TRUE(checked) << checked.error().to_string();
  }
}

// Every shape at the smallest tile count it accepts, at an odd count (a tile without a partner) and
// at a middling one: the snapshot validates and every phase schedules and passes the invariants.
TEST(Workloads, EveryShapeValidatesAndSchedules) {
  for (WorkloadShape shape : all_workload_shapes()) {
    // The paired shape's lower limit is 4 tiles, matching the rejection message tested below; the
    // other shapes accept 2.
    const std::uint16_t fewest = shape == WorkloadShape::Paired ? 4 : 2;
    for (std::uint16_t tiles : {fewest, std::uint16_t{17}, std::uint16_t{64}}) {
      SCOPED_TRACE(fmt::format("{} on {} tiles", workload_shape_name(shape), tiles));
      // The request fields in order are shape, tiles, transfers, seed and phases: 60 transfers per
      // phase, seed 7, 2 phases.
      expect_schedules({shape, tiles, 60, 7, 2});
    }
  }
}

// More data than a tile's memory holds: receive buffers are reused, and addresses stay encodable.
TEST(Workloads, CrowdedTilesStayEncodable) {
  for (WorkloadShape shape : {WorkloadShape::Gather, WorkloadShape::Mixed}) {
    SCOPED_TRACE(workload_shape_name(shape));
    // 500 transfers among only 4 tiles in one phase, seed 2.
    expect_schedules({shape, 4, 500, 2, 1});
  }
}

// The shapes deliver what their names promise.
TEST(Workloads, ShapesHaveTheirCharacter) {
  // Every shape here is generated on 64 tiles with 200 transfers, seed 3, one phase, and only
  // phase 0 is inspected, so the exact counts below are out of 200.
  auto phase_of = [](WorkloadShape shape) {
    auto snapshot = generate_workload({shape, 64, 200, 3, 1});
    EXPECT_TRUE(snapshot);
    return snapshot->phases.at(0);
  };
  auto count = [](const ExchangeScheduleProblem& problem, auto predicate) {
    return std::count_if(problem.transfers.begin(), problem.transfers.end(), predicate);
  };
  const ExchangeScheduleProblem broadcast = phase_of(WorkloadShape::Broadcast);
  // Over 150 of the 200 transfers must reach two or more tiles, and at least one must list its own
  // source tile among its destinations.
  EXPECT_GT(count(broadcast, [](const auto& t) { return t.destinations.size() >= 2; }), 150);
  EXPECT_GT(count(broadcast, [](const auto& t) {
              return std::any_of(t.destinations.begin(), t.destinations.end(),
                                 [&](const auto& d) { return d.tile == t.source; });
            }),
            0);
  const ExchangeScheduleProblem paired = phase_of(WorkloadShape::Paired);
  EXPECT_EQ(count(paired, [](const auto& t) { return t.width == ExchangeItemWidth::Paired64; }), 200);
  const ExchangeScheduleProblem repeat = phase_of(WorkloadShape::Repeat);
  EXPECT_EQ(count(repeat, [](const auto& t) { return t.source_addresses.size() >= 2; }), 200);
  const ExchangeScheduleProblem gather = phase_of(WorkloadShape::Gather);
  // Every first destination is a multiple of 16, so on 64 tiles the transfers converge on tiles 0,
  // 16, 32 and 48.
  EXPECT_EQ(count(gather, [](const auto& t) { return t.destinations.at(0).tile % 16 == 0; }), 200);
  const ExchangeScheduleProblem one_tile = phase_of(WorkloadShape::OneTile);
  EXPECT_EQ(count(one_tile,
                  [](const auto& t) {
                    return t.source != 0 && t.destinations.size() == 1 && t.destinations[0].tile == 0 &&
                           t.words >= 4 && t.words <= 16;
                  }),
            200);
  const ExchangeScheduleProblem wide = phase_of(WorkloadShape::Wide);
  // Each of the 200 transfers goes to 63 destinations, one fewer than the 64 tiles, and carries 64
  // words.
  EXPECT_EQ(count(wide, [](const auto& t) { return t.destinations.size() == 63 && t.words == 64; }), 200);

  // Only the overlap shape makes transfers depend on each other.
  for (WorkloadShape shape : {WorkloadShape::AllToAll, WorkloadShape::Halo, WorkloadShape::OneTile, WorkloadShape::Wide,
                              WorkloadShape::Overlap}) {
    SCOPED_TRACE(workload_shape_name(shape));
    // The phase is turned into pending transfers for 64 tiles and its memory dependencies are
    // computed; Overlap must yield more than 100, and every other shape listed must yield none.
    const auto pending = pending_from_problem(phase_of(shape), 64);
    ASSERT_TRUE(pending);
    const auto dependencies = memory_dependencies(*pending, 64);
    if (shape == WorkloadShape::Overlap)
      EXPECT_GT(dependencies.size(), 100u);
    else
      EXPECT_TRUE(dependencies.empty());
  }

  // Mixed word counts span the whole range and mostly lie in 16..1024.
  const auto mixed = generate_workload({WorkloadShape::Mixed, 1472, 4000, 5, 1});
  // 1472 tiles is the upper end of the accepted range, and 4000 transfers give the word counts
  // room to reach both extremes.
  ASSERT_TRUE(mixed);
  const auto& transfers = mixed->phases.at(0).transfers;
  const auto [shortest, longest] = std::minmax_element(
      transfers.begin(), transfers.end(), [](const auto& a, const auto& b) { return a.words < b.words; });
  EXPECT_LE(shortest->words, 4u);
  EXPECT_GE(longest->words, 4000u);
  const auto typical = std::count_if(transfers.begin(), transfers.end(),
                                     [](const auto& t) { return t.words >= 16 && t.words <= 1024; });
  // The threshold uses integer division: 4000 * 7 / 10 is 2800, so more than 2800 transfers must
  // fall within 16..1024 words.
  EXPECT_GT(typical, static_cast<std::ptrdiff_t>(transfers.size() * 7 / 10));
}

TEST(Workloads, SeedDecidesTheOutputAndJsonReadsBack) {
  const WorkloadRequest request{WorkloadShape::Mixed, 40, 300, 11, 2};
  const auto first = generate_workload(request);
  const auto again = generate_workload(request);
  ASSERT_TRUE(first && again);
  // Two runs of the same request must compare equal, while changing only the seed from 11 to 12
  // must change the snapshot.
  EXPECT_EQ(*first, *again);
  WorkloadRequest other = request;
  other.seed = 12;
  EXPECT_NE(*first, *generate_workload(other));

  // Serialising with `snapshot_json` and parsing back with `read_snapshot` must reproduce the
  // snapshot exactly.
  const auto read = read_snapshot(snapshot_json(*first));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, *first);
}

// splitmix64's published first outputs for seed 0 pin the generator down on every platform.
TEST(Workloads, GeneratorIsSplitmix64) {
  WorkloadRandom random(0);
  EXPECT_EQ(random.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(random.next(), 0x6E789E6AA1B965F4ull);
}

TEST(Workloads, RejectsRequestsItCannotMeet) {
  struct Case {
    WorkloadRequest request;
    const char* message;
  };
  // Each case breaks a single limit: too few tiles, too many, too few for the paired shape, or
  // zero phases.
  const Case cases[] = {
      {{WorkloadShape::Halo, 1, 10, 0, 1}, "the halo shape needs 2 to 1472 tiles, not 1"},
      {{WorkloadShape::Mixed, 1473, 10, 0, 1}, "the mixed shape needs 2 to 1472 tiles, not 1473"},
      {{WorkloadShape::Paired, 3, 10, 0, 1}, "the paired shape needs 4 to 1472 tiles, not 3"},
      {{WorkloadShape::Gather, 8, 10, 0, 0}, "a snapshot needs at least one phase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto snapshot = generate_workload(c.request);
    ASSERT_FALSE(snapshot);
    // The error is compared with the expected text as a whole, so any change to the wording fails
    // this test.
    EXPECT_EQ(snapshot.error(), c.message);
  }
}

}  // namespace
}  // namespace tessel_bench
