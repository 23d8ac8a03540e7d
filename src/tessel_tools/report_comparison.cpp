#include "tessel_tools/report_comparison.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "support/display_text.hpp"
#include "support/result.hpp"
#include "tessel_tools/phase_line.hpp"
#include "tessel_tools/file_text.hpp"

namespace tessel_tools {

namespace {


// The phase-line keys an earlier report is read by, and the comparison's columns are named by.
constexpr std::string_view kPhaseKey = phase_key<&PhaseFigures::phase>();
constexpr std::string_view kHorizonKey = phase_key<&PhaseFigures::horizon_cycles>();
constexpr std::string_view kRowWordsKey = phase_key<&PhaseFigures::row_words>();
constexpr std::string_view kMedianKey = phase_key<&PhaseFigures::schedule_codegen_median_ms>();
constexpr std::string_view kCpuMedianKey = phase_key<&PhaseFigures::schedule_codegen_cpu_median_ms>();

// An error of the report's line `line`: "line 12: malformed phase line".
std::unexpected<RunError> line_error(std::size_t line, std::string_view what) {
  return std::unexpected(RunError{fmt::format("line {}: {}", line, what)});
}

std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> read_number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The longest duration a report can hold: 2^64 - 1 nanoseconds.
constexpr double kLongestDurationMs = 18446744073709.551615;

// Fails when `value` cannot be a duration of a report: the comparison would print "nan" or a column
// hundreds of digits wide.
Result<void> check_duration(std::size_t line, std::string_view key, std::string_view value_text, double value) {
  if (std::isfinite(value) && !std::signbit(value) && value <= kLongestDurationMs) return {};
  return line_error(line, fmt::format("{} {} is not a duration in milliseconds (finite, 0 or more)", key,
                                      support::display_text(value_text)));
}

// Calls `on_line(number, line)` for every line; stops at the first error it returns.
template <class OnLine>
[[nodiscard]] Result<void> for_each_line(std::string_view text, OnLine on_line) {
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    TESSEL_TRY(on_line(number, line));
  }
  return {};
}

// The phases of a report being read, with the IDs seen so far: a report may hold tens of thousands.
struct PhasesRead {
  EarlierReport& report;
  std::unordered_set<std::uint32_t> ids;

  [[nodiscard]] Result<void> add(std::size_t line, const EarlierPhase& phase) {
    if (!ids.insert(phase.phase).second)
      return line_error(line, fmt::format("phase {} appears twice", phase.phase));
    report.phases.push_back(phase);
    return {};
  }
};

// The key=value pairs of a line, separated by single blanks; a line holds a few, so they are looked
// up by a scan. The first of two equal keys counts.
class KeyValues {
 public:
  explicit KeyValues(std::string_view line) : line_(line) {}

  std::optional<std::string_view> find(std::string_view key) const {
    std::string_view rest = line_;
    while (!rest.empty()) {
      const std::size_t end = rest.find(' ');
      const std::string_view token = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (token.size() > key.size() && token[key.size()] == '=' && token.starts_with(key))
        return token.substr(key.size() + 1);
    }
    return std::nullopt;
  }
  bool contains(std::string_view key) const { return find(key).has_value(); }
  // The value, or empty when the key is missing.
  std::string_view operator[](std::string_view key) const { return find(key).value_or(std::string_view{}); }

 private:
  std::string_view line_;
};

// The text header: "snapshot=PATH tiles=.. phases=.. warmup=.. iterations=.. repeatAware=..".
[[nodiscard]] Result<void> read_text_header(std::size_t number, std::string_view line, EarlierReport& report) {
  // The path may hold blanks; the keys after it are fixed.
  const std::size_t tiles_at = line.rfind(" tiles=");
  if (tiles_at == std::string_view::npos) return line_error(number, "header has no tiles");
  const KeyValues values(line.substr(tiles_at + 1));
  auto tiles = read_unsigned(values["tiles"]);
  auto warmup = values.contains("warmup") ? read_unsigned(values["warmup"]) : std::optional<std::uint64_t>(0);
  auto iterations = read_unsigned(values["iterations"]);
  const std::string_view aware = values["repeatAware"];
  if (!tiles || !warmup || !iterations || (aware != "true" && aware != "false"))
    return line_error(number, "malformed header line");
  report.snapshot = std::string(line.substr(9, tiles_at - 9));
  report.tiles = *tiles;
  report.warmup = *warmup;
  report.iterations = *iterations;
  report.repeat_aware = aware == "true";
  return {};
}

// A text line that starts with "phase=": a phase line, or a tile dump or failed-phase line, which
// are passed over.
[[nodiscard]] Result<void> read_text_phase_line(std::size_t number, std::string_view line, PhasesRead& phases) {
  const KeyValues values(line);
  if (values.contains("logicalTile")) return {};  // a tile dump line
  if (values.contains("error")) return {};        // a phase that failed under --keep-going
  for (std::string_view key : {kHorizonKey, kRowWordsKey, kMedianKey})
    if (!values.contains(key)) return line_error(number, fmt::format("phase line has no {}", key));
  auto phase = read_unsigned(values[kPhaseKey]);
  auto horizon = read_unsigned(values[kHorizonKey]);
  auto row_words = read_unsigned(values[kRowWordsKey]);
  auto median = read_number(values[kMedianKey]);
  if (!phase || *phase > UINT32_MAX || !horizon || !row_words || !median)
    return line_error(number, "malformed phase line");
  TESSEL_TRY(check_duration(number, kMedianKey, values[kMedianKey], *median));
  return phases.add(number, {static_cast<std::uint32_t>(*phase), *horizon, *row_words, *median, {}});
}

Result<EarlierReport> parse_text(std::string_view text) {
  EarlierReport report;
  PhasesRead phases{report, {}};
  bool has_header = false;
  TESSEL_TRY(for_each_line(text, [&](std::size_t number, std::string_view line) -> Result<void> {
    if (line.starts_with("snapshot=")) {
      has_header = true;
      return read_text_header(number, line, report);
    }
    if (line.starts_with("phase=")) return read_text_phase_line(number, line, phases);
    return {};
  }));
  if (!has_header) return std::unexpected(RunError{"no report header line (snapshot=...)"});
  return report;
}

// "line 3: key rowWords: INCORRECT_TYPE: ...": a key of a JSON Lines object that is missing or
// has another type than the report gives it.
std::unexpected<RunError> key_error(std::size_t line, std::string_view key, simdjson::error_code error) {
  return line_error(line, fmt::format("key {}: {}", key, simdjson::error_message(error)));
}

// The JSON Lines header object; "warmup" and "snapshotFingerprint" may be missing (older reports).
[[nodiscard]] Result<void> read_json_header(std::size_t number, simdjson::dom::object object, EarlierReport& report) {
  std::string_view snapshot;
  std::uint64_t tiles = 0, iterations = 0;
  bool repeat_aware = false;
  if (auto e = object["snapshot"].get(snapshot); e) return key_error(number, "snapshot", e);
  if (auto e = object["tiles"].get(tiles); e) return key_error(number, "tiles", e);
  if (auto e = object["iterations"].get(iterations); e) return key_error(number, "iterations", e);
  if (auto e = object["repeatAware"].get(repeat_aware); e) return key_error(number, "repeatAware", e);
  report.snapshot = std::string(snapshot);
  report.tiles = tiles;
  report.iterations = iterations;
  report.repeat_aware = repeat_aware;
  std::uint64_t warmup = 0;
  if (auto e = object["warmup"].get(warmup); e && e != simdjson::NO_SUCH_FIELD) return key_error(number, "warmup", e);
  report.warmup = warmup;
  std::string_view fingerprint;
  if (auto e = object["snapshotFingerprint"].get(fingerprint); !e)
    report.fingerprint = std::string(fingerprint);
  else if (e != simdjson::NO_SUCH_FIELD)
    return key_error(number, "snapshotFingerprint", e);
  return {};
}

// A JSON Lines "phase" object; its CPU time may be missing (older reports).
[[nodiscard]] Result<EarlierPhase> read_json_phase(std::size_t number, simdjson::dom::object object) {
  EarlierPhase phase;
  std::uint64_t id = 0;
  if (auto e = object[kPhaseKey].get(id); e) return key_error(number, kPhaseKey, e);
  if (id > UINT32_MAX) return line_error(number, fmt::format("phase {} is out of range", id));
  phase.phase = static_cast<std::uint32_t>(id);
  if (auto e = object[kHorizonKey].get(phase.horizon_cycles); e) return key_error(number, kHorizonKey, e);
  if (auto e = object[kRowWordsKey].get(phase.row_words); e) return key_error(number, kRowWordsKey, e);
  if (auto e = object[kMedianKey].get(phase.schedule_codegen_median_ms); e) return key_error(number, kMedianKey, e);
  const double median = phase.schedule_codegen_median_ms;
  TESSEL_TRY(check_duration(number, kMedianKey, fmt::format("{}", median), median));
  double cpu = 0;
  if (auto e = object[kCpuMedianKey].get(cpu); !e)
    phase.schedule_codegen_cpu_median_ms = cpu;
  else if (e != simdjson::NO_SUCH_FIELD)
    return key_error(number, kCpuMedianKey, e);
  return phase;
}

// Each line is parsed whole (the DOM parser rejects trailing content); only the keys the
// comparison needs are read, and they must have the report's types.
Result<EarlierReport> parse_json_lines(std::string_view text) {
  EarlierReport report;
  PhasesRead phases{report, {}};
  bool has_header = false;
  simdjson::dom::parser parser;
  TESSEL_TRY(for_each_line(text, [&](std::size_t number, std::string_view line) -> Result<void> {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return {};
    simdjson::dom::object object;
    if (auto error = parser.parse(simdjson::padded_string(line)).get(object); error)
      return line_error(number, simdjson::error_message(error));
    std::string_view type;
    if (object["type"].get(type) != simdjson::SUCCESS) return line_error(number, "object has no \"type\" string");
    if (type == "header") {
      has_header = true;
      return read_json_header(number, object, report);
    }
    if (type != "phase") return {};
    const EarlierPhase phase = TESSEL_TRY(read_json_phase(number, object));
    return phases.add(number, phase);
  }));
  if (!has_header) return std::unexpected(RunError{"no report header object"});
  return report;
}

// "+12.5%", "-3.0%", "0.0%"; "n/a" when the old value is 0 and the new one is not.
std::string change_text(double old_value, double new_value) {
  if (old_value == new_value) return "0.0%";
  if (old_value == 0) return "n/a";
  return fmt::format("{:+.1f}%", (new_value - old_value) / old_value * 100.0);
}

std::string id_list(const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (std::uint32_t id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
  return out;
}

// "Comparison with baseline PATH" and the settings of both runs, old then new.
std::string settings_lines(const std::string& earlier_path, const EarlierReport& earlier, const Arguments& args,
                           std::size_t tile_count, const std::string& fingerprint) {
  std::string out = fmt::format("Comparison with baseline {}\n", support::display_path(earlier_path));
  out += fmt::format("  old: snapshot={} tiles={} warmup={} iterations={} repeatAware={}{}\n",
                     support::display_path(earlier.snapshot),
                     earlier.tiles, earlier.warmup, earlier.iterations, earlier.repeat_aware,
                     earlier.fingerprint ? " fingerprint=" + *earlier.fingerprint : std::string());
  out += fmt::format("  new: snapshot={} tiles={} warmup={} iterations={} repeatAware={}{}\n",
                     support::display_path(args.snapshot),
                     tile_count, args.warmup, args.iterations, !args.first_iteration_only,
                     fingerprint.empty() ? std::string() : " fingerprint=" + fingerprint);
  return out;
}

// What makes the outputs incomparable: another snapshot (tile count, content fingerprint) or other
// output-changing run settings.
std::vector<std::string> work_mismatches(const EarlierReport& earlier, const Arguments& args, std::size_t tile_count,
                                         const std::string& fingerprint) {
  std::vector<std::string> mismatches;
  if (earlier.tiles != tile_count)
    mismatches.push_back(fmt::format("the baseline was made from a different snapshot: {} tiles, now {}",
                                     earlier.tiles, tile_count));
  if (earlier.fingerprint && !fingerprint.empty() && *earlier.fingerprint != fingerprint)
    mismatches.push_back(fmt::format("the baseline was made from a different snapshot: content fingerprint {}, now {}",
                                     *earlier.fingerprint, fingerprint));
  if (earlier.repeat_aware != !args.first_iteration_only)
    mismatches.push_back(fmt::format("the baseline was made with other run settings: repeatAware={}, now {}",
                                     earlier.repeat_aware, !args.first_iteration_only));
  return mismatches;
}

// What only makes the timings less comparable, or the sameness of the snapshot unknown.
std::string timing_notes(const EarlierReport& earlier, const Arguments& args) {
  std::string out;
  if (!earlier.fingerprint && earlier.snapshot != args.snapshot)
    out += "Note: the baseline names another snapshot path and carries no content fingerprint (a text report); "
           "whether it is the same snapshot cannot be told\n";
  if (earlier.iterations != args.iterations || earlier.warmup != args.warmup)
    out += "Note: the baseline was timed with other warm-up or iteration counts; its times compare less well\n";
  return out;
}

// The phases of both reports side by side.
struct PhaseComparison {
  std::vector<std::vector<std::string>> rows;  // one per phase in both, in this run's order
  bool with_cpu = true;                        // the rows hold the CPU time columns
  std::vector<std::string> regressions;
  std::vector<std::uint32_t> only_old;  // earlier phases missing from this run (among the selected)
  std::vector<std::uint32_t> only_new;
};

// The row of a phase in both reports: phase, then old, new and change of each compared figure.
std::vector<std::string> phase_row(const EarlierPhase& old, const PhaseFigures& now, bool with_cpu) {
  std::vector<std::string> row = {
      std::to_string(now.phase), std::to_string(old.horizon_cycles), std::to_string(now.horizon_cycles),
      change_text(static_cast<double>(old.horizon_cycles), now.horizon_cycles),
      std::to_string(old.row_words), std::to_string(now.row_words),
      change_text(static_cast<double>(old.row_words), static_cast<double>(now.row_words)),
      fmt::format("{:.3f}", old.schedule_codegen_median_ms), fmt::format("{:.3f}", now.schedule_codegen_median_ms),
      change_text(old.schedule_codegen_median_ms, now.schedule_codegen_median_ms)};
  if (with_cpu) {
    const double old_cpu = old.schedule_codegen_cpu_median_ms.value_or(0);
    row.push_back(fmt::format("{:.3f}", old_cpu));
    row.push_back(fmt::format("{:.3f}", now.schedule_codegen_cpu_median_ms));
    row.push_back(change_text(old_cpu, now.schedule_codegen_cpu_median_ms));
  }
  return row;
}

// Matches the phases by ID. Earlier phases that --phase did not select are not missing.
PhaseComparison compare_phases(const EarlierReport& earlier, const Arguments& args,
                               const std::vector<PhaseFigures>& phases) {
  std::unordered_map<std::uint32_t, const EarlierPhase*> by_id;
  by_id.reserve(earlier.phases.size());
  for (const EarlierPhase& p : earlier.phases) by_id.emplace(p.phase, &p);

  PhaseComparison compared;
  // CPU times are compared when the earlier report has them for every phase both reports hold.
  for (const PhaseFigures& now : phases)
    if (const auto found = by_id.find(now.phase); found != by_id.end() && !found->second->schedule_codegen_cpu_median_ms)
      compared.with_cpu = false;

  std::unordered_set<std::uint32_t> seen;
  for (const PhaseFigures& now : phases) {
    const auto found = by_id.find(now.phase);
    if (found == by_id.end()) {
      compared.only_new.push_back(now.phase);
      continue;
    }
    const EarlierPhase& old = *found->second;
    seen.insert(now.phase);
    compared.rows.push_back(phase_row(old, now, compared.with_cpu));
    if (now.horizon_cycles > old.horizon_cycles)
      compared.regressions.push_back(fmt::format("phase {} {} grew from {} to {}", now.phase, kHorizonKey,
                                                 old.horizon_cycles, now.horizon_cycles));
    if (now.row_words > old.row_words)
      compared.regressions.push_back(
          fmt::format("phase {} {} grew from {} to {}", now.phase, kRowWordsKey, old.row_words, now.row_words));
  }

  const bool selected_only = !args.phases.empty();
  const std::unordered_set<std::uint32_t> selected(args.phases.begin(), args.phases.end());
  for (const EarlierPhase& p : earlier.phases)
    if (!seen.contains(p.phase) && (!selected_only || selected.contains(p.phase))) compared.only_old.push_back(p.phase);
  return compared;
}

// The rows under a line of group titles (one per compared figure) and a line of column headings;
// the phase left-aligned, every other column right-aligned.
std::string phase_table(const std::vector<std::vector<std::string>>& rows, bool with_cpu) {
  std::vector<std::string> heading = {"phase", "old", "new", "change", "old", "new", "change", "old", "new", "change"};
  if (with_cpu) heading.insert(heading.end(), {"old", "new", "change"});
  std::vector<std::size_t> width(heading.size());
  for (std::size_t c = 0; c < heading.size(); ++c) {
    width[c] = heading[c].size();
    for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
  }
  // Group titles over each triple of columns.
  const auto group_width = [&](std::size_t from) { return width[from] + width[from + 1] + width[from + 2] + 4; };
  std::string out = fmt::format("{:<{}}  {:<{}}  {:<{}}  ", "", width[0], kHorizonKey, group_width(1), kRowWordsKey,
                                group_width(4));
  out += with_cpu ? fmt::format("{:<{}}  {}", kMedianKey, group_width(7), kCpuMedianKey) : std::string(kMedianKey);
  out += "\n";
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text = fmt::format("{:<{}}", cells[0], width[0]);
    for (std::size_t c = 1; c < cells.size(); ++c) text += fmt::format("  {:>{}}", cells[c], width[c]);
    return text + "\n";
  };
  out += line(heading);
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace

Result<EarlierReport> parse_earlier_report(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return line_error(1, "unexpected UTF-8 byte-order mark");
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') return parse_json_lines(text);
  return parse_text(text);
}

Result<EarlierReport> read_earlier_report(const std::string& path) {
  // A report holds a few hundred bytes per phase; anything far beyond that is not one.
  constexpr std::size_t kMaximumReportBytes = std::size_t{256} << 20;
  const std::string text = TESSEL_TRY(read_input_file(path, kMaximumReportBytes, "baseline"));
  auto parsed = parse_earlier_report(text);
  if (!parsed)
    return std::unexpected(caused_by(fmt::format("parse baseline {}", support::display_path(path)), parsed.error()));
  return std::move(*parsed);
}

ReportComparison compare_with_earlier_report(const std::string& earlier_path, const EarlierReport& earlier,
                                             const Arguments& args, std::size_t tile_count,
                                             const std::vector<PhaseFigures>& phases, const std::string& fingerprint) {
  ReportComparison comparison;
  std::string& out = comparison.text;
  out += settings_lines(earlier_path, earlier, args, tile_count, fingerprint);
  comparison.mismatches = work_mismatches(earlier, args, tile_count, fingerprint);
  for (const std::string& mismatch : comparison.mismatches) out += "Warning: " + mismatch + "\n";
  out += timing_notes(earlier, args);

  const PhaseComparison compared = compare_phases(earlier, args, phases);
  if (!compared.rows.empty()) out += phase_table(compared.rows, compared.with_cpu);
  if (!compared.only_old.empty()) out += fmt::format("Only in the baseline: phase {}\n", id_list(compared.only_old));
  if (!compared.only_new.empty()) out += fmt::format("Only in this run: phase {}\n", id_list(compared.only_new));
  for (const std::string& regression : compared.regressions) out += "Regression: " + regression + "\n";
  comparison.regressed = !compared.regressions.empty();
  return comparison;
}

}  // namespace tessel_tools
