#pragma once
// Input shown in messages and in the report: control characters, terminal-steering code points and
// bytes that are not UTF-8 are escaped, so that no snapshot, path or argument can move the cursor,
// change colours or start a line of its own; long input is cut with its length.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// How much escaped text a quoted piece of input shows before it is cut.
inline constexpr std::size_t kDisplayLimit = 256;

// Paths are shown whole up to the longest one the system opens.
inline constexpr std::size_t kPathDisplayLimit = 4096;

// `text` with "\n", "\r", "\t", "\u{1b}" (other control characters, bidirectional controls, line and
// paragraph separators) and "\x{ff}" (a byte that is not part of valid UTF-8) in place of what could
// steer a terminal; every other character unchanged. Cut after about `limit` characters of output
// with "... (N bytes)", N being the length of `text`. With `json_quoting`, '"' and '\' are escaped
// too, for text shown between double quotes.
std::string display_text(std::string_view text, std::size_t limit = kDisplayLimit, bool json_quoting = false);

// A path for a message or the report header: unchanged unless it holds such characters.
inline std::string display_path(std::string_view path) { return display_text(path, kPathDisplayLimit); }

}  // namespace support
