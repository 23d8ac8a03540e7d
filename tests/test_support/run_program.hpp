#pragma once
// Runs a program with arguments and collects its standard output, standard error and exit status.

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the program did not exit normally
};

// Where the program's standard output goes, for runs that test failing outputs.
enum class StandardOutput {
  Captured,    // a file, read back into ProgramRun::out
  Closed,      // no descriptor 1 at all
  Full,        // /dev/full: every write fails with ENOSPC
  BrokenPipe,  // a pipe whose reader has gone, with SIGPIPE ignored: every write fails with EPIPE
};

struct ProgramSetup {
  StandardOutput out = StandardOutput::Captured;
  // Largest file the program may write (RLIMIT_FSIZE, with SIGXFSZ ignored: such writes fail with
  // EFBIG); 0 for no limit.
  std::uint64_t file_size_limit = 0;
};

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const ProgramSetup& setup = {});

// Path of the built tessel_replay.
std::string replay_binary();

// The built tessel_replay with these arguments.
ProgramRun run_replay(const std::vector<std::string>& args, const ProgramSetup& setup = {});

// Path of a fixture in tests/data.
std::string data_path(const std::string& name);

// Writes `text` to a fresh temporary file and returns its path.
std::string write_temp_file(const std::string& name, const std::string& text);

// The file's contents ("" when it cannot be read).
std::string read_file(const std::string& path);

}  // namespace test_support
