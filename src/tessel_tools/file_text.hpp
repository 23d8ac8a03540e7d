#pragma once
// Reading a whole input file into memory, with a bound on its size, without ever blocking on a FIFO
// that nobody writes to.

#include <cstddef>
#include <string>
#include <string_view>

#include "tessel_tools/run_error.hpp"

namespace tessel_tools {

// How long a FIFO may stay without a writer before reading it fails: a writer started just before
// this program opens its end only once this program has opened the other.
inline constexpr int kFifoWriterWaitMs = 1000;

// Opens `path` and reads all of it through an 8 KiB buffer. Regular files, pipes, FIFOs and devices
// (a terminal) are read; a FIFO is read as long as some process writes to it, and fails when none
// has opened it within kFifoWriterWaitMs. Fails with the system's message on an open or read error,
// and with a message naming the bound when the file holds more than `limit` bytes (a device such as
// /dev/zero never ends). With `padding`, the text's capacity holds that many zero bytes beyond its
// end, so that a parser that reads past the end can take it in place instead of copying it.
//
// The error names the file by its `role` in the run ("baseline"; empty for the snapshot) and its
// path: "open baseline {path}" for what was found while opening it (a missing file, a directory, a
// FIFO without a writer), "parse baseline {path}" for what was found while reading it, as for a
// fault of its content; the reason is the cause.
[[nodiscard]] Result<std::string> read_input_file(const std::string& path, std::size_t limit,
                                                  std::string_view role = {}, std::size_t padding = 0);

}  // namespace tessel_tools
