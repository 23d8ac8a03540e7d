/*
 * Runs a program in a forked child with standard error, and optionally standard output, redirected
 * to per-run temporary files. Standard output can instead be closed, sent to /dev/full or sent
 * into a pipe with no reader, and a file-size limit can be applied. The parent waits, reads both
 * files back, deletes them, and returns the exit status and text.
 */
#include "test_support/run_program.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

std::string temp_dir() {
  // Created once per process; if mkdtemp fails, every file goes straight into /tmp.
  static const std::string dir = [] {
    char pattern[] = "/tmp/tessel-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const ProgramSetup& setup) {
  // The counter gives each call in this process its own file names: run0, run1 and so on.
  static int counter = 0;
  const std::string base = temp_dir() + "/run" + std::to_string(counter++);
  const std::string out_path = base + ".out";
  const std::string err_path = base + ".err";

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The read end is closed before the fork, so the child's writes meet a pipe with no reader;
  // ignoring SIGPIPE in the child turns that into a failed write instead of a killed process.
  int broken_pipe[2] = {-1, -1};
  if (setup.out == StandardOutput::BrokenPipe) {
    if (pipe(broken_pipe) != 0) return {};
    close(broken_pipe[0]);  // the reader is gone before the program writes anything
  }

  ProgramRun run;
  pid_t pid = fork();
  if (pid == 0) {
    int out = -1;
    switch (setup.out) {
      case StandardOutput::Captured: out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); break;
      case StandardOutput::Closed: break;
      case StandardOutput::Full: out = open("/dev/full", O_WRONLY); break;
      case StandardOutput::BrokenPipe:
        out = broken_pipe[1];
        signal(SIGPIPE, SIG_IGN);
        break;
    }
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit status 127 is used when a redirection cannot be opened or execv fails.
    if (err < 0 || (out < 0 && setup.out != StandardOutput::Closed)) _exit(127);
    if (out >= 0) dup2(out, 1);
    dup2(err, 2);
    // Only descriptors above 2 are closed, so one that already is standard output or standard
    // error stays open.
    if (out > 2) close(out);
    if (err > 2) close(err);
    if (setup.out == StandardOutput::Closed) close(1);
    // The limit is set as both soft and hard; with SIGXFSZ ignored, a write past it fails with
    // EFBIG instead of ending the process.
    if (setup.file_size_limit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{setup.file_size_limit, setup.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (setup.out == StandardOutput::BrokenPipe) close(broken_pipe[1]);
  int status = 0;
  // If fork or waitpid fails, or the child dies by a signal, run.status keeps its initial value.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

std::string replay_binary() { return TESSEL_REPLAY_BINARY; }

ProgramRun run_replay(const std::vector<std::string>& args, const ProgramSetup& setup) {
  return run_program(TESSEL_REPLAY_BINARY, args, setup);
}

std::string data_path(const std::string& name) { return std::string(TESSEL_TEST_DATA) + "/" + name; }

std::string write_temp_file(const std::string& name, const std::string& text) {
  const std::string path = temp_dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace test_support
