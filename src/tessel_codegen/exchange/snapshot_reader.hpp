#pragma once
// Reads an exchange-schedule snapshot from JSON text.

#include <expected>
#include <string>
#include <string_view>

#include "tessel_codegen/exchange/snapshot.hpp"

namespace tessel_codegen::exchange {

// A reading error; the message ends with " at line L column C" except for input/output failures and
// running out of memory.
struct SnapshotReadError {
  std::string message;
  bool operator==(const SnapshotReadError&) const = default;
};

// Parses one whole JSON document.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(std::string_view json);

// The same on text that is consumed: when its capacity leaves simdjson's padding (SIMDJSON_PADDING
// bytes) beyond its end it is read in place instead of copied, and its memory is given back to the
// system phase by phase as reading goes on. Afterwards its content is unspecified.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, SnapshotReadError> consume_snapshot(std::string& json);

}  // namespace tessel_codegen::exchange
