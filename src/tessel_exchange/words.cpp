/*
 * Turns scheduled exchange rows and receive-control events into instruction word lists, and
 * patches fields of exchange rows. append_sender_message reads a row's payload size, adds delays
 * up to its payload start, and interleaves plain send chunks from emit_sender_words with PIC sends
 * or PicPairs that carry each group of same-cycle controls. append_receive_events_record places
 * delays and timed control words for a receiver and can record checkpoints. Each appending
 * function rolls back its words through AppendRollback on failure and updates the caller's time
 * only on success.
 */
#include "tessel_exchange/words.hpp"

#include <algorithm>

#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/result.hpp"

namespace tessel_exchange {
namespace {

// Truncates a list back to its length at construction unless the operation committed.
template <class List>
class AppendRollback {
 public:
  explicit AppendRollback(List* list) : list_(list), size_(list ? list->size() : 0) {}
  AppendRollback(const AppendRollback&) = delete;
  AppendRollback& operator=(const AppendRollback&) = delete;
  ~AppendRollback() {
    // Runs on every early return, including those taken through TESSEL_TRY, so a failed append
    // leaves no partial words behind.
    if (list_ != nullptr && !committed_) list_->resize(size_);
  }
  void commit() { committed_ = true; }

 private:
  List* list_;
  std::size_t size_;
  bool committed_ = false;
};

// End of the group of equal-cycle events that starts at `begin`.
std::size_t group_end(std::span<const ReceiveEvent> events, std::size_t begin) {
  // Expects begin < events.size() and events sorted by cycle, so that equal cycles are adjacent.
  std::size_t end = begin + 1;
  while (end < events.size() && events[end].cycle == events[begin].cycle) ++end;
  return end;
}

struct ControlPair {
  std::uint32_t xpic_value = 0;
  std::uint32_t pic_value = 0;
};

// The XPIC and PIC values of a two-event group, checked as a PicPair can carry them.
[[nodiscard]] Result<ControlPair> pair_controls(const ReceiveEvent& a, const ReceiveEvent& b) {
  // Either argument may be either control. A group of two PICs or two XPICs has no partner and
  // fails here, and a missing control is reported before a cycle mismatch.
  const ReceiveEvent* xpic = is_xpic_control(a.word) ? &a : is_xpic_control(b.word) ? &b : nullptr;
  const ReceiveEvent* pic = is_pic_control(a.word) ? &a : is_pic_control(b.word) ? &b : nullptr;
  if (pic == nullptr) return schedule_error("SENDPICP PIC control");
  if (xpic == nullptr) return schedule_error("SENDPICP XPIC control");
  if (a.cycle != b.cycle) return schedule_error("SENDPICP event time");
  return ControlPair{xpic_value(xpic->word), pic_value(pic->word)};
}

}  // namespace

Checkpoint make_checkpoint(bool pair, std::uint32_t limit, std::size_t sender_index, std::size_t receive_index,
                           std::size_t word_count, std::uint32_t cycle) {
  // These bounds are checked before the narrowing casts below.
  support::check_invariant(sender_index <= UINT32_MAX && receive_index <= UINT32_MAX && word_count < (1u << 31),
                           "checkpoint counters fit their fields");
  Checkpoint checkpoint;
  checkpoint.pair = pair ? 1u : 0u;
  checkpoint.word_count = static_cast<std::uint32_t>(word_count);
  checkpoint.limit = limit;
  checkpoint.sender_index = static_cast<std::uint32_t>(sender_index);
  checkpoint.receive_index = static_cast<std::uint32_t>(receive_index);
  checkpoint.cycle = cycle;
  return checkpoint;
}

// Expects events sorted by cycle. Three or more on one cycle always fail, and a pair must have
// kinds that may_share_cycle accepts in their sorted order.
Result<void> check_simultaneous_receive_controls(std::span<const ReceiveEvent> sorted) {
  for (std::size_t begin = 0; begin < sorted.size();) {
    const std::size_t end = group_end(sorted, begin);
    if (end - begin >= 3) return schedule_error("incompatible simultaneous receive controls");
    if (end - begin == 2) {
      if (!may_share_cycle(sorted[begin].kind, sorted[begin + 1].kind))
        return schedule_error("incompatible simultaneous receive controls");
    }
    begin = end;
  }
  return {};
}

template <class Words>
void append_delay_run(Words& words, std::uint32_t cycles) {
  // Example: 2*kMaxDelayCycles + 1 cycles give three words (kMaxDelayCycles, kMaxDelayCycles, 1),
  // and zero cycles give none.
  while (cycles > 0) {
    const std::uint32_t step = std::min(cycles, kMaxDelayCycles);
    words.push_back(delay_word(step));
    cycles -= step;
  }
}

Result<std::uint32_t> timed_advance_word(std::uint32_t word, std::uint32_t gap) {
  if (gap == 0) return schedule_error("zero event advance");
  // Each format stores the advance minus one, so a gap of 5 writes 4. A delay holds it in the low
  // 19 bits, a PIC control in the 7 bits from bit 19, and an XPIC control in the 12 bits from bit
  // 14; all other bits are kept.
  const std::uint32_t field = gap - 1;
  switch (classify_word(word)) {
    case WordKind::Delay:
      if (field > 0x7FFFFu) return schedule_error("delay advance overflow");
      return (word & ~0x7FFFFu) | field;
    case WordKind::PicControl:
      if (field > 0x7Fu) return schedule_error("PIC delay advance overflow");
      return (word & ~(0x7Fu << 19)) | (field << 19);
    case WordKind::XpicControl:
      if (field > 0xFFFu) return schedule_error("XPIC delay advance overflow");
      return (word & ~(0xFFFu << 14)) | (field << 14);
    default:
      if (word >= 0x70000000u && word <= 0x7FFFFFFFu) return schedule_error("scheduled offset truncates a send");
      return schedule_error("first scheduled event is not a delay");
  }
}

template <class Words>
Result<void> emit_sender_words(Words& words, std::uint32_t& time,
                               SenderMessageProgress& message, std::uint32_t count, bool align) {
  if (count > message.remaining) return schedule_error("sender payload overflow");

  // Chunks: the first at most 64 words while the initial send is pending, every other at most 4 096.
  const std::uint32_t first_limit = message.initial_emitted ? kMaxOffsetSendWords : kMaxShortSendWords;
  const std::uint32_t first_chunk = std::min(count, first_limit);
  const std::uint32_t rest = count - first_chunk;
  // A count of zero gives no chunks. Example: with the initial send pending and count
  // kMaxShortSendWords + 1, a first chunk of kMaxShortSendWords and one chunk of 1 follow.
  const std::size_t chunk_count =
      count == 0 ? 0 : 1 + (rest + kMaxOffsetSendWords - 1) / kMaxOffsetSendWords;
  auto chunk_size = [&](std::size_t index) -> std::uint32_t {
    if (index == 0) return first_chunk;
    const std::uint32_t before = static_cast<std::uint32_t>(index - 1) * kMaxOffsetSendWords;
    return std::min(kMaxOffsetSendWords, rest - before);
  };

  // With alignment an odd total is fixed by splitting off one word of the last chunk larger than 1.
  std::optional<std::size_t> split;
  // Each chunk becomes one word, so this sum is the list length after emission. Splitting a chunk
  // of size s into 1 and s - 1 adds one word and makes the length even. The search starts from the
  // last chunk and fails when no chunk is larger than 1.
  if (align && (words.size() + chunk_count) % 2 != 0) {
    for (std::size_t index = chunk_count; index-- > 0;) {
      if (chunk_size(index) > 1) {
        split = index;
        break;
      }
    }
    if (!split) return schedule_error("SENDPICP instruction alignment");
  }
  // The first chunk must ride on the row's Explicit send, and a message whose initial send is
  // still pending cannot be completed with zero words.
  if (!message.initial_emitted && count > 0 && !message.initial_send_word) {
    return schedule_error("initial send size");
  }
  if (count == 0 && !message.initial_emitted) return schedule_error("unencodable initial send control");

  AppendRollback<Words> rollback(&words);
  SenderMessageProgress progress = message;
  std::uint32_t now = time;
  auto emit_chunk = [&](std::uint32_t size) -> Result<void> {
    if (!progress.initial_emitted) {
      if (size < 1 || size > kMaxShortSendWords) return schedule_error("initial send size");
      // The initial send reuses the row's Explicit word with its word count replaced; later chunks
      // are Offset sends with operand 0 and the message's send control.
      words.push_back(with_short_send_words(*progress.initial_send_word, size));
      progress.initial_emitted = true;
    } else {
      words.push_back(offset_send_word(size, 0, progress.send_control));
    }
    const auto next = support::checked_add(now, size);
    if (!next) return schedule_error("sender payload overflow");
    now = *next;
    progress.remaining -= size;
    progress.sent += size;
    return {};
  };
  for (std::size_t index = 0; index < chunk_count; ++index) {
    const std::uint32_t size = chunk_size(index);
    if (split && *split == index) {
      TESSEL_TRY(emit_chunk(1));
      TESSEL_TRY(emit_chunk(size - 1));
    } else {
      TESSEL_TRY(emit_chunk(size));
    }
  }
  if (align && words.size() % 2 != 0) return schedule_error("SENDPICP instruction alignment");

  rollback.commit();
  // Message and clock were advanced on copies and are written back only after every chunk
  // succeeded.
  message = progress;
  time = now;
  return {};
}

template <class Words>
Result<void> append_sender_message(Words& words, std::uint32_t& time,
                                   const ScheduledSenderRow& row, std::span<const ReceiveEvent> events) {
  // The gap from the current time to the payload start is filled with delays, so rows must come in
  // time order.
  if (row.payload_start < time) return schedule_error("plan delay order");

  // Read the row's sends up to its Return: one Explicit send opens the message.
  SenderMessageProgress message;
  std::uint32_t source_operand = 0;
  std::uint32_t payload = 0;
  // The payload length is the sum of the word counts of the Explicit and Offset sends before the
  // Return; other words add nothing.
  for (std::size_t index = 0; index < kRowWords; ++index) {
    const std::uint32_t word = row.words[index];
    const WordKind kind = classify_word(word);
    if (kind == WordKind::Return) break;
    if (kind == WordKind::PicPairSend) {
      ++index;  // its second word is an operand
      continue;
    }
    std::uint32_t words_sent = 0;
    if (kind == WordKind::ExplicitSend) {
      if (message.initial_send_word) return schedule_error("multiple initial sends");
      message.initial_send_word = word;
      message.send_control = send_control(word);
      source_operand = send_operand(word);
      words_sent = short_send_words(word);
    } else if (kind == WordKind::OffsetSend) {
      words_sent = offset_send_words(word);
    } else {
      continue;
    }
    const auto sum = support::checked_add(payload, words_sent);
    if (!sum) return schedule_error("sender payload overflow");
    payload = *sum;
  }
  if (!message.initial_send_word) return schedule_error("sender payload");
  message.remaining = payload;

  AppendRollback<Words> rollback(&words);
  append_delay_run(words, row.payload_start - time);
  std::uint32_t now = row.payload_start;

  for (std::size_t begin = 0; begin < events.size();) {
    const std::size_t end = group_end(events, begin);
    const std::size_t group = end - begin;
    if (group > 2) return schedule_error("incompatible simultaneous receive controls");
    const std::uint32_t cycle = events[begin].cycle;
    // Cycle 0 leaves no earlier cycle to issue from.
    if (cycle == 0) return schedule_error("send control at phase entry");
    const std::uint32_t issue = cycle - 1;  // the carrying send starts one cycle before the control
    if (issue < now) return schedule_error("send control order");
    if (issue >= row.payload_end) return schedule_error("send control beyond payload");
    // Plain sends fill the cycles up to the issue cycle; for a pair they are aligned so the
    // two-word PicPair starts at an even word index.
    TESSEL_TRY(emit_sender_words(words, now, message, issue - now, group == 2));

    // The carrying send runs until the next group's send must start, or to the payload end.
    const std::uint32_t span_end = end < events.size() ? events[end].cycle - 1 : row.payload_end;
    if (span_end < now) return schedule_error("send control order");
    // Example: with now 30 and the next group at cycle 40, span_end is 39 and the span is at most
    // 9 words.
    std::uint32_t span = std::min({span_end - now, message.remaining, kMaxShortSendWords});
    const bool next_is_pair = end + 1 < events.size() && events[end + 1].cycle == events[end].cycle;
    const std::size_t own_words = group == 2 ? 2 : 1;
    // This holds back one cycle, so at least one plain send precedes the next PicPair and its
    // aligned emission can make the count even.
    if (next_is_pair && (words.size() + own_words) % 2 != 0 && span > 1) --span;
    if (span == 0) return schedule_error("empty receive-control continuation");

    if (group == 1) {
      words.push_back(pic_send_word(span, events[begin].word));
    } else {
      // The PicPair's operand is the payload position reached: the Explicit send's operand plus
      // the words already sent.
      const auto operand = support::checked_add(source_operand, message.sent);
      if (!operand) return schedule_error("SENDPICP source overflow");
      if (*operand > kMaxSendOperand) return schedule_error("SENDPICP operand");
      const ControlPair controls = TESSEL_TRY(pair_controls(events[begin], events[begin + 1]));
      const auto pair =
          pic_pair_send_words(span, *operand, message.send_control, controls.xpic_value, controls.pic_value);
      words.push_back(pair[0]);
      words.push_back(pair[1]);
    }
    const auto next = support::checked_add(now, span);
    if (!next) return schedule_error("sender payload overflow");
    now = *next;
    message.remaining -= span;
    message.sent += span;
    begin = end;
  }

  // With nothing left to send, the final emission could not carry the still-pending initial send.
  if (!message.initial_emitted && message.remaining == 0) return schedule_error("initial send size");
  TESSEL_TRY(emit_sender_words(words, now, message, message.remaining, false));
  // The row's counted payload must equal payload_end - payload_start; for example, a start of 10
  // and an end of 30 need 20 words.
  if (now != row.payload_end) return schedule_error("sender payload horizon");

  rollback.commit();
  time = now;
  return {};
}

template <class Words>
Result<void> append_receive_events_record(Words& words, std::uint32_t& time,
                                          std::span<const ReceiveEvent> events, std::uint32_t end_cycle,
                                          bool align, CheckpointSink sink) {
  // When a sink list is given, it is rolled back together with the words.
  AppendRollback<Words> word_rollback(&words);
  AppendRollback<CheckpointList> checkpoint_rollback(sink.checkpoints);
  std::uint32_t now = time;

  for (std::size_t begin = 0; begin < events.size();) {
    const std::size_t end = group_end(events, begin);
    const std::size_t group = end - begin;
    if (group > 2) return schedule_error("incompatible simultaneous receive controls");
    const std::uint32_t cycle = events[begin].cycle;
    // The last cycle this group's PicPair may extend to.
    const std::uint32_t limit = end < events.size() ? events[end].cycle - 1 : end_cycle;

    if (group == 2) {
      if (cycle == 0) return schedule_error("receive control at phase entry");
      const std::uint32_t issue = cycle - 1;
      if (issue < now) return schedule_error("plan delay order");
      const std::uint32_t wait = issue - now;
      if (align) {
        // As few delays as cover the wait, one more when the PicPair would land on an odd word.
        std::uint32_t delays = wait / kMaxDelayCycles + (wait % kMaxDelayCycles != 0 ? 1 : 0);
        if ((words.size() + delays) % 2 != 0) ++delays;
        // Each delay spends at least one cycle. For example, a wait of 0 on an odd word count
        // needs one delay and fails.
        if (wait < delays) return schedule_error("SENDPICP instruction alignment");
        std::uint32_t left = wait;
        for (std::uint32_t remaining_delays = delays; remaining_delays > 0; --remaining_delays) {
          // This leaves at least one cycle for each later delay. For example, a wait of 3 over two
          // delays gives 2 then 1.
          const std::uint32_t step = std::min(kMaxDelayCycles, left - (remaining_delays - 1));
          words.push_back(delay_word(step));
          left -= step;
        }
      } else {
        append_delay_run(words, wait);
      }
      now = issue;
      // The PicPair needs at least one cycle before the next group's issue cycle or end_cycle.
      if (limit < now) return schedule_error("receive control order");
      if (limit == now) return schedule_error("empty SENDPICP interval");
      const ControlPair controls = TESSEL_TRY(pair_controls(events[begin], events[begin + 1]));
      const std::uint32_t span = std::min(limit - now, kMaxShortSendWords);
      const auto pair = pic_pair_send_words(span, 0, 0, controls.xpic_value, controls.pic_value);
      words.push_back(pair[0]);
      words.push_back(pair[1]);
      now += span;  // ends at or before `limit`
    } else {
      const ReceiveEvent& event = events[begin];
      if (cycle < now) return schedule_error("receive event order");
      // The gap must be at least one cycle because the advance field stores the gap minus one.
      if (cycle == now) return schedule_error("receive control issue interval");
      const WordKind kind = classify_word(event.word);
      if (kind != WordKind::PicControl && kind != WordKind::XpicControl) {
        return schedule_error("receive timed event");
      }
      const std::uint32_t longest = kind == WordKind::PicControl ? kMaxPicControlCycles : kMaxXpicControlCycles;
      std::uint32_t gap = cycle - now;
      // A control word carries at most its kind's longest wait, so the excess goes into delays
      // first. For example, a gap of longest + 5 emits 5 delay cycles and a control advancing by
      // longest.
      if (gap > longest) {
        append_delay_run(words, gap - longest);
        gap = longest;
      }
      words.push_back(TESSEL_TRY(timed_advance_word(event.word, gap)));
      now = cycle;
    }

    if (sink.checkpoints != nullptr) {
      // Writes one checkpoint per group, recording the event index just past the group, the word
      // count and the time reached; only a pair records its limit.
      sink.checkpoints->push_back(make_checkpoint(group == 2, group == 2 ? limit : 0u, sink.sender_index,
                                                  sink.first_receive_index + end, words.size(), now));
    }
    begin = end;
  }

  if (end_cycle < now) return schedule_error("plan delay order");
  append_delay_run(words, end_cycle - now);

  word_rollback.commit();
  checkpoint_rollback.commit();
  time = end_cycle;
  return {};
}

Result<void> set_sender_control(ExchangeRow& row, std::uint32_t control) {
  if (control < 1 || control > 7) return schedule_error("send control");
  // Edits a copy, so the row stays unchanged when it has no send.
  ExchangeRow patched = row;
  bool found = false;
  for (std::size_t index = 0; index < kRowWords; ++index) {
    const std::uint32_t word = patched[index];
    const WordKind kind = classify_word(word);
    // Each send receives the control in its low three bits; a PicPair counts as a send only when
    // its low two bits are nonzero.
    const bool is_send = kind == WordKind::ExplicitSend || kind == WordKind::OffsetSend ||
                         (kind == WordKind::PicPairSend && (word & 3u) != 0);
    if (is_send) {
      patched[index] = (word & ~7u) | control;
      found = true;
    }
    // The second word of a PicPair is its operand, not a send of its own.
    if (kind == WordKind::PicPairSend) ++index;
  }
  if (!found) return schedule_error("sender payload");
  row = patched;
  return {};
}

Result<void> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address) {
  for (std::uint32_t& word : row) {
    if (classify_word(word) != WordKind::ExplicitSend) continue;
    // Only the first Explicit send is patched. Its operand counts 8-byte units when bit 2 of the
    // send control is set and 4-byte units otherwise; for example, address 64 with control 5
    // becomes operand 8 in bits 3 to 20.
    const std::uint32_t unit = (send_control(word) & 4u) != 0 ? 8 : 4;
    // An unaligned or oversized address ends the search and, like a row with no Explicit send,
    // yields ExchangeError::address.
    if (byte_address % unit != 0) break;
    const std::uint32_t operand = byte_address / unit;
    if (operand > kMaxSendOperand) break;
    word = (word & ~(0x3FFFFu << 3)) | (operand << 3);
    return {};
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

Result<ExchangeRow> finalize_point_receiver(std::uint32_t patch_index, const std::array<std::uint32_t, 8>& words,
                                            std::uint16_t sender_physical) {
  if (patch_index >= 8 || sender_physical >= 8192) return schedule_error("point receiver patch index");
  // The row starts zeroed, so any word past the eight copied stays 0. The sender id replaces the
  // low 13 bits of the chosen word, hence the bound of 8192.
  ExchangeRow row{};
  std::copy(words.begin(), words.end(), row.begin());
  row[patch_index] = (row[patch_index] & ~0x1FFFu) | sender_physical;
  return row;
}

template void append_delay_run(std::vector<std::uint32_t>&, std::uint32_t);
template void append_delay_run(ProgramWords&, std::uint32_t);
template Result<void> emit_sender_words(std::vector<std::uint32_t>&, std::uint32_t&, SenderMessageProgress&,
                                        std::uint32_t, bool);
template Result<void> emit_sender_words(ProgramWords&, std::uint32_t&, SenderMessageProgress&, std::uint32_t, bool);
template Result<void> append_sender_message(std::vector<std::uint32_t>&, std::uint32_t&, const ScheduledSenderRow&,
                                            std::span<const ReceiveEvent>);
template Result<void> append_sender_message(ProgramWords&, std::uint32_t&, const ScheduledSenderRow&,
                                            std::span<const ReceiveEvent>);
template Result<void> append_receive_events_record(std::vector<std::uint32_t>&, std::uint32_t&,
                                                   std::span<const ReceiveEvent>, std::uint32_t, bool, CheckpointSink);
template Result<void> append_receive_events_record(ProgramWords&, std::uint32_t&, std::span<const ReceiveEvent>,
                                                   std::uint32_t, bool, CheckpointSink);

}  // namespace tessel_exchange
