// Runs the built tavrin as a process on large tables, under load, interrupts, concurrent runs and
// a terminal: the tests that take long, kept apart so that slow wrappers such as valgrind can
// leave them out by their prefix, TavrinHeavyRun.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reference_reading.h"
#include "test_support.h"

namespace {

using TavrinHeavyRun = TavrinTest;

// Lines for a table of many rounds over the ratios p:1, p from 1 to ratios, shuffled per round;
// the expected file of each ratio is filled in.
std::string many_ratio_table(int ratios, int rounds, std::map<std::string, std::string>* files) {
  std::mt19937 random(static_cast<unsigned>(ratios));
  std::vector<int> order(static_cast<size_t>(ratios));
  std::iota(order.begin(), order.end(), 1);
  std::string table;
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (const int p : order) {
      const std::string line = std::to_string(round) + " " + std::to_string(3 * p) + " 3 (" +
                               std::to_string(round) + ")";
      table += line + "\n";
      (*files)[std::to_string(p) + "_1-psr.txt"] += line + "\n";
    }
  }
  return table;
}
TEST_F(TavrinHeavyRun, CopiesALineLongerThanManyReadBlocks) {
  const std::string long_tail(5 << 20, '7');
  const std::string selected = "1 5 5 " + long_tail;
  const std::string unselected = "1 99 5 " + long_tail;
  write_file(dir.path("t.bkp"), unselected + "\n" + selected + "\n" + unselected + "\n");
  EXPECT_EQ(run({"t.bkp", "13"}).exit_status, 0);
  EXPECT_TRUE(file("1_1-psr.txt") == selected + "\n");
  EXPECT_EQ(list_directory(dir.root), (std::vector<std::string>{"1_1-psr.txt", "t.bkp"}));
}

TEST_F(TavrinHeavyRun, ThousandsOfRatiosUnderATightOpenFileLimit) {
  std::map<std::string, std::string> expected;
  write_file(dir.path("t.bkp"), many_ratio_table(3000, 3, &expected));
  RunOptions options = this->options();
  options.open_files_limit = 24;
  const RunResult result = run_tavrin({"t.bkp", "3000"}, options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(list_directory(dir.root).size(), expected.size() + 1);
  for (const auto& [name, bytes] : expected) {
    ASSERT_EQ(file(name), bytes) << name;
  }
}

TEST_F(TavrinHeavyRun, ConcurrentRunsLeaveWholeLinesEachInItsRunsOrder) {
  for (const int runs : {2, 4}) {
    TempDir run_dir;
    // expected[run][file]: the lines of that run for that file, in order.
    std::vector<std::map<std::string, std::vector<std::string>>> expected(
        static_cast<size_t>(runs));
    for (int run = 0; run < runs; ++run) {
      std::string table;
      for (int n = 0; n < 60000; ++n) {
        const int p = 1 + n % 7;
        const std::string line = "1 " + std::to_string(p * 5) + " 5 run" + std::to_string(run) +
                                 " line" + std::to_string(n) + " " +
                                 std::string(static_cast<size_t>(n % 50), 'x');
        table += line + "\n";
        expected[static_cast<size_t>(run)][std::to_string(p) + "_1-psr.txt"].push_back(line);
      }
      write_file(run_dir.path("t" + std::to_string(run) + ".bkp"), table);
    }
    RunOptions options = in_directory(run_dir);
    std::vector<StartedProcess> started;
    started.reserve(static_cast<size_t>(runs));
    for (int run = 0; run < runs; ++run) {
      started.push_back(
          start_process(tavrin_command({"t" + std::to_string(run) + ".bkp", "13"}), options));
    }
    for (StartedProcess& process : started) {
      EXPECT_EQ(wait_for(process).exit_status, 0);
    }
    for (int p = 1; p <= 7; ++p) {
      const std::string name = std::to_string(p) + "_1-psr.txt";
      std::vector<std::vector<std::string>> seen(static_cast<size_t>(runs));
      std::istringstream lines(read_file(run_dir.path(name)));
      std::string line;
      while (std::getline(lines, line)) {
        const size_t run =
            line.size() > 8 ? static_cast<size_t>(line[line.find("run") + 3] - '0') : 0;
        ASSERT_LT(run, seen.size()) << line;
        seen[run].push_back(line);
      }
      for (size_t run = 0; run < seen.size(); ++run) {
        ASSERT_TRUE(seen[run] == expected[run][name])
            << runs << " runs, run " << run << ", " << name;
      }
    }
  }
}

TEST_F(TavrinHeavyRun, AnInterruptLeavesEveryFileAWholeLinePrefix) {
  std::string table;
  for (int n = 0; n < 400000; ++n) {
    const int p = 1 + n % 13;
    table += std::to_string(n) + " " + std::to_string(p * 7) + " 7 (" + std::to_string(n) + ")" +
             std::string(static_cast<size_t>(n % 40), ' ') + "\n";
  }
  write_file(dir.path("t.bkp"), table);
  TempDir full_dir;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_tavrin_in(full_dir, {dir.path("t.bkp"), "13"}).exit_status, 0);
  const auto full_run = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();

  std::mt19937 random(4);
  int interrupted = 0;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  // The first run may be slower than the rest (a cold cache, a busy machine), so a signal sent
  // at a random time within it can come after the others have ended: each run that ends first
  // halves the window the signal is sent within.
  auto window = static_cast<unsigned>(std::max<long long>(full_run, 2000));
  for (int trial = 0; trial < 12 || (interrupted < 3 && trial < 40); ++trial) {
    TempDir run_dir;
    RunOptions options = in_directory(run_dir);
    StartedProcess process = start_process(tavrin_command({dir.path("t.bkp"), "13"}), options);
    const int signal_number = signals[trial % 3];
    ::usleep(static_cast<useconds_t>(random() % window));
    ::kill(process.pid, signal_number);
    const RunResult result = wait_for(process);
    if (result.signal == 0) {
      EXPECT_EQ(result.exit_status, 0);  // it finished first
      window = std::max(window / 2, 1000U);
    } else {
      EXPECT_EQ(result.signal, signal_number);
      ++interrupted;
    }
    for (const std::string& name : list_directory(run_dir.root)) {
      const std::string part = read_file(run_dir.path(name));
      const std::string whole = read_file(full_dir.path(name));
      EXPECT_TRUE(whole.compare(0, part.size(), part) == 0) << name << " is not a prefix";
      EXPECT_TRUE(part.empty() || part.back() == '\n') << name << " ends in a partial line";
    }
  }
  EXPECT_GE(interrupted, 3) << "too few runs were interrupted to show anything";
}

TEST_F(TavrinHeavyRun, AnInterruptEndsARunWaitingOnASilentPipe) {
  ASSERT_EQ(::mkfifo(dir.path("t.fifo").c_str(), 0644), 0);
  StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), options());
  const int writer = ::open(dir.path("t.fifo").c_str(), O_WRONLY);  // waits for the reader
  ASSERT_GE(writer, 0);
  const std::string lines = "1 5 5 before the pause\n2 10 5 half a line";
  ASSERT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::usleep(200000);  // the program is now waiting for more, the writer silent
  ::kill(process.pid, SIGTERM);
  const RunResult result = wait_for(process);
  ::close(writer);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 before the pause\n");
  EXPECT_FALSE(file_exists(dir.path("2_1-psr.txt")));
}

TEST_F(TavrinHeavyRun, A64MiBLineIsCopiedWithMemoryUnderTwiceItsSize) {
  const std::string tail(size_t{64} << 20, '7');
  {
    std::ofstream out(dir.path("t.bkp"), std::ios::binary);
    out << "1 3 1 " << tail << "\n1 99 1 " << tail << "\n1 2 2\n";
  }
  const RunResult result = run({"t.bkp", "13"});
  EXPECT_EQ(result.exit_status, 0);
#if !defined(TAVRIN_SANITIZED)  // the sanitizers' own memory would swamp the figure
  EXPECT_LT(result.peak_kib, 2 * 65536) << "peak resident memory in KiB";
#endif
  const std::string copied = file("3_1-psr.txt");
  EXPECT_EQ(copied.size(), 6 + tail.size() + 1);
  EXPECT_TRUE(copied == "1 3 1 " + tail + "\n");
  EXPECT_EQ(file("1_1-psr.txt"), "1 2 2\n");
}

TEST_F(TavrinHeavyRun, KeepsReadingATableRemovedWhileItIsRead) {
  std::string table;
  for (int n = 0; n < 300000; ++n) {
    table += std::to_string(n) + " " + std::to_string(5 * (1 + n % 3)) + " 5\n";
  }
  write_file(dir.path("t.bkp"), table);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  StartedProcess process = start_process(tavrin_command({"t.bkp", "13"}), options());
  // Remove the table once the program has it open.
  const std::string descriptors = "/proc/" + std::to_string(process.pid) + "/fd";
  bool removed = false;
  for (int tries = 0; tries < 20000 && !removed; ++tries) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, ignored)) {
      if (std::filesystem::read_symlink(entry.path(), ignored) == dir.path("t.bkp")) {
        removed = ::unlink(dir.path("t.bkp").c_str()) == 0;
        break;
      }
    }
  }
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  if (!removed) {
    GTEST_SKIP() << "the run ended before the table could be removed";
  }
  EXPECT_FALSE(file_exists(dir.path("t.bkp")));
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(file(name) == bytes) << name;
  }
}

// The lines of a run's table over the ratios 1:1 to 8:1, each naming its run and number.
std::string tagged_table(const std::string& run, int lines,
                         std::map<std::string, std::vector<std::string>>* files) {
  std::string table;
  for (int n = 0; n < lines; ++n) {
    const int p = 1 + n % 8;
    const std::string line = "1 " + std::to_string(p * 5) + " 5 " + run + " line" +
                             std::to_string(n) + " " +
                             std::string(static_cast<size_t>(n % 61), 'x');
    table += line + "\n";
    (*files)[std::to_string(p) + "_1-psr.txt"].push_back(line);
  }
  return table;
}

TEST_F(TavrinHeavyRun, AWriteFailedByAFileSizeLimitNeverCutsAnotherRunsLines) {
  // Run a stops at its file-size limit in the middle of a line and cuts that line back, while
  // run b, without a limit, appends to the same files.
  std::map<std::string, std::vector<std::string>> lines_a;
  std::map<std::string, std::vector<std::string>> lines_b;
  write_file(dir.path("a.bkp"), tagged_table("a", 60000, &lines_a));
  write_file(dir.path("b.bkp"), tagged_table("b", 60000, &lines_b));
  int cut_short = 0;
  for (int trial = 0; trial < 30; ++trial) {
    TempDir run_dir;
    RunOptions limited = in_directory(run_dir);
    limited.file_size_limit = 300000 + 37 * static_cast<rlim_t>(trial);
    RunOptions unlimited = in_directory(run_dir);
    StartedProcess a = start_process(tavrin_command({dir.path("a.bkp"), "13"}), limited);
    StartedProcess b = start_process(tavrin_command({dir.path("b.bkp"), "13"}), unlimited);
    const RunResult result_a = wait_for(a);
    const RunResult result_b = wait_for(b);
    ASSERT_EQ(result_b.exit_status, 0) << "trial " << trial << ": " << result_b.err;
    EXPECT_EQ(result_a.exit_status, 1) << "trial " << trial;
    for (const auto& [name, expected_b] : lines_b) {
      std::vector<std::string> seen_a;
      std::vector<std::string> seen_b;
      std::istringstream lines(read_file(run_dir.path(name)));
      std::string line;
      while (std::getline(lines, line)) {
        (line.find(" a line") != std::string::npos ? seen_a : seen_b).push_back(line);
      }
      ASSERT_TRUE(seen_b == expected_b)
          << "trial " << trial << ", " << name << ": run b lost lines";
      const std::vector<std::string>& all_a = lines_a[name];
      ASSERT_LE(seen_a.size(), all_a.size());
      ASSERT_TRUE(std::equal(seen_a.begin(), seen_a.end(), all_a.begin()))
          << "trial " << trial << ", " << name << ": run a left a torn or stray line";
    }
    cut_short += result_a.err.find("File too large") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(cut_short, 0) << "the limit never stopped run a: the test shows nothing";
}

TEST_F(TavrinHeavyRun, AnAspectFileMovedOrRemovedDuringARunIsMadeAnew) {
  // Enough selected lines for the program to write a batch while it waits for the rest.
  std::string first_part;
  std::string expected;
  for (int n = 0; n < 120000; ++n) {
    const std::string line = "1 7 7 first part line " + std::to_string(n);
    first_part += line + "\n";
    expected += line + "\n";
  }
  const std::string second_part = "1 9 9 second part\n2 10 5 second part\n";
  expected += "1 9 9 second part\n";
  for (const std::string how : {"moved", "removed"}) {
    TempDir run_dir;
    ASSERT_EQ(::mkfifo(run_dir.path("t.fifo").c_str(), 0644), 0);
    RunOptions options = in_directory(run_dir);
    StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), options);
    const int writer = ::open(run_dir.path("t.fifo").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, first_part.data(), first_part.size()),
              static_cast<ssize_t>(first_part.size()));
    // Wait for the first batch in the file, then take the file away.
    struct stat info {};
    for (int tries = 0; tries < 2000; ++tries) {
      if (::stat(run_dir.path("1_1-psr.txt").c_str(), &info) == 0 && info.st_size > 0) {
        break;
      }
      ::usleep(5000);
    }
    ASSERT_GT(info.st_size, 0) << how << ": nothing was written before the end of the table";
    if (how == "moved") {
      ASSERT_EQ(::rename(run_dir.path("1_1-psr.txt").c_str(), run_dir.path("kept.txt").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(run_dir.path("1_1-psr.txt").c_str()), 0);
    }
    ASSERT_EQ(::write(writer, second_part.data(), second_part.size()),
              static_cast<ssize_t>(second_part.size()));
    ::close(writer);
    const RunResult result = wait_for(process);
    EXPECT_EQ(result.exit_status, 0) << how;
    const std::string remade = read_file(run_dir.path("1_1-psr.txt"));
    ASSERT_TRUE(remade.size() >= second_part.size() - 16 &&
                expected.compare(expected.size() - remade.size(), remade.size(), remade) == 0)
        << how << ": the file made anew does not hold the lines after the first batch";
    if (how == "moved") {
      EXPECT_TRUE(read_file(run_dir.path("kept.txt")) + remade == expected)
          << "the moved file and the new one do not hold every line once";
    }
    EXPECT_EQ(read_file(run_dir.path("2_1-psr.txt")), "2 10 5 second part\n") << how;
  }
}

// Runs tavrin on a terminal of the given width with TERM set as given, the table fed through a
// FIFO in two halves 0.8 s apart, and returns what it drew on the terminal before its summary,
// checking that the summary closes it.
std::string run_fed_on_terminal(const TempDir& dir, unsigned short columns, const char* term) {
  ::unlink(dir.path("t.fifo").c_str());
  EXPECT_EQ(::mkfifo(dir.path("t.fifo").c_str(), 0644), 0);
  std::string half;
  while (half.size() < (size_t{33} << 20)) {  // the two past 64 MiB, which once earned a line
    half += "9 33 32 " + std::string(80, 'f') + "\n1 5 5\n";
  }
  const TerminalRun run = run_on_terminal(dir, {"t.fifo", "13"}, columns, term, [&] {
    std::ofstream writer(dir.path("t.fifo"), std::ios::binary);  // waits for the reader
    writer << half << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    writer << half;
  });
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Processing...\n");
  const size_t summary = run.screen.rfind("tavrin: ");
  if (std::string(term) == "dumb") {
    EXPECT_EQ(run.screen, "");
    return run.screen;
  }
  EXPECT_NE(summary, std::string::npos) << run.screen;
  EXPECT_EQ(std::count(half.begin(), half.end(), '\n'), 728486) << "the table changed";
  // The summary fits the terminal: what is left out first is the least useful.
  const std::string line = run.screen.substr(summary, run.screen.find('\r', summary) - summary);
  EXPECT_LT(line.size(), columns) << line;
  EXPECT_NE(line.find("728,486 selected into 1 file"), std::string::npos) << line;
  if (columns >= 80) {
    EXPECT_EQ(line.rfind("tavrin: 1,456,972 lines, 728,486 selected into 1 file (1 new)", 0), 0u)
        << line;
  }
  return run.screen.substr(0, summary);
}

TEST_F(TavrinHeavyRun, ShowsProgressOnATerminalOnly) {
  const std::string screen = run_fed_on_terminal(dir, 80, "xterm");
  EXPECT_NE(screen.find("\rtavrin: "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" MiB, "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" selected"), std::string::npos) << screen;
  EXPECT_TRUE(screen.size() >= 4 && screen.compare(screen.size() - 4, 4, "\r\033[K") == 0)
      << "the progress line is not erased at the end: " << screen;

  // The same run with standard error in a file draws nothing there.
  ::unlink(dir.path("t.fifo").c_str());
  ASSERT_EQ(::mkfifo(dir.path("t.fifo").c_str(), 0644), 0);
  StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), options());
  {
    std::ofstream writer(dir.path("t.fifo"), std::ios::binary);
    const std::string half = "9 33 32 " + std::string(1 << 20, 'f') + "\n1 5 5\n";
    writer << half << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    writer << half;
  }
  const RunResult piped = wait_for(process);
  EXPECT_EQ(piped.out, "Processing...\n");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.exit_status, 0);
}

TEST_F(TavrinHeavyRun, FitsTheProgressLineToANarrowTerminal) {
  const std::string screen = run_fed_on_terminal(dir, 50, "xterm");
  EXPECT_NE(screen.find("\rtavrin: "), std::string::npos) << screen;
  // Every drawing, from its carriage return to the erasure of the rest of the line, fits in 49
  // columns, so none wraps.
  size_t drawings = 0;
  for (size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
    const size_t end = screen.find("\033[K", at);
    ASSERT_NE(end, std::string::npos) << screen;
    EXPECT_LE(end - at - 1, 49u) << screen.substr(at, end - at);
    ++drawings;
  }
  EXPECT_GE(drawings, 2u) << "a drawing and its erasure";
  EXPECT_TRUE(screen.size() >= 4 && screen.compare(screen.size() - 4, 4, "\r\033[K") == 0)
      << "the progress line is not erased at the end: " << screen;
}

TEST_F(TavrinHeavyRun, DrawsNoProgressOnADumbTerminal) {
  EXPECT_EQ(run_fed_on_terminal(dir, 80, "dumb"), "");
}

TEST_F(TavrinHeavyRun, DrawsNoProgressInAShortRun) {
  // A table large enough to have earned a progress line by its size alone, read at once.
  std::string table;
  while (table.size() <= (size_t{64} << 20) + 4096) {
    table += "9 33 32 " + std::string(80, 'f') + "\n";
  }
  write_file(dir.path("t.bkp"), table);
  const auto started = std::chrono::steady_clock::now();
  const TerminalRun run = run_on_terminal(dir, {"t.bkp", "13"}, 0, "xterm");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_status, 0);
  if (took > std::chrono::milliseconds(400)) {
    GTEST_SKIP() << "the run took too long here to show that a short one draws nothing";
  }
  // Only the summary, which every run on a terminal ends with.
  EXPECT_EQ(run.screen.find('\033'), std::string::npos) << "a progress line was drawn";
  EXPECT_EQ(run.screen.rfind("tavrin: 754,079 lines, 0 selected into 0 files (0 new), ", 0), 0u)
      << run.screen;
  EXPECT_EQ(run.out, "Processing...\n");
}

}  // namespace
