#pragma once
// The error that ends a run: a message and, for file errors, the chain of causes under it; for an
// error inside a phase, where in the run it arose.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessel_tools {

// Where in a run an error arose: the phase, the run of it, and what the scheduler or encoder knew
// about the failing work (the tile, the transfer, the cycle). Absent facts are unknown.
struct ErrorPlace {
  std::uint32_t phase = 0;
  std::size_t position = 0;  // the phase's position in the run, from 1
  std::size_t phases = 0;    // the number of selected phases
  std::string run;           // "warm-up run 1 of 2", "timed run 3 of 5", or empty outside the runs
  std::optional<std::uint16_t> tile;
  std::optional<std::uint32_t> transfer;
  std::optional<std::uint32_t> cycle;
  std::string transfer_text;  // the transfer's endpoints and size, when the transfer is known
  std::string tile_text;      // the tile's transfers, when the tile is known but the transfer is not
};

struct RunError {
  RunError(std::string message_text, std::vector<std::string> cause_texts = {}, std::optional<ErrorPlace> at = {})
      : message(std::move(message_text)), causes(std::move(cause_texts)), place(std::move(at)) {}

  std::string message;
  std::vector<std::string> causes;
  std::optional<ErrorPlace> place;
};

// What every fallible step of the program returns; the first error wins and is passed up with
// TESSEL_TRY (support/result.hpp) unless a step adds context to it.
template <class T>
using Result = std::expected<T, RunError>;

// `cause` as the reason for `context` ("create trace t.json" caused by "Is a directory"): the
// cause's message becomes the first cause, its own causes follow.
[[nodiscard]] RunError caused_by(std::string context, RunError cause);

// "Error: " and the message; then, for an error in a phase, one indented "key: value" line per
// known fact of its place; with causes, an empty line, "Caused by:" and each cause indented by four
// spaces (numbered when there are two or more).
std::string render_error(const RunError& error);

// The indented lines of a place, each ending with a line feed.
std::string error_place_lines(const ErrorPlace& place);

}  // namespace tessel_tools
