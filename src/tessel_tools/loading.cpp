#include "tessel_tools/loading.hpp"

#include <fmt/format.h>

#include <set>

#include <simdjson.h>

#include "support/display_text.hpp"
#include "support/result.hpp"
#include "tessel_codegen/exchange/snapshot_reader.hpp"
#include "tessel_tools/file_text.hpp"

namespace tessel_tools {

namespace {

using tessel_codegen::exchange::ExchangeScheduleSnapshot;

// The reader's documents hold at most 4 GiB.
constexpr std::size_t kMaximumSnapshotBytes = 0xFFFFFFFFu - 64;

}  // namespace

void keep_first_iterations(ExchangeScheduleSnapshot& snapshot) {
  for (auto& phase : snapshot.phases)
    for (auto& transfer : phase.transfers)
      if (transfer.source_addresses.size() > 1) transfer.source_addresses.resize(1);
}

Result<std::vector<std::size_t>> select_phases(const ExchangeScheduleSnapshot& snapshot,
                                               const std::vector<std::uint32_t>& phase_ids) {
  std::set<std::uint32_t> wanted(phase_ids.begin(), phase_ids.end());
  if (wanted.size() < phase_ids.size()) return std::unexpected(RunError{"--phase contains a duplicate phase ID"});
  for (std::uint32_t id : wanted) {
    bool found = false;
    for (const auto& phase : snapshot.phases) found = found || phase.phase == id;
    if (!found) return std::unexpected(RunError{fmt::format("snapshot does not contain phase {}", id)});
  }
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < snapshot.phases.size(); ++i)
    if (wanted.empty() || wanted.contains(snapshot.phases[i].phase)) selected.push_back(i);
  return selected;
}

Result<LoadedSnapshot> load_snapshot(const Arguments& args) {
  if (args.iterations == 0) return std::unexpected(RunError{"--iterations must be nonzero"});

  // Read with the JSON reader's padding, so that the reader takes the text in place and gives it
  // back as it goes: a snapshot can be a large share of the machine's memory.
  std::string text = TESSEL_TRY(read_input_file(args.snapshot, kMaximumSnapshotBytes, {}, simdjson::SIMDJSON_PADDING));
  std::string fingerprint = content_fingerprint(text);
  auto snapshot = tessel_codegen::exchange::consume_snapshot(text);
  if (!snapshot)
    return std::unexpected(
        RunError{fmt::format("parse {}", support::display_path(args.snapshot)), {snapshot.error().message}});
  text.clear();
  text.shrink_to_fit();

  if (auto valid = snapshot->validate(); !valid) return std::unexpected(RunError{valid.error().to_string()});

  if (args.first_iteration_only) keep_first_iterations(*snapshot);

  std::vector<std::size_t> selected = TESSEL_TRY(select_phases(*snapshot, args.phases));
  return LoadedSnapshot{std::move(*snapshot), std::move(selected), std::move(fingerprint)};
}

// FNV-1a over 8-byte words, then the remaining bytes: a hundred megabytes take a few milliseconds.
std::string content_fingerprint(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    hash = (hash ^ word) * 0x100000001b3u;
  }
  for (; i < text.size(); ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 0x100000001b3u;
  return fmt::format("fnv1a64w:{:016x}", hash);
}

}  // namespace tessel_tools
