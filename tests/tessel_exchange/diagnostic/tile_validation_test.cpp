/*
 * Tests the two checks of a finished tile program against its TileProgramSchedule: the full
 * validate_tile_program, which also logs a diagnostic event, and the lean check_tile_program,
 * which works in a caller-owned scratch. Every input goes through the local validate, which
 * requires both checks to agree on pass or fail and on the error. Schedules are built with
 * append_sender_at and append_receiver_at, and the words checked are either their own encoding or
 * hand-built and edited word lists. Each failing case is expected to name one specific schedule
 * error.
 */
#include "tessel_exchange/diagnostic/tile_validation.hpp"

#include <gtest/gtest.h>

#include "support/events.hpp"
#include "tessel_exchange/row_builders.hpp"

namespace tessel_exchange::diagnostic {
namespace {

using tessel_exchange::testing::receiver_row;
using tessel_exchange::testing::sender_row;

// A tile that sends 64 words from cycle 100 and receives one stream.
TileProgramSchedule sample_schedule() {
  TileProgramSchedule schedule;
  // A 64-word send starting at cycle 100 gives a horizon of 164.
  EXPECT_TRUE(schedule.append_sender_at(sender_row(64), 100));
  EXPECT_TRUE(schedule.append_receiver_at(receiver_row(20, 10, 12), 0, 12));
  return schedule;
}

// The full validation, after checking that the builder's lean check reaches the same verdict.
Result<void> validate(const TileProgramSchedule& schedule, std::span<const std::uint32_t> words) {
  TileProgramCheckScratch scratch;
  const Result<void> lean = check_tile_program(0, schedule, words, scratch);
  Result<void> full;
  // The full check returns a value, not void; only its error is kept, so both verdicts share one
  // type.
  if (auto checked = validate_tile_program(0, schedule, words); !checked) full = std::unexpected(checked.error());
  EXPECT_EQ(lean.has_value(), full.has_value());
  // When both fail, their errors must match as well.
  if (!lean && !full) {
    EXPECT_EQ(lean.error(), full.error());
  }
  return full;
}

TEST(TileValidation, FinishedProgramPassesAndCorruptionsFail) {
  TileProgramSchedule schedule = sample_schedule();
  const std::vector<std::uint32_t> words = schedule.encoded().value()->words.to_vector();
  ASSERT_TRUE(validate(schedule, words));

  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    const char* reason;
  };
  std::vector<Case> cases;
  {
    auto longer = words;
    // Inserting before the final word adds one delay cycle, so the program runs one cycle past the
    // schedule's horizon.
    longer.insert(longer.end() - 1, delay_word(1));
    cases.push_back({"one cycle longer", longer, "encoded tile horizon mismatch"});
  }
  {
    auto unknown = words;
    // Placed right after the first word, ahead of every real instruction.
    unknown.insert(unknown.begin() + 1, 0x10000000u);
    cases.push_back({"unknown word", unknown, "unknown encoded exchange instruction"});
  }
  {
    // Entry, one delay over the whole horizon and return, so no controls or sends are encoded at
    // all.
    cases.push_back({"no scheduled controls", {kEntrySyncWord, delay_word(schedule.horizon()), kReturnWord},
                     "encoded incoming-control mismatch"});
  }
  {
    auto truncated = words;
    // The final word becomes only the first of the two SENDPICP words.
    truncated.back() = pic_pair_send_words(1, 0, 0, 0, 0)[0];
    cases.push_back({"SENDPICP without its second word", truncated, "truncated SENDPICP payload"});
  }
  {
    auto overflow = words;
    // 8200 maximum-length delays push the running event time beyond what a u32 holds.
    overflow.insert(overflow.end() - 1, 8200, delay_word(kMaxDelayCycles));
    cases.push_back({"beyond the u32 horizon", overflow, "diagnostic event horizon overflow"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate(schedule, c.words);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ExchangeError::schedule(c.reason));
  }
}

TEST(TileValidation, ControlsCarriedBySends) {
  // The stream's controls fall inside the payload and are folded into its send words.
  TileProgramSchedule schedule;
  // Starting the send at cycle 0 puts the stream's controls inside its payload, so they travel in
  // the send words rather than as words of their own.
  ASSERT_TRUE(schedule.append_sender_at(sender_row(64), 0));
  ASSERT_TRUE(schedule.append_receiver_at(receiver_row(20, 10, 12), 0, 12));
  const std::vector<std::uint32_t> words = schedule.encoded().value()->words.to_vector();
  ASSERT_TRUE(validate(schedule, words));
  TileProgramSchedule without_stream;
  ASSERT_TRUE(without_stream.append_sender_at(sender_row(64), 0));
  // The same words against a schedule with no stream now carry controls nobody expects.
  EXPECT_EQ(validate(without_stream, words).error(), ExchangeError::schedule("encoded incoming-control mismatch"));
}

TEST(TileValidation, SenderIntervals) {
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_sender_at(sender_row(64), 100));
  ASSERT_EQ(schedule.horizon(), 164u);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    const char* reason;  // nullptr: passes
  };
  // Sends must cover exactly the row's interval from cycle 100 to 164: split sends pass when they
  // touch, while a one-cycle gap, or a start at 101 that still ends at 164, fails.
  const Case cases[] = {
      {"one send", {kEntrySyncWord, delay_word(100), explicit_send_word(64, 0, 1), kReturnWord}, nullptr},
      {"two touching sends",
       {kEntrySyncWord, delay_word(100), explicit_send_word(40, 0, 1), offset_send_word(24, 0, 1), kReturnWord},
       nullptr},
      {"a gap inside the row",
       {kEntrySyncWord, delay_word(100), explicit_send_word(40, 0, 1), delay_word(1), offset_send_word(23, 0, 1),
        kReturnWord},
       "encoded sender interval mismatch"},
      {"late start", {kEntrySyncWord, delay_word(101), explicit_send_word(63, 0, 1), kReturnWord},
       "encoded sender interval mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate(schedule, c.words);
    if (c.reason == nullptr) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), ExchangeError::schedule(c.reason));
    }
  }

  TileProgramSchedule quiet;
  // A tile reserved as a partner for 10 cycles must stay quiet: a send over those cycles is
  // rejected, a plain delay passes.
  quiet.reserve_as_partner(10);
  EXPECT_EQ(validate(quiet, std::vector<std::uint32_t>{explicit_send_word(10, 0, 1), kReturnWord}).error(),
            ExchangeError::schedule("unexpected encoded outgoing interval"));
  EXPECT_TRUE(validate(quiet, std::vector<std::uint32_t>{delay_word(10), kReturnWord}));
}

TEST(TileValidation, ControlMismatchEvent) {
  TileProgramSchedule schedule = sample_schedule();
  // Debug level is needed to see the event on the "tessel_exchange::diagnostic" target.
  support::events::CapturingReceiver capture(support::events::Level::Debug, "tessel_exchange::diagnostic");
  // Called directly, not through validate, so that the event is logged exactly once, with tile
  // number 7.
  auto checked =
      validate_tile_program(7, schedule, std::vector<std::uint32_t>{kEntrySyncWord, delay_word(schedule.horizon()), kReturnWord});
  ASSERT_FALSE(checked);
  ASSERT_EQ(capture.events().size(), 1u);
  const auto& event = capture.events()[0];
  EXPECT_EQ(event.message, "encoded incoming controls differ from the phase schedule");
  EXPECT_EQ(*event.field("tile"), "7");
  // The schedule expects three controls, while the words hold none, so the first mismatch is at
  // index 0.
  EXPECT_EQ(*event.field("first_mismatch"), "0");
  EXPECT_EQ(*event.field("actual_len"), "0");
  EXPECT_EQ(*event.field("expected_len"), "3");
  EXPECT_EQ(*event.field("actual"), "none");
  EXPECT_EQ(event.field("expected_window")->substr(0, 2), "[(");
}

}  // namespace
}  // namespace tessel_exchange::diagnostic
