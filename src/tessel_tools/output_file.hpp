#pragma once
// The files a run writes beside the report (the trace, the timeline page): regular files of their
// own, opened without blocking, never one of the run's inputs or the file its report goes to.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel_tools/run_error.hpp"
#include "tessel_tools/unique_fd.hpp"

namespace tessel_tools {

// Opens `path` for writing, creating it if needed, and empties it once it has passed the checks.
// Refuses what is not a regular file (a FIFO, a device), one of `inputs`, and the file standard
// output or standard error writes to; the reason is the system's or one of those refusals.
[[nodiscard]] Result<UniqueFd> open_output_file(const std::string& path, const std::vector<std::string>& inputs);

// Writes all of `text` at `offset`; false with errno set when that fails.
bool write_at(int fd, std::string_view text, std::uint64_t offset);

}  // namespace tessel_tools
