/*
 * Places transfers onto the tiles of one exchange phase and turns the tiles' schedules into
 * program words. The offset searches (`earliest_transfer_offset`,
 * `earliest_transfer_offset_deferred`) raise a candidate offset until the sender row, the partners
 * and every receiver window fit; `trial_encoding` then checks that the affected tiles still
 * encode, and `append_transfer_at` commits the transfer. Several caches live in the builder and
 * must stay in step with the tiles: the sender row's relative timing, per-position receiver row
 * timings and window shapes, `windows_` accepted at one offset, and the last trial's encodings. An
 * append invalidates the windows, and it adopts the trial encodings only when it repeats the
 * trial's exact transfer. `finish` encodes and checks every tile that has a horizon.
 */
#include "tessel_exchange/phase_builder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "support/checked.hpp"
#include "support/result.hpp"
#include "tessel_exchange/diagnostic/tile_validation.hpp"

namespace tessel_exchange {

namespace {

// Checks that there is one receiver row per receiver and that the sender tile exists; receiver
// tile numbers are range-checked later, where each one is used.
[[nodiscard]] Result<void> check_receivers(const PhaseProgramBuilder& builder, std::uint16_t sender,
                                           std::span<const std::uint16_t> receivers, const ExchangeRoute& route) {
  if (receivers.size() != route.receiver_rows.size()) return schedule_error("receiver row count");
  if (sender >= builder.tile_count()) return std::unexpected(ExchangeError::tile(sender));
  return {};
}

// Whether appending the window removes the tile's event `existing`: the open stream's format end when
// the window continues its paired stream, and its teardown when the new source starts where the old
// one ends.
bool replaced_by_window(const std::optional<OpenReceiveStream>& open, const ScheduledReceiverWindow& window,
                        bool row_paired, const ReceiveEvent& existing) {
  // Without an open stream, no existing event can be superseded.
  if (!open) return false;
  // A window that continues a paired stream supersedes that stream's paired format event at
  // `paired_end`.
  if (window.continues_paired && open->has_paired_end == 1 && existing.cycle == open->paired_end &&
      existing.kind == kPairedFormatEvent)
    return true;
  // Every other replacement needs the new source to start exactly where the old one ends, and it
  // touches only the event at that cycle.
  if (window.source_cycle != open->source_end || existing.cycle != open->source_end) return false;
  if (!open->paired && !row_paired) return existing.kind == kTeardownEvent;
  // Mixed pairing (an open paired stream with an unpaired row, or the reverse) replaces nothing
  // and falls through to false.
  if (open->paired && row_paired && window.continues_paired) return existing.kind == kPairedTeardownEvent;
  return false;
}

// A window fits when each of its events either supersedes an event on its cycle or may share the
// cycle with it, and none lands on a sender row's payload start or the cycle after it. An empty
// window always fits.
bool window_fits(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window, bool row_paired) {
  if (window.events.empty()) return true;
  // The window's events are sorted: one pass over the tile's events and rows from the first cycle on.
  const auto& receives = tile.receives();
  const auto& senders = tile.senders();
  const std::uint32_t first_cycle = window.events[0].cycle;
  auto placed = first_event_from(receives, first_cycle);
  // The row scan starts one cycle before the first event, clamped at zero, so that a row starting
  // just before it is not skipped.
  auto row = first_row_from(senders, first_cycle - std::min<std::uint32_t>(first_cycle, 1));
  for (const ReceiveEvent& event : window.events) {
    while (placed != receives.end() && placed->cycle < event.cycle) ++placed;
    // `placed` and `row` only move forward, because the window's events are sorted; each tile
    // entry is passed over at most once per call.
    for (auto it = placed; it != receives.end() && it->cycle == event.cycle; ++it)
      if (!replaced_by_window(tile.open_stream(), window, row_paired, *it) && !may_share_cycle(event.kind, it->kind))
        return false;
    // No control at a send's first cycle or the one after it.
    const std::uint32_t earliest_start = event.cycle - std::min<std::uint32_t>(event.cycle, 1);
    while (row != senders.end() && row->payload_start < earliest_start) ++row;
    // Example: an event at cycle 10 gives earliest_start 9, so rows starting at 9 or 10 reject it
    // and a row starting at 11 ends the scan.
    for (auto it = row; it != senders.end() && it->payload_start <= event.cycle; ++it)
      if (it->payload_start == event.cycle || it->payload_start + 1 == event.cycle) return false;
  }
  return true;
}

// Bytewise equality over the whole row object; it decides whether a cached timing still belongs to
// a row.
bool same_row(const ExchangeRow& a, const ExchangeRow& b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; }

// Steps a receive offset by one, failing at the largest value instead of wrapping to zero.
[[nodiscard]] Result<std::uint32_t> next_offset(std::uint32_t offset) {
  if (offset == std::numeric_limits<std::uint32_t>::max()) return schedule_error("receive offset overflow");
  return offset + 1;
}

}  // namespace

PhaseProgramBuilder PhaseProgramBuilder::create(std::uint16_t tile_count) { return PhaseProgramBuilder(tile_count); }

// The budget is held through a shared atomic, so every holder of the pointer draws from one count;
// `charge_validation` decrements it.
PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

// The phase length so far: the largest tile horizon, or zero without tiles.
std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t cycles = 0;
  for (const TileProgramSchedule& tile : tiles_) cycles = std::max(cycles, tile.horizon());
  return cycles;
}

// Fills `timing` with the sender row's cycles at `offset` and each receiver's pointer, payload end
// and window end; `timing.end` is the latest of the sender end and all window ends. `sending`
// receives the sender timing for the caller's placement.
Result<void> PhaseProgramBuilder::timing_with_windows(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                     const ExchangeRoute& route, std::uint32_t offset,
                                                     std::uint32_t rows, PhaseTransferTiming& timing,
                                                     SenderRowTiming& sending) const {
  TESSEL_TRY(check_receivers(*this, sender, receivers, route));
  // Adopting the rows first clears the window flag when any receiver row changed, so
  // `windows_known` below cannot reuse windows built for other rows.
  adopt_receiver_rows(route);
  sending = TESSEL_TRY(sender_timing(route.sender_row, offset));
  // Clearing rather than replacing keeps the vectors' capacity when a caller reuses one timing
  // object.
  timing.receive_starts.clear();
  timing.receive_payload_ends.clear();
  timing.receive_ends.clear();
  timing.receive_starts.reserve(receivers.size());
  timing.receive_payload_ends.reserve(receivers.size());
  timing.receive_ends.reserve(receivers.size());
  timing.sender_payload_start = sending.payload_start;
  timing.sender_payload_end = sending.payload_end;
  timing.sender_end = sending.end;
  timing.end = sending.end;
  // The offset search leaves the windows it accepted; asked about the same offset before any tile
  // changed, they are the windows of this timing.
  const bool known = windows_known(receivers, offset, rows);
  if (!known) {
    // The flag is dropped before `windows_` is overwritten, so a failure partway through leaves no
    // windows that claim to match.
    windows_known_ = false;
    windows_.resize(receivers.size());
  }
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    ScheduledReceiverWindow& window = windows_[k];
    if (!known) {
      // Known windows came from the same receiver list, which passed this check when they were
      // built.
      if (receivers[k] >= tiles_.size()) return std::unexpected(ExchangeError::tile(receivers[k]));
      TESSEL_TRY(receiver_row_timing(k));
      TESSEL_TRY(receiver_window(k, offset, rows, tiles_[receivers[k]].open_stream(), window));
    }
    timing.receive_starts.push_back(window.pointer_cycle);
    timing.receive_payload_ends.push_back(window.payload_end);
    timing.receive_ends.push_back(window.window_end);
    timing.end = std::max(timing.end, window.window_end);
  }
  // Recorded only after every receiver's window succeeded.
  if (!known) remember_windows(receivers, offset, rows);
  return {};
}

// True only while the flag holds and the offset, row count and receiver list equal those recorded
// by `remember_windows`; appends and row changes clear the flag.
bool PhaseProgramBuilder::windows_known(std::span<const std::uint16_t> receivers, std::uint32_t offset,
                                        std::uint32_t rows) const {
  return windows_known_ && windows_offset_ == offset && windows_rows_ == rows &&
         std::equal(receivers.begin(), receivers.end(), windows_receivers_.begin(), windows_receivers_.end());
}

void PhaseProgramBuilder::remember_windows(std::span<const std::uint16_t> receivers, std::uint32_t offset,
                                           std::uint32_t rows) const {
  windows_known_ = true;
  windows_offset_ = offset;
  windows_rows_ = rows;
  windows_receivers_.assign(receivers.begin(), receivers.end());
}

// Convenience form that returns a fresh timing.
Result<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(std::uint16_t sender,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    const ExchangeRoute& route, std::uint32_t offset,
                                                                    std::uint32_t rows) const {
  PhaseTransferTiming timing;
  TESSEL_TRY(transfer_timing_at(sender, receivers, route, offset, rows, timing));
  return timing;
}

Result<void> PhaseProgramBuilder::transfer_timing_at(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                     const ExchangeRoute& route, std::uint32_t offset,
                                                     std::uint32_t rows, PhaseTransferTiming& timing) const {
  SenderRowTiming sending;
  return timing_with_windows(sender, receivers, route, offset, rows, timing, sending);
}

// Reads the row once at offset 0 and caches that relative timing, then shifts it by `offset`.
// Example: a relative {payload_start 3, payload_end 10, end 12} at offset 100 gives {103, 110,
// 112}.
Result<SenderRowTiming> PhaseProgramBuilder::sender_timing(const ExchangeRow& row, std::uint32_t offset) const {
  KnownSenderTiming& known = sender_timing_;
  if (!known.known || !same_row(known.row, row)) {
    known.known = false;
    const Result<SenderRowTiming> relative = sender_row_timing(row, 0);
    // A row that cannot be read is read again at the offset, for the error it gives there.
    if (!relative) return sender_row_timing(row, offset);
    known.timing = *relative;
    known.row = row;
    known.known = true;
  }
  // Cycles only grow along the row: it fits at the offset exactly when its end does.
  const SenderRowTiming& relative = known.timing;
  // `end` is the largest of the three cycles, so this one check covers all of them.
  if (relative.end > UINT32_MAX - offset) return schedule_error("sender event horizon overflow");
  return SenderRowTiming{relative.payload_start + offset, relative.payload_end + offset, relative.end + offset};
}

// Grows the per-position cache to the route's receiver count and never shrinks it. Each position
// whose row differs loses its timing and invalidates the accepted windows.
void PhaseProgramBuilder::adopt_receiver_rows(const ExchangeRoute& route) const {
  if (row_timings_.size() < route.receiver_rows.size()) row_timings_.resize(route.receiver_rows.size());
  for (std::size_t k = 0; k < route.receiver_rows.size(); ++k) {
    KnownRowTiming& known = row_timings_[k];
    if (same_row(known.row, route.receiver_rows[k])) continue;
    known.known = false;
    known.row = route.receiver_rows[k];
    windows_known_ = false;
  }
}

// Reads a receiver row's timing at offset 0 on first use and derives its facts; shapes laid out
// from an older timing are discarded. The pointer refers into `row_timings_` and is invalidated
// when `adopt_receiver_rows` resizes it.
Result<const ReceiveRowTiming*> PhaseProgramBuilder::receiver_row_timing(std::size_t position) const {
  KnownRowTiming& known = row_timings_[position];
  if (!known.known) {
    TESSEL_TRY(read_receive_row_timing(known.row, 0, known.timing));
    known.facts = receive_row_facts(known.timing);
    known.known = true;
    known.shape_known = {};
  }
  return &known.timing;
}

// Computes the window's cycles at `offset` for the tile's open stream, then places events from a
// layout cached per row count and continuation kind.
Result<void> PhaseProgramBuilder::receiver_window(std::size_t position, std::uint32_t offset, std::uint32_t rows,
                                                  const std::optional<OpenReceiveStream>& open,
                                                  ScheduledReceiverWindow& window) const {
  KnownRowTiming& known = row_timings_[position];
  const StreamContinuation continuation =
      TESSEL_TRY(receive_window_cycles(known.timing, known.facts, offset, rows, open, window));
  // Shapes depend on the row count: a different count discards all four.
  if (known.shape_rows != rows) {
    known.shape_rows = rows;
    known.shape_known = {};
  }
  // Indexes the four continuation kinds: paired counts 2 and ordinary counts 1, so a paired
  // continuation that is not ordinary uses shape 2.
  const std::size_t variant = (continuation.paired ? 2 : 0) + (continuation.ordinary ? 1 : 0);
  if (!known.shape_known[variant]) {
    lay_out_receive_window(known.timing, rows, continuation, known.shapes[variant]);
    known.shape_known[variant] = true;
  }
  return place_window_events(known.shapes[variant], offset, window);
}

// Finds the smallest offset from `candidate` at which sender, partners and receivers all fit, by
// rounds. Each round raises the offset through the sender, then the partners, then every receiver.
// When no receiver raised it, the round's start is the answer; otherwise a new round starts from
// the raised offset, because the sender and partners must be rechecked there.
Result<std::uint32_t> PhaseProgramBuilder::constrained_offset(std::uint16_t sender,
                                                              std::span<const std::uint16_t> partners,
                                                              std::span<const std::uint16_t> receivers,
                                                              std::uint32_t rows,
                                                              std::uint32_t candidate, std::uint32_t payload_start,
                                                              std::uint32_t payload_end) const {
  const TileProgramSchedule& source = tiles_[sender];
  std::uint32_t round_start = candidate;
  windows_known_ = false;
  windows_.resize(receivers.size());
  // Clearing the acceptance records makes every receiver window computed afresh in the first
  // round.
  window_accepted_at_.assign(receivers.size(), std::nullopt);
  for (;;) {
    // The sender's payload must fit between its placed rows, not next to a control.
    std::uint32_t sender_offset =
        std::max(round_start, source.busy_until() > payload_start ? source.busy_until() - payload_start : 0);
    for (;;) {
      const auto start = support::checked_add(sender_offset, payload_start);
      const auto end = support::checked_add(sender_offset, payload_end);
      if (!start || !end) return schedule_error("send offset overflow");
      const auto& senders = source.senders();
      auto row = first_row_ending_after(senders, *start);
      // The first row ending after the payload start overlaps when it starts before the payload
      // ends; the offset jumps so that the payload starts where that row's payload ends.
      if (row != senders.end() && row->payload_start < *end) {
        // A row ending before the relative payload start would need a negative offset.
        if (row->payload_end < payload_start) return schedule_error("send offset order");
        sender_offset = row->payload_end - payload_start;
        continue;
      }
      const auto& receives = source.receives();
      auto next = first_event_from(receives, *start);
      // A control at the payload's first cycle or the next one blocks the send, as `window_fits`
      // also requires; the offset moves one cycle and the row checks run again.
      if (next != source.receives().end() && next->cycle - *start < 2) {
        if (sender_offset == std::numeric_limits<std::uint32_t>::max()) return schedule_error("send offset overflow");
        ++sender_offset;
        continue;
      }
      break;
    }

    std::uint32_t partner_offset = sender_offset;
    for (std::uint16_t partner : partners) {
      if (partner >= tiles_.size()) return std::unexpected(ExchangeError::tile(partner));
      const TileProgramSchedule& tile = tiles_[partner];
      // Each partner must be free, and past its last sent payload, by the offset itself.
      partner_offset = std::max(partner_offset, tile.busy_until());
      if (!tile.senders().empty()) partner_offset = std::max(partner_offset, tile.senders().back().payload_end);
    }

    std::uint32_t receiver_offset = partner_offset;
    for (std::size_t k = 0; k < receivers.size(); ++k) {
      if (receivers[k] >= tiles_.size()) return std::unexpected(ExchangeError::tile(receivers[k]));
      const TileProgramSchedule& tile = tiles_[receivers[k]];
      const ReceiveRowTiming& timing = *TESSEL_TRY(receiver_row_timing(k));
      // With a stream still open on the tile, the new window's source may not start before the old
      // source ends, nor its pointer before the old payload ends.
      if (const auto& open = tile.open_stream()) {
        const std::optional<std::uint32_t> source_cycle = timing.source ? timing.source : timing.paired_start;
        if (!source_cycle) return schedule_error("receive source timing");
        if (!timing.pointer) return schedule_error("receive pointer event");
        const auto raise = [&receiver_offset](std::uint32_t wanted, std::uint32_t relative) {
          // Raises only when the wanted cycle lies beyond the relative one: open source_end 200
          // and source cycle 30 give an offset of at least 170.
          if (wanted > relative) receiver_offset = std::max(receiver_offset, wanted - relative);
        };
        raise(open->source_end, *source_cycle);
        raise(open->payload_end, *timing.pointer);
        // An unpaired open stream also holds a paired row's paired start until its payload ends.
        if (!open->paired && timing.paired_start) raise(open->payload_end, *timing.paired_start);
      }
      // A window accepted at this offset in an earlier round is accepted again: nothing it depends on
      // (row, tile, offset, rows) changed since.
      if (window_accepted_at_[k] == receiver_offset) continue;
      ScheduledReceiverWindow& window = windows_[k];
      // Steps one cycle at a time until the window fits; `next_offset` ends the search at the
      // largest offset.
      for (;;) {
        TESSEL_TRY(receiver_window(k, receiver_offset, rows, tile.open_stream(), window));
        if (window_fits(tile, window, timing.paired)) break;
        receiver_offset = TESSEL_TRY(next_offset(receiver_offset));
      }
      window_accepted_at_[k] = receiver_offset;
    }
    if (receiver_offset == round_start) {
      // The offset never rose in this round: every receiver's window was accepted at it.
      remember_windows(receivers, round_start, rows);
      return round_start;
    }
    round_start = receiver_offset;
  }
}

// The offset search alone, without the trial encoding or budget charge, so it can run on a const
// builder.
Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> partners, std::span<const std::uint16_t> receivers,
    const ExchangeRoute& route, std::uint32_t rows, std::uint32_t first_allowed) const {
  TESSEL_TRY(check_receivers(*this, sender, receivers, route));
  adopt_receiver_rows(route);
  const SenderRowTiming relative = TESSEL_TRY(sender_timing(route.sender_row, 0));
  return constrained_offset(sender, partners, receivers, rows, first_allowed, relative.payload_start,
                            relative.payload_end);
}

// Charges one unit per sender row and receive event, plus one, for the sender tile and each
// receiver tile, saturating at the largest value. Without a budget nothing is charged. The
// compare-exchange loop reloads `remaining` on each failure, so the budget is rechecked against
// the current count and never goes below zero.
Result<void> PhaseProgramBuilder::charge_validation(std::uint16_t sender,
                                                    std::span<const std::uint16_t> receivers) const {
  if (!validation_budget_) return {};
  std::uint64_t cost = 0;
  const auto add_tile = [&](std::uint16_t tile) {
    const std::uint64_t entries = tiles_[tile].senders().size() + tiles_[tile].receives().size() + 1;
    cost = cost > std::numeric_limits<std::uint64_t>::max() - entries ? std::numeric_limits<std::uint64_t>::max()
                                                                       : cost + entries;
  };
  add_tile(sender);
  for (std::uint16_t receiver : receivers) add_tile(receiver);
  std::uint64_t remaining = validation_budget_->load();
  do {
    if (remaining < cost) return std::unexpected(ExchangeError::validation_budget_exceeded());
  } while (!validation_budget_->compare_exchange_weak(remaining, remaining - cost));
  return {};
}

// Places the sender row on its tile, encodes it, then for each receiver places its window, encodes
// and takes it back; the sender row is taken back last. Each return after `place_sender` first
// takes the row back, so the tiles end as they started and only the encodings remain in
// `last_trial_`.
Result<void> PhaseProgramBuilder::trial_encoding(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                 const ExchangeRoute& route, std::uint32_t offset, std::uint32_t rows) {
  last_trial_.valid = false;
  // The tiles keep a successful encoding cached, so that each trial resumes from it.
  TileProgramSchedule& sending = tiles_[sender];
  (void)sending.encoded();
  const SenderRowTiming timing = TESSEL_TRY(in_tile(sender_timing(route.sender_row, offset), sender));
  const std::size_t position = TESSEL_TRY(in_tile(sending.check_sender(timing), sender));
  sending.start_undo_record(sender_undo_);
  sending.place_sender(route.sender_row, timing, position, &sender_undo_);
  auto sender_encoding = sending.encoded();
  if (!sender_encoding) {
    sending.take_back(sender_undo_);
    return std::unexpected(sender_encoding.error().in_tile(sender));
  }
  last_trial_.encodings.clear();
  last_trial_.encodings.push_back(std::move(*sender_encoding));

  // Each receiver is tried on its tile as it is, or, for the sender's own tile, with the sender row
  // (which leaves the tile's open stream, and so the window, as it was).
  const bool windows_at_offset = windows_known(receivers, offset, rows);
  bool loopback = false;
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    const std::uint16_t receiver = receivers[k];
    loopback = loopback || receiver == sender;
    TileProgramSchedule& receiving = tiles_[receiver];
    // The sender's tile was already encoded before its row was placed.
    if (receiver != sender) (void)receiving.encoded();
    Result<std::shared_ptr<const EncodedSchedule>> encoding = [&]() -> Result<std::shared_ptr<const EncodedSchedule>> {
      const ReceiveRowTiming& row = *TESSEL_TRY(receiver_row_timing(k));
      const ScheduledReceiverWindow* known_window = windows_at_offset ? &windows_[k] : nullptr;
      if (known_window == nullptr) {
        TESSEL_TRY(receiver_window(k, offset, rows, receiving.open_stream(), scratch_window_));
        known_window = &scratch_window_;
      }
      const ScheduledReceiverWindow& window = *known_window;
      const ReceiverPlacement placement = TESSEL_TRY(receiving.check_receiver(row, window, offset, rows));
      receiving.start_undo_record(receiver_undo_);
      receiving.place_receiver(window, placement, &receiver_undo_);
      auto result = receiving.encoded();
      receiving.take_back(receiver_undo_);
      return result;
    }();
    if (!encoding) {
      sending.take_back(sender_undo_);
      return std::unexpected(encoding.error().in_tile(receiver));
    }
    // Encoding k+1 belongs to receiver k; the sender's encoding is first.
    last_trial_.encodings.push_back(std::move(*encoding));
  }
  sending.take_back(sender_undo_);
  // A loopback tile's trial builds on the sender row's trial, which an append does not reproduce: its
  // encodings are not kept, so that every installed encoding is the one the append yields.
  if (!loopback) {
    last_trial_.valid = true;
    last_trial_.sender = sender;
    last_trial_.receivers.assign(receivers.begin(), receivers.end());
    last_trial_.route = route;
    last_trial_.offset = offset;
    last_trial_.rows = rows;
  }
  return {};
}

// True only for the transfer of the last kept trial: same sender, receivers in the same order,
// route, offset and rows.
bool PhaseProgramBuilder::trial_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                        const ExchangeRoute& route, std::uint32_t offset, std::uint32_t rows) const {
  const TrialEncodings& trial = last_trial_;
  return trial.valid && trial.sender == sender && trial.offset == offset && trial.rows == rows &&
         std::equal(receivers.begin(), receivers.end(), trial.receivers.begin(), trial.receivers.end()) &&
         trial.route == route;
}

// Searches offsets, charges the budget and runs a trial encoding at each candidate. Only an
// instruction alignment failure moves on to the next offset; every other error is returned. Each
// attempt is charged again.
Result<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(std::uint16_t sender,
                                                                    std::span<const std::uint16_t> partners,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    const ExchangeRoute& route, std::uint32_t rows,
                                                                    std::uint32_t first_allowed) {
  TESSEL_TRY(check_receivers(*this, sender, receivers, route));
  adopt_receiver_rows(route);
  const SenderRowTiming relative = TESSEL_TRY(sender_timing(route.sender_row, 0));
  std::uint32_t offset = first_allowed;
  for (;;) {
    offset = TESSEL_TRY(
        constrained_offset(sender, partners, receivers, rows, offset, relative.payload_start, relative.payload_end));
    TESSEL_TRY(charge_validation(sender, receivers));
    auto trial = trial_encoding(sender, receivers, route, offset, rows);
    if (trial) return offset;
    if (!trial.error().is_schedule("SENDPICP instruction alignment")) return std::unexpected(trial.error());
    offset = TESSEL_TRY(next_offset(offset));
  }
}

Result<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(std::uint16_t sender,
                                                                    std::span<const std::uint16_t> partners,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    const ExchangeRoute& route, std::uint32_t offset,
                                                                    std::uint32_t rows) {
  PhaseTransferTiming timing;
  TESSEL_TRY(append_transfer_at(sender, partners, receivers, route, offset, rows, timing));
  return timing;
}

// Checks everything first, then places the sender row, reserves the partners and places the
// receiver windows. A failed check leaves every tile unchanged.
Result<void> PhaseProgramBuilder::append_transfer_at(std::uint16_t sender, std::span<const std::uint16_t> partners,
                                                     std::span<const std::uint16_t> receivers,
                                                     const ExchangeRoute& route, std::uint32_t offset,
                                                     std::uint32_t rows, PhaseTransferTiming& timing) {
  // A trial encoding only prepares the append that directly follows it: its encodings are those of
  // the tiles after appending the same transfer at the same offset.
  const bool from_trial = trial_matches(sender, receivers, route, offset, rows);
  // Any earlier trial is consumed here, whether or not the append succeeds.
  last_trial_.valid = false;
  SenderRowTiming sending;
  TESSEL_TRY(timing_with_windows(sender, receivers, route, offset, rows, timing, sending));
  TESSEL_TRY(check_receivers(*this, sender, receivers, route));

  // Every check comes before the first change, in the order in which the tiles are changed.
  const std::size_t sender_position = TESSEL_TRY(in_tile(tiles_[sender].check_sender(sending), sender));
  for (std::size_t p = 0; p < partners.size(); ++p) {
    const std::uint16_t partner = partners[p];
    // A partner may not be the sender, one of the receivers, or an earlier partner.
    if (partner == sender || std::find(receivers.begin(), receivers.end(), partner) != receivers.end() ||
        std::find(partners.begin(), partners.begin() + static_cast<std::ptrdiff_t>(p), partner) !=
            partners.begin() + static_cast<std::ptrdiff_t>(p))
      return std::unexpected(ExchangeError::duplicate_tile());
    if (partner >= tiles_.size()) return std::unexpected(ExchangeError::tile(partner));
  }
  // Receivers met so far are marked in a per-tile table, with a new mark value per call.
  if (receiver_marks_.size() != tiles_.size() || receiver_mark_ == UINT32_MAX) {
    receiver_marks_.assign(tiles_.size(), 0);
    receiver_mark_ = 0;
  }
  const std::uint32_t mark = ++receiver_mark_;
  receiver_placements_.resize(receivers.size());
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    const std::uint16_t receiver = receivers[k];
    if (receiver_marks_[receiver] == mark) return std::unexpected(ExchangeError::duplicate_tile());
    receiver_marks_[receiver] = mark;
    // A receiver may be the sender itself, for loopback, but never a partner.
    if (receiver != sender && std::find(partners.begin(), partners.end(), receiver) != partners.end())
      return std::unexpected(ExchangeError::duplicate_tile());
    // The sender row leaves the sender's open stream as it is, so its tile is checked as it stands.
    const ReceiveRowTiming& row = *TESSEL_TRY(in_tile(receiver_row_timing(k), receiver));
    // Checks against the windows that `timing_with_windows` just filled or reused for this offset.
    receiver_placements_[k] =
        TESSEL_TRY(in_tile(tiles_[receiver].check_receiver(row, windows_[k], offset, rows), receiver));
  }

  // The tiles change now, so windows accepted for their old state must not be reused.
  windows_known_ = false;
  tiles_[sender].place_sender(route.sender_row, sending, sender_position);
  // Partners stay busy until the sender's row ends.
  for (std::uint16_t partner : partners) tiles_[partner].reserve_as_partner(timing.sender_end);
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    tiles_[receivers[k]].place_receiver(windows_[k], receiver_placements_[k]);
  }
  if (from_trial) {
    // The trial placed exactly this transfer on tiles that have not changed since, so its
    // encodings are those of the tiles now.
    tiles_[sender].adopt_encoding(last_trial_.encodings[0]);
    for (std::size_t k = 0; k < receivers.size(); ++k) tiles_[receivers[k]].adopt_encoding(last_trial_.encodings[1 + k]);
  }
  return {};
}

// Records each tile's horizon and the largest as the phase horizon. A tile with horizon zero keeps
// an empty program; every other tile is encoded and its words are checked against its schedule,
// with one scratch shared across tiles. Errors carry the tile as context.
Result<PhasePrograms> PhaseProgramBuilder::finish() {
  PhasePrograms out;
  out.tile_horizons.reserve(tiles_.size());
  for (const TileProgramSchedule& tile : tiles_) {
    out.tile_horizons.push_back(tile.horizon());
    out.horizon = std::max(out.horizon, tile.horizon());
  }
  out.programs.resize(tiles_.size());
  diagnostic::TileProgramCheckScratch scratch;
  for (std::size_t t = 0; t < tiles_.size(); ++t) {
    if (tiles_[t].horizon() == 0) continue;
    const auto tile = static_cast<std::uint16_t>(t);
    std::shared_ptr<const EncodedSchedule> encoded = TESSEL_TRY(in_tile(tiles_[t].encoded(), tile));
    std::vector<std::uint32_t> words = encoded->words.to_vector();
    TESSEL_TRY(in_tile(diagnostic::check_tile_program(t, tiles_[t], words, scratch), tile));
    out.programs[t] = std::move(words);
  }
  return out;
}

}  // namespace tessel_exchange
