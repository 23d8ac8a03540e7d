#pragma once
// Writing the program's outputs so that a failure is never lost: a full disk, a closed standard
// output or a reader that has gone end the run with the system's reason.

#include <cstdio>
#include <string>
#include <string_view>

#include "tessel_tools/run_error.hpp"

namespace tessel_tools {

// Writes `text` to `out` and flushes it; the system's reason when either fails.
[[nodiscard]] Result<void> write_and_flush(std::FILE* out, std::string_view text);

// Flushes standard output after the command-line parser has written to it (help, version); the
// system's reason when that or an earlier write failed.
[[nodiscard]] Result<void> flush_standard_output();

// Occupies every standard descriptor (0, 1, 2) that is closed with /dev/null opened the wrong way
// round, so that no file the program opens takes its number and receives what was meant for the
// closed stream, while reading or writing the closed stream still fails as it would have.
void hold_closed_standard_descriptors();

}  // namespace tessel_tools
