#include "tessel_tools/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "support/display_text.hpp"

namespace tessel_tools {

namespace {

std::unexpected<RunError> system_error() { return std::unexpected(RunError{std::strerror(errno)}); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && same_file(a, b);
}

bool same_file(const struct stat& a, int fd) {
  struct stat b {};
  return ::fstat(fd, &b) == 0 && same_file(a, b);
}

// Why `file` (an existing file) must not be written, if it must not.
std::optional<std::string> refusal(const struct stat& file, const std::vector<std::string>& inputs) {
  if (!S_ISREG(file.st_mode)) return "it is not a regular file";
  for (const std::string& input : inputs)
    if (same_file(file, input)) return fmt::format("it is the input file {}", support::display_path(input));
  if (same_file(file, STDOUT_FILENO)) return "it is the file standard output writes to";
  if (same_file(file, STDERR_FILENO)) return "it is the file standard error writes to";
  return std::nullopt;
}

}  // namespace

Result<UniqueFd> open_output_file(const std::string& path, const std::vector<std::string>& inputs) {
  // Checked before opening, so that an input is refused before an attempt to open it for writing
  // fails for want of permission; a directory is left to open(), which names it.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode))
    if (auto refused = refusal(existing, inputs)) return std::unexpected(RunError{*refused});

  // Not truncated before the checks on what was opened; O_NONBLOCK keeps a FIFO from blocking.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file) return system_error();
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return system_error();
  if (auto refused = refusal(opened, inputs)) return std::unexpected(RunError{*refused});
  if (::ftruncate(file.get(), 0) != 0) return system_error();
  return file;
}

bool write_at(int fd, std::string_view text, std::uint64_t offset) {
  while (!text.empty()) {
    const ssize_t written = ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

}  // namespace tessel_tools
