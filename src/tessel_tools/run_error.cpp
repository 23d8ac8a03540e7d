/*
 * Formats a RunError as the text shown to the user and chains one error under another as its
 * cause; render_error prints the message, then the place lines from error_place_lines, then the
 * cause chain that caused_by builds.
 */
#include "tessel_tools/run_error.hpp"

#include <fmt/format.h>

namespace tessel_tools {

std::string error_place_lines(const ErrorPlace& place) {
  std::string out = fmt::format("  phase: {} ({} of {} selected", place.phase, place.position, place.phases);
  // The parenthesis opened above is closed on both branches, with the run's description inside it
  // only when one is known.
  out += place.run.empty() ? ")\n" : fmt::format(", {})\n", place.run);
  if (place.tile) {
    out += fmt::format("  tile: {}", *place.tile);
    out += place.tile_text.empty() ? "\n" : fmt::format(" ({})\n", place.tile_text);
  }
  if (place.transfer) {
    out += fmt::format("  transfer: {}", *place.transfer);
    out += place.transfer_text.empty() ? "\n" : fmt::format(" ({})\n", place.transfer_text);
  }
  if (place.cycle) out += fmt::format("  cycle: {} (where the transfer was being placed)\n", *place.cycle);
  return out;
}

RunError caused_by(std::string context, RunError cause) {
  std::vector<std::string> causes;
  causes.reserve(cause.causes.size() + 1);
  causes.push_back(std::move(cause.message));
  for (std::string& text : cause.causes) causes.push_back(std::move(text));
  return RunError{std::move(context), std::move(causes)};
}

std::string render_error(const RunError& error) {
  std::string out = fmt::format("Error: {}\n", error.message);
  if (error.place) out += error_place_lines(*error.place);
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    // A single cause has no index; with two or more, the numbering starts at 0.
    if (error.causes.size() == 1)
      out += fmt::format("    {}\n", error.causes[i]);
    else
      out += fmt::format("    {}: {}\n", i, error.causes[i]);
  }
  return out;
}

}  // namespace tessel_tools
