#include "tessel_exchange/encoding/program.hpp"

#include <algorithm>
#include <optional>

#include "support/result.hpp"

namespace tessel_exchange::encoding {
namespace {

bool g_resumption_enabled = true;

bool by_payload_start(const ScheduledSenderRow& a, const ScheduledSenderRow& b) {
  return a.payload_start < b.payload_start;
}
bool by_cycle(const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycle < b.cycle; }

// Position in the timeline from which encoding continues.
struct EncodingCursor {
  std::uint32_t time = 0;
  std::size_t sender_index = 0;
  std::size_t receive_index = 0;
};

// Whether encoding from `checkpoint` gives what a full encoding of the new rows and events gives at
// that point. The caller has checked that the checkpoint lies within the unchanged rows and events.
bool checkpoint_still_holds(const Checkpoint& checkpoint, std::span<const ScheduledSenderRow> senders,
                            std::span<const ReceiveEvent> receives, std::uint32_t horizon) {
  // The encoding stretch the checkpoint lies in ends at the next row's payload start.
  const std::uint32_t bound =
      checkpoint.sender_index < senders.size() ? senders[checkpoint.sender_index].payload_start : horizon;
  if (checkpoint.cycle > bound) return false;
  const ReceiveEvent* following =
      checkpoint.receive_index < receives.size() ? &receives[checkpoint.receive_index] : nullptr;
  if (following != nullptr && following->cycle <= checkpoint.cycle) return false;
  if (checkpoint.receive_index > 0 && receives[checkpoint.receive_index - 1].cycle >= bound) return false;
  if (checkpoint.pair == 1) {
    // A control-only PicPair stretches up to the next control or the stretch end: that limit must
    // not have moved. A control at the stretch end itself is still issued within the stretch (before
    // the row that starts there), so it bounds the PicPair too.
    std::uint32_t limit = bound;
    if (following != nullptr && following->cycle <= bound) limit = following->cycle == 0 ? 0 : following->cycle - 1;
    if (checkpoint.limit != limit) return false;
  }
  return true;
}

// Takes over the prefix of `resume.previous` up to its latest checkpoint that still holds for the new
// rows and events. Checkpoints are recorded in timeline order, so their row and event counts never
// decrease: those within the unchanged rows and events form a prefix, found by binary search.
std::optional<EncodingCursor> resume_from(const EncodingResume& resume, std::span<const ScheduledSenderRow> senders,
                                          std::span<const ReceiveEvent> receives, std::uint32_t horizon,
                                          EncodedSchedule& next) {
  const EncodedSchedule& previous = *resume.previous;
  const CheckpointList& checkpoints = previous.checkpoints;
  std::size_t low = 0;
  std::size_t high = checkpoints.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const Checkpoint& checkpoint = checkpoints[middle];
    if (checkpoint.sender_index <= resume.same_senders && checkpoint.receive_index <= resume.same_receives) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  for (std::size_t index = low; index-- > 0;) {
    const Checkpoint& checkpoint = checkpoints[index];
    if (!checkpoint_still_holds(checkpoint, senders, receives, horizon)) continue;
    next.words.assign_prefix(previous.words, checkpoint.word_count);
    next.checkpoints.assign_prefix(checkpoints, index + 1);
    return EncodingCursor{checkpoint.cycle, checkpoint.sender_index, checkpoint.receive_index};
  }
  return std::nullopt;
}

// End of the events from `begin` on whose cycle is not above `cycle`.
std::size_t events_through(std::span<const ReceiveEvent> receives, std::size_t begin, std::uint32_t cycle) {
  std::size_t end = begin;
  while (end < receives.size() && receives[end].cycle <= cycle) ++end;
  return end;
}

}  // namespace

void set_resumption_enabled(bool enabled) { g_resumption_enabled = enabled; }
bool resumption_enabled() { return g_resumption_enabled; }

Result<EncodedSchedule> build_scheduled_program(std::span<const ScheduledSenderRow> senders,
                                                std::span<const ReceiveEvent> receives, std::uint32_t horizon,
                                                const EncodingResume& resume) {
  std::vector<ScheduledSenderRow> sorted_senders;
  std::vector<ReceiveEvent> sorted_receives;
  if (!std::is_sorted(senders.begin(), senders.end(), by_payload_start)) {
    sorted_senders.assign(senders.begin(), senders.end());
    std::stable_sort(sorted_senders.begin(), sorted_senders.end(), by_payload_start);
    senders = sorted_senders;
  }
  if (!std::is_sorted(receives.begin(), receives.end(), by_cycle)) {
    sorted_receives.assign(receives.begin(), receives.end());
    std::stable_sort(sorted_receives.begin(), sorted_receives.end(), by_cycle);
    receives = sorted_receives;
  }
  EncodedSchedule result;
  TESSEL_TRY(build_sorted_scheduled_program(senders, receives, horizon, resume, result));
  return result;
}

Result<void> build_sorted_scheduled_program(std::span<const ScheduledSenderRow> senders,
                                            std::span<const ReceiveEvent> receives, std::uint32_t horizon,
                                            const EncodingResume& resume, EncodedSchedule& result) {
  const bool resuming = resume.previous != nullptr && g_resumption_enabled;
  // Leading rows and events unchanged since the previous encoding were checked when it was built:
  // only the rest needs a look.
  const std::size_t same_senders = resuming ? std::min(resume.same_senders, senders.size()) : 0;
  const std::size_t same_receives = resuming ? std::min(resume.same_receives, receives.size()) : 0;
  for (std::size_t index = std::max<std::size_t>(same_senders, 1); index < senders.size(); ++index) {
    if (senders[index].payload_start < senders[index - 1].payload_end) {
      return std::unexpected(ExchangeError::schedule("overlapping outgoing messages"));
    }
  }
  // Recheck from the start of the group that holds the last unchanged event.
  std::size_t unchecked = same_receives > 0 ? same_receives - 1 : 0;
  while (unchecked > 0 && receives[unchecked - 1].cycle == receives[unchecked].cycle) --unchecked;
  TESSEL_TRY(check_simultaneous_receive_controls(receives.subspan(unchecked)));

  EncodingCursor cursor;
  if (resuming) {
    const EncodingResume bounded{resume.previous, same_senders, same_receives};
    const std::optional<EncodingCursor> resumed = resume_from(bounded, senders, receives, horizon, result);
    if (resumed) cursor = *resumed;
  }

  ProgramWords& words = result.words;
  for (std::size_t row_index = cursor.sender_index; row_index < senders.size(); ++row_index) {
    const ScheduledSenderRow& row = senders[row_index];
    const std::size_t before_row = events_through(receives, cursor.receive_index, row.payload_start);
    TESSEL_TRY(append_receive_events_record(
        words, cursor.time, receives.subspan(cursor.receive_index, before_row - cursor.receive_index),
        row.payload_start, true, CheckpointSink{&result.checkpoints, row_index, cursor.receive_index}));
    const std::size_t in_row = events_through(receives, before_row, row.payload_end);
    TESSEL_TRY(append_sender_message(words, cursor.time, row, receives.subspan(before_row, in_row - before_row)));
    cursor.receive_index = in_row;
    result.checkpoints.push_back(make_checkpoint(false, 0, row_index + 1, in_row, words.size(), cursor.time));
  }
  TESSEL_TRY(append_receive_events_record(words, cursor.time, receives.subspan(cursor.receive_index), horizon, true,
                                          CheckpointSink{&result.checkpoints, senders.size(), cursor.receive_index}));
  words.push_back(kReturnWord);
  return {};
}

}  // namespace tessel_exchange::encoding
