#include "tessel_tools/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessel_tools {

namespace {

std::unexpected<RunError> system_reason(int error) {
  return std::unexpected(RunError{std::strerror(error != 0 ? error : EIO)});
}

}  // namespace

Result<void> write_and_flush(std::FILE* out, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return system_reason(errno);
  if (std::fflush(out) != 0) return system_reason(errno);
  return {};
}

Result<void> flush_standard_output() {
  // A write that failed earlier left its reason in errno: nothing since has made a system call that
  // could fail.
  if (std::ferror(stdout)) return system_reason(errno);
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return system_reason(errno);
  return {};
}

void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    const int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held != fd && held >= 0) ::close(held);
  }
}

}  // namespace tessel_tools
