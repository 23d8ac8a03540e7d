#pragma once
// Everything one tile does in one exchange phase: the sender rows it executes and the receive events
// its program issues, at absolute cycles, kept sorted and checked so that the tile's words can express
// them. The schedule caches its last encoding; copies share it, and after a change the old encoding is
// kept as the starting point of the next one, together with how much of the rows and events is still
// as it was then.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tessel_exchange/encoding/program.hpp"
#include "tessel_exchange/error.hpp"
#include "tessel_exchange/timing.hpp"
#include "tessel_exchange/words.hpp"

namespace tessel_exchange {

using EncodedSchedule = encoding::EncodedSchedule;

// Searches in a tile's sorted events and rows. Placements mostly go after everything placed so far,
// so the last entry is looked at before the binary search; events also often go among the last few
// (a stream starts before the previous one's teardown), so for them the last three are looked at.
//
// The first entry of a list partitioned by `before` (true up to some point, false from there on) for
// which `before` is false.
template <class Entry, class Before>
typename std::vector<Entry>::const_iterator first_not_before(const std::vector<Entry>& entries, Before before) {
  constexpr int kLastEntries = 3;
  auto it = entries.end();
  for (int steps = 0; steps < kLastEntries && it != entries.begin() && !before(*(it - 1)); ++steps) --it;
  if (it == entries.begin() || before(*(it - 1))) return it;
  return std::partition_point(entries.begin(), it, before);
}
// The first event whose cycle is at least `cycle`.
inline std::vector<ReceiveEvent>::const_iterator first_event_from(const std::vector<ReceiveEvent>& events,
                                                                  std::uint32_t cycle) {
  return first_not_before(events, [cycle](const ReceiveEvent& e) { return e.cycle < cycle; });
}
// The first event whose cycle is above `cycle`.
inline std::vector<ReceiveEvent>::const_iterator first_event_after(const std::vector<ReceiveEvent>& events,
                                                                   std::uint32_t cycle) {
  return first_not_before(events, [cycle](const ReceiveEvent& e) { return e.cycle <= cycle; });
}
// The first row whose payload starts at or after `cycle`.
inline std::vector<ScheduledSenderRow>::const_iterator first_row_from(const std::vector<ScheduledSenderRow>& rows,
                                                                      std::uint32_t cycle) {
  if (rows.empty() || rows.back().payload_start < cycle) return rows.end();
  return std::partition_point(rows.begin(), rows.end(),
                              [cycle](const ScheduledSenderRow& r) { return r.payload_start < cycle; });
}
// The first row whose payload ends after `cycle` (payloads are disjoint, so their ends are sorted too).
inline std::vector<ScheduledSenderRow>::const_iterator first_row_ending_after(
    const std::vector<ScheduledSenderRow>& rows, std::uint32_t cycle) {
  if (rows.empty() || rows.back().payload_end <= cycle) return rows.end();
  return std::partition_point(rows.begin(), rows.end(),
                              [cycle](const ScheduledSenderRow& r) { return r.payload_end <= cycle; });
}

// A receiver row checked for placement on a tile: the stream it leaves open there.
struct ReceiverPlacement {
  OpenReceiveStream stream;
  bool paired = false;
};

// What a tile was before a trial change, so that the change can be taken back exactly. Filled by
// `TileProgramSchedule::start_undo_record` and by the one change made after it.
//
// The encodings are not copied (each copy of a shared pointer is an atomic count): the record takes
// the tile's previous encoding, whose slot the change fills with the cached one, and taking back moves
// them both home.
struct TileUndoRecord {
  std::optional<OpenReceiveStream> open_stream;
  const EncodedSchedule* encoded = nullptr;   // the cached encoding at the start, which the tile keeps
  const EncodedSchedule* previous_kept = nullptr;  // without one, the previous encoding the tile keeps
  std::shared_ptr<const EncodedSchedule> previous;
  std::uint32_t busy_until = 0;
  std::uint32_t horizon = 0;
  std::size_t same_senders = 0;
  std::size_t same_receives = 0;
  std::optional<std::size_t> inserted_sender;   // index of the row a change inserted
  std::optional<std::size_t> receive_tail_from;  // the events from here on were replaced by a change
  std::vector<ReceiveEvent> receive_tail;        // ... and were these
};

class TileProgramSchedule {
 public:
  // Sorted by payload start; payload intervals never overlap.
  const std::vector<ScheduledSenderRow>& senders() const { return senders_; }
  // Sorted by cycle; equal cycles in insertion order.
  const std::vector<ReceiveEvent>& receives() const { return receives_; }
  const std::optional<OpenReceiveStream>& open_stream() const { return open_stream_; }
  // Cycle until which the tile serves as the partner of a paired sender.
  std::uint32_t busy_until() const { return busy_until_; }
  // Latest end of every row, window and partner reservation placed on the tile.
  std::uint32_t horizon() const { return horizon_; }
  // The encoding of the current contents, when it has been computed since the last change.
  const std::shared_ptr<const EncodedSchedule>& cached_encoding() const { return encoded_; }
  // The encoding that was cached before the last change.
  const std::shared_ptr<const EncodedSchedule>& previous_encoding() const { return previous_; }

  // Places a sender row so that its first word starts at `offset`. On failure nothing changes.
  [[nodiscard]] Result<void> append_sender_at(const ExchangeRow& row, std::uint32_t offset);

  // Places a receiver row at `offset` for a payload of `rows` cycles and returns its window. On failure
  // nothing changes.
  [[nodiscard]] Result<ScheduledReceiverWindow> append_receiver_at(const ExchangeRow& row, std::uint32_t offset,
                                                                   std::uint32_t rows);

  // The same placements in two steps, for a transfer placed on several tiles at once: the checks
  // change nothing, and placing what they accepted cannot fail.
  //
  // The position at which a sender row with this timing goes, when it fits.
  [[nodiscard]] Result<std::size_t> check_sender(const SenderRowTiming& timing) const;
  void place_sender(const ExchangeRow& row, const SenderRowTiming& timing, std::size_t position,
                    TileUndoRecord* undo = nullptr);
  // Whether a receiver row read as `timing` fits at its window (computed at `offset` for this tile).
  [[nodiscard]]
  Result<ReceiverPlacement> check_receiver(const ReceiveRowTiming& timing, const ScheduledReceiverWindow& window,
                                           std::uint32_t offset, std::uint32_t rows) const;
  void place_receiver(const ScheduledReceiverWindow& window, const ReceiverPlacement& placement,
                      TileUndoRecord* undo = nullptr);

  // Keeps the tile busy as the partner of a paired sender until `sender_end`.
  void reserve_as_partner(std::uint32_t sender_end);

  // The encoded program of the current contents, computed once per change.
  [[nodiscard]] Result<std::shared_ptr<const EncodedSchedule>> encoded();

  // Drops the cached encoding, keeping it as the previous one.
  void invalidate_encoding();

  // Installs the encoding of the current contents, computed elsewhere (by a trial on the same contents).
  void adopt_encoding(std::shared_ptr<const EncodedSchedule> encoding) { encoded_ = std::move(encoding); }

  // Trial changes: saves what the following change may alter, and takes it back. One change at most
  // between the two (a second one goes on a record of its own, taken back first).
  void start_undo_record(TileUndoRecord& record);
  void take_back(TileUndoRecord& record);

 private:
  std::vector<ScheduledSenderRow> senders_;
  std::vector<ReceiveEvent> receives_;
  std::shared_ptr<const EncodedSchedule> encoded_;
  std::shared_ptr<const EncodedSchedule> previous_;
  std::optional<OpenReceiveStream> open_stream_;
  std::uint32_t busy_until_ = 0;
  std::uint32_t horizon_ = 0;
  // Leading rows and events unchanged since `previous_` was encoded.
  std::size_t same_senders_ = 0;
  std::size_t same_receives_ = 0;
};

}  // namespace tessel_exchange
