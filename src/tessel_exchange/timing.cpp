/*
 * Reads exchange rows word by word to find when their effects happen. A sender row yields the span
 * of its payload sends and the cycle its words end. A receiver row yields a timed list of receive
 * control events, sorted into source, pointer, teardown and paired format. Receive timings are
 * read at a base cycle and moved by an offset with overflow checks. `scheduled_receive_window`
 * turns one into a tile window in three steps: it computes the window's cycles and whether it
 * continues the tile's open stream, then lays out the events that open stream does not already
 * provide, then moves them by the offset.
 */
#include "tessel_exchange/timing.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/result.hpp"
#include "tessel_exchange/topology.hpp"

namespace tessel_exchange {
namespace {

// Index of the first Return among words first..8.
std::optional<std::size_t> find_return(const ExchangeRow& row, std::size_t first) {
  // Scans from `first` up to kRowWords; the first Return marks where the row's executed words
  // stop, and callers reject a row that has none.
  for (std::size_t index = first; index < kRowWords; ++index) {
    if (row[index] == kReturnWord) return index;
  }
  return std::nullopt;
}

// Moves an optional cycle by `offset`; false on overflow.
bool shift_cycle(std::optional<std::uint32_t>& cycle, std::uint32_t offset) {
  // An absent cycle stays absent and counts as success, so optional fields never cause a failure
  // here.
  if (!cycle) return true;
  const auto moved = support::checked_add(*cycle, offset);
  if (!moved) return false;
  cycle = *moved;
  return true;
}

// Every cycle of a row timing moved by `offset`; none on overflow.
std::optional<ReceiveRowTiming> shifted(const ReceiveRowTiming& timing, std::uint32_t offset) {
  // Works on a copy, so on any overflow the caller gets nothing and never a partly moved timing.
  ReceiveRowTiming moved = timing;
  for (ReceiveEvent& event : moved.events) {
    const auto cycle = support::checked_add(event.cycle, offset);
    if (!cycle) return std::nullopt;
    event.cycle = *cycle;
  }
  const auto end = support::checked_add(moved.end, offset);
  if (!end) return std::nullopt;
  moved.end = *end;
  if (!shift_cycle(moved.teardown, offset) || !shift_cycle(moved.source, offset) ||
      !shift_cycle(moved.paired_start, offset) || !shift_cycle(moved.paired_end, offset) ||
      !shift_cycle(moved.pointer, offset)) {
    return std::nullopt;
  }
  return moved;
}

// Sorts out the walked events: one source, pointer and teardown each, at most one paired format start
// and end, and a paired format that both starts and ends.
[[nodiscard]] Result<void> classify_receive_events(ReceiveRowTiming& timing) {
  // These hold positions in the walked list, not cycles, so the order check below compares
  // positions.
  std::optional<std::size_t> format_start;
  std::optional<std::size_t> format_end;
  for (std::size_t index = 0; index < timing.events.size(); ++index) {
    const ReceiveEvent& event = timing.events[index];
    switch (event.kind) {
      // Ordinary and paired teardowns share one slot, so a row carrying one of each is rejected
      // too.
      case kTeardownEvent:
      case kPairedTeardownEvent:
        if (timing.teardown) return schedule_error("multiple receive teardowns");
        timing.teardown = event.cycle;
        break;
      case kPairedPointerEvent:
      case kPointerEvent:
        if (timing.pointer) return schedule_error("multiple receive pointers");
        timing.pointer = event.cycle;
        // The address is the PIC value times four, kept to the bits the mask allows; for example a
        // value of 3 gives address 12.
        timing.pointer_address = (pic_value(event.word) << 2) & 0xFFFFCu;
        break;
      case kSourceEvent:
      case kPairedSourceEvent:
        if (timing.source) return schedule_error("multiple receive sources");
        timing.source = event.cycle;
        break;
      case kPairedFormatEvent: {
        const std::uint32_t value = pic_value_field(pic_value(event.word));
        // Values 1 and 2 start a paired format and 0 ends it; any other value rejects the row.
        if (value == 1 || value == 2) {
          if (format_start) return schedule_error("multiple paired format starts");
          format_start = index;
        } else if (value == 0) {
          if (format_end) return schedule_error("multiple paired format ends");
          format_end = index;
        } else {
          return schedule_error("paired receive format value");
        }
        break;
      }
      default:
        break;
    }
  }

  if (format_start) {
    // The format must end after it starts.
    if (!format_end || *format_end < *format_start) return schedule_error("incomplete paired receive format");
    // Once the row is paired, plain pointer events are relabelled as paired pointers, so later
    // steps see one pointer kind per paired row.
    for (ReceiveEvent& event : timing.events) {
      if (event.kind == kPointerEvent) event.kind = kPairedPointerEvent;
    }
    timing.paired = true;
    timing.paired_start = timing.events[*format_start].cycle;
    timing.paired_end = timing.events[*format_end].cycle;
    return {};
  }
  // Without a format start, a paired source or teardown is an error, and an ordinary row needs
  // both a source and a teardown.
  for (const ReceiveEvent& event : timing.events) {
    if (event.kind == kPairedSourceEvent || event.kind == kPairedTeardownEvent) {
      return schedule_error("incomplete paired receive format");
    }
  }
  if (!timing.source || !timing.teardown) return schedule_error("incomplete ordinary receive mux");
  return {};
}

}  // namespace

void RowEventList::push_back(const ReceiveEvent& event) {
  // Fails the invariant rather than write past the inline array.
  support::check_invariant(size_ < kCapacity, "row events fit in a row");
  events_[size_++] = event;
}

void RowEventList::sort_by_cycle() {
  // Insertion sort: stable, and the lists are at most eight long.
  for (std::size_t index = 1; index < size_; ++index) {
    const ReceiveEvent event = events_[index];
    std::size_t slot = index;
    while (slot > 0 && events_[slot - 1].cycle > event.cycle) {
      events_[slot] = events_[slot - 1];
      --slot;
    }
    events_[slot] = event;
  }
}

bool operator==(const RowEventList& a, const RowEventList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Result<SenderRowTiming> sender_row_timing(const ExchangeRow& row, std::uint32_t base) {
  // Word 0 must be the entry sync and word 1 must not be Return, so the search for Return starts
  // at word 2.
  if (row[0] != kEntrySyncWord) return schedule_error("sender row entry");
  if (row[1] == kReturnWord) return schedule_error("sender payload");
  const std::optional<std::size_t> return_index = find_return(row, 2);
  if (!return_index) return schedule_error("sender row return");

  std::uint32_t now = base;
  std::optional<std::uint32_t> payload_start;
  std::uint32_t payload_end = 0;
  // Payload start is the start of the first explicit or offset send and payload end the end of the
  // last. For example, at base 10 with a 2-cycle word and then sends of 3 and 4 cycles, the
  // payload spans 12 to 19 and `now` ends at 19.
  for (std::size_t index = 1; index < *return_index; ++index) {
    const std::uint32_t word = row[index];
    const WordKind kind = classify_word(word);
    const auto end = support::checked_add(now, word_cycles(word));
    if (!end) return schedule_error("sender event horizon overflow");
    if (kind == WordKind::ExplicitSend || kind == WordKind::OffsetSend) {
      if (!payload_start) payload_start = now;
      payload_end = *end;
    }
    now = *end;
    if (kind == WordKind::PicPairSend) ++index;  // its second word is an operand
  }
  if (!payload_start) return schedule_error("sender payload");
  // The third field is the cycle at which the last word before Return ends.
  return SenderRowTiming{*payload_start, payload_end, now};
}

Result<ReceiveRowTiming> receive_row_timing(const ExchangeRow& row, std::uint32_t base) {
  ReceiveRowTiming timing;
  TESSEL_TRY(read_receive_row_timing(row, base, timing));
  return timing;
}

Result<void> read_receive_row_timing(const ExchangeRow& row, std::uint32_t base, ReceiveRowTiming& timing) {
  if (row[0] != kEntrySyncWord) return schedule_error("receive row entry");
  const std::optional<std::size_t> return_index = find_return(row, 1);
  if (!return_index) return schedule_error("receive row return");

  // Reset only after the entry and return checks, so those failures leave the caller's timing
  // untouched.
  timing = ReceiveRowTiming{};
  std::uint32_t now = base;
  // Each word is classified once; its cycles follow from its kind.
  for (std::size_t index = 1; index < *return_index;) {
    const std::uint32_t word = row[index];
    std::uint32_t cycles = 0;
    switch (classify_word(word)) {
      case WordKind::PicPairSend: {
        // Both carried controls take effect one cycle after the send starts.
        if (now == UINT32_MAX) return schedule_error("receive event horizon overflow");
        const std::uint32_t operand = row[index + 1];
        const std::uint32_t xpic = pic_pair_xpic_value(operand);
        const std::uint32_t pic = pic_pair_pic_value(word, operand);
        timing.events.push_back({now + 1, xpic_control_word(1, xpic), xpic_event_kind(xpic)});
        timing.events.push_back({now + 1, pic_control_word(1, pic), pic_event_kind(pic)});
        const auto end = support::checked_add(now, short_send_words(word));
        if (!end) return schedule_error("receive event horizon overflow");
        now = *end;
        // Skips the operand word along with the send word.
        index += 2;
        continue;
      }
      case WordKind::XpicControl: {
        // Time moves first, so the control is stamped at the cycle its own cycles end; from `now`
        // 5 with 2 cycles the event lands at 7.
        cycles = xpic_control_cycles(word);
        if (cycles > UINT32_MAX - now) return schedule_error("receive event horizon overflow");
        now += cycles;
        timing.events.push_back({now, word, xpic_event_kind(xpic_value(word))});
        ++index;
        continue;
      }
      case WordKind::PicControl: {
        cycles = pic_control_cycles(word);
        if (cycles > UINT32_MAX - now) return schedule_error("receive event horizon overflow");
        now += cycles;
        timing.events.push_back({now, word, pic_event_kind(pic_value(word))});
        ++index;
        continue;
      }
      // These words only move time; Return, Sync and Other add no cycles here.
      case WordKind::Delay: cycles = delay_cycles(word); break;
      case WordKind::PicSend:
      case WordKind::ExplicitSend: cycles = short_send_words(word); break;
      case WordKind::OffsetSend: cycles = offset_send_words(word); break;
      case WordKind::Return:
      case WordKind::Sync:
      case WordKind::Other: break;
    }
    // Comparing against `UINT32_MAX - now` keeps the check itself from overflowing.
    if (cycles > UINT32_MAX - now) return schedule_error("receive event horizon overflow");
    now += cycles;
    ++index;
  }
  timing.end = now;
  // If classification fails, `timing` still holds the walked events and end.
  return classify_receive_events(timing);
}

Result<ReceiveRowTiming> receive_row_timing_from_base(const ReceiveRowTiming& timing, std::uint32_t offset) {
  // Any cycle leaving the u32 range rejects the whole move.
  std::optional<ReceiveRowTiming> moved = shifted(timing, offset);
  if (!moved) return schedule_error("receive offset overflow");
  return std::move(*moved);
}

ReceiveRowFacts receive_row_facts(const ReceiveRowTiming& timing) {
  ReceiveRowFacts facts;
  // The largest cycle anywhere in the timing, which `receive_window_cycles` uses to check that the
  // whole row can move by the offset.
  std::uint32_t latest = timing.end;
  for (const ReceiveEvent& event : timing.events) latest = std::max(latest, event.cycle);
  const auto raise = [&latest](const std::optional<std::uint32_t>& cycle) {
    if (cycle) latest = std::max(latest, *cycle);
  };
  raise(timing.teardown);
  raise(timing.source);
  raise(timing.paired_start);
  raise(timing.paired_end);
  raise(timing.pointer);
  facts.latest_cycle = latest;
  // A row with no plain source takes its paired format start as its source.
  facts.source = timing.source ? timing.source : timing.paired_start;
  if (timing.paired_start) {
    for (const ReceiveEvent& event : timing.events) {
      // The format value comes from the event at the format start, not from the end event, whose
      // value is 0.
      if (event.kind == kPairedFormatEvent && event.cycle == *timing.paired_start) {
        facts.format_value = pic_value_field(pic_value(event.word));
        break;
      }
    }
  }
  return facts;
}

Result<StreamContinuation> receive_window_cycles(const ReceiveRowTiming& timing, const ReceiveRowFacts& facts,
                                                 std::uint32_t offset, std::uint32_t rows,
                                                 const std::optional<OpenReceiveStream>& open,
                                                 ScheduledReceiverWindow& window) {
  // Every cycle of the row moves by the offset: none may leave the u32 range.
  if (facts.latest_cycle > UINT32_MAX - offset) return schedule_error("receive offset overflow");

  if (!facts.source) return schedule_error("receive source timing");
  // The earlier check covers the row's own cycles, so adding the offset here, to the paired start
  // and to the pointer needs no further check; adding `rows` still does.
  window.source_cycle = *facts.source + offset;
  const auto source_end = support::checked_add(window.source_cycle, rows);
  if (!source_end) return schedule_error("receive source timing overflow");
  window.source_end = *source_end;

  // A paired stream continues the open one when its format starts where the open one's ends, with
  // the same format value.
  StreamContinuation continuation;
  // For example, an open stream whose paired format ends at 40 is continued by a row whose format
  // starts at 15 with offset 25, if both use the same format value.
  window.continues_paired = open && facts.format_value && open->has_format == 1 &&
                            *facts.format_value == open->format_value && open->has_paired_end == 1 &&
                            open->paired_end == *timing.paired_start + offset;
  continuation.paired = window.continues_paired;
  // An ordinary stream continues the open one when it receives right behind it.
  continuation.ordinary = open && !timing.paired && !open->paired && open->has_end_address == 1 &&
                          timing.pointer_address && open->end_address == *timing.pointer_address;

  if (!timing.pointer) return schedule_error("receive pointer event");
  window.has_pointer = 1;
  // A pointer found by the classification always set its address, so the fallback is not reached
  // here.
  window.pointer_address = timing.pointer_address.value_or(0);
  window.pointer_cycle = *timing.pointer + offset;
  const auto payload_end = support::checked_add(window.pointer_cycle, rows);
  if (!payload_end) return schedule_error("receive payload timing overflow");
  window.payload_end = *payload_end;
  // The window lasts until the latest of the row's end, the source end and the payload end.
  window.window_end = std::max({timing.end + offset, window.source_end, window.payload_end});
  return continuation;
}

ReceiveWindowShape receive_window_shape(const ReceiveRowTiming& timing, std::uint32_t rows,
                                        StreamContinuation continuation) {
  ReceiveWindowShape shape;
  lay_out_receive_window(timing, rows, continuation, shape);
  return shape;
}

void lay_out_receive_window(const ReceiveRowTiming& timing, std::uint32_t rows, StreamContinuation continuation,
                            ReceiveWindowShape& shape) {
  // Teardowns close the stream when the source has delivered every row; controls that the open stream
  // already provides are not issued again.
  const std::uint32_t source = timing.source ? *timing.source : timing.paired_start.value_or(0);
  // Relative to the row's own base; the offset is added later in `place_window_events`.
  const std::uint32_t source_end = source + rows;
  bool format_start_seen = false;
  shape.events.clear();
  for (ReceiveEvent event : timing.events) {
    // Only the first format event at the paired start counts; a paired continuation drops it, and
    // `place_receiver` removes the open stream's format end to match.
    if (timing.paired_start && !format_start_seen && event.kind == kPairedFormatEvent &&
        event.cycle == *timing.paired_start) {
      format_start_seen = true;
      if (continuation.paired) continue;
    }
    // Continuing an ordinary stream keeps receiving at the open stream's address, so its pointer
    // is not issued.
    if (continuation.ordinary && event.kind == kPointerEvent) continue;
    // The teardown closes the stream once every row has arrived: with the source at 6 and 10 rows
    // it moves to 16.
    if (event.kind == kTeardownEvent) event.cycle = source_end;
    shape.events.push_back(event);
  }
  // Moving teardowns can break the walk's order, so the list is sorted again.
  shape.events.sort_by_cycle();
  // Incompatibility is recorded instead of failing, so a shape can be computed once and the error
  // raised when it is placed.
  shape.compatible = check_simultaneous_receive_controls(shape.events).has_value();
}

Result<void> place_window_events(const ReceiveWindowShape& shape, std::uint32_t offset,
                                 ScheduledReceiverWindow& window) {
  if (!shape.compatible) return schedule_error("incompatible simultaneous receive controls");
  window.events = shape.events;
  // These cycles are at most the row's latest cycle or the source end, both checked against the
  // offset by `receive_window_cycles` when it runs first.
  for (ReceiveEvent& event : window.events) event.cycle += offset;
  return {};
}

Result<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& timing, std::uint32_t offset,
                                                         std::uint32_t rows,
                                                         const std::optional<OpenReceiveStream>& open) {
  ScheduledReceiverWindow window;
  // The window's cycles come first because they decide the continuation that the shape depends on.
  const StreamContinuation continuation =
      TESSEL_TRY(receive_window_cycles(timing, receive_row_facts(timing), offset, rows, open, window));
  TESSEL_TRY(place_window_events(receive_window_shape(timing, rows, continuation), offset, window));
  return window;
}


}  // namespace tessel_exchange
