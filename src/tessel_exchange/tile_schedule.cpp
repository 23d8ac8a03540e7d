#include "tessel_exchange/tile_schedule.hpp"

#include <algorithm>

#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/result.hpp"

namespace tessel_exchange {
namespace {

// Position of the first event of `kind` at `cycle`, if there is one.
std::optional<std::size_t> find_event(const std::vector<ReceiveEvent>& receives, std::uint32_t cycle,
                                      std::uint8_t kind) {
  for (auto it = first_event_from(receives, cycle); it != receives.end() && it->cycle == cycle; ++it) {
    if (it->kind == kind) return static_cast<std::size_t>(it - receives.begin());
  }
  return std::nullopt;
}

// The paired format start event of a row read at base 0.
const ReceiveEvent* format_start_event(const ReceiveRowTiming& timing) {
  if (!timing.paired_start) return nullptr;
  for (const ReceiveEvent& event : timing.events) {
    if (event.kind == kPairedFormatEvent && event.cycle == *timing.paired_start) return &event;
  }
  return nullptr;
}

}  // namespace

Result<std::size_t> TileProgramSchedule::check_sender(const SenderRowTiming& timing) const {
  const auto at = first_row_from(senders_, timing.payload_start);
  if (at != senders_.begin() && std::prev(at)->payload_end > timing.payload_start) {
    return schedule_error("overlapping outgoing messages");
  }
  if (at != senders_.end() && at->payload_start < timing.payload_end) {
    return schedule_error("overlapping outgoing messages");
  }
  // The initial send must run at least one cycle before a control can be folded into the message.
  const auto next_event = first_event_from(receives_, timing.payload_start);
  if (next_event != receives_.end() && next_event->cycle - timing.payload_start < 2) {
    return schedule_error("unencodable initial send control");
  }
  return static_cast<std::size_t>(at - senders_.begin());
}

void TileProgramSchedule::place_sender(const ExchangeRow& row, const SenderRowTiming& timing, std::size_t position,
                                       TileUndoRecord* undo) {
  invalidate_encoding();
  horizon_ = std::max(horizon_, timing.end);
  if (senders_.capacity() == 0) senders_.reserve(8);
  senders_.insert(senders_.begin() + static_cast<std::ptrdiff_t>(position),
                  ScheduledSenderRow{row, timing.payload_start, timing.payload_end});
  same_senders_ = std::min(same_senders_, position);
  if (undo != nullptr) undo->inserted_sender = position;
}

Result<void> TileProgramSchedule::append_sender_at(const ExchangeRow& row, std::uint32_t offset) {
  const SenderRowTiming timing = TESSEL_TRY(sender_row_timing(row, offset));
  const std::size_t position = TESSEL_TRY(check_sender(timing));
  place_sender(row, timing, position);
  return {};
}

Result<ReceiverPlacement> TileProgramSchedule::check_receiver(const ReceiveRowTiming& timing,
                                                             const ScheduledReceiverWindow& window,
                                                             std::uint32_t offset, std::uint32_t rows) const {
  const auto payload_bytes = support::checked_mul(rows, timing.paired ? 8 : 4);
  const auto end_address =
      payload_bytes ? support::checked_add(window.pointer_address, *payload_bytes) : std::nullopt;
  if (!end_address) return schedule_error("receive address overflow");

  if (open_stream_ &&
      (window.source_cycle < open_stream_->source_end || window.pointer_cycle < open_stream_->payload_end)) {
    return schedule_error("overlapping receive streams");
  }

  ReceiverPlacement placement;
  OpenReceiveStream& stream = placement.stream;
  if (const ReceiveEvent* format = format_start_event(timing)) {
    stream.has_format = 1;
    stream.format_value = pic_value_field(pic_value(format->word));
  }
  if (timing.paired_end) {
    // The window has already moved this cycle by the offset without overflow.
    stream.has_paired_end = 1;
    stream.paired_end = *timing.paired_end + offset;
  }
  stream.has_end_address = 1;
  stream.end_address = *end_address;
  stream.source_end = window.source_end;
  stream.payload_end = window.payload_end;
  stream.paired = timing.paired;
  placement.paired = timing.paired;
  return placement;
}

void TileProgramSchedule::place_receiver(const ScheduledReceiverWindow& window, const ReceiverPlacement& placement,
                                         TileUndoRecord* undo) {
  // Controls of the open stream that the new one takes over are not issued twice.
  std::optional<std::size_t> replaced_format_end;
  std::optional<std::size_t> replaced_teardown;
  if (open_stream_) {
    const OpenReceiveStream& open = *open_stream_;
    if (window.continues_paired && open.has_paired_end == 1) {
      replaced_format_end = find_event(receives_, open.paired_end, kPairedFormatEvent);
    }
    if (window.source_cycle == open.source_end) {
      if (!open.paired && !placement.paired) {
        replaced_teardown = find_event(receives_, open.source_end, kTeardownEvent);
      } else if (open.paired && placement.paired && window.continues_paired) {
        replaced_teardown = find_event(receives_, open.source_end, kPairedTeardownEvent);
      }
    }
  }
  // Every change below lies at or after `first_change`.
  std::size_t first_change = receives_.size();
  if (!window.events.empty()) {
    first_change = static_cast<std::size_t>(first_event_after(receives_, window.events[0].cycle) - receives_.cbegin());
  }
  if (replaced_format_end) first_change = std::min(first_change, *replaced_format_end);
  if (replaced_teardown) first_change = std::min(first_change, *replaced_teardown);
  if (undo != nullptr) {
    undo->receive_tail_from = first_change;
    undo->receive_tail.assign(receives_.begin() + static_cast<std::ptrdiff_t>(first_change), receives_.end());
  }

  invalidate_encoding();
  same_receives_ = std::min(same_receives_, first_change);
  // Removed in the order the open stream's controls are taken over: the format end, then the teardown.
  if (replaced_format_end) {
    receives_.erase(receives_.begin() + static_cast<std::ptrdiff_t>(*replaced_format_end));
    if (replaced_teardown && *replaced_teardown > *replaced_format_end) --*replaced_teardown;
  }
  if (replaced_teardown) receives_.erase(receives_.begin() + static_cast<std::ptrdiff_t>(*replaced_teardown));
  // Each window event goes after every event whose cycle is not above its own: a merge from the back
  // of the tile's events and the window's (sorted) events, where the window's go later on equal cycles.
  const std::size_t added = window.events.size();
  if (added > 0) {
    // Most tiles receive a few streams of three or four controls: room for them from the start.
    if (receives_.capacity() == 0) receives_.reserve(32);
    std::size_t placed = receives_.size();
    // The list grows by the window's events, which the merge below then moves into place.
    receives_.insert(receives_.end(), window.events.begin(), window.events.end());
    std::size_t out = receives_.size();
    std::size_t incoming = added;
    while (incoming > 0) {
      const ReceiveEvent& event = window.events[incoming - 1];
      if (placed > 0 && receives_[placed - 1].cycle > event.cycle) {
        receives_[--out] = receives_[--placed];
      } else {
        receives_[--out] = event;
        --incoming;
      }
    }
  }
  horizon_ = std::max(horizon_, window.window_end);
  open_stream_ = placement.stream;
}

Result<ScheduledReceiverWindow> TileProgramSchedule::append_receiver_at(const ExchangeRow& row, std::uint32_t offset,
                                                                        std::uint32_t rows) {
  const ReceiveRowTiming timing = TESSEL_TRY(receive_row_timing(row, 0));
  ScheduledReceiverWindow window = TESSEL_TRY(scheduled_receive_window(timing, offset, rows, open_stream_));
  const ReceiverPlacement placement = TESSEL_TRY(check_receiver(timing, window, offset, rows));
  place_receiver(window, placement);
  return window;
}

void TileProgramSchedule::reserve_as_partner(std::uint32_t sender_end) {
  invalidate_encoding();
  busy_until_ = std::max(busy_until_, sender_end);
  horizon_ = std::max(horizon_, sender_end);
}

Result<std::shared_ptr<const EncodedSchedule>> TileProgramSchedule::encoded() {
  if (encoded_) return encoded_;
  const encoding::EncodingResume resume{previous_.get(), same_senders_, same_receives_};
  // Built where it will stay: an encoding holds its last words and checkpoints inline.
  std::shared_ptr<EncodedSchedule> program = std::make_shared_for_overwrite<EncodedSchedule>();
  TESSEL_TRY(encoding::build_sorted_scheduled_program(senders_, receives_, horizon_, resume, *program));
  encoded_ = std::move(program);
  support::check_invariant(encoded_ != nullptr, "successful encoding was cached");
  return encoded_;
}

void TileProgramSchedule::invalidate_encoding() {
  if (!encoded_) return;
  // The rows and events are, at this moment, those the cached encoding was built from.
  previous_ = std::move(encoded_);
  encoded_.reset();
  same_senders_ = senders_.size();
  same_receives_ = receives_.size();
}

void TileProgramSchedule::start_undo_record(TileUndoRecord& record) {
  record.open_stream = open_stream_;
  // A change moves the cached encoding into the previous slot, dropping what was there: that goes to
  // the record instead. Without a cached encoding a change leaves the previous slot alone.
  record.encoded = encoded_.get();
  record.previous_kept = previous_.get();
  if (encoded_) record.previous = std::move(previous_);
  record.busy_until = busy_until_;
  record.horizon = horizon_;
  record.same_senders = same_senders_;
  record.same_receives = same_receives_;
  record.inserted_sender.reset();
  record.receive_tail_from.reset();
  record.receive_tail.clear();
}

void TileProgramSchedule::take_back(TileUndoRecord& record) {
  if (record.receive_tail_from) {
    receives_.resize(*record.receive_tail_from);
    receives_.insert(receives_.end(), record.receive_tail.begin(), record.receive_tail.end());
  }
  if (record.inserted_sender) senders_.erase(senders_.begin() + static_cast<std::ptrdiff_t>(*record.inserted_sender));
  open_stream_ = record.open_stream;
  if (record.encoded != nullptr) {
    // Either the change moved the cached encoding into the previous slot, or nothing invalidated it.
    if (previous_) {
      support::check_invariant(previous_.get() == record.encoded, "one change per undo record");
      encoded_ = std::move(previous_);
    }
    support::check_invariant(encoded_.get() == record.encoded, "undo record keeps the cached encoding");
    previous_ = std::move(record.previous);
  } else {
    support::check_invariant(previous_.get() == record.previous_kept, "one change per undo record");
    encoded_.reset();
  }
  record.encoded = nullptr;
  record.previous.reset();
  busy_until_ = record.busy_until;
  horizon_ = record.horizon;
  same_senders_ = record.same_senders;
  same_receives_ = record.same_receives;
  record.inserted_sender.reset();
  record.receive_tail_from.reset();
}

}  // namespace tessel_exchange
