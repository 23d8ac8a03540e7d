// tessel_golden_dump: the generated code of every phase of a snapshot, reduced to one line per phase
// that changes whenever any of it changes.
//
//   tessel_golden_dump [--first-iteration-only] SNAPSHOT
//   tessel_golden_dump --generated COUNT
//
// For each phase: "phase=N dump=H code=H", where `dump` hashes every logical tile's dump (activity
// lines and decoded program, as --dump-tile prints them) and `code` the rest of the phase's result
// (active tiles, raw program words, incoming bases, tile horizons, Repeat patches, the statistics).
// A phase that fails prints "phase=N error=MESSAGE" and the next phase follows, so one failing phase
// does not hide changes in the others. The golden corpus compares these lines with recorded ones.
// --generated takes the scheduler tests' seeded random phases 1..COUNT instead of a snapshot: small
// tile counts, dense memory overlaps, loopbacks, paired and Repeat transfers, and the phases the
// encoder rejects.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel_codegen/exchange/phase_entry.hpp"
#include "tessel_codegen/exchange/schedule_validation.hpp"
#include "tessel_tools/loading.hpp"
#include "tessel_tools/tile_dump.hpp"
#include "../tessel_codegen/generated_phases.hpp"

namespace {

using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;

// 64-bit FNV-1a: no cryptographic strength needed, only a fingerprint that changes with any byte.
class Fingerprint {
 public:
  void add(std::string_view text) {
    for (unsigned char byte : text) {
      state_ ^= byte;
      state_ *= 0x100000001b3ull;
    }
  }
  void add_number(std::uint64_t value) { add(fmt::format("{},", value)); }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

std::uint64_t code_fingerprint(const PhysicalExchangePhase& result) {
  Fingerprint print;
  print.add_number(result.phase);
  print.add_number(result.horizon);
  print.add_number(result.initial_horizon);
  print.add_number(result.endpoint_lower_bound);
  print.add_number(result.neighborhood_improvements);
  for (std::size_t tile = 0; tile < result.programs.size(); ++tile) {
    print.add(fmt::format("tile {} active={}:", tile, tile < result.active.size() && result.active[tile]));
    for (std::uint32_t word : result.programs[tile]) print.add_number(word);
    if (tile < result.incoming_bases.size()) print.add_number(result.incoming_bases[tile]);
    if (tile < result.tile_horizons.size()) print.add_number(result.tile_horizons[tile]);
    if (tile < result.repeat_patches.size())
      for (const auto& patch : result.repeat_patches[tile]) {
        print.add_number(patch.row);
        for (std::uint32_t address : patch.addresses) print.add_number(address);
      }
  }
  return print.value();
}

std::string phase_digest(std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  auto result = tessel_codegen::exchange::schedule_exchange_problem(tile_count, problem);
  if (!result) return fmt::format("phase={} error={}\n", problem.phase, result.error().to_string());
  if (auto valid = tessel_codegen::exchange::validate_exchange_schedule(tile_count, problem, *result); !valid)
    return fmt::format("phase={} error={}\n", problem.phase, valid.error().to_string());
  Fingerprint dump;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    auto activities = tessel_tools::tile_activity_lines(problem, *result, tile);
    auto program = tessel_tools::tile_program_block(problem, *result, tile);
    if (!activities || !program) return fmt::format("phase={} error=dump of tile {} failed\n", problem.phase, tile);
    dump.add(*activities);
    dump.add(*program);
  }
  return fmt::format("phase={} dump={:016x} code={:016x}\n", problem.phase, dump.value(), code_fingerprint(*result));
}

void print(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

int generated_digests(const char* count_text) {
  char* end = nullptr;
  const unsigned long long count = std::strtoull(count_text, &end, 10);
  if (end == count_text || *end != '\0') {
    std::fputs("tessel_golden_dump: --generated needs a count\n", stderr);
    return 2;
  }
  for (std::uint64_t seed = 1; seed <= count; ++seed) {
    const auto tiles = static_cast<std::uint16_t>(4 + seed % 13);
    print(phase_digest(tiles, tessel_codegen::exchange::testing::generated_phase(seed, tiles, 5 + seed % 40)));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--generated") return generated_digests(argv[2]);
  bool first_iteration_only = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--first-iteration-only")
      first_iteration_only = true;
    else if (path.empty())
      path = arg;
    else
      path.clear(), i = argc;
  }
  if (path.empty()) {
    std::fputs("usage: tessel_golden_dump [--first-iteration-only] SNAPSHOT | --generated COUNT\n", stderr);
    return 2;
  }
  tessel_tools::Arguments args;
  args.snapshot = path;
  args.first_iteration_only = first_iteration_only;
  auto loaded = tessel_tools::load_snapshot(args);
  if (!loaded) {
    fmt::print(stderr, "Error: {}\n", loaded.error().message);
    return 1;
  }
  for (std::size_t index : loaded->selected)
    print(phase_digest(loaded->snapshot.tile_count, loaded->snapshot.phases[index]));
  return std::fflush(stdout) == 0 ? 0 : 1;
}
