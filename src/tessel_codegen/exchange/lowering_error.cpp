/*
 * Renders storage and lowering errors as a user message (to_string) or a debug form (debug),
 * builds lowering errors of a given kind, and attaches location context. Each factory sets the
 * kind through the private constructor and fills only the field that kind reads, leaving the
 * others at their defaults, so == between two errors of one kind compares just that payload. Debug
 * forms nest: an Exchange or Storage error wraps its inner error's debug text, and free text is
 * quoted with escapes. Location is stored beside the error but never enters its text or its
 * equality.
 */
#include "tessel_codegen/exchange/lowering_error.hpp"

namespace tessel_codegen {

namespace storage {

// Each enumerator has a case; the trailing return is reached only for a value outside the enum,
// such as one produced by a cast.
std::string debug_string(AmpOrder role) {
  switch (role) {
    case AmpOrder::Left: return "Left";
    case AmpOrder::TransposedLeft: return "TransposedLeft";
    case AmpOrder::TransposedRight: return "TransposedRight";
    case AmpOrder::Output: return "Output";
    case AmpOrder::TransposedOutput: return "TransposedOutput";
  }
  return "Unknown";
}

// The doubled braces are fmt's escape for literal braces: a Matrix with row_block 2 and
// column_block 4 renders as "Matrix { row_block: 2, column_block: 4 }".
std::string debug_string(const BlockMajorOrder& order) {
  return fmt::format("{} {{ row_block: {}, column_block: {} }}",
                     order.kind == BlockMajorOrder::Kind::Matrix ? "Matrix" : "TransposedMatrix", order.row_block,
                     order.column_block);
}

// Only AmpBlock reads role and only BlockMajorBlock reads order; the other kinds ignore both
// fields.
std::string StorageError::to_string() const {
  switch (kind) {
    case StorageErrorKind::WrongShard: return "view does not refer to the supplied shard";
    case StorageErrorKind::InvalidView: return "view extents are not a valid subset of the shard";
    case StorageErrorKind::MatrixRank: return "matrix storage requires a tensor of rank at least two";
    case StorageErrorKind::AmpBlock:
      return fmt::format("AMP {} storage dimensions are incompatible with its block shape", debug_string(role));
    case StorageErrorKind::BlockMajorBlock:
      return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                         debug_string(order));
    case StorageErrorKind::Overflow: return "tensor storage size overflowed";
  }
  return "unknown storage error";
}

std::string StorageError::debug() const {
  switch (kind) {
    case StorageErrorKind::WrongShard: return "WrongShard";
    case StorageErrorKind::InvalidView: return "InvalidView";
    case StorageErrorKind::MatrixRank: return "MatrixRank";
    case StorageErrorKind::AmpBlock: return fmt::format("AmpBlock {{ role: {} }}", debug_string(role));
    case StorageErrorKind::BlockMajorBlock: return fmt::format("BlockMajorBlock {{ order: {} }}", debug_string(order));
    case StorageErrorKind::Overflow: return "Overflow";
  }
  return "Unknown";
}

}  // namespace storage

namespace exchange {

// Only the storage payload is set; the exchange payload keeps its receiver_set default, so it
// never tells two Storage errors apart.
ExchangeLoweringError ExchangeLoweringError::storage(storage::StorageError error) {
  ExchangeLoweringError e(ExchangeLoweringErrorKind::Storage);
  e.storage_ = error;
  return e;
}

ExchangeLoweringError ExchangeLoweringError::diagnostic_tile(std::uint16_t tile) {
  ExchangeLoweringError e(ExchangeLoweringErrorKind::DiagnosticTile);
  e.tile_ = tile;
  return e;
}

ExchangeLoweringError ExchangeLoweringError::invalid_snapshot(std::string text) {
  ExchangeLoweringError e(ExchangeLoweringErrorKind::InvalidSnapshot);
  e.text_ = std::move(text);
  return e;
}

ExchangeLoweringError ExchangeLoweringError::invariant(std::string text) {
  ExchangeLoweringError e(ExchangeLoweringErrorKind::Invariant);
  e.text_ = std::move(text);
  return e;
}

// Exchange and Storage delegate to the wrapped error's own message; the text kinds append their
// text after a fixed prefix.
std::string ExchangeLoweringError::to_string() const {
  switch (kind_) {
    case ExchangeLoweringErrorKind::Exchange: return exchange_.to_string();
    case ExchangeLoweringErrorKind::Storage: return storage_.to_string();
    case ExchangeLoweringErrorKind::UnplacedShard: return "exchange refers to an unplaced shard";
    case ExchangeLoweringErrorKind::InvalidDestination: return "exchange destination is not writable";
    case ExchangeLoweringErrorKind::UnalignedPayload:
      return "exchange payload is not a nonempty whole number of words";
    case ExchangeLoweringErrorKind::SizeMismatch: return "exchange source and destination byte counts differ";
    case ExchangeLoweringErrorKind::Overflow: return "exchange address arithmetic overflowed";
    case ExchangeLoweringErrorKind::IncompatibleRepeatRows:
      return "structured-repeat exchange rows have incompatible shapes";
    case ExchangeLoweringErrorKind::DiagnosticTile:
      return fmt::format("exchange diagnostic refers to missing tile {}", tile_);
    case ExchangeLoweringErrorKind::InvalidSnapshot: return "invalid exchange-schedule snapshot: " + text_;
    case ExchangeLoweringErrorKind::Invariant: return "exchange-schedule invariant failed: " + text_;
  }
  return "unknown exchange lowering error";
}

namespace {
// Quotes a text the way a debug rendering shows strings.
std::string quoted(const std::string& text) {
  // Only quote, backslash, newline, tab and carriage return are escaped; other characters, control
  // ones included, are copied as they are, so a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}
}  // namespace

// Enumerator names, with payloads in parentheses; DiagnosticTile shows the tile number, as in
// DiagnosticTile(7).
std::string ExchangeLoweringError::debug() const {
  switch (kind_) {
    case ExchangeLoweringErrorKind::Exchange: return "Exchange(" + exchange_.debug() + ")";
    case ExchangeLoweringErrorKind::Storage: return "Storage(" + storage_.debug() + ")";
    case ExchangeLoweringErrorKind::UnplacedShard: return "UnplacedShard";
    case ExchangeLoweringErrorKind::InvalidDestination: return "InvalidDestination";
    case ExchangeLoweringErrorKind::UnalignedPayload: return "UnalignedPayload";
    case ExchangeLoweringErrorKind::SizeMismatch: return "SizeMismatch";
    case ExchangeLoweringErrorKind::Overflow: return "Overflow";
    case ExchangeLoweringErrorKind::IncompatibleRepeatRows: return "IncompatibleRepeatRows";
    case ExchangeLoweringErrorKind::DiagnosticTile: return fmt::format("DiagnosticTile({})", tile_);
    case ExchangeLoweringErrorKind::InvalidSnapshot: return "InvalidSnapshot(" + quoted(text_) + ")";
    case ExchangeLoweringErrorKind::Invariant: return "Invariant(" + quoted(text_) + ")";
  }
  return "Unknown";
}

ExchangeLoweringError ExchangeLoweringError::at_transfer(std::uint32_t transfer,
                                                         std::optional<std::uint32_t> cycle) const {
  // Works on a copy and, once a transfer is attached, leaves later calls without effect, so
  // callers further out cannot overwrite the innermost location; transfer and cycle are always set
  // together, even when cycle is empty.
  ExchangeLoweringError located = *this;
  if (!located.at_transfer_) {
    located.at_transfer_ = transfer;
    located.at_cycle_ = cycle;
  }
  return located;
}

ExchangeLoweringError::Location ExchangeLoweringError::location() const {
  Location where;
  where.transfer = at_transfer_;
  where.cycle = at_cycle_;
  // The tile is reported only for wrapped encoder errors that carry a context tile;
  // DiagnosticTile's own tile is not copied here.
  if (kind_ == ExchangeLoweringErrorKind::Exchange && exchange_.has_context_tile()) where.tile = exchange_.context_tile();
  return where;
}

}  // namespace exchange
}  // namespace tessel_codegen
