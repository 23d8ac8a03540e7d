// Schedules the first phase of a snapshot through the libraries' API and prints its horizon:
//   schedule_first_phase SNAPSHOT
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tessel_codegen/exchange/phase_entry.hpp"
#include "tessel_codegen/exchange/schedule_validation.hpp"
#include "tessel_codegen/exchange/snapshot_reader.hpp"

// Reads the snapshot file named by its single argument, parses it, validates it and schedules its
// first phase over the snapshot's tile count, then checks that schedule against the same problem
// before printing the phase ID, transfer count and horizon. Each step runs only after the one
// before it succeeded, and any failure prints one message to stderr and exits with 1; a wrong
// argument count exits with 2. A file that cannot be opened, or whose read stops before end of
// file, counts as unreadable.
int main(int argc, char** argv) {
  namespace exchange = tessel_codegen::exchange;
  if (argc != 2) {
    fmt::print(stderr, "usage: schedule_first_phase SNAPSHOT\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string json{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file.good() && !file.eof()) {
    fmt::print(stderr, "cannot read {}\n", argv[1]);
    return 1;
  }

  const auto snapshot = exchange::read_snapshot(json);
  if (!snapshot) {
    fmt::print(stderr, "{}\n", snapshot.error().message);
    return 1;
  }
  if (auto valid = snapshot->validate(); !valid) {
    fmt::print(stderr, "{}\n", valid.error().to_string());
    return 1;
  }
  if (snapshot->phases.empty()) {
    fmt::print(stderr, "the snapshot has no phases\n");
    return 1;
  }

  const exchange::ExchangeScheduleProblem& problem = snapshot->phases.front();
  const auto scheduled = exchange::schedule_exchange_problem(snapshot->tile_count, problem);
  if (!scheduled) {
    fmt::print(stderr, "{}\n", scheduled.error().to_string());
    return 1;
  }
  if (auto checked = exchange::validate_exchange_schedule(snapshot->tile_count, problem, *scheduled); !checked) {
    fmt::print(stderr, "{}\n", checked.error().to_string());
    return 1;
  }
  fmt::print("phase {}: {} transfers, horizon {} cycles\n", problem.phase, problem.transfers.size(), scheduled->horizon);
  return 0;
}
