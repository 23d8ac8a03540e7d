// The tile program schedule under random edits, with resumed encodings checked against encodings
// from scratch. The input is a list of 8-byte steps: the first byte chooses the edit, the others its
// parameters. Edits place sender rows and receiver rows (ordinary ones whose pointer may continue the
// open stream, and paired ones built by the R912 routes), reserve the tile as a paired partner, copy
// the tile, or make a trial change that is taken back. After every edit the tile's encoding, resumed
// from whatever it kept, must equal the encoding of the same rows and events from scratch, error or
// program; and a trial change taken back must leave the tile exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

#include "tessel_exchange/encoding/program.hpp"
#include "tessel_exchange/tile_schedule.hpp"
#include "tessel_exchange/topology.hpp"

namespace {

using namespace tessel_exchange;

struct Step {
  std::uint8_t kind;
  std::uint8_t a;
  std::uint8_t b;
  std::uint8_t c;
  std::uint32_t d;
};

ExchangeRow sender_row(std::uint32_t words, std::uint32_t delay) {
  ExchangeRow row{};
  std::size_t index = 0;
  row[index++] = kEntrySyncWord;
  if (delay > 0) row[index++] = delay_word(delay);
  row[index++] = explicit_send_word(words < 64 ? words : 64, 0, 1);
  if (words > 64) row[index++] = offset_send_word(words - 64, 0, 1);
  row[index] = kReturnWord;
  return row;
}

// An ordinary receiver row: source select, pointer and teardown in either order, closing delay.
ExchangeRow receiver_row(const Step& step) {
  const std::uint32_t source = 1 + step.a % 120;
  const std::uint32_t pointer_gap = 1 + step.b % 60;
  const std::uint32_t teardown_gap = 1 + step.c % 60;
  const std::uint32_t pointer_value = (step.d >> 8) & 0x3FF;
  ExchangeRow row{};
  row[0] = kEntrySyncWord;
  row[1] = xpic_control_word(source, 5);
  if ((step.d & 1) != 0) {
    row[2] = pic_control_word(pointer_gap, pointer_value);
    row[3] = xpic_control_word(teardown_gap, kXpicTeardown);
  } else {
    row[2] = xpic_control_word(teardown_gap, kXpicTeardown);
    row[3] = pic_control_word(pointer_gap, pointer_value);
  }
  row[4] = delay_word(1 + (step.d >> 20) % 8);
  row[5] = kReturnWord;
  return row;
}

auto state_of(const TileProgramSchedule& tile) {
  return std::make_tuple(tile.senders(), tile.receives(), tile.open_stream(), tile.busy_until(), tile.horizon(),
                         tile.cached_encoding(), tile.previous_encoding());
}

void check_encoding(TileProgramSchedule& tile) {
  const auto scratch = encoding::build_scheduled_program(tile.senders(), tile.receives(), tile.horizon());
  const auto resumed = tile.encoded();
  if (scratch.has_value() != resumed.has_value()) std::abort();
  if (!scratch) {
    if (!(scratch.error() == resumed.error())) std::abort();
    return;
  }
  if (!(*scratch == **resumed)) std::abort();
}

// One edit; with `undo` (started by the caller) it is a trial change, taken back by the caller.
void apply(TileProgramSchedule& tile, const Step& step, const Topology& topology, TileUndoRecord* undo) {
  const std::uint32_t offset = step.d % 5000;
  switch (step.kind % 8) {
    case 0:
    case 1: {
      const ExchangeRow row = sender_row(1 + step.a % 200, step.b % 4);
      const auto timing = sender_row_timing(row, offset);
      if (!timing) return;
      const auto position = tile.check_sender(*timing);
      if (!position) return;
      tile.place_sender(row, *timing, *position, undo);
      return;
    }
    case 2:
    case 3:
    case 4: {
      ExchangeRow row = receiver_row(step);
      const std::uint32_t rows = 1 + step.c % 80;
      // Often receive right behind the open stream, so that the new stream continues it.
      if ((step.b & 0x80) != 0 && tile.open_stream() && tile.open_stream()->end_address % 4 == 0) {
        row[(step.d & 1) != 0 ? 2 : 3] =
            pic_control_word(1 + step.b % 60, (tile.open_stream()->end_address / 4) & 0x3FFFF);
      }
      const auto timing = receive_row_timing(row, 0);
      if (!timing) return;
      const auto window = scheduled_receive_window(*timing, offset, rows, tile.open_stream());
      if (!window) return;
      const auto placement = tile.check_receiver(*timing, *window, offset, rows);
      if (!placement) return;
      tile.place_receiver(*window, *placement, undo);
      return;
    }
    case 5: {
      // A paired receiver row from the card's routes: sender tile 0 to a receiver pair.
      const std::uint16_t receiver = static_cast<std::uint16_t>(2 + 2 * (step.a % 100));
      const std::uint32_t rows = 64 + step.c % 64;
      const auto row = topology.paired_receiver_row(0, receiver, rows, static_cast<std::int32_t>(step.b % 4));
      if (!row) return;
      const auto timing = receive_row_timing(*row, 0);
      if (!timing) return;
      // Continue the open paired stream when its format ends where this one would start.
      std::uint32_t at = offset;
      if ((step.b & 0x80) != 0 && tile.open_stream() && tile.open_stream()->has_paired_end == 1 &&
          timing->paired_start && tile.open_stream()->paired_end >= *timing->paired_start) {
        at = tile.open_stream()->paired_end - *timing->paired_start;
      }
      const auto window = scheduled_receive_window(*timing, at, rows, tile.open_stream());
      if (!window) return;
      const auto placement = tile.check_receiver(*timing, *window, at, rows);
      if (!placement) return;
      tile.place_receiver(*window, *placement, undo);
      return;
    }
    case 6:
      tile.reserve_as_partner(offset + step.a);
      return;
    default:
      (void)tile.encoded();
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Topology topology = Topology::r912();
  std::vector<TileProgramSchedule> tiles(1);
  TileUndoRecord undo;
  TileUndoRecord nested_undo;
  for (std::size_t at = 0; at + 8 <= size && at < 8 * 400; at += 8) {
    Step step{data[at], data[at + 1], data[at + 2], data[at + 3], 0};
    step.d = static_cast<std::uint32_t>(data[at + 4]) | static_cast<std::uint32_t>(data[at + 5]) << 8 |
             static_cast<std::uint32_t>(data[at + 6]) << 16 | static_cast<std::uint32_t>(data[at + 7]) << 24;
    TileProgramSchedule& tile = tiles.back();
    if (step.kind >= 0xF0 && tiles.size() < 4) {
      // A copy shares the encodings and goes its own way from here.
      tiles.push_back(tile);
      continue;
    }
    if (step.kind >= 0xC0) {
      // A trial: encode with the change, take it back, and find the tile as it was. From 0xE0 on, a
      // second change on top of the first (as a loopback receiver on a sender's trial) is taken back
      // first.
      (void)tile.encoded();
      const auto before = state_of(tile);
      tile.start_undo_record(undo);
      apply(tile, step, topology, &undo);
      check_encoding(tile);
      if (step.kind >= 0xE0) {
        const auto between = state_of(tile);
        Step second = step;
        second.kind = static_cast<std::uint8_t>(step.a);
        second.d = step.d * 2654435761u;
        tile.start_undo_record(nested_undo);
        apply(tile, second, topology, &nested_undo);
        check_encoding(tile);
        tile.take_back(nested_undo);
        if (state_of(tile) != between) std::abort();
      }
      tile.take_back(undo);
      if (state_of(tile) != before) std::abort();
      continue;
    }
    apply(tile, step, topology, nullptr);
    if ((step.kind & 0x20) == 0) check_encoding(tile);
  }
  for (TileProgramSchedule& tile : tiles) check_encoding(tile);
  return 0;
}
