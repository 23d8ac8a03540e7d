#include "tessel_tools/file_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/display_text.hpp"
#include "tessel_tools/unique_fd.hpp"

namespace tessel_tools {

namespace {

using Clock = std::chrono::steady_clock;

// Why an input file could not be read, and whether that was found while opening it or while
// reading it.
struct InputFileError {
  bool opening = false;
  std::string reason;
};

InputFileError system_error(bool opening, int error) { return InputFileError{opening, std::strerror(error)}; }

// Reads `fd` to its end. A FIFO is read without blocking until a writer has shown up: a read that
// finds no data and no writer waits for one until `writer_deadline`.
[[nodiscard]]
std::expected<std::string, InputFileError> read_to_end(int fd, std::size_t limit, std::size_t expected_size,
                                                       bool fifo) {
  std::string text;
  text.reserve(expected_size);
  char buffer[8192];
  const auto writer_deadline = Clock::now() + std::chrono::milliseconds(kFifoWriterWaitMs);
  bool writer_seen = !fifo;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (static_cast<std::size_t>(got) > limit - text.size())
        return std::unexpected(
            InputFileError{false, fmt::format("the file is larger than the {} bytes this input may hold", limit)});
      text.append(buffer, static_cast<std::size_t>(got));
      writer_seen = true;
      continue;
    }
    if (got == 0 && writer_seen) return text;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return std::unexpected(system_error(false, errno));
    // A FIFO: no data yet from a writer (EAGAIN), or no writer yet (end of input).
    int timeout = -1;
    if (got == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(writer_deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(InputFileError{true, "no process is writing to this FIFO"});
      timeout = static_cast<int>(left.count());
    } else {
      writer_seen = true;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeout) < 0 && errno != EINTR) return std::unexpected(system_error(false, errno));
    // A writer that came and went without writing leaves an empty input.
    if (ready.revents & POLLHUP) writer_seen = true;
  }
}

// Opens `path` and reads it; the text's capacity holds `padding` zero bytes beyond its end.
[[nodiscard]]
std::expected<std::string, InputFileError> read_padded(const std::string& path, std::size_t limit,
                                                       std::size_t padding) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, forever if none comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(true, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(system_error(true, errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(system_error(true, EISDIR));
  const bool fifo = S_ISFIFO(status.st_mode);
  // Everything else is read as usual: a terminal waits for its user.
  if (!fifo && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return std::unexpected(system_error(true, errno));
  // A regular file is read into a buffer of its size and the padding, allocated once.
  const std::size_t expected_size =
      S_ISREG(status.st_mode) ? std::min(static_cast<std::size_t>(status.st_size), limit) + padding : 0;
  auto text = read_to_end(fd.get(), limit, expected_size, fifo);
  if (text && padding > 0) {
    const std::size_t size = text->size();
    text->append(padding, '\0');
    text->resize(size);
  }
  return text;
}

}  // namespace

Result<std::string> read_input_file(const std::string& path, std::size_t limit, std::string_view role,
                                    std::size_t padding) {
  auto text = read_padded(path, limit, padding);
  if (text) return std::move(*text);
  const std::string named = role.empty() ? support::display_path(path)
                                         : fmt::format("{} {}", role, support::display_path(path));
  return std::unexpected(
      RunError{fmt::format("{} {}", text.error().opening ? "open" : "parse", named), {std::move(text.error().reason)}});
}

}  // namespace tessel_tools
