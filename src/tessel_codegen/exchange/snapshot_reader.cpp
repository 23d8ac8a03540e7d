/*
 * Turns JSON text into an ExchangeScheduleSnapshot by describing each record as a table of named
 * fields, each bound to a reader that fills one member. The root reader takes the snapshot's
 * fields; its phases go through read_problems, which reads each problem, then its transfers, then
 * their destinations. Unsigned fields are read against the maximum of their target width before
 * narrowing. read_snapshot copies the text into a padded buffer, while consume_snapshot reads the
 * caller's string in place when its spare capacity already covers simdjson's padding. Every
 * failure becomes a SnapshotReadError, with a line and column added when the failure carries a
 * position.
 */
#include "tessel_codegen/exchange/snapshot_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "support/json/reader.hpp"
#include "support/json/text.hpp"

namespace tessel_codegen::exchange {

namespace {

using support::json::JsonCursor;
using support::json::JsonRead;
using support::json::JsonReadFailure;
using support::json::JsonValue;
using support::json::RecordField;
using support::json::line_column_suffix;
using support::json::read_json_document;
using support::json::read_record;
using support::json::read_sequence;
using support::json::read_unit_variant;
using support::json::read_unsigned;

// Reads with 65535 as the limit, so a value the read admits survives the narrowing cast unchanged;
// a failed read is passed on by TESSEL_TRY.
JsonRead<std::uint16_t> read_u16(JsonCursor& cursor, JsonValue& value) {
  return static_cast<std::uint16_t>(
      TESSEL_TRY(read_unsigned(cursor, value, std::numeric_limits<std::uint16_t>::max(), "u16")));
}

// Same as read_u16 with the u32 maximum as the limit.
JsonRead<std::uint32_t> read_u32(JsonCursor& cursor, JsonValue& value) {
  return static_cast<std::uint32_t>(
      TESSEL_TRY(read_unsigned(cursor, value, std::numeric_limits<std::uint32_t>::max(), "u32")));
}

// The index into this array decides the width below: index 0 is Word32 and any other is Paired64,
// so reordering these names would swap the two widths.
constexpr std::array<std::string_view, 2> kWidthVariants = {"Word32", "Paired64"};

JsonRead<ExchangeItemWidth> read_width(JsonCursor& cursor, JsonValue& value) {
  const std::size_t variant =
      TESSEL_TRY(read_unit_variant(cursor, value, "ExchangeItemWidth", kWidthVariants));
  // With two names, the only index besides 0 is 1.
  return variant == 0 ? ExchangeItemWidth::Word32 : ExchangeItemWidth::Paired64;
}

// Reads one field of a record into its member with `Read`.
template <class Record, auto Member, auto Read>
JsonRead<void> read_member(JsonCursor& cursor, JsonValue& value, Record& record) {
  // Member and Read are template arguments, so each field gets its own plain function that fits in
  // a constexpr table; the member is assigned only after a successful read.
  record.*Member = TESSEL_TRY(Read(cursor, value));
  return {};
}

// Each entry pairs a JSON key with the function that fills the matching member.
constexpr std::array<RecordField<ExchangeScheduleDestination>, 2> kDestinationFields = {{
    {"tile", read_member<ExchangeScheduleDestination, &ExchangeScheduleDestination::tile, read_u16>},
    {"address", read_member<ExchangeScheduleDestination, &ExchangeScheduleDestination::address, read_u32>},
}};

JsonRead<ExchangeScheduleDestination> read_destination(JsonCursor& cursor, JsonValue& value) {
  return read_record(cursor, value, "ExchangeScheduleDestination", kDestinationFields);
}

JsonRead<std::vector<std::uint32_t>> read_source_addresses(JsonCursor& cursor, JsonValue& value) {
  return read_sequence<std::uint32_t>(cursor, value, read_u32);
}

JsonRead<std::vector<ExchangeScheduleDestination>> read_destinations(JsonCursor& cursor, JsonValue& value) {
  return read_sequence<ExchangeScheduleDestination>(cursor, value, read_destination);
}

// The entries follow the declared order of ExchangeScheduleTransfer, which the snapshot header
// gives as the order of the array form.
constexpr std::array<RecordField<ExchangeScheduleTransfer>, 5> kTransferFields = {{
    {"source", read_member<ExchangeScheduleTransfer, &ExchangeScheduleTransfer::source, read_u16>},
    {"source_addresses", read_member<ExchangeScheduleTransfer, &ExchangeScheduleTransfer::source_addresses,
                                     read_source_addresses>},
    {"destinations",
     read_member<ExchangeScheduleTransfer, &ExchangeScheduleTransfer::destinations, read_destinations>},
    {"words", read_member<ExchangeScheduleTransfer, &ExchangeScheduleTransfer::words, read_u32>},
    {"width", read_member<ExchangeScheduleTransfer, &ExchangeScheduleTransfer::width, read_width>},
}};

JsonRead<ExchangeScheduleTransfer> read_transfer(JsonCursor& cursor, JsonValue& value) {
  return read_record(cursor, value, "ExchangeScheduleTransfer", kTransferFields);
}

JsonRead<std::vector<ExchangeScheduleTransfer>> read_transfers(JsonCursor& cursor, JsonValue& value) {
  return read_sequence<ExchangeScheduleTransfer>(cursor, value, read_transfer);
}

constexpr std::array<RecordField<ExchangeScheduleProblem>, 2> kProblemFields = {{
    {"phase", read_member<ExchangeScheduleProblem, &ExchangeScheduleProblem::phase, read_u32>},
    {"transfers", read_member<ExchangeScheduleProblem, &ExchangeScheduleProblem::transfers, read_transfers>},
}};

JsonRead<ExchangeScheduleProblem> read_problem(JsonCursor& cursor, JsonValue& value) {
  return read_record(cursor, value, "ExchangeScheduleProblem", kProblemFields);
}

// Once a phase is read, the text before the next one is not needed any more: give it back, so that
// a large snapshot does not hold its text and its records at once.
JsonRead<std::vector<ExchangeScheduleProblem>> read_problems(JsonCursor& cursor, JsonValue& value) {
  return read_sequence<ExchangeScheduleProblem>(cursor, value,
                                                [](JsonCursor& walk, JsonValue& element) -> JsonRead<ExchangeScheduleProblem> {
                                                  ExchangeScheduleProblem problem = TESSEL_TRY(read_problem(walk, element));
                                                  // Runs only after the whole problem has been built
                                                  // from the text, so the released span holds nothing
                                                  // the problem still needs.
                                                  walk.release_before(walk.next_token());
                                                  return problem;
                                                });
}

// Phases go through read_problems, so text is given back one phase at a time while the rest is
// still being read.
constexpr std::array<RecordField<ExchangeScheduleSnapshot>, 3> kSnapshotFields = {{
    {"schema_version",
     read_member<ExchangeScheduleSnapshot, &ExchangeScheduleSnapshot::schema_version, read_u32>},
    {"tile_count", read_member<ExchangeScheduleSnapshot, &ExchangeScheduleSnapshot::tile_count, read_u16>},
    {"phases", read_member<ExchangeScheduleSnapshot, &ExchangeScheduleSnapshot::phases, read_problems>},
}};

JsonRead<ExchangeScheduleSnapshot> read_snapshot_record(JsonCursor& cursor, JsonValue& value) {
  return read_record(cursor, value, "ExchangeScheduleSnapshot", kSnapshotFields);
}

}  // namespace

namespace {

// Both callers pass true for releasable.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_padded(simdjson::padded_string_view json,
                                                                                    bool releasable) {
  JsonRead<ExchangeScheduleSnapshot> snapshot = read_json_document<ExchangeScheduleSnapshot>(
      json, "struct ExchangeScheduleSnapshot", read_snapshot_record, releasable);
  if (!snapshot) {
    const JsonReadFailure& failure = snapshot.error();
    // Failures with no position, such as input/output errors, keep their message alone.
    if (!failure.positioned) return std::unexpected(SnapshotReadError{failure.message});
    // A location the reader already formatted is used as it is.
    if (!failure.located.empty()) return std::unexpected(SnapshotReadError{failure.message + failure.located});
    // Otherwise the byte offset is turned into a line and column over the same text that was
    // parsed.
    return std::unexpected(SnapshotReadError{
        failure.message + line_column_suffix(std::string_view(json.data(), json.length()), failure.offset)});
  }
  return std::move(*snapshot);
}

}  // namespace

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(std::string_view json) {
  // The copy gives the parser the padding it needs past the end of the text.
  simdjson::padded_string padded(json);
  // A null buffer means the allocation failed; this message carries no position.
  if (padded.data() == nullptr) return std::unexpected(SnapshotReadError{"out of memory"});
  return read_padded(simdjson::padded_string_view(padded), true);
}

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> consume_snapshot(std::string& json) {
  // If the spare capacity is short of the padding, the text is copied as read_snapshot does. For
  // example, a 100-byte string with capacity 120 has 20 spare bytes, fewer than simdjson's 64, so
  // it is copied.
  if (json.capacity() - json.size() < simdjson::SIMDJSON_PADDING) return read_snapshot(std::string_view(json));
  // The view reads into the string's spare capacity past its size, so nothing is copied.
  return read_padded(simdjson::padded_string_view(json), true);
}

}  // namespace tessel_codegen::exchange
