#pragma once
// The tile program schedules of one exchange phase, while transfers are placed one by one: the
// earliest offset at which a transfer fits on all its tiles, its timing at an offset, placing it, and
// finally every tile's encoded and checked program.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessel_exchange/error.hpp"
#include "tessel_exchange/tile_schedule.hpp"
#include "tessel_exchange/timing.hpp"
#include "tessel_exchange/topology.hpp"

namespace tessel_exchange {

struct PhasePrograms {
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;  // absent for a tile with horizon 0
  std::vector<std::uint32_t> tile_horizons;
  std::uint32_t horizon = 0;
};

class PhaseProgramBuilder {
 public:
  static PhaseProgramBuilder create(std::uint16_t tile_count);

  // Gives the builder a new work budget for incremental validation, shared by its copies.
  PhaseProgramBuilder with_validation_budget(std::uint64_t budget) &&;
  // The budget handle, so that several builders can draw from one pool.
  void share_validation_budget(std::shared_ptr<std::atomic<std::uint64_t>> budget) {
    validation_budget_ = std::move(budget);
  }
  const std::shared_ptr<std::atomic<std::uint64_t>>& validation_budget() const { return validation_budget_; }

  const std::vector<TileProgramSchedule>& tiles() const { return tiles_; }
  std::size_t tile_count() const { return tiles_.size(); }

  // The largest tile horizon; 0 without tiles.
  std::uint32_t event_cycles() const;

  // The timing a transfer would have at `offset`; changes nothing. The second form writes it into
  // `timing`, reusing its lists.
  [[nodiscard]]
  Result<PhaseTransferTiming> transfer_timing_at(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                 const ExchangeRoute& route, std::uint32_t offset,
                                                 std::uint32_t rows) const;
  [[nodiscard]] Result<void> transfer_timing_at(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                const ExchangeRoute& route, std::uint32_t offset, std::uint32_t rows,
                                                PhaseTransferTiming& timing) const;

  // The earliest offset at or after `first_allowed` at which the transfer fits every tile it touches,
  // proven by trial encodings of the touched tiles (paid from the validation budget).
  [[nodiscard]]
  Result<std::uint32_t> earliest_transfer_offset(std::uint16_t sender, std::span<const std::uint16_t> partners,
                                                 std::span<const std::uint16_t> receivers, const ExchangeRoute& route,
                                                 std::uint32_t rows, std::uint32_t first_allowed);
  // The same search on timing constraints alone.
  [[nodiscard]]
  Result<std::uint32_t> earliest_transfer_offset_deferred(std::uint16_t sender, std::span<const std::uint16_t> partners,
                                                          std::span<const std::uint16_t> receivers,
                                                          const ExchangeRoute& route, std::uint32_t rows,
                                                          std::uint32_t first_allowed) const;

  // Draws one trial validation of the transfer's tiles from the budget, as the validating search does
  // for every candidate it proves: a caller that knows the search would confirm an offset it has just
  // returned skips that search but still pays for it.
  [[nodiscard]] Result<void> charge_validation(std::uint16_t sender, std::span<const std::uint16_t> receivers) const;

  // Places the transfer at `offset` on all its tiles; on failure no tile changes. The second form
  // writes the timing into `timing`, reusing its lists.
  [[nodiscard]]
  Result<PhaseTransferTiming> append_transfer_at(std::uint16_t sender, std::span<const std::uint16_t> partners,
                                                 std::span<const std::uint16_t> receivers, const ExchangeRoute& route,
                                                 std::uint32_t offset, std::uint32_t rows);
  [[nodiscard]] Result<void> append_transfer_at(std::uint16_t sender, std::span<const std::uint16_t> partners,
                                                std::span<const std::uint16_t> receivers, const ExchangeRoute& route,
                                                std::uint32_t offset, std::uint32_t rows, PhaseTransferTiming& timing);

  // Encodes and validates every active tile's program. Only the encoding caches change.
  [[nodiscard]] Result<PhasePrograms> finish();

 private:
  explicit PhaseProgramBuilder(std::uint16_t tile_count) : tiles_(tile_count) {}

  // The offset that satisfies every timing constraint, searched from `candidate`, for the route whose
  // receiver rows were adopted last.
  [[nodiscard]]
  Result<std::uint32_t> constrained_offset(std::uint16_t sender, std::span<const std::uint16_t> partners,
                                           std::span<const std::uint16_t> receivers, std::uint32_t rows,
                                           std::uint32_t candidate,
                                           std::uint32_t sender_payload_start, std::uint32_t sender_payload_end) const;
  // The sender row's timing at `offset`. A row's cycles only move with its offset, so the timing of
  // the latest route's sender row is read once and moved.
  [[nodiscard]] Result<SenderRowTiming> sender_timing(const ExchangeRow& row, std::uint32_t offset) const;
  // Encodes the touched tiles with the transfer placed at `offset`: each change is made in place and
  // taken back after its encoding.
  [[nodiscard]]
  Result<void> trial_encoding(std::uint16_t sender, std::span<const std::uint16_t> receivers, const ExchangeRoute& route,
                              std::uint32_t offset, std::uint32_t rows);
  // The timing of a transfer at `offset`, keeping each receiver's window in `windows_`.
  [[nodiscard]] Result<void> timing_with_windows(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                 const ExchangeRoute& route, std::uint32_t offset, std::uint32_t rows,
                                                 PhaseTransferTiming& timing, SenderRowTiming& sending) const;

  // The encodings of the last successful trial, one per touched tile. When the same transfer is then
  // appended at the same offset to the unchanged tiles, they are the encodings of the result and are
  // installed instead of being computed a second time.
  struct TrialEncodings {
    bool valid = false;
    std::uint16_t sender = 0;
    std::vector<std::uint16_t> receivers;
    ExchangeRoute route;
    std::uint32_t offset = 0;
    std::uint32_t rows = 0;
    std::vector<std::shared_ptr<const EncodedSchedule>> encodings;  // the sender's, then each receiver's
  };
  bool trial_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers, const ExchangeRoute& route,
                     std::uint32_t offset, std::uint32_t rows) const;

  // Whether `windows_` hold the receivers' windows at `offset`, computed on the tiles as they are.
  bool windows_known(std::span<const std::uint16_t> receivers, std::uint32_t offset, std::uint32_t rows) const;
  void remember_windows(std::span<const std::uint16_t> receivers, std::uint32_t offset, std::uint32_t rows) const;

  // The timings of the receiver rows of the latest route, by position. A row's timing depends on its
  // words alone, and one append asks for the same rows in every offset search and timing: each
  // public call first adopts its route's rows, keeping the timings of rows that did not change, and
  // a row's timing is read when first needed.
  void adopt_receiver_rows(const ExchangeRoute& route) const;
  [[nodiscard]] Result<const ReceiveRowTiming*> receiver_row_timing(std::size_t position) const;
  // The window of the route's receiver row at `position` (whose timing was just asked for) at `offset`
  // on a tile whose last stream is `open`. The window's events move with the offset, so they are laid
  // out once per row and way of meeting the open stream.
  [[nodiscard]]
  Result<void> receiver_window(std::size_t position, std::uint32_t offset, std::uint32_t rows,
                               const std::optional<OpenReceiveStream>& open, ScheduledReceiverWindow& window) const;

  std::vector<TileProgramSchedule> tiles_;
  std::shared_ptr<std::atomic<std::uint64_t>> validation_budget_;
  TrialEncodings last_trial_;
  struct KnownRowTiming {
    bool known = false;
    ExchangeRow row{};
    ReceiveRowTiming timing;
    ReceiveRowFacts facts;
    std::uint32_t shape_rows = 0;
    std::array<bool, 4> shape_known{};  // by StreamContinuation: paired * 2 + ordinary
    std::array<ReceiveWindowShape, 4> shapes;
  };
  mutable std::vector<KnownRowTiming> row_timings_;
  struct KnownSenderTiming {
    bool known = false;
    ExchangeRow row{};
    SenderRowTiming timing;  // at offset 0
  };
  mutable KnownSenderTiming sender_timing_;
  // Reused between calls: the receive windows of the transfer being placed, what placing them leaves
  // on their tiles, the undo records of a trial, and marks of the receivers met in a long list.
  mutable std::vector<ScheduledReceiverWindow> windows_;
  // What `windows_` were computed for: a window depends on its row (adopted rows), its tile's open
  // stream (changed only by placing a transfer; a trial takes its change back), the offset and rows.
  mutable bool windows_known_ = false;
  mutable std::uint32_t windows_offset_ = 0;
  mutable std::uint32_t windows_rows_ = 0;
  mutable std::vector<std::uint16_t> windows_receivers_;
  // Within one offset search: the offset at which each receiver's window in `windows_` was accepted.
  mutable std::vector<std::optional<std::uint32_t>> window_accepted_at_;
  mutable ScheduledReceiverWindow scratch_window_;
  std::vector<ReceiverPlacement> receiver_placements_;
  TileUndoRecord sender_undo_;
  TileUndoRecord receiver_undo_;
  mutable std::vector<std::uint32_t> receiver_marks_;
  mutable std::uint32_t receiver_mark_ = 0;
};

}  // namespace tessel_exchange
