#include "support/display_text.hpp"

#include <fmt/format.h>

namespace support {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 sequence at the start of `text` and its length, or a
// length of 0 when it is not one (overlong forms, surrogates and values above U+10FFFF are not).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

// C0 and C1 controls, DEL, the line and paragraph separators and the bidirectional controls, which
// reorder what a terminal shows.
bool steers_terminal(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0x200E ||
         code == 0x200F || code == 0x061C;
}

}  // namespace

std::string display_text(std::string_view text, std::size_t limit, bool json_quoting) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = decode_utf8(text.substr(at));
    std::string piece;
    if (length == 0) {
      piece = fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[at]));
    } else if (code == '\n') {
      piece = "\\n";
    } else if (code == '\r') {
      piece = "\\r";
    } else if (code == '\t') {
      piece = "\\t";
    } else if (steers_terminal(code)) {
      piece = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    } else if (json_quoting && (code == '"' || code == '\\')) {
      piece = {'\\', static_cast<char>(code)};
    } else {
      piece = text.substr(at, length);
    }
    if (out.size() + piece.size() > limit) {
      out += fmt::format("... ({} bytes)", text.size());
      return out;
    }
    out += piece;
    at += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace support
