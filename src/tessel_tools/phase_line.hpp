#pragma once
// The phase line, described once: its fields in line order, each with its key, the figure it shows
// and whether the text line carries it. The text line, the JSON Lines "phase" object and the reader
// of earlier reports all take their keys from this table.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tessel_tools/report.hpp"

namespace tessel_tools {

// What a field shows: a count (decimal in both formats), a duration in milliseconds (three
// decimals in text, the shortest exact number in JSON) or a word (bare in text, a string in JSON).
using PhaseFieldValue = std::variant<std::uint64_t, double, std::string_view>;

struct PhaseLineField {
  std::string_view key;
  PhaseFieldValue (*value)(const PhaseFigures& figures);
  // The CPU time figures are in JSON Lines only: the text line keeps its fixed keys.
  bool on_text_line = true;
};

// The value of one member of the figures.
template <auto Member>
PhaseFieldValue phase_figure(const PhaseFigures& figures) {
  const auto value = figures.*Member;
  if constexpr (std::is_floating_point_v<decltype(value)>)
    return value;
  else
    return static_cast<std::uint64_t>(value);
}

// Every phase line passed the invariant validation: a failed one ends the phase before its line.
inline PhaseFieldValue invariants_verdict(const PhaseFigures&) { return std::string_view("PASS"); }

inline constexpr std::array<PhaseLineField, 20> kPhaseLineFields = {{
    {"phase", phase_figure<&PhaseFigures::phase>},
    {"transfers", phase_figure<&PhaseFigures::transfers>},
    {"destinations", phase_figure<&PhaseFigures::destinations>},
    {"initialHorizonCycles", phase_figure<&PhaseFigures::initial_horizon_cycles>},
    {"horizonCycles", phase_figure<&PhaseFigures::horizon_cycles>},
    {"endpointLowerBoundCycles", phase_figure<&PhaseFigures::endpoint_lower_bound_cycles>},
    {"lowerBoundGapCycles", phase_figure<&PhaseFigures::lower_bound_gap_cycles>},
    {"neighborhoodImprovements", phase_figure<&PhaseFigures::neighborhood_improvements>},
    {"rowWords", phase_figure<&PhaseFigures::row_words>},
    {"maximumRowWords", phase_figure<&PhaseFigures::maximum_row_words>},
    {"scheduleCodegenMinMs", phase_figure<&PhaseFigures::schedule_codegen_min_ms>},
    {"scheduleCodegenMedianMs", phase_figure<&PhaseFigures::schedule_codegen_median_ms>},
    {"scheduleCodegenP95Ms", phase_figure<&PhaseFigures::schedule_codegen_p95_ms>},
    {"scheduleCodegenMaxMs", phase_figure<&PhaseFigures::schedule_codegen_max_ms>},
    {"validationMedianMs", phase_figure<&PhaseFigures::validation_median_ms>},
    {"invariants", invariants_verdict},
    {"scheduleCodegenCpuMinMs", phase_figure<&PhaseFigures::schedule_codegen_cpu_min_ms>, false},
    {"scheduleCodegenCpuMedianMs", phase_figure<&PhaseFigures::schedule_codegen_cpu_median_ms>, false},
    {"scheduleCodegenCpuP95Ms", phase_figure<&PhaseFigures::schedule_codegen_cpu_p95_ms>, false},
    {"scheduleCodegenCpuMaxMs", phase_figure<&PhaseFigures::schedule_codegen_cpu_max_ms>, false},
}};

// The key of the field that shows `Member` of the figures: phase_key<&PhaseFigures::row_words>() is
// "rowWords". A member that no field shows does not compile.
template <auto Member>
consteval std::string_view phase_key() {
  for (const PhaseLineField& field : kPhaseLineFields)
    if (field.value == &phase_figure<Member>) return field.key;
  throw "no phase line field shows this member";
}

// "phase=... invariants=PASS\n": the text line's fields, separated by blanks.
std::string phase_line(const PhaseFigures& figures);

// {"type":"phase", every field, the CPU time figures last}.
std::string json_phase_line(const PhaseFigures& figures);

}  // namespace tessel_tools
