#pragma once
// Loading a snapshot for a run: open, read, validate, apply --first-iteration-only, select phases.

#include <string>
#include <string_view>
#include <vector>

#include "tessel_codegen/exchange/snapshot.hpp"
#include "tessel_tools/arguments.hpp"
#include "tessel_tools/run_error.hpp"

namespace tessel_tools {

struct LoadedSnapshot {
  tessel_codegen::exchange::ExchangeScheduleSnapshot snapshot;
  // Positions in snapshot.phases of the phases to replay, in file order.
  std::vector<std::size_t> selected;
  // The snapshot file's content fingerprint, so that a later comparison can tell the same snapshot
  // from another one at the same path.
  std::string fingerprint;
};

// "fnv1a64w:" and a 64-bit FNV-1a hash of `text` (over its 8-byte words, then its last bytes) in 16
// hexadecimal digits.
std::string content_fingerprint(std::string_view text);

[[nodiscard]] Result<LoadedSnapshot> load_snapshot(const Arguments& args);

// Keeps only the first source address of every transfer.
void keep_first_iterations(tessel_codegen::exchange::ExchangeScheduleSnapshot& snapshot);

// The phases named by `phase_ids` (all when empty), as positions in file order.
[[nodiscard]] Result<std::vector<std::size_t>> select_phases(
    const tessel_codegen::exchange::ExchangeScheduleSnapshot& snapshot, const std::vector<std::uint32_t>& phase_ids);

}  // namespace tessel_tools
