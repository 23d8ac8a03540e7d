/*
 * Tests build_scheduled_program, which turns a tile's sender rows and receive events up to a
 * horizon cycle into a word program plus a list of checkpoints. Table cases pin the exact words
 * for small timelines and the exact error reason for schedules that cannot be encoded. Another
 * case pins the checkpoint recorded after each event group and each row. The resumption tests pass
 * an earlier EncodedSchedule together with how many leading senders and receives are unchanged,
 * and require the result to equal encoding from scratch, both for hand-made edits and for
 * thousands of randomly grown timelines.
 */
#include "tessel_exchange/encoding/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tessel_exchange/row_builders.hpp"

namespace tessel_exchange::encoding {
namespace {

using testing::placed_row;
using testing::SplitMix;
using testing::pointer_event;
using testing::source_event;
using testing::teardown_event;
using Words = std::vector<std::uint32_t>;

// Builds the same unexpected schedule error that build_scheduled_program returns, so the tables
// can compare whole Results, including the reason text.
std::unexpected<ExchangeError> reason(const char* text) { return std::unexpected(ExchangeError::schedule(text)); }

TEST(ProgramTest, EncodesTheTimelineInCycleOrder) {
  struct Case {
    const char* name;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> receives;
    std::uint32_t horizon;
    Words words;
  };
  // Only the third case uses this two-word pair, a 6-cycle span that carries the teardown value
  // and the pointer value 0x10 ahead of the row at 20.
  const auto pair = pic_pair_send_words(6, 0, 0, kXpicTeardown, 0x10);
  // In the third case the cycle counts sum to the horizon: 5 to the first control, 9 of delay, 6
  // for the pair, the 10-word row as a 4-word initial send plus a 6-word send that carries the
  // control at 25, 10 to the teardown at 40, and a 10-cycle delay to 50. In the fourth case: delay
  // 10, send 4, delay 16, send 4, delay 6, which also sums to 40.
  const std::vector<Case> cases = {
      {"empty tile", {}, {}, 0, {kReturnWord}},
      {"empty tile with a horizon", {}, {}, 10, {delay_word(10), kReturnWord}},
      {"controls before, inside and after a send",
       {placed_row(20, 10)},
       {source_event(5), pointer_event(15), teardown_event(15), source_event(25, 7), teardown_event(40)},
       50,
       {xpic_control_word(5, 5), delay_word(9), pair[0], pair[1], explicit_send_word(4, 0, 1),
        pic_send_word(6, xpic_control_word(1, 7)), xpic_control_word(10, kXpicTeardown), delay_word(10), kReturnWord}},
      {"rows given out of order are sorted",
       {placed_row(30, 4), placed_row(10, 4)},
       {},
       40,
       {delay_word(10), explicit_send_word(4, 0, 1), delay_word(16), explicit_send_word(4, 0, 1), delay_word(6),
        kReturnWord}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<EncodedSchedule> program = build_scheduled_program(c.senders, c.receives, c.horizon);
    // ASSERT stops this case before the dereference on the next line, and it prints the encoder's
    // own reason.
    ASSERT_TRUE(program.has_value()) << program.error().to_string();
    EXPECT_EQ(program->words, c.words);
  }
}

TEST(ProgramTest, RecordsACheckpointAfterEveryGroupAndRow) {
  const std::vector<ScheduledSenderRow> senders = {placed_row(20, 10)};
  const std::vector<ReceiveEvent> receives = {source_event(5), pointer_event(15), teardown_event(15),
                                              source_event(25, 7), teardown_event(40)};
  const Result<EncodedSchedule> program = build_scheduled_program(senders, receives, 50);
  ASSERT_TRUE(program.has_value());
  // Walkthrough: after the source at 5 there is one word and one receive consumed. The pointer and
  // teardown at 15 form a pair checkpoint with limit 20, the row's payload start, after 4 words.
  // The source at 25 is folded into the row, so the row checkpoint shows receive_index 4 and cycle
  // 30. The teardown at 40 closes the list.
  const std::vector<Checkpoint> expected = {
      {.pair = 0, .word_count = 1, .limit = 0, .sender_index = 0, .receive_index = 1, .cycle = 5},
      {.pair = 1, .word_count = 4, .limit = 20, .sender_index = 0, .receive_index = 3, .cycle = 20},
      {.pair = 0, .word_count = 6, .limit = 0, .sender_index = 1, .receive_index = 4, .cycle = 30},
      {.pair = 0, .word_count = 7, .limit = 0, .sender_index = 1, .receive_index = 5, .cycle = 40},
  };
  EXPECT_EQ(program->checkpoints, expected);
}

TEST(ProgramTest, RejectsSchedulesTheWordsCannotExpress) {
  struct Case {
    const char* reason;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> receives;
    std::uint32_t horizon;
  };
  // Expected reasons: rows 10..20 and 15..25 overlap. A pointer, a source and a teardown at one
  // cycle clash, and so do a source and a teardown. A horizon of 15 ends before the row's payload
  // end at 20. A control one cycle after the payload start at 10 cannot ride on the initial send.
  const std::vector<Case> cases = {
      {"overlapping outgoing messages", {placed_row(10, 10), placed_row(15, 10)}, {}, 40},
      {"incompatible simultaneous receive controls",
       {},
       {pointer_event(5), source_event(5), teardown_event(5)},
       10},
      {"incompatible simultaneous receive controls", {}, {source_event(5), teardown_event(5)}, 10},
      {"plan delay order", {placed_row(10, 10)}, {}, 15},
      {"unencodable initial send control", {placed_row(10, 10)}, {source_event(11)}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(build_scheduled_program(c.senders, c.receives, c.horizon), reason(c.reason));
  }
}

TEST(ProgramTest, ResumptionCopiesTheUnchangedPrefix) {
  std::vector<ScheduledSenderRow> senders = {placed_row(20, 10), placed_row(100, 70)};
  std::vector<ReceiveEvent> receives = {source_event(5), pointer_event(15), teardown_event(15), source_event(25, 7),
                                        teardown_event(140)};
  Result<EncodedSchedule> first = build_scheduled_program(senders, receives, 200);
  ASSERT_TRUE(first.has_value());
  // A marked copy shows which words a resumed encoding takes over instead of encoding them again.
  EncodedSchedule marked = *first;
  marked.words.set(0, 0xDEADBEEF);

  senders.push_back(placed_row(300, 5));
  // The resume says both old rows and every receive are unchanged, so only the new row at 300 and
  // the longer horizon need fresh words.
  Result<EncodedSchedule> appended = build_scheduled_program(senders, receives, 400, {&marked, 2, receives.size()});
  ASSERT_TRUE(appended.has_value());
  // The marker surviving shows that word 0 was copied from the earlier encoding, not rebuilt.
  // Restoring the real word must then give exactly the scratch result.
  EXPECT_EQ(appended->words[0], 0xDEADBEEFu);
  appended->words.set(0, first->words[0]);
  EXPECT_EQ(appended, build_scheduled_program(senders, receives, 400));

  // A change at the start of the timeline leaves nothing to take over.
  receives.insert(receives.begin(), source_event(2));
  // With 0 unchanged receives, nothing before the first event can be reused, so word 0 must be
  // encoded again and the marker must be gone.
  Result<EncodedSchedule> changed = build_scheduled_program(senders, receives, 400, {&marked, 2, 0});
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->words[0], 0xDEADBEEFu);
  EXPECT_EQ(changed, build_scheduled_program(senders, receives, 400));
}

// A control-only PicPair stretches to the cycle before the next control, and a control at a row's
// payload start is still issued before the row: a pair checkpoint recorded when that control was
// missing holds a stale limit once it is added, and must not be taken over.
TEST(ProgramTest, PairCheckpointDoesNotHoldOnceAControlMeetsTheNextRow) {
  const std::vector<ScheduledSenderRow> senders = {placed_row(200, 4)};
  std::vector<ReceiveEvent> receives = {pointer_event(20), source_event(20)};
  const Result<EncodedSchedule> first = build_scheduled_program(senders, receives, 260);
  ASSERT_TRUE(first.has_value());
  // The new teardown lands at 200, the row's payload start, which moves the end of the pair's
  // stretch.
  receives.push_back(teardown_event(200));
  const Result<EncodedSchedule> scratch = build_scheduled_program(senders, receives, 260);
  ASSERT_TRUE(scratch.has_value()) << scratch.error().to_string();
  EXPECT_EQ(scratch->checkpoints[0].limit, 199u);
  // The resume claims 1 sender and the first 2 receives are unchanged, which is the state in which
  // the pair's checkpoint was recorded.
  EXPECT_EQ(build_scheduled_program(senders, receives, 260, {&*first, 1, 2}), scratch);
}

// A tile timeline that grows and changes the way a tile schedule does under the phase builder.
struct Timeline {
  // Rows are kept in payload order and receives are kept sorted by cycle; extent depends on both.
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> receives;
  std::uint32_t horizon = 0;

  std::uint32_t extent() const {
    // Takes the later of the last row's payload end and the last receive cycle, or 0 for an empty
    // timeline.
    std::uint32_t end = senders.empty() ? 0 : senders.back().payload_end;
    if (!receives.empty()) end = std::max(end, receives.back().cycle);
    return end;
  }
  bool cycle_taken(std::uint32_t cycle) const {
    return std::any_of(receives.begin(), receives.end(), [&](const ReceiveEvent& e) { return e.cycle == cycle; });
  }
  void insert_event(const ReceiveEvent& event) {
    // upper_bound puts an event after any events already at the same cycle, so two events inserted
    // at one cycle keep the order in which they were inserted.
    const auto at = std::upper_bound(receives.begin(), receives.end(), event,
                                     [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycle < b.cycle; });
    receives.insert(at, event);
  }
};

template <class T>
std::size_t common_prefix(const std::vector<T>& a, const std::vector<T>& b) {
  // Counts the leading elements that are equal in both vectors, stopping at the end of the shorter
  // one. These counts become the resume's unchanged-sender and unchanged-receive counts.
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// Picks one of seven control kinds at the given cycle. XPIC kinds carry a source value or the
// teardown, optionally with the paired bit. PIC kinds carry a pointer value or a format value.
ReceiveEvent random_single_event(SplitMix& random, std::uint32_t cycle) {
  switch (random.below(7)) {
    case 0: return {cycle, xpic_control_word(1, random.below(1472)), kSourceEvent};
    case 1: return {cycle, xpic_control_word(1, kXpicTeardown), kTeardownEvent};
    case 2: return {cycle, xpic_control_word(1, kXpicPairedBit | random.below(1472)), kPairedSourceEvent};
    case 3: return {cycle, xpic_control_word(1, kXpicPairedBit | kXpicTeardown), kPairedTeardownEvent};
    case 4: return {cycle, pic_control_word(1, random.below(0x40000)), kPairedPointerEvent};
    case 5: return {cycle, pic_control_word(1, kPicFormatBit | random.below(3)), kPairedFormatEvent};
    default: return {cycle, pic_control_word(1, random.below(0x40000)), kPointerEvent};
  }
}

// Branch shares of choice: 35 add a row at the end, 5 fit a row into a gap, 45 add controls, 7
// remove a receive, and the rest grow the horizon. A gap choice with fewer than two rows falls
// through to controls, and a removal with no receives falls through to the horizon.
void mutate(Timeline& timeline, SplitMix& random) {
  const std::uint32_t extent = timeline.extent();
  const std::uint32_t choice = random.below(100);
  if (choice < 35) {
    // A new row near the end; controls already placed may fall inside its payload.
    const std::uint32_t last_end = timeline.senders.empty() ? 0 : timeline.senders.back().payload_end;
    // Starting at or after the last row's end keeps rows in order and stops them overlapping.
    const std::uint32_t start = last_end + random.below(80);
    const std::uint32_t length = 1 + random.below(random.chance(20) ? 300 : 70);
    timeline.senders.push_back(placed_row(start, length, random.below(0x1000)));
  } else if (choice < 40 && timeline.senders.size() >= 2) {
    // A row fitted into a gap between two rows.
    const std::size_t index = 1 + random.below(static_cast<std::uint32_t>(timeline.senders.size() - 1));
    const std::uint32_t gap_start = timeline.senders[index - 1].payload_end;
    const std::uint32_t gap_end = timeline.senders[index].payload_start;
    if (gap_end > gap_start + 1) {
      // With below(n) under n, the start lies before gap_end - 1 and the length is at most gap_end
      // - start, so the new row ends no later than the next row's start.
      const std::uint32_t start = gap_start + random.below(gap_end - gap_start - 1);
      const std::uint32_t length = 1 + random.below(gap_end - start);
      timeline.senders.insert(timeline.senders.begin() + static_cast<std::ptrdiff_t>(index),
                              placed_row(start, length));
    }
  } else if (choice < 85) {
    // Controls, mostly near the end of the timeline.
    const std::uint32_t cycle = random.chance(85) ? std::max<std::uint32_t>(1, extent + 20 - std::min(extent, random.below(90)))
                                                  : 1 + random.below(extent + 50);
    // Skipping taken cycles means a new control never joins an existing group at its cycle.
    if (timeline.cycle_taken(cycle)) return;
    if (random.chance(35)) {
      const ReceiveEvent pointer{cycle, pic_control_word(1, random.below(0x40000)), kPointerEvent};
      // A pointer together with a source or a teardown at one cycle makes a pair group, inserted
      // in either order.
      const ReceiveEvent mux = random.chance(50) ? source_event(cycle, random.below(1472)) : teardown_event(cycle);
      const bool pointer_first = random.chance(50);
      timeline.insert_event(pointer_first ? pointer : mux);
      timeline.insert_event(pointer_first ? mux : pointer);
    } else {
      timeline.insert_event(random_single_event(random, cycle));
    }
  } else if (choice < 92 && !timeline.receives.empty()) {
    // Appending a stream removes controls the new stream takes over.
    const std::size_t index = random.below(static_cast<std::uint32_t>(timeline.receives.size()));
    timeline.receives.erase(timeline.receives.begin() + static_cast<std::ptrdiff_t>(index));
  } else {
    timeline.horizon += random.below(40);
  }
  // Keeping the horizon at or past the extent avoids rejections in which the plan ends before the
  // last row or control.
  timeline.horizon = std::max(timeline.horizon, timeline.extent() + (random.chance(70) ? random.below(20) : 0));
}

// Resumption is only a shortcut: with any earlier encoding of the tile as `previous`, the result equals
// the encoding from scratch, error or program.
TEST(ProgramTest, ResumedEncodingEqualsEncodingFromScratch) {
  constexpr std::uint64_t kSequences = 3000;
  constexpr int kSteps = 40;
  std::size_t encodings = 0;
  std::size_t successes = 0;
  for (std::uint64_t sequence = 0; sequence < kSequences; ++sequence) {
    // Each sequence has its own seed, so a failure reported with its sequence and step numbers can
    // be replayed alone.
    SplitMix random(0x7E55E1 + sequence);
    Timeline timeline;
    // Earlier successful encodings of this tile, with the timeline each was built from.
    std::vector<std::pair<Timeline, EncodedSchedule>> history;
    for (int step = 0; step < kSteps; ++step) {
      mutate(timeline, random);
      const Result<EncodedSchedule> scratch =
          build_scheduled_program(timeline.senders, timeline.receives, timeline.horizon);
      const auto* latest = history.empty() ? nullptr : &history.back();
      const auto* older =
          history.empty() ? nullptr : &history[random.below(static_cast<std::uint32_t>(history.size()))];
      // When the history is empty, both pointers are null and the default EncodingResume is tried,
      // which encodes from nothing.
      for (const auto* earlier : {latest, older}) {
        EncodingResume resume;
        if (earlier != nullptr) {
          resume = {&earlier->second, common_prefix(earlier->first.senders, timeline.senders),
                    common_prefix(earlier->first.receives, timeline.receives)};
        }
        const Result<EncodedSchedule> resumed =
            build_scheduled_program(timeline.senders, timeline.receives, timeline.horizon, resume);
        if (resumed != scratch) {
          ADD_FAILURE() << "sequence " << sequence << " step " << step << ": resumed encoding differs ("
                        << (scratch ? "ok" : scratch.error().to_string()) << " from scratch, "
                        << (resumed ? "ok" : resumed.error().to_string()) << " resumed)";
          // Returning stops the whole test at the first mismatch, so only one failure is reported.
          return;
        }
      }
      ++encodings;
      if (scratch) {
        ++successes;
        // Only successful encodings are kept, because a resume needs an EncodedSchedule to copy
        // from.
        history.emplace_back(timeline, *scratch);
      }
    }
  }
  // The property means little unless most generated timelines are encodable.
  EXPECT_GT(successes * 2, encodings) << successes << " of " << encodings << " encodings succeeded";
}

}  // namespace
}  // namespace tessel_exchange::encoding
