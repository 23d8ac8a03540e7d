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

// The member of the figures a field shows, none for the invariants verdict. Fields are found by
// member (phase_key) through this value rather than by comparing function addresses, which the
// sanitizer builds do not treat as constants.
using PhaseFigureMember = std::variant<std::monostate, std::uint32_t PhaseFigures::*, std::size_t PhaseFigures::*,
                                       double PhaseFigures::*>;

struct PhaseLineField {
  std::string_view key;
  PhaseFieldValue (*value)(const PhaseFigures& figures);
  PhaseFigureMember member;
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

// The field that shows one member of the figures.
template <auto Member>
constexpr PhaseLineField figure_field(std::string_view key, bool on_text_line = true) {
  return {key, phase_figure<Member>, Member, on_text_line};
}

// Every phase line passed the invariant validation: a failed one ends the phase before its line.
inline PhaseFieldValue invariants_verdict(const PhaseFigures&) { return std::string_view("PASS"); }

inline constexpr std::array<PhaseLineField, 20> kPhaseLineFields = {{
    figure_field<&PhaseFigures::phase>("phase"),
    figure_field<&PhaseFigures::transfers>("transfers"),
    figure_field<&PhaseFigures::destinations>("destinations"),
    figure_field<&PhaseFigures::initial_horizon_cycles>("initialHorizonCycles"),
    figure_field<&PhaseFigures::horizon_cycles>("horizonCycles"),
    figure_field<&PhaseFigures::endpoint_lower_bound_cycles>("endpointLowerBoundCycles"),
    figure_field<&PhaseFigures::lower_bound_gap_cycles>("lowerBoundGapCycles"),
    figure_field<&PhaseFigures::neighborhood_improvements>("neighborhoodImprovements"),
    figure_field<&PhaseFigures::row_words>("rowWords"),
    figure_field<&PhaseFigures::maximum_row_words>("maximumRowWords"),
    figure_field<&PhaseFigures::schedule_codegen_min_ms>("scheduleCodegenMinMs"),
    figure_field<&PhaseFigures::schedule_codegen_median_ms>("scheduleCodegenMedianMs"),
    figure_field<&PhaseFigures::schedule_codegen_p95_ms>("scheduleCodegenP95Ms"),
    figure_field<&PhaseFigures::schedule_codegen_max_ms>("scheduleCodegenMaxMs"),
    figure_field<&PhaseFigures::validation_median_ms>("validationMedianMs"),
    {"invariants", invariants_verdict, {}},
    figure_field<&PhaseFigures::schedule_codegen_cpu_min_ms>("scheduleCodegenCpuMinMs", false),
    figure_field<&PhaseFigures::schedule_codegen_cpu_median_ms>("scheduleCodegenCpuMedianMs", false),
    figure_field<&PhaseFigures::schedule_codegen_cpu_p95_ms>("scheduleCodegenCpuP95Ms", false),
    figure_field<&PhaseFigures::schedule_codegen_cpu_max_ms>("scheduleCodegenCpuMaxMs", false),
}};

// The key of the field that shows `Member` of the figures: phase_key<&PhaseFigures::row_words>() is
// "rowWords". A member that no field shows does not compile.
template <auto Member>
consteval std::string_view phase_key() {
  for (const PhaseLineField& field : kPhaseLineFields)
    if (std::holds_alternative<decltype(Member)>(field.member) && std::get<decltype(Member)>(field.member) == Member)
      return field.key;
  throw "no phase line field shows this member";
}

// "phase=... invariants=PASS\n": the text line's fields, separated by blanks.
std::string phase_line(const PhaseFigures& figures);

// {"type":"phase", every field, the CPU time figures last}.
std::string json_phase_line(const PhaseFigures& figures);

}  // namespace tessel_tools
