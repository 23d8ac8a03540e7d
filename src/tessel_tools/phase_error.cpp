/*
 * Locates an error inside a phase and renders it as a report line or as a JSON Lines record.
 * phase_error_place copies the phase, its position among the selected phases, the run and the
 * location's tile, transfer and cycle. It then adds at most one description, taken from the
 * problem. phase_error_line escapes only what would break the text line. json_error_line writes
 * each known fact as a key and passes every string through json_string.
 */
#include "tessel_tools/phase_error.hpp"

#include <fmt/format.h>

#include "tessel_tools/json_writer.hpp"

namespace tessel_tools {

namespace {

using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::ExchangeScheduleTransfer;

// A list of numbers, cut after `shown` entries with the count of the rest.
std::string number_list(const std::vector<std::uint32_t>& numbers, std::size_t shown = 8) {
  // With the default of 8 shown, ten numbers 0 to 9 give "0, 1, 2, 3, 4, 5, 6, 7 and 2 more"; an
  // empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < numbers.size() && i < shown; ++i) out += (i == 0 ? "" : ", ") + std::to_string(numbers[i]);
  if (numbers.size() > shown) out += fmt::format(" and {} more", numbers.size() - shown);
  return out;
}

// What the tile takes part in: "sends transfers 0, 3; receives transfer 1".
std::string tile_description(const ExchangeScheduleProblem& problem, std::uint16_t tile) {
  // Transfer numbers are positions in problem.transfers, listed in ascending order.
  std::vector<std::uint32_t> sends, receives;
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& t = problem.transfers[i];
    if (t.source == tile) sends.push_back(static_cast<std::uint32_t>(i));
    // The break lists a transfer once even when the tile appears among its destinations more than
    // once.
    for (const auto& d : t.destinations)
      if (d.tile == tile) {
        receives.push_back(static_cast<std::uint32_t>(i));
        break;
      }
  }
  std::string out;
  // An empty list adds nothing, and "; " goes only between two parts, so a tile that neither sends
  // nor receives yields an empty string.
  const auto add = [&](const char* verb, const std::vector<std::uint32_t>& list) {
    if (list.empty()) return;
    if (!out.empty()) out += "; ";
    out += fmt::format("{} transfer{} {}", verb, list.size() == 1 ? "" : "s", number_list(list));
  };
  add("sends", sends);
  add("receives", receives);
  return out;
}

// Puts a backslash before quotes and backslashes and writes a line break as \n, so the quoted
// value cannot end early or split the report line; every other byte is copied unchanged.
std::string escaped_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string transfer_description(const ExchangeScheduleTransfer& transfer) {
  std::vector<std::uint32_t> tiles;
  for (const auto& d : transfer.destinations) tiles.push_back(d.tile);
  // Up to 16 destination tiles are named before the rest are counted.
  return fmt::format("from tile {} to tile{} {}; {} words, {}", transfer.source, tiles.size() == 1 ? "" : "s",
                     number_list(tiles, 16), transfer.words, tessel_codegen::exchange::width_name(transfer.width));
}

ErrorPlace phase_error_place(const ExchangeScheduleProblem& problem, std::size_t position, std::size_t phases,
                             std::string run, const tessel_codegen::exchange::ExchangeLoweringError::Location& location) {
  ErrorPlace place;
  place.phase = problem.phase;
  place.position = position;
  place.phases = phases;
  place.run = std::move(run);
  place.tile = location.tile;
  place.transfer = location.transfer;
  place.cycle = location.cycle;
  // A transfer index past the end of problem.transfers gets no description. The tile is described
  // only when there is no transfer text, so at most one of the two texts is set.
  if (place.transfer && *place.transfer < problem.transfers.size())
    place.transfer_text = transfer_description(problem.transfers[*place.transfer]);
  else if (place.tile)
    place.tile_text = tile_description(problem, *place.tile);
  return place;
}

std::string phase_error_line(std::uint32_t phase, const std::string& message) {
  return fmt::format("phase={} error=\"{}\"\n", phase, escaped_value(message));
}

std::string json_error_line(const RunError& error) {
  // The record is left open here and closed at the end. The place's fields are added only when the
  // error has a place, so a placeless error carries just its message and causes.
  std::string out = fmt::format("{{\"type\":\"error\",\"message\":{}", json_string(error.message));
  if (const auto& place = error.place) {
    out += fmt::format(",\"phase\":{},\"position\":{},\"phases\":{}", place->phase, place->position, place->phases);
    // Any absent optional or empty text is left out of the record rather than written as null or
    // "".
    if (!place->run.empty()) out += fmt::format(",\"run\":{}", json_string(place->run));
    if (place->tile) out += fmt::format(",\"tile\":{}", *place->tile);
    if (place->transfer) out += fmt::format(",\"transfer\":{}", *place->transfer);
    if (place->cycle) out += fmt::format(",\"cycle\":{}", *place->cycle);
    if (!place->transfer_text.empty()) out += fmt::format(",\"transferText\":{}", json_string(place->transfer_text));
    if (!place->tile_text.empty()) out += fmt::format(",\"tileText\":{}", json_string(place->tile_text));
  }
  if (!error.causes.empty()) {
    out += ",\"causes\":[";
    // The causes become a JSON array of strings in their original order.
    for (std::size_t i = 0; i < error.causes.size(); ++i) out += (i ? "," : "") + json_string(error.causes[i]);
    out += "]";
  }
  return out + "}\n";
}

}  // namespace tessel_tools
