#pragma once
// Encoding of one tile's exchange program: its sender rows and receive events, walked once in cycle
// order, become the tile's words. Checkpoints recorded on the way let a later encoding of a slightly
// changed schedule take over the unchanged prefix of the previous encoding and encode only the rest.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel_exchange/error.hpp"
#include "tessel_exchange/words.hpp"

namespace tessel_exchange::encoding {

// An encoded tile program; immutable once built and shared by the tile schedules that hold it. Its
// words and checkpoints share their unchanged chunks with the encoding it was resumed from.
struct EncodedSchedule {
  CheckpointList checkpoints;  // in emission order
  ProgramWords words;

  bool operator==(const EncodedSchedule&) const = default;
};

// What a new encoding of a tile may take over from an earlier one: the earlier encoding, and how many
// leading sender rows and receive events (in sorted order) of the schedule it was built from are
// still the same. The tile schedule keeps these counts as it changes.
struct EncodingResume {
  const EncodedSchedule* previous = nullptr;
  std::size_t same_senders = 0;
  std::size_t same_receives = 0;
};

// Encodes a tile's program up to `horizon`, ending with Return. The rows and events are sorted first
// (stably). With an earlier encoding to resume from, the encoding continues from its latest checkpoint
// that the changes did not touch; the result is the same as without it.
[[nodiscard]]
Result<EncodedSchedule> build_scheduled_program(std::span<const ScheduledSenderRow> senders,
                                                std::span<const ReceiveEvent> receives, std::uint32_t horizon,
                                                const EncodingResume& resume = {});

// The same for rows already sorted by payload start and events already sorted by cycle, as a tile
// schedule keeps them, built into `result` (an empty encoding) so that it can be built in its final
// place. On failure `result` holds no meaningful encoding.
[[nodiscard]] Result<void> build_sorted_scheduled_program(std::span<const ScheduledSenderRow> senders,
                                                          std::span<const ReceiveEvent> receives, std::uint32_t horizon,
                                                          const EncodingResume& resume, EncodedSchedule& result);

// Test switch: with resumption off, every encoding starts from scratch, so that tests can compare the
// results of resumed encodings with fresh ones. On unless a test turns it off.
void set_resumption_enabled(bool enabled);
bool resumption_enabled();

}  // namespace tessel_exchange::encoding
