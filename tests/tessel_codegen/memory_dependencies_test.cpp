/*
 * Tests memory_dependencies, which returns (earlier, later) index pairs of transfers whose reads
 * and writes overlap on one tile. It also tests dependency_graph, which stores those pairs both
 * ways with indegrees, and transfer_cycles. The last test covers memory_safe_transfer_offset,
 * which delays a timing window past conflicting accesses already recorded for a tile. The helper
 * takes one source address per repeat iteration, with every read on the source tile.
 */
#include "tessel_codegen/exchange/memory_dependencies.hpp"
#include "tessel_codegen/exchange/memory_safety.hpp"

#include <gtest/gtest.h>

namespace tessel_codegen::exchange {
namespace {

PendingTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> sources,
                         std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations, std::uint32_t words) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = std::move(sources);
  t.destinations = std::move(destinations);
  t.words = words;
  t.refresh_source_elements();
  return t;
}

TEST(MemoryDependencies, OverlapsOnOneTileAreOrderedByPendingOrder) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::vector<MemoryDependency> pairs;
  };
  // A read of 0x108..0x110 overlaps a write of 0x100..0x110, while writes at 0x100 and 0x110 only
  // touch and give no pair. Repeat reads of 0x100..0x110 and 0x108..0x118 act as one span that a
  // write at 0x114 hits. A gap left between 0x104 and 0x200 keeps 0x180 unread. A write and a read
  // both on tile 0 never pair with each other, and two reads never pair.
  const Case cases[] = {
      {"read after write", {transfer(0, {0}, {{5, 0x100}}, 4), transfer(5, {0x108}, {{1, 0}}, 2)}, {{0, 1}}},
      {"write after read", {transfer(5, {0x100}, {{1, 0}}, 4), transfer(0, {0}, {{5, 0x100}}, 4)}, {{0, 1}}},
      {"write after write", {transfer(0, {0}, {{5, 0x100}}, 4), transfer(1, {0}, {{5, 0x100}}, 4)}, {{0, 1}}},
      {"adjacent writes", {transfer(0, {0}, {{5, 0x100}}, 4), transfer(1, {0}, {{5, 0x110}}, 4)}, {}},
      {"reads then a write",
       {transfer(5, {0x100}, {{1, 0}}, 4), transfer(5, {0x100}, {{2, 0}}, 4), transfer(0, {0}, {{5, 0x100}}, 4)},
       {{0, 2}, {1, 2}}},
      {"loopback multicast", {transfer(0, {0x0}, {{1, 0}, {0, 0x4000}}, 4)}, {}},
      {"loopback reading its own write", {transfer(0, {0x0}, {{1, 0}, {0, 0x0}}, 4)}, {}},
      {"every repeat iteration counts",
       {transfer(0, {0}, {{5, 0x200}}, 4), transfer(5, {0x100, 0x200}, {{1, 0}}, 4)},
       {{0, 1}}},
      {"same addresses on other tiles", {transfer(0, {0}, {{5, 0x100}}, 4), transfer(6, {0x100}, {{1, 0x500}}, 4)}, {}},
      {"overlapping repeat reads act as their union",
       {transfer(5, {0x100, 0x108, 0x100}, {{1, 0}}, 4), transfer(0, {0}, {{5, 0x114}}, 1)},
       {{0, 1}}},
      {"a gap between repeat reads stays unread",
       {transfer(5, {0x100, 0x200}, {{1, 0}}, 1), transfer(0, {0}, {{5, 0x180}}, 1)},
       {}},
      {"chain through a segment",
       {transfer(0, {0}, {{5, 0x100}}, 8), transfer(1, {0}, {{5, 0x110}}, 4), transfer(5, {0x100}, {{2, 0}}, 8)},
       {{0, 1}, {0, 2}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument, 8, is the tile count.
    EXPECT_EQ(memory_dependencies(c.transfers, 8), c.pairs);
  }
}

// A region written once, read one word at a time by one transfer and read whole 20 000 times over by
// another: the work is bounded by the distinct pairs, not by the repeats times the segments.
TEST(MemoryDependencies, RepeatedReadsOfAWrittenRegion) {
  constexpr std::uint32_t kRegion = 0x40000;
  constexpr std::uint32_t kWords = 4148;
  std::vector<std::uint32_t> word_by_word;
  for (std::uint32_t k = 0; k < kWords; ++k) word_by_word.push_back(kRegion + 4 * k);
  const std::vector<PendingTransfer> transfers = {
      transfer(0, std::move(word_by_word), {{1, 0}}, 1),
      transfer(2, {0}, {{0, kRegion}}, kWords),
      transfer(0, std::vector<std::uint32_t>(20000, kRegion), {{3, 0}}, kWords),
  };
  // Transfers 0 and 2 only read, so they form no pair, and the 20 000 repeats of one region add
  // none either.
  EXPECT_EQ(memory_dependencies(transfers, 4), (std::vector<MemoryDependency>{{0, 1}, {1, 2}}));
}

TEST(MemoryDependencies, GraphListsEveryPairBothWays) {
  const std::vector<PendingTransfer> transfers = {
      transfer(0, {0}, {{5, 0x100}}, 8), transfer(1, {0}, {{5, 0x110}}, 4), transfer(5, {0x100}, {{2, 0}}, 8),
      transfer(3, {0}, {{4, 0}}, 1)};
  // Transfer 3 shares no memory with the others, so it has indegree 0 and empty lists.
  const DependencyGraph graph = dependency_graph(transfers, 8);
  using List = std::vector<std::size_t>;
  const auto list = [](std::span<const std::size_t> s) { return List(s.begin(), s.end()); };
  EXPECT_EQ(list(graph.successors(0)), (List{1, 2}));
  EXPECT_EQ(list(graph.successors(1)), (List{2}));
  EXPECT_EQ(list(graph.successors(2)), List{});
  EXPECT_EQ(list(graph.predecessors(2)), (List{0, 1}));
  EXPECT_EQ(list(graph.predecessors(3)), List{});
  EXPECT_EQ(graph.indegree, (List{0, 1, 2, 0}));
}

TEST(MemoryDependencies, TransferCycles) {
  PendingTransfer t = transfer(0, {0}, {{1, 0}}, 130);
  // Word32 items take one cycle per word.
  EXPECT_EQ(transfer_cycles(t), 130u);
  t.width = ExchangeItemWidth::Paired64;
  // Paired64 items halve an even count, 130 to 65.
  EXPECT_EQ(transfer_cycles(t), 65u);
  t.words = 129;
  // An odd count of 129 is not halved, and 0 gives 0.
  EXPECT_EQ(transfer_cycles(t), 129u);
  t.words = 0;
  EXPECT_EQ(transfer_cycles(t), 0u);
}

// A long access placed early still conflicts with a window that starts after later, shorter accesses
// of the same list have ended; accesses that all end before the window are not conflicts.
TEST(MemorySafety, EarlyLongAccessesStillConflict) {
  const std::vector<PendingTransfer> transfers = {
      transfer(0, {0x100}, {{1, 0x2000}}, 4),  // reads tile 0's first element
      transfer(2, {0x0}, {{0, 0x200}}, 4),     // writes into it
  };
  // The element that holds the read of 0x100, 4 words, on tile 0.
  const auto element = span_element_range(0x100, 4)->first;
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // (start, end) on tile 0, in placement order
    std::uint32_t window_start;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {{{0, 1000}, {10, 20}, {30, 40}}, 500, 100 + 500},  // the first write runs until 1000
      {{{10, 20}, {0, 1000}, {30, 40}}, 500, 100 + 500},
      {{{10, 20}, {30, 40}}, 500, 100},                   // everything is over before the window
      {{{0, 500}, {10, 20}}, 500, 100},                   // ends exactly where the window starts
      {{{0, 501}, {10, 20}, {520, 700}}, 500, 100 + 200},
  };
  for (const Case& c : cases) {
    std::vector<TileMemorySchedule> memory(3);
    // Each write is recorded on tile 0 as transfer 1 over that element, in the listed order.
    for (auto [start, end] : c.writes) add_memory_access(memory[0].writes, {1, element, element, start, end});
    tessel_exchange::PhaseTransferTiming timing;
    timing.sender_payload_start = c.window_start;
    timing.sender_end = c.window_start + 50;
    timing.receive_starts = {c.window_start};
    timing.receive_ends = {c.window_start + 50};
    // The result is the last argument, 100, plus the push past the latest conflicting end. In case
    // one, 1000 - 500 = 500; in case five, 700 - 500 = 200. A write ending exactly at 500 adds
    // nothing.
    EXPECT_EQ(memory_safe_transfer_offset(memory, transfers, transfers[0], timing, 100).value(), c.expected)
        << "window at " << c.window_start;
  }
}

}  // namespace
}  // namespace tessel_codegen::exchange
