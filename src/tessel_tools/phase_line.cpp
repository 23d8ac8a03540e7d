/*
 * Renders one phase's figures twice, walking kPhaseLineFields in table order and formatting each
 * value with a visitor per format. The text line skips fields marked off the text line; the JSON
 * object writes every field.
 */
#include "tessel_tools/phase_line.hpp"

#include <fmt/format.h>

#include "tessel_tools/json_writer.hpp"

namespace tessel_tools {

namespace {

struct TextValue {
  std::string operator()(std::uint64_t count) const { return fmt::format("{}", count); }
  // Durations in text always carry three decimals: 1.5 becomes "1.500".
  std::string operator()(double milliseconds) const { return fmt::format("{:.3f}", milliseconds); }
  std::string operator()(std::string_view word) const { return std::string(word); }
};

struct JsonValue {
  std::string operator()(std::uint64_t count) const { return fmt::format("{}", count); }
  std::string operator()(double milliseconds) const { return json_number(milliseconds); }
  std::string operator()(std::string_view word) const { return json_string(word); }
};

}  // namespace

std::string phase_line(const PhaseFigures& figures) {
  std::string line;
  for (const PhaseLineField& field : kPhaseLineFields) {
    // The blank goes only between fields, so the line has no leading or trailing space.
    if (!field.on_text_line) continue;
    if (!line.empty()) line += ' ';
    line += field.key;
    line += '=';
    line += std::visit(TextValue{}, field.value(figures));
  }
  return line + '\n';
}

std::string json_phase_line(const PhaseFigures& figures) {
  std::string line = "{\"type\":\"phase\"";
  for (const PhaseLineField& field : kPhaseLineFields) {
    line += ",\"";
    line += field.key;
    line += "\":";
    line += std::visit(JsonValue{}, field.value(figures));
  }
  return line + "}\n";
}

}  // namespace tessel_tools
