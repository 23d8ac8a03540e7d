/*
 * Tests read_input_file, which reads a whole file up to a byte limit and otherwise returns an
 * error with a message and a list of causes. Separate checks cover the program's messages when a
 * snapshot or baseline is endless, a directory, or a FIFO. make_fifo creates the named pipes used
 * by the last two tests.
 */
#include "tessel_tools/file_text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support/run_program.hpp"

namespace tessel_tools {
namespace {

using test_support::data_path;
using test_support::run_replay;

TEST(FileText, ReadsWholeFilesUpToTheBound) {
  const std::string text(20000, 'x');
  const std::string path = test_support::write_temp_file("whole.txt", text);
  // A limit equal to the file's size succeeds, so the bound is inclusive.
  for (std::size_t limit : {std::size_t{20000}, std::size_t{1} << 20}) EXPECT_EQ(read_input_file(path, limit), text);
  // One byte under the size fails. The third argument names the input, giving the message "parse
  // baseline <path>".
  const auto bounded = read_input_file(path, 19999, "baseline");
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message, "parse baseline " + path);
  EXPECT_EQ(bounded.error().causes,
            std::vector<std::string>{"the file is larger than the 19999 bytes this input may hold"});
}

TEST(FileText, EndlessInputsEndWithAnError) {
  // /dev/zero never ends; reading stops at the baseline's 268435456-byte (256 MiB) limit with
  // status 1, before any report is written.
  const auto run = run_replay({data_path("replay.json"), "--phase", "7", "--baseline", "/dev/zero"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: parse baseline /dev/zero\n\nCaused by:\n    the file is larger than the 268435456 bytes this input "
            "may hold\n");
}

// A directory fails when it is opened, not when it is read.
TEST(FileText, DirectoriesFailToOpen) {
  // A directory is reported under "open", not "parse", with the system's reason as the cause.
  const auto run = run_replay({"/"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: open /\n\nCaused by:\n    Is a directory\n");
  const auto baseline = run_replay({data_path("replay.json"), "--baseline", "/tmp"});
  EXPECT_EQ(baseline.err, "Error: open baseline /tmp\n\nCaused by:\n    Is a directory\n");
}

// Takes a fresh path from write_temp_file, removes that file, and creates an owner-only FIFO in
// its place.
std::string make_fifo(const std::string& name) {
  const std::string path = test_support::write_temp_file(name, "");
  ::unlink(path.c_str());
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// Opening a FIFO for reading used to wait for a writer forever.
TEST(FileText, AFifoWithoutWriterFailsInsteadOfBlocking) {
  const std::string fifo = make_fifo("no-writer.fifo");
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_replay({fifo});
  // Finishing within 10 seconds shows the open failed instead of waiting for a writer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: open " + fifo + "\n\nCaused by:\n    no process is writing to this FIFO\n");
  ::unlink(fifo.c_str());
}

// A writer that opens the FIFO after the reader (the usual `producer > fifo &`) and then takes its
// time is waited for.
TEST(FileText, AFifoIsReadFromItsWriter) {
  const std::string fifo = make_fifo("writer.fifo");
  const std::string text = test_support::read_file(data_path("replay.json"));
  // The writer opens 100 ms after the reader starts, writes half, pauses 1.5 s and writes the
  // rest, so the pause must not be read as end of input.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::size_t half = text.size() / 2;
    EXPECT_EQ(::write(fd, text.data(), half), static_cast<ssize_t>(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(::write(fd, text.data() + half, text.size() - half), static_cast<ssize_t>(text.size() - half));
    ::close(fd);
  });
  const auto read = read_input_file(fifo, 1 << 20);
  // Joining first ensures the writer's own expectations have run before the text is compared.
  writer.join();
  EXPECT_EQ(read, text);
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace tessel_tools
