// Runs the built tavrin as a process on live pipes, under interrupts and signals, waiting for
// locks and FIFOs, on very long lines and under tight limits of memory and descriptors: a run
// must always answer, keep memory bounded and leave whole lines only.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated_table.h"
#include "random_table.h"
#include "reference_reading.h"
#include "test_support.h"

namespace {

using TavrinLiveRun = TavrinTest;
using Clock = std::chrono::steady_clock;

// Milliseconds since `start`.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits up to `most_ms` for the file to hold at least `size` bytes; the milliseconds it took, or
// -1 when it did not come to hold them.
long long wait_for_size(const std::string& path, off_t size, int most_ms) {
  const Clock::time_point start = Clock::now();
  while (ms_since(start) < most_ms) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && status.st_size >= size) {
      return ms_since(start);
    }
    ::usleep(5000);
  }
  return -1;
}

// Writes all the bytes to the descriptor.
void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A writer of a FIFO made in the directory, opened once the started program reads it.
struct FifoWriter {
  FifoWriter(const TempDir& dir, const std::string& name) {
    EXPECT_EQ(::mkfifo(dir.path(name).c_str(), 0644), 0);
    path = dir.path(name);
  }
  void open() { fd = ::open(path.c_str(), O_WRONLY); }  // waits for the reader
  ~FifoWriter() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  std::string path;
  int fd = -1;
};

TEST_F(TavrinLiveRun, LinesOfALivePipeReachTheirFilesAsTheyComeAndAKillLosesNone) {
  FifoWriter table(dir, "t.fifo");
  StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), options());
  table.open();
  ASSERT_GE(table.fd, 0);
  std::string expected;
  for (int group = 0; group < 3; ++group) {
    std::string lines;
    for (int n = 0; n < 3; ++n) {
      lines += "4 6 6 group " + std::to_string(group) + " line " + std::to_string(n) + "\n";
    }
    lines += "9 33 32 not selected\n";
    write_all(table.fd, lines);
    expected += lines.substr(0, lines.rfind("9 33"));
    // Within a second of arriving, by the rule; a loaded machine is given more.
    const long long took =
        wait_for_size(dir.path("1_1-psr.txt"), static_cast<off_t>(expected.size()), 5000);
    EXPECT_GE(took, 0) << "group " << group << " did not reach its file";
    EXPECT_LT(took, 3000) << "group " << group << " took " << took << " ms to reach its file";
  }
  ::kill(process.pid, SIGKILL);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(file("1_1-psr.txt"), expected) << "a kill lost lines that had come a while before";
}

TEST_F(TavrinLiveRun, AnInterruptEndsAWaitForAnotherProcesssLock) {
  std::string table;
  for (int n = 0; n < 100; ++n) {
    table += "1 5 5 line " + std::to_string(n) + "\n2 10 5 line " + std::to_string(n) + "\n";
  }
  write_file(dir.path("t.bkp"), table);
  write_file(dir.path("1_1-psr.txt"), "");
  const int held = ::open(dir.path("1_1-psr.txt").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as a run stopped with Ctrl-Z in a write would
  StartedProcess process = start_process(tavrin_command({"t.bkp", "13"}), options());
  // After two seconds of waiting, the run says why it waits; it then still waits.
  const long long told = wait_for_size(process.capture->path("err"), 1, 6000);
  EXPECT_GE(told, 1500) << "told too early, or never";
  const Clock::time_point interrupted = Clock::now();
  ::kill(process.pid, SIGTERM);
  const RunResult result = wait_for(process);
  EXPECT_LT(ms_since(interrupted), 1000) << "the interrupt did not end the wait";
  ::close(held);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.err,
            "tavrin: 1_1-psr.txt: waiting for a lock another process holds on this file\n"
            "tavrin: 1_1-psr.txt: 100 lines not written: the run was interrupted while it "
            "waited for the file\n" +
                resume_lines("t.bkp", 1, "t.bkp 13"));
  EXPECT_EQ(file("1_1-psr.txt"), "");
  // Nothing from the first line not written on is written, so that the files hold the
  // selection of the lines before it, as a run taken up there expects.
  EXPECT_EQ(file("2_1-psr.txt"), "");
}

TEST_F(TavrinLiveRun, AnInterruptEndsAWaitForAFifoThatIsNotRead) {
  std::string table;
  for (int n = 0; n < 20000; ++n) {
    table += "1 5 5 line " + std::to_string(n) + " " +
             std::string(static_cast<size_t>(n % 30), 'x') + "\n";
  }
  write_file(dir.path("t.bkp"), table);
  ASSERT_EQ(::mkfifo(dir.path("1_1-psr.txt").c_str(), 0644), 0);
  // A reader that never reads: the FIFO fills, and the run waits for room.
  const int reader = ::open(dir.path("1_1-psr.txt").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  StartedProcess process = start_process(tavrin_command({"t.bkp", "13"}), options());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Clock::time_point interrupted = Clock::now();
  ::kill(process.pid, SIGTERM);
  const RunResult result = wait_for(process);
  EXPECT_LT(ms_since(interrupted), 1000) << "the interrupt did not end the wait";
  EXPECT_EQ(result.signal, SIGTERM);
  std::string got;
  char chunk[4096];
  for (ssize_t size = 0; (size = ::read(reader, chunk, sizeof chunk)) > 0;) {
    got.append(chunk, static_cast<size_t>(size));
  }
  ::close(reader);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), table.size());
  EXPECT_EQ(got.back(), '\n') << "a line was torn";
  EXPECT_TRUE(table.compare(0, got.size(), got) == 0);
  EXPECT_NE(result.err.find("lines not written: the run was interrupted"), std::string::npos)
      << result.err;
}

TEST_F(TavrinLiveRun, EveryCatchableEndingSignalEndsTheRunAsAnInterrupt) {
  for (const int signal_number :
       {SIGINT, SIGTERM, SIGHUP, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU}) {
    TempDir run_dir;
    FifoWriter table(run_dir, "t.fifo");
    StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), in_directory(run_dir));
    table.open();
    ASSERT_GE(table.fd, 0);
    write_all(table.fd, "1 5 5 before the signal\n2 10 5 half a li");
    EXPECT_GE(wait_for_size(run_dir.path("1_1-psr.txt"), 1, 5000), 0) << strsignal(signal_number);
    ::kill(process.pid, signal_number);
    const RunResult result = wait_for(process);
    EXPECT_EQ(result.signal, signal_number) << strsignal(signal_number);
    EXPECT_EQ(read_file(run_dir.path("1_1-psr.txt")), "1 5 5 before the signal\n");
    EXPECT_FALSE(file_exists(run_dir.path("2_1-psr.txt")));
  }
}

TEST_F(TavrinLiveRun, AnInterruptInTheMiddleOfALongLineTakesItBack) {
  FifoWriter table(dir, "t.fifo");
  write_file(dir.path("1_1-psr.txt"), "1 7 7 from an earlier run\n");
  StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), options());
  table.open();
  ASSERT_GE(table.fd, 0);
  write_all(table.fd, "1 5 5 " + std::string(size_t{3} << 20, '7'));  // longer than a chunk
  EXPECT_GE(wait_for_size(dir.path("1_1-psr.txt"), 1 << 20, 5000), 0) << "not streamed";
  ::kill(process.pid, SIGINT);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(file("1_1-psr.txt"), "1 7 7 from an earlier run\n");
}

TEST_F(TavrinLiveRun, HoldsNoLongLineInMemory) {
#if defined(TAVRIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory needs far more address space than a run";
#endif
  // Lines of 300 MB, far more than the address space the run is given, selected or not, through
  // a pipe and from a table that compresses them to almost nothing.
  const rlim_t limit = rlim_t{160} << 20;
  const std::string line =
      "{ printf '1 5 5 '; head -c 300000000 /dev/zero; printf '\\n2 4 2\\n'; }";
  const std::string unselected =
      "{ printf '1 5 4 '; head -c 300000000 /dev/zero; printf '\\n2 4 2\\n'; }";
  const std::string one_field = "{ head -c 300000000 /dev/zero; printf '\\n2 4 2\\n'; }";
  RunOptions unlimited;
  unlimited.directory = dir.root;
  ASSERT_EQ(
      run_process({"/bin/sh", "-c", line + " | zstd -q -c > bomb.zst"}, unlimited).exit_status, 0);
  struct Case {
    std::string what;
    std::string command;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"selected, piped", line + " | \"$0\" /dev/stdin 13", true},
      {"not selected, piped", unselected + " | \"$0\" /dev/stdin 13", false},
      {"one field, piped", one_field + " | \"$0\" /dev/stdin 13", false},
      {"selected, compressed", "exec \"$0\" " + dir.path("bomb.zst") + " 13", true},
  };
  for (const Case& c : cases) {
    TempDir run_dir;
    RunOptions options = in_directory(run_dir);
    options.address_space_limit = limit;
    const RunResult result = run_process({"/bin/sh", "-c", c.command, tavrin_path()}, options);
    EXPECT_EQ(result.exit_status, 0) << c.what << ": " << result.err;
    EXPECT_LT(result.peak_kib, 64 << 10) << c.what << ": peak resident memory in KiB";
    EXPECT_EQ(read_file(run_dir.path("2_1-psr.txt")), "2 4 2\n") << c.what;
    if (!c.selected) {
      EXPECT_FALSE(file_exists(run_dir.path("1_1-psr.txt"))) << c.what;
      continue;
    }
    struct stat status {};
    ASSERT_EQ(::stat(run_dir.path("1_1-psr.txt").c_str(), &status), 0) << c.what;
    EXPECT_EQ(status.st_size, off_t{6 + 300000000 + 1}) << c.what;
  }
}

// The aspect files of the directory that hold lines, by name: a cut-back leaves the others.
std::map<std::string, std::string> aspect_files_in(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const std::string& name : list_directory(directory)) {
    if (std::string text = read_file(path_in(directory, name)); !text.empty()) {
      files[name] = std::move(text);
    }
  }
  return files;
}

// Runs the command an interrupted or stopped run printed last, when it printed one, in its
// directory with no limit: true when there was one to run.
bool take_up(const RunResult& stopped, const std::string& directory) {
  const std::string& err = stopped.err;
  const size_t told = err.rfind("tavrin: stopped ");
  if (told == std::string::npos || err.empty() || err.back() != '\n') {
    return false;
  }
  const size_t start = err.find('\n', told) + 1;
  if (start < 5 || err.compare(start - 5, 4, "run:") != 0 || start >= err.size()) {
    return false;  // no command: none could go on from where it stopped
  }
  RunOptions options;
  options.directory = directory;
  const RunResult taken_up =
      run_process({"sh", "-c", err.substr(start, err.size() - start - 1)}, options);
  EXPECT_EQ(taken_up.exit_status, 0) << err << taken_up.err;
  return true;
}

TEST_F(TavrinLiveRun, RunningOutOfMemoryEndsTheRunWithoutACore) {
#if defined(TAVRIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory needs far more address space than a run";
#endif
  std::mt19937 random(11);
  const std::string table = random_table(60000, random);
  write_file(dir.path("t.bkp"), table);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 1000);
  int failed = 0;
  for (rlim_t megabytes = 6; megabytes <= 96; megabytes += 6) {
    TempDir run_dir;
    RunOptions options = in_directory(run_dir);
    options.address_space_limit = megabytes << 20;
    const RunResult result = run_process({tavrin_path(), dir.path("t.bkp"), "1000"}, options);
    if (result.exit_status == 127) {
      continue;  // too little even to start the program
    }
    EXPECT_EQ(result.signal, 0) << megabytes << " MiB: killed by a signal";
    EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 1) << megabytes << " MiB";
    if (result.exit_status == 1) {
      ++failed;
      EXPECT_NE(result.err.find("tavrin: out of memory"), std::string::npos)
          << megabytes << " MiB: " << result.err;
    }
    for (const std::string& name : list_directory(run_dir.root)) {
      const std::string part = read_file(run_dir.path(name));
      const std::string whole = expected.count(name) == 1 ? expected.at(name) : std::string();
      EXPECT_TRUE(part.empty() || part.back() == '\n') << megabytes << " MiB: " << name;
      EXPECT_TRUE(whole.compare(0, part.size(), part) == 0) << megabytes << " MiB: " << name;
    }
    // Taken up where it stopped, it leaves the files of one run.
    if (result.exit_status == 1 && take_up(result, run_dir.root)) {
      EXPECT_TRUE(aspect_files_in(run_dir.root) == expected)
          << megabytes << " MiB, taken up: " << result.err;
    }
  }
  EXPECT_GT(failed, 0) << "no limit was tight enough to show anything";
}

TEST_F(TavrinLiveRun, RunningOutOfMemoryInTextNotVerifiedSaysSoNotDamage) {
#if defined(TAVRIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory needs far more address space than a run";
#endif
  // pzstd's frames are decoded side by side, ahead of their checks: memory runs out while the
  // lines of frames not verified yet are in the files. They are cut back, for that reason. The
  // limits where that happens lie in a narrow band, which moves with the build: every MiB of a
  // wide range is tried.
  const std::string table = many_ratios_table(1000000, 60, 13);
  const std::optional<std::string> frames = run_tool({"pzstd", "-q", "-p", "2", "-c"}, table);
  if (!frames) {
    GTEST_SKIP() << "no pzstd";
  }
  write_file(dir.path("t.zst"), *frames);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 1000);
  int cut_back = 0;
  for (rlim_t megabytes = 64; megabytes <= 136; megabytes += 1) {
    TempDir run_dir;
    RunOptions options = in_directory(run_dir);
    options.address_space_limit = megabytes << 20;
    const RunResult result = run_process({tavrin_path(), "-x", "1000", dir.path("t.zst")}, options);
    if (result.exit_status == 127) {
      continue;  // too little even to start the program
    }
    EXPECT_EQ(result.signal, 0) << megabytes << " MiB: killed by a signal";
    EXPECT_EQ(result.err.find("damaged"), std::string::npos) << megabytes << " MiB: " << result.err;
    const size_t told = result.err.find(" were cut back from ");
    if (told != std::string::npos) {
      ++cut_back;
      const std::string line = result.err.substr(told, result.err.find('\n', told) - told);
      EXPECT_TRUE(line.ends_with(": the run ran out of memory")) << line;
    }
    EXPECT_EQ(result.err.find("left in this file"), std::string::npos)
        << megabytes << " MiB: no other run wrote: " << result.err;
    for (const std::string& name : list_directory(run_dir.root)) {
      const std::string part = read_file(run_dir.path(name));
      const std::string whole = expected.count(name) == 1 ? expected.at(name) : std::string();
      EXPECT_TRUE(whole.compare(0, part.size(), part) == 0) << megabytes << " MiB: " << name;
    }
    // Taken up where it stopped, it leaves the files of one run.
    if (result.exit_status == 1 && take_up(result, run_dir.root)) {
      EXPECT_TRUE(aspect_files_in(run_dir.root) == expected)
          << megabytes << " MiB, taken up: " << result.err;
    }
  }
  EXPECT_GT(cut_back, 0) << "no limit ran out of memory with lines to cut back";
}

TEST_F(TavrinLiveRun, ACensusOutOfMemoryPrintsNothingAndFails) {
#if defined(TAVRIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory needs far more address space than a run";
#endif
  // 200,000 lines of as many ratios, i:(i+1) scaled, in shuffled order: whatever the limit, the
  // census is whole or not printed at all.
  constexpr int kRatios = 200000;
  std::mt19937 random(13);
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 1; i <= kRatios; ++i) {
    const int64_t scale = 1 + static_cast<int64_t>(random() % 9);
    lines.push_back("9 " + std::to_string(i * scale) + " " + std::to_string((i + 1) * scale) +
                    " (1,2)(3)\n");
    expected += std::to_string(i) + "\t" + std::to_string(i + 1) + "\t1\n";
  }
  std::shuffle(lines.begin(), lines.end(), random);
  std::string table;
  for (const std::string& line : lines) {
    table += line;
  }
  write_file(dir.path("t.bkp"), table);
  int failed = 0;
  int printed = 0;
  for (rlim_t megabytes = 8; megabytes <= 160; megabytes += 8) {
    RunOptions options = this->options();
    options.address_space_limit = megabytes << 20;
    const RunResult result =
        run_process({tavrin_path(), "--count", "-x", "2147483647", "t.bkp"}, options);
    if (result.exit_status == 127) {
      continue;  // too little even to start the program
    }
    EXPECT_EQ(result.signal, 0) << megabytes << " MiB: killed by a signal";
    if (result.exit_status == 1) {
      ++failed;
      EXPECT_EQ(result.err, "tavrin: out of memory\n") << megabytes << " MiB";
      EXPECT_EQ(result.out, "") << megabytes << " MiB: a census was printed";
      continue;
    }
    ++printed;
    EXPECT_EQ(result.exit_status, 0) << megabytes << " MiB: " << result.err;
    EXPECT_TRUE(result.out == expected) << megabytes << " MiB: the census differs";
  }
  EXPECT_GT(failed, 0) << "no limit was tight enough to show anything";
  EXPECT_GT(printed, 0) << "no limit was wide enough for the census";
}

TEST_F(TavrinLiveRun, WritesUnderSixDescriptors) {
#if defined(TAVRIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own";
#endif
  // The standard three, the table, the wake-up of interrupts, and one aspect file.
  std::mt19937 random(12);
  const std::string table = random_table(5000, random);
  write_file(dir.path("t.bkp"), table);
  RunOptions options = this->options();
  options.open_files_limit = 6;
  const RunResult result = run_process({tavrin_path(), "t.bkp", "13"}, options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  for (const auto& [name, bytes] : reference_aspect_files(table, 13)) {
    EXPECT_TRUE(file(name) == bytes) << name;
  }
}

}  // namespace
