/*
 * Formats the JSON Lines records of the report other than the phase line: the header, the total,
 * and the tile dump's activity and program objects. Each function returns whole lines that end in
 * a newline, with strings escaped through json_string and durations spelled through json_number.
 * The two tile functions fail with a RunError when the tile index is out of range, and the program
 * function also fails when the tile's program cannot be decoded.
 */
#include "tessel_tools/json_report.hpp"

#include <fmt/format.h>

#include <string_view>

#include "tessel_exchange/diagnostic/plan_program.hpp"
#include "tessel_tools/json_writer.hpp"

namespace tessel_tools {

using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;

std::string json_header_line(const Arguments& args, std::size_t tile_count, std::size_t selected_phases,
                             const std::string& fingerprint) {
  // repeatAware is written as the negation of first_iteration_only, and the fingerprint key
  // appears only for a non-empty fingerprint.
  return fmt::format(
      "{{\"type\":\"header\",\"snapshot\":{},\"tiles\":{},\"phases\":{},\"warmup\":{},\"iterations\":{},"
      "\"repeatAware\":{}{}}}\n",
      json_string(args.snapshot), tile_count, selected_phases, args.warmup, args.iterations,
      args.first_iteration_only ? "false" : "true",
      fingerprint.empty() ? std::string() : ",\"snapshotFingerprint\":" + json_string(fingerprint));
}

std::string json_total_line(Duration total, Duration total_cpu) {
  return fmt::format("{{\"type\":\"total\",\"totalMs\":{},\"totalCpuMs\":{}}}\n", json_number(duration_ms(total)),
                     json_number(duration_ms(total_cpu)));
}

Result<std::string> json_tile_activity_lines(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result,
                                             std::size_t tile) {
  // The tile must index both the programs and the activity lists.
  if (tile >= result.programs.size() || tile >= result.activities.size())
    return std::unexpected(RunError{fmt::format("logical tile {} is out of range", tile)});
  // A tile without activities yields an empty string, not an error.
  std::string lines;
  // memoryEnd carries the activity's horizon; the address is written as a hexadecimal string,
  // since JSON numbers have no hex form.
  for (const auto& a : result.activities[tile])
    lines += fmt::format(
        "{{\"type\":\"activity\",\"phase\":{},\"logicalTile\":{},\"transfer\":{},\"kind\":\"{}\",\"start\":{},"
        "\"payloadEnd\":{},\"memoryEnd\":{},\"address\":\"0x{:x}\",\"words\":{}}}\n",
        problem.phase, tile, a.transfer, activity_kind_name(a.kind), a.start, a.payload_end, a.horizon, a.address,
        a.words);
  return lines;
}

Result<std::string> json_tile_program_line(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& result,
                                           std::size_t tile) {
  if (tile >= result.programs.size())
    return std::unexpected(RunError{fmt::format("logical tile {} is out of range", tile)});
  auto decoded = tessel_exchange::diagnostic::diagnose_plan_program(result.programs[tile], false);
  // A decoding failure is passed on as its message.
  if (!decoded) return std::unexpected(RunError{decoded.error().to_string()});
  const std::string rendered = decoded->render();
  std::string lines;
  // Splits the rendered text at each newline into one JSON string per line; a final newline adds
  // no empty element, while blank lines in between become empty strings.
  std::string_view rest = rendered;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (!lines.empty()) lines += ',';
    lines += json_string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return fmt::format("{{\"type\":\"program\",\"phase\":{},\"logicalTile\":{},\"lines\":[{}]}}\n", problem.phase,
                     tile, lines);
}

}  // namespace tessel_tools
