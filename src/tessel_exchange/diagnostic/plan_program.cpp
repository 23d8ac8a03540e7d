/*
 * Decodes a tile's exchange program word by word into typed operations, each with the cycle
 * interval it occupies, and renders them as text. decode_word classifies one word with the
 * word-format helpers and reports its cycle cost and how many words it takes.
 * diagnose_plan_program walks the span and chains those costs into back-to-back intervals,
 * optionally giving each instruction a byte address. to_string and render build the text form.
 * Decoding fails on a pair send whose payload word is missing, or when the running cycle count or
 * an address no longer fits 32 bits.
 */
#include "tessel_exchange/diagnostic/plan_program.hpp"

#include <fmt/format.h>

#include "support/checked.hpp"
#include "support/result.hpp"
#include "tessel_exchange/words.hpp"

namespace tessel_exchange::diagnostic {

namespace {

// The result of decoding one instruction: its operation, its cycle cost, and how many words it
// takes (2 only for a pair send, whose payload sits in the next word).
struct Decoded {
  PlanOperation operation;
  std::uint32_t cycles = 0;
  std::uint32_t consumed = 1;
};

// Builds a Send operation; send_control is left empty only by the Pic encoding.
PlanOperation send(SendEncoding encoding, std::uint32_t words, std::uint32_t raw_operand,
                   std::optional<std::uint8_t> send_control, std::vector<IncomingControl> controls) {
  PlanOperation op;
  op.kind = PlanOperation::Kind::Send;
  op.encoding = encoding;
  op.words = words;
  op.raw_operand = raw_operand;
  op.send_control = send_control;
  op.controls = std::move(controls);
  return op;
}

// Classifies the word at `i` by the word format's rules.
[[nodiscard]] Result<Decoded> decode_word(std::span<const std::uint32_t> words, std::size_t i) {
  const std::uint32_t w = words[i];
  Decoded d;
  // The cost comes from the first word alone: a pair send's payload word is skipped through
  // consumed and adds no cycles of its own.
  d.cycles = word_cycles(w);
  using Kind = PlanOperation::Kind;
  switch (classify_word(w)) {
    case WordKind::Return: d.operation.kind = Kind::Return; break;
    case WordKind::Delay: d.operation.kind = Kind::Delay; break;
    case WordKind::XpicControl:
      d.operation.kind = Kind::IncomingControl;
      d.operation.control = {IncomingControlStream::Xpic, xpic_value(w)};
      break;
    case WordKind::PicControl:
      d.operation.kind = Kind::IncomingControl;
      d.operation.control = {IncomingControlStream::Pic, pic_value(w)};
      break;
    case WordKind::PicPairSend: {
      // The payload lives in the next word, so a pair send as the last word is reported instead of
      // read past the end.
      if (i + 1 >= words.size()) return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
      const std::uint32_t v = words[i + 1];
      // The Xpic value comes from the payload word alone, while the Pic value combines both words.
      d.operation = send(SendEncoding::PicPair, short_send_words(w), send_operand(w),
                         static_cast<std::uint8_t>(send_control(w)),
                         {{IncomingControlStream::Xpic, pic_pair_xpic_value(v)},
                          {IncomingControlStream::Pic, pic_pair_pic_value(w, v)}});
      d.consumed = 2;
      break;
    }
    case WordKind::PicSend: {
      // A PicSend carries exactly one control, and pic_send_carries_pic picks its stream.
      const IncomingControl carried =
          pic_send_carries_pic(w)
              ? IncomingControl{IncomingControlStream::Pic, pic_value(w)}
              : IncomingControl{IncomingControlStream::Xpic, pic_send_xpic_value(w)};
      d.operation = send(SendEncoding::Pic, short_send_words(w), pic_send_operand(w), std::nullopt, {carried});
      break;
    }
    case WordKind::ExplicitSend:
      d.operation = send(SendEncoding::Explicit, short_send_words(w), send_operand(w),
                         static_cast<std::uint8_t>(send_control(w)), {});
      break;
    case WordKind::OffsetSend:
      d.operation = send(SendEncoding::Offset, offset_send_words(w), offset_send_operand(w),
                         static_cast<std::uint8_t>(send_control(w)), {});
      break;
    case WordKind::Sync:
      d.operation.kind = Kind::Sync;
      // Only the low 8 bits are kept as the sync value.
      d.operation.value = w & 0xFFu;
      break;
    case WordKind::Other:
      d.operation.kind = Kind::Unknown;
      // The whole word is kept so the rendering can show what could not be classified.
      d.operation.value = w;
      break;
  }
  return d;
}

const char* stream_name(IncomingControlStream stream) {
  return stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

const char* encoding_name(SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit: return "Explicit";
    case SendEncoding::Offset: return "Offset";
    case SendEncoding::Pic: return "Pic";
    case SendEncoding::PicPair: return "PicPair";
  }
  // Reached only for a value outside the four enumerators.
  return "Unknown";
}

}  // namespace

Result<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words, bool with_addresses,
                                                    std::uint32_t base_address) {
  PlanProgramDiagnostic out;
  // Each instruction takes at least one word, so the word count bounds the instruction count.
  out.instructions.reserve(words.size());
  std::uint32_t time = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    Decoded d = TESSEL_TRY(decode_word(words, i));
    // For example, time 0xFFFFFFF0 plus 0x20 cycles does not fit 32 bits and stops decoding with
    // an error.
    const auto end = support::checked_add(time, d.cycles);
    if (!end) return std::unexpected(ExchangeError::schedule("diagnostic event horizon overflow"));
    DecodedPlanInstruction instruction;
    if (with_addresses) {
      // The guard keeps i*4 inside 32 bits before the cast, and checked_add catches base+offset
      // overflow. For example, base 0x1000 at word 3 gives 0x100C.
      const auto offset = i <= UINT32_MAX / 4 ? support::checked_add(base_address, static_cast<std::uint32_t>(i * 4))
                                              : std::nullopt;
      if (!offset) return std::unexpected(ExchangeError::schedule("diagnostic row address overflow"));
      instruction.address = *offset;
    }
    instruction.operation = std::move(d.operation);
    // This is the index of the instruction's first word, so after a pair send the indices skip
    // one.
    instruction.word = static_cast<std::uint32_t>(i);
    instruction.start = time;
    instruction.end = *end;
    out.instructions.push_back(std::move(instruction));
    // Each instruction starts where the previous one ended, so the intervals leave no gaps and the
    // final time is the sum of all costs.
    time = *end;
    i += d.consumed;
  }
  out.horizon = time;
  // This counts pair payload words too, so it can exceed the number of instructions.
  out.word_count = static_cast<std::uint32_t>(words.size());
  return out;
}

std::string to_string(const IncomingControl& control) {
  // Doubled braces print literal braces in fmt.
  return fmt::format("IncomingControl {{ stream: {}, value: {} }}", stream_name(control.stream), control.value);
}

std::string to_string(const PlanOperation& op) {
  using Kind = PlanOperation::Kind;
  switch (op.kind) {
    case Kind::Delay: return "Delay";
    case Kind::Return: return "Return";
    case Kind::Sync: return fmt::format("Sync({})", op.value);
    case Kind::Unknown: return fmt::format("Unknown({})", op.value);
    case Kind::IncomingControl: return fmt::format("IncomingControl({})", to_string(op.control));
    case Kind::Send: {
      std::string controls;
      for (const IncomingControl& c : op.controls) {
        if (!controls.empty()) controls += ", ";
        controls += to_string(c);
      }
      return fmt::format("Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: {}, controls: [{}] }}",
                         encoding_name(op.encoding), op.words, op.raw_operand,
                         op.send_control ? fmt::format("Some({})", *op.send_control) : std::string("None"),
                         controls);
    }
  }
  // Reached only for a kind outside the enumerators.
  return "Unknown";
}

std::string PlanProgramDiagnostic::render() const {
  std::string text;
  for (const DecodedPlanInstruction& instruction : instructions) {
    if (instruction.address)
      text += fmt::format("0x{:05x}", *instruction.address);
    else
      text += fmt::format("word+{}", instruction.word);
    text += fmt::format(" cycles={}..{} {}\n", instruction.start, instruction.end, to_string(instruction.operation));
  }
  return text;
}

}  // namespace tessel_exchange::diagnostic
