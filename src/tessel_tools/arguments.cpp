/*
 * Parses the benchmark's command line into an Arguments record, or into an exit status when
 * parsing ends the run. Integer options pass through a validator that accepts only unsigned
 * decimal spellings and normalises them before the parser converts them. Every parse failure
 * message is rewritten so that the argument it quotes is escaped. Options without a default are
 * read into locals and copied into the record only when they appeared, so their fields stay unset
 * otherwise.
 */
#include "tessel_tools/arguments.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string_view>

#include "support/display_text.hpp"

namespace tessel_tools {

namespace {

// Values are plain unsigned decimal integers: the parser's own conversion would also take signs,
// hexadecimal and octal spellings.
const CLI::Validator kUnsignedDecimal(
    [](std::string& input) -> std::string {
      // A single leading plus is allowed and the digits start after it; an empty value or a lone
      // "+" has no digits and is rejected.
      std::size_t digits_from = (!input.empty() && input[0] == '+') ? 1 : 0;
      if (input.size() == digits_from) return "value is not an unsigned decimal integer";
      for (std::size_t i = digits_from; i < input.size(); ++i)
        if (input[i] < '0' || input[i] > '9')
          return "value " + support::display_text(input) + " is not an unsigned decimal integer";
      // Leading zeros would otherwise read as octal, and values beyond 64 bits would saturate.
      std::size_t first = input.find_first_not_of("+0");
      // Stripping every leading '+' and '0' leaves the significant digits, e.g. "+007" becomes
      // "7"; an all-zero value such as "000" would become empty, so it is written as "0".
      input = first == std::string::npos ? "0" : input.substr(first);
      std::uint64_t value = 0;
      // Parsing into 64 bits rejects any value above 18446744073709551615 as out of range; on
      // success the normalised string stays in `input`, and that is what the parser then converts.
      auto [end, error] = std::from_chars(input.data(), input.data() + input.size(), value);
      if (error != std::errc() || end != input.data() + input.size())
        return "value " + support::display_text(input) + " is out of range";
      return {};
    },
    "", "unsigned decimal integer");

// The parser's own messages quote arguments as they came; escape them so that an argument cannot
// steer the terminal or forge a line.
std::string usage_failure(const CLI::App* app, const CLI::Error& error) {
  const std::string plain = CLI::FailureMessage::simple(app, error);
  const std::string_view what = error.what();
  // When the message does not start with the error text, it is returned unchanged; otherwise only
  // that leading text is escaped and capped at four display limits, and the rest of the message is
  // kept.
  if (!std::string_view(plain).starts_with(what)) return plain;
  return support::display_text(what, 4 * support::kDisplayLimit) + plain.substr(what.size());
}

}  // namespace

ParsedCommandLine parse_arguments(int argc, const char* const* argv) {
  Arguments args;
  CLI::App app{"Replay and validate production exchange scheduling without TESSEL hardware", kProgramName};
  app.set_help_flag("--help", "Print help");
  app.set_version_flag("--version", std::string(kProgramName) + " " + kProgramVersion);
  app.option_defaults()->group("Arguments");
  // Every failure message the parser prints goes through usage_failure, so quoted arguments reach
  // the terminal escaped.
  app.failure_message(usage_failure);

  app.add_option("snapshot", args.snapshot, "JSON snapshot written by tessel-pilot --export-exchange-schedule")
      ->required()
      ->type_name("SNAPSHOT");
  // Each --phase takes exactly one value, and repeating the option collects all of them in order;
  // each value passes the decimal validator.
  app.add_option("--phase", args.phases, "Restrict the benchmark to these physical exchange phase IDs")
      ->type_name("PHASES")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->transform(kUnsignedDecimal);
  app.add_option("--warmup", args.warmup, "Untimed scheduler/codegen runs before measurement")
      ->type_name("WARMUP")
      ->default_val("0")
      ->transform(kUnsignedDecimal);
  app.add_option("--iterations", args.iterations, "Timed scheduler/codegen runs per selected phase")
      ->type_name("ITERATIONS")
      ->default_val("1")
      ->transform(kUnsignedDecimal);
  app.add_flag("--first-iteration-only", args.first_iteration_only,
               "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler "
               "behavior used before Repeat-aware memory-element hazard checking")
      ->disable_flag_override();
  // These options have no default, so they are parsed into locals and copied into the record only
  // when given.
  std::size_t dump_tile = 0;
  CLI::Option* dump_tile_option =
      app.add_option("--dump-tile", dump_tile, "Decode the generated exchange program for this logical tile")
          ->type_name("DUMP_TILE")
          ->transform(kUnsignedDecimal);
  std::string trace;
  CLI::Option* trace_option =
      app.add_option("--trace", trace,
                     "Write the schedule of every selected phase's first timed run to this file as a Trace Event "
                     "Format timeline (one microsecond per cycle)")
          ->type_name("TRACE");
  std::string timeline;
  CLI::Option* timeline_option =
      app.add_option("--timeline", timeline,
                     "Write every selected phase's schedule to this file as a self-contained HTML page that draws "
                     "it (opens offline in any browser)")
          ->type_name("TIMELINE");
  std::string report_format;
  app.add_option("--report-format", report_format, "Report on standard output as text lines or as JSON Lines")
      ->type_name("REPORT_FORMAT")
      ->default_val("text")
      ->check(CLI::IsMember({"text", "json"}));
  std::string baseline;
  CLI::Option* baseline_option =
      app.add_option("--baseline", baseline,
                     "Compare the run with this earlier report (text or JSON Lines) on standard error")
          ->type_name("BASELINE");
  // This flag and the next are rejected as a parse error unless --baseline is also given.
  app.add_flag("--fail-on-regression", args.fail_on_regression,
               "Exit with status 3 when a phase's horizonCycles or rowWords grew against the baseline")
      ->disable_flag_override()
      ->needs(baseline_option);
  app.add_flag("--accept-different-baseline", args.accept_different_baseline,
               "Let --fail-on-regression judge a baseline made from another snapshot or with other run settings")
      ->disable_flag_override()
      ->needs(baseline_option);
  app.add_flag("--keep-going", args.keep_going,
               "Replay every selected phase even when some fail; each failure gets a report line, and the run "
               "exits with status 1 at the end")
      ->disable_flag_override();
  app.add_flag("--explain", args.explain,
               "After each phase line, say why the phase is as long as it is: the tiles that end at the horizon, "
               "the busiest tile and the chain of transfers that ends the phase")
      ->disable_flag_override();
  app.add_flag("--summary", args.summary,
               "At the end, rank the phases by median time and by horizon / lower bound, with totals")
      ->disable_flag_override();

  // Help and version requests print their text and return the parser's exit status; any other
  // parse failure is printed through usage_failure and always gives status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cout, std::cerr);
    return 2;
  }
  if (dump_tile_option->count() > 0) args.dump_tile = dump_tile;
  if (trace_option->count() > 0) args.trace = trace;
  if (timeline_option->count() > 0) args.timeline = timeline;
  if (baseline_option->count() > 0) args.baseline = baseline;
  // The member check above admits only "text" and "json", so any value other than "json" here is
  // "text".
  args.report_format = report_format == "json" ? ReportFormat::Json : ReportFormat::Text;
  return args;
}

}  // namespace tessel_tools
