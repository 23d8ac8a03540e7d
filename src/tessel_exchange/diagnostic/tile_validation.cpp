/*
 * Checks one tile's encoded exchange program against its TileProgramSchedule.
 * validate_tile_program decodes through diagnose_plan_program and compares three things: the total
 * horizon, the multiset of incoming controls with the cycle each takes effect, and the outgoing
 * send intervals against the scheduled sender rows, both ways. check_tile_program makes the same
 * checks in a single pass, packing controls and intervals into 64-bit keys held in caller-owned
 * scratch vectors. Clearing those vectors keeps their capacity for the next call. On any
 * disagreement it reruns validate_tile_program and returns that verdict, so errors and the debug
 * event stay identical.
 */
#include "tessel_exchange/diagnostic/tile_validation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>

#include "support/events.hpp"
#include "support/result.hpp"
#include "tessel_exchange/words.hpp"

namespace tessel_exchange::diagnostic {

namespace {

// Orders by cycle, then stream, then value; streams compare by enumerator order, so Pic comes
// before Xpic at the same cycle.
struct TimedControl {
  std::uint32_t cycle = 0;
  IncomingControl control;

  auto key() const { return std::tuple(cycle, control.stream, control.value); }
  bool operator==(const TimedControl& other) const { return key() == other.key(); }
  bool operator<(const TimedControl& other) const { return key() < other.key(); }
};

struct OutgoingInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Every mismatch is a schedule error with a fixed reason text.
std::unexpected<ExchangeError> mismatch(const char* reason) { return std::unexpected(ExchangeError::schedule(reason)); }

std::string describe(const TimedControl& c) { return fmt::format("({}, {})", c.cycle, to_string(c.control)); }

// Both bounds are clamped to the list size, so a window near the end just comes out shorter.
std::string describe_range(const std::vector<TimedControl>& list, std::size_t from, std::size_t to) {
  std::vector<std::string> parts;
  for (std::size_t i = from; i < to && i < list.size(); ++i) parts.push_back(describe(list[i]));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

void report_control_mismatch(std::size_t tile, const std::vector<TimedControl>& actual,
                             const std::vector<TimedControl>& expected) {
  using support::events::field;
  // Returns before any formatting when debug events are off, so a mismatch costs nothing extra
  // then.
  if (!support::events::enabled(support::events::Level::Debug, "tessel_exchange::diagnostic")) return;
  const std::size_t shorter = std::min(actual.size(), expected.size());
  std::size_t first = 0;
  while (first < shorter && actual[first] == expected[first]) ++first;
  // The window spans three entries before the first difference through three after it. For
  // example, first=10 shows entries 7 to 13.
  const std::size_t from = first >= 3 ? first - 3 : 0;
  auto at = [&](const std::vector<TimedControl>& list) {
    return first < list.size() ? describe(list[first]) : std::string("none");
  };
  support::events::emit(support::events::Event{
      "tessel_exchange::diagnostic",
      support::events::Level::Debug,
      "encoded incoming controls differ from the phase schedule",
      {field("tile", tile), field("first_mismatch", first), field("actual_len", actual.size()),
       field("expected_len", expected.size()), field("actual", at(actual)), field("expected", at(expected)),
       field("actual_window", describe_range(actual, from, std::min(actual.size(), first + 4))),
       field("expected_window", describe_range(expected, from, std::min(expected.size(), first + 4)))}});
}

}  // namespace

Result<PlanProgramDiagnostic> validate_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                                    std::span<const std::uint32_t> words) {
  // Decoding errors such as a truncated pair send are returned unchanged; addresses are not needed
  // for the checks.
  PlanProgramDiagnostic decoded = TESSEL_TRY(diagnose_plan_program(words, false));
  if (decoded.horizon != schedule.horizon()) return mismatch("encoded tile horizon mismatch");
  // Unknown words are rejected before the comparisons, so a bad word is reported as itself and not
  // as a control or interval mismatch.
  for (const DecodedPlanInstruction& instruction : decoded.instructions)
    if (instruction.operation.kind == PlanOperation::Kind::Unknown)
      return mismatch("unknown encoded exchange instruction");

  std::vector<TimedControl> actual;
  std::vector<OutgoingInterval> outgoing;
  for (const DecodedPlanInstruction& instruction : decoded.instructions) {
    const PlanOperation& op = instruction.operation;
    if (op.kind == PlanOperation::Kind::IncomingControl) {
      // A plain control instruction takes effect at its end cycle.
      actual.push_back({instruction.end, op.control});
    } else if (op.kind == PlanOperation::Kind::Send) {
      // Controls carried by a send take effect one cycle after it starts; a send starting at cycle
      // 5 yields cycle 6.
      for (const IncomingControl& control : op.controls) actual.push_back({instruction.start + 1, control});
      // A control-only PicPair carries controls but sends nothing.
      if (!(op.send_control && *op.send_control == 0)) outgoing.push_back({instruction.start, instruction.end});
    }
  }

  std::vector<TimedControl> expected;
  expected.reserve(schedule.receives().size());
  for (const ReceiveEvent& event : schedule.receives()) {
    // Events below kPairedPointerEvent expect an Xpic control and the rest a Pic control, with the
    // value taken from event.word by the same helpers the decoder uses.
    if (event.kind < kPairedPointerEvent)
      expected.push_back({event.cycle, {IncomingControlStream::Xpic, xpic_value(event.word)}});
    else
      expected.push_back({event.cycle, {IncomingControlStream::Pic, pic_value(event.word)}});
  }
  // Sorting both makes the comparison independent of issue order, while repeated controls must
  // still match in count.
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  if (actual != expected) {
    report_control_mismatch(tile, actual, expected);
    return mismatch("encoded incoming-control mismatch");
  }

  // Outgoing intervals follow each other in program order, so they are sorted and disjoint: the ones
  // overlapping a row form one run, found by binary search.
  for (const ScheduledSenderRow& row : schedule.senders()) {
    // This finds the first interval that ends after the row starts. The row must start exactly
    // where that interval starts and be covered by back-to-back intervals ending exactly at
    // payload_end. For example, a row [10,20) passes with [10,14),[14,20) but fails on
    // [10,14),[15,20).
    auto it = std::partition_point(outgoing.begin(), outgoing.end(),
                                   [&](const OutgoingInterval& interval) { return interval.end <= row.payload_start; });
    if (it == outgoing.end() || it->start >= row.payload_end || it->start != row.payload_start)
      return mismatch("encoded sender interval mismatch");
    std::uint32_t reached = it->end;
    for (++it; it != outgoing.end() && it->start < row.payload_end; ++it) {
      if (it->start != reached) return mismatch("encoded sender interval mismatch");
      reached = it->end;
    }
    if (reached != row.payload_end) return mismatch("encoded sender interval mismatch");
  }

  // This checks the other direction: every outgoing interval must lie inside some sender row.
  const auto& senders = schedule.senders();
  for (const OutgoingInterval& interval : outgoing) {
    // Rows are sorted and disjoint: only the last row starting at or before the interval can hold it.
    auto after = std::upper_bound(senders.begin(), senders.end(), interval.start,
                                  [](std::uint32_t start, const ScheduledSenderRow& row) { return start < row.payload_start; });
    // If no row starts at or before the interval, it begins before every row.
    if (after == senders.begin() || interval.end > std::prev(after)->payload_end)
      return mismatch("unexpected encoded outgoing interval");
  }
  // On success the decoded program is returned, so callers can render it.
  return decoded;
}

namespace {

// A timed control as one integer that orders as (cycle, stream, value) does.
std::uint64_t control_key(std::uint32_t cycle, IncomingControlStream stream, std::uint32_t value) {
  // The cycle fills the high 32 bits, the stream bit 31 and the value the low bits; the order
  // matches the tuple only while the value stays below bit 31. For example, cycle 6, Xpic, value 3
  // gives 0x0000000680000003.
  return (std::uint64_t{cycle} << 32) | (std::uint64_t{static_cast<std::uint8_t>(stream)} << 31) | value;
}

// is_sorted is one linear pass, so the full sort runs only on lists that need it.
void sort_keys(std::vector<std::uint64_t>& keys) {
  // Programs issue their controls nearly in cycle order; most lists need no sorting at all.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
}

}  // namespace

Result<void> check_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                std::span<const std::uint32_t> words, TileProgramCheckScratch& scratch) {
  // One walk over the words, decoding each as `diagnose_plan_program` does; any failure is reported
  // by the full validation, which gives the same first error and the debug event of a mismatch.
  const auto full_verdict = [&]() -> Result<void> {
    TESSEL_TRY(validate_tile_program(tile, schedule, words));
    return {};
  };
  // Clearing keeps the capacity from earlier calls.
  std::vector<std::uint64_t>& actual = scratch.actual;
  std::vector<std::uint64_t>& outgoing = scratch.outgoing;  // (start << 32) | end
  actual.clear();
  outgoing.clear();
  std::uint32_t time = 0;
  for (std::size_t i = 0; i < words.size();) {
    const std::uint32_t w = words[i];
    // Classified once; the cycles are those `word_cycles` gives for the kind.
    const WordKind kind = classify_word(w);
    std::uint32_t cycles = 0;
    // These cases must give the same costs as word_cycles; Return, Sync and Other cost nothing
    // here.
    switch (kind) {
      case WordKind::Delay: cycles = delay_cycles(w); break;
      case WordKind::XpicControl: cycles = xpic_control_cycles(w); break;
      case WordKind::PicControl: cycles = pic_control_cycles(w); break;
      case WordKind::PicPairSend:
      case WordKind::PicSend:
      case WordKind::ExplicitSend: cycles = short_send_words(w); break;
      case WordKind::OffsetSend: cycles = offset_send_words(w); break;
      default: break;
    }
    // This is the overflow check of checked_add; for example, time UINT32_MAX-2 with 5 cycles
    // falls back.
    if (cycles > UINT32_MAX - time) return full_verdict();
    const std::uint32_t end = time + cycles;
    std::size_t consumed = 1;
    switch (kind) {
      case WordKind::XpicControl: actual.push_back(control_key(end, IncomingControlStream::Xpic, xpic_value(w))); break;
      case WordKind::PicControl: actual.push_back(control_key(end, IncomingControlStream::Pic, pic_value(w))); break;
      case WordKind::PicPairSend: {
        // A missing payload word falls back so the truncation error comes from the full decode.
        if (i + 1 >= words.size()) return full_verdict();
        const std::uint32_t v = words[i + 1];
        actual.push_back(control_key(time + 1, IncomingControlStream::Xpic, pic_pair_xpic_value(v)));
        actual.push_back(control_key(time + 1, IncomingControlStream::Pic, pic_pair_pic_value(w, v)));
        // Start in the high half and end in the low half, so keys sort by start as the intervals
        // do.
        if (send_control(w) != 0) outgoing.push_back((std::uint64_t{time} << 32) | end);
        consumed = 2;
        break;
      }
      case WordKind::PicSend:
        if (pic_send_carries_pic(w))
          actual.push_back(control_key(time + 1, IncomingControlStream::Pic, pic_value(w)));
        else
          actual.push_back(control_key(time + 1, IncomingControlStream::Xpic, pic_send_xpic_value(w)));
        // A PicSend always counts as outgoing, as in the full validation.
        outgoing.push_back((std::uint64_t{time} << 32) | end);
        break;
      case WordKind::ExplicitSend:
      case WordKind::OffsetSend:
        if (send_control(w) != 0) outgoing.push_back((std::uint64_t{time} << 32) | end);
        break;
      case WordKind::Other: return full_verdict();  // an unknown instruction
      default: break;
    }
    time = end;
    i += consumed;
  }
  // The horizon is the sum of all costs, compared exactly.
  if (time != schedule.horizon()) return full_verdict();

  std::vector<std::uint64_t>& expected = scratch.expected;
  expected.clear();
  // This uses the same stream mapping as validate_tile_program, so both paths expect the same
  // keys.
  for (const ReceiveEvent& event : schedule.receives()) {
    if (event.kind < kPairedPointerEvent)
      expected.push_back(control_key(event.cycle, IncomingControlStream::Xpic, xpic_value(event.word)));
    else
      expected.push_back(control_key(event.cycle, IncomingControlStream::Pic, pic_value(event.word)));
  }
  sort_keys(actual);
  sort_keys(expected);
  // Comparing the sorted keys checks the same multiset of timed controls as the tuple comparison.
  if (actual != expected) return full_verdict();

  // Sends in program order: sorted and disjoint, as the full validation relies on too.
  const auto start_of = [](std::uint64_t interval) { return static_cast<std::uint32_t>(interval >> 32); };
  const auto end_of = [](std::uint64_t interval) { return static_cast<std::uint32_t>(interval); };
  for (const ScheduledSenderRow& row : schedule.senders()) {
    // These are the row checks of validate_tile_program on packed keys, which stay ordered by
    // start because sends follow program order.
    auto it = std::partition_point(outgoing.begin(), outgoing.end(),
                                   [&](std::uint64_t interval) { return end_of(interval) <= row.payload_start; });
    if (it == outgoing.end() || start_of(*it) >= row.payload_end || start_of(*it) != row.payload_start)
      return full_verdict();
    std::uint32_t reached = end_of(*it);
    for (++it; it != outgoing.end() && start_of(*it) < row.payload_end; ++it) {
      if (start_of(*it) != reached) return full_verdict();
      reached = end_of(*it);
    }
    if (reached != row.payload_end) return full_verdict();
  }
  const auto& senders = schedule.senders();
  for (std::uint64_t interval : outgoing) {
    // Only the last row starting at or before the interval can hold it.
    auto after = std::upper_bound(senders.begin(), senders.end(), start_of(interval),
                                  [](std::uint32_t start, const ScheduledSenderRow& row) { return start < row.payload_start; });
    if (after == senders.begin() || end_of(interval) > std::prev(after)->payload_end) return full_verdict();
  }
  // Success builds no diagnostic, which is what keeps this path cheaper than the full validation.
  return {};
}

}  // namespace tessel_exchange::diagnostic
