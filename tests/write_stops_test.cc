// Runs the built tavrin where writing fails for every file at once (no space left, a read-only
// file system, the working directory removed) while a table keeps coming through a pipe: the
// run must stop reading at once, say so once with the first table line not written, and leave
// the lines before it. A failure of one file's own goes on being told line by line, to the end.
// And a run blocked on its standard error still ends on an interrupt.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "generated_table.h"
#include "live_run.h"
#include "reference_reading.h"
#include "test_support.h"

namespace {

class WriteStops : public TmpfsTest {
 protected:
  void expect_stopped_on_tmpfs(const std::string& mount_options, const std::string& reason,
                               const std::string& what);
};

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// How a run fed through a pipe ended.
struct FedRun {
  RunResult result;
  bool took_everything = false;  // it read the whole table: it did not stop
};

// Feeds the table to a run started in `directory`, a piece at a time, as long as the run reads;
// `meanwhile` is called once the first `lines_first` lines are in.
FedRun feed_run(const std::string& directory, std::string_view table, size_t lines_first = 0,
                const std::function<void()>& meanwhile = nullptr) {
  TablePipe pipe;
  RunOptions options;
  options.directory = directory;
  pipe.attach(options);
  StartedProcess process = start_process(tavrin_command({"-", "13"}), options);
  pipe.started();
  FedRun run;
  std::string_view rest = table;
  if (meanwhile) {
    const std::string_view first = first_lines(table, lines_first);
    EXPECT_EQ(pipe.feed(first), TablePipe::Fed::kAll);
    meanwhile();
    rest.remove_prefix(first.size());
  }
  constexpr size_t kPiece = 64 << 10;
  TablePipe::Fed fed = TablePipe::Fed::kAll;
  while (!rest.empty() && fed == TablePipe::Fed::kAll) {
    const std::string_view piece = rest.substr(0, kPiece);
    fed = pipe.feed(piece);
    rest.remove_prefix(piece.size());
  }
  run.took_everything = fed == TablePipe::Fed::kAll;
  EXPECT_NE(fed, TablePipe::Fed::kStuck) << "the run stopped reading but did not end";
  pipe.close();
  EXPECT_TRUE(wait_for_end(process)) << "the run did not end";
  kill_if_running(process);
  run.result = wait_for(process);
  return run;
}

// Checks that the run stopped as a failure no later line can escape must stop it, and returns
// the number of the first table line it says it did not write (0 when it says none).
size_t expect_stopped(const FedRun& run, const std::string& what) {
  EXPECT_EQ(run.result.exit_status, 1) << what;
  EXPECT_FALSE(run.took_everything) << what << ": the run read the whole table after the failure";
  // The account of the stop, before the two lines that say how to go on.
  std::vector<std::string> told = lines_of(run.result.err);
  EXPECT_GE(told.size(), 2u) << what;
  if (told.size() >= 2) {
    EXPECT_EQ(told[told.size() - 2].rfind("tavrin: stopped ", 0), 0u) << what;
    told.resize(told.size() - 2);
  }
  EXPECT_LE(told.size(), 3u) << what << ": the failure is told " << told.size()
                             << " times; the first: "
                             << run.result.err.substr(0, run.result.err.find('\n'));
  size_t first_not_written = 0;
  size_t stops = 0;
  size_t classic = 0;
  const std::string stopped = "; the run stopped: table lines from ";
  const std::string not_written = " on were not written";
  for (const std::string& line : told) {
    const size_t at = line.find(stopped);
    if (line.rfind("tavrin: ", 0) == 0 && at != std::string::npos && line.ends_with(not_written)) {
      ++stops;
      const std::string number =
          line.substr(at + stopped.size(), line.size() - at - stopped.size() - not_written.size());
      if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
        first_not_written = std::stoull(number);
      }
    } else if (line.rfind("Cannot write to file ", 0) == 0 ||
               line.rfind("Cannot open file ", 0) == 0) {
      ++classic;
    }
  }
  EXPECT_EQ(stops, 1u) << what << ": no line tells that the run stopped, and where";
  EXPECT_LE(classic, 1u) << what;
  EXPECT_GT(first_not_written, 0u)
      << what << ": no first line not written in " << told.size() << " lines told";
  return first_not_written;
}

// Checks that the aspect files in `directory` hold exactly the lines that the table's first
// `lines` lines select.
void expect_files_of_first_lines(const std::string& directory, std::string_view table, size_t lines,
                                 const std::string& what) {
  const std::map<std::string, std::string> expected =
      reference_aspect_files(first_lines(table, lines), 13);
  for (const std::string& name : list_directory(directory)) {
    const std::string bytes = read_file(path_in(directory, name));
    const auto it = expected.find(name);
    EXPECT_TRUE(it != expected.end() ? bytes == it->second : bytes.empty())
        << what << ": " << name << " does not hold exactly the lines before line " << lines + 1;
  }
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(file_exists(path_in(directory, name))) << what << ": " << name << " is missing";
  }
}

// A table of 400,000 lines like a collection's, every other one selected: 36 MB, far more than
// a small file system takes.
const std::string& long_table() {
  static const std::string table = generated_table(400000, 6, 0.5);
  return table;
}

// Feeds the long table to a run writing on a small tmpfs mounted with `mount_options`, and
// checks that the run stops for `reason` with the files holding the lines before the first one
// not written. Skipped where no tmpfs can be mounted.
void WriteStops::expect_stopped_on_tmpfs(const std::string& mount_options,
                                         const std::string& reason, const std::string& what) {
  if (!mount_tmpfs(mount_options)) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  const FedRun run = feed_run(dir.path("fs"), long_table());
  const size_t first_not_written = expect_stopped(run, what);
  EXPECT_NE(run.result.err.find(reason + "; the run stopped"), std::string::npos)
      << run.result.err.substr(0, 200);
  if (first_not_written > 0) {
    expect_files_of_first_lines(dir.path("fs"), long_table(), first_not_written - 1, what);
  }
}

TEST_F(WriteStops, NoSpaceLeftStopsTheRunAtTheFirstLineNotWritten) {
  expect_stopped_on_tmpfs("size=256k", "No space left on device", "no space");
}

TEST_F(WriteStops, NoSpaceLeftStopsACompressedTableAndCutsBackItsBatchWhole) {
  // Lines of a gzip member not ended yet are remembered as well as written: cutting the batch
  // back must not take them for another run's.
  if (!mount_tmpfs("size=256k")) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  const std::optional<std::string> gzip = run_tool({"gzip", "-1", "-c"}, long_table());
  ASSERT_TRUE(gzip);
  const FedRun run = feed_run(dir.path("fs"), *gzip);
  const size_t first_not_written = expect_stopped(run, "no space, gzip");
  EXPECT_EQ(run.result.err.find("are left in this file"), std::string::npos) << run.result.err;
  if (first_not_written > 0) {
    expect_files_of_first_lines(dir.path("fs"), long_table(), first_not_written - 1,
                                "no space, gzip");
  }
}

TEST_F(WriteStops, AReadOnlyFileSystemStopsTheRunAtItsFirstSelectedLine) {
  expect_stopped_on_tmpfs("ro,size=256k", "Read-only file system", "read-only");
}

TEST_F(WriteStops, AStopNamesTheFileOfTheFirstLineNotWritten) {
  // Each shard meets the read-only file system at its own first file; the one told is the file
  // of the table's first line, whichever shard failed first.
  if (!mount_tmpfs("ro,size=256k")) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  write_file(dir.path("a.bkp"), "9 6 6 a\n9 10 5 b\n9 15 5 c\n");
  for (int n = 0; n < 5; ++n) {
    const RunResult result = run({"-x", "13", "-C", "fs", "a.bkp"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "Cannot open file fs/1_1-psr.txt for output.\n"
              "tavrin: fs/1_1-psr.txt: Read-only file system; the run stopped: table lines from 1 "
              "on were not written\n" +
                  resume_lines("a.bkp", 1, "-C fs -x 13 a.bkp"));
  }
}

TEST_F(WriteStops, TheWorkingDirectoryRemovedStopsTheRun) {
  // Lines of 1:1 first, written before the directory goes; then lines of every ratio.
  std::string table;
  constexpr size_t kBefore = 1000;
  for (size_t n = 0; n < kBefore; ++n) {
    table += "9 6 6 before the removal " + std::to_string(n) + "\n";
  }
  table += long_table();
  // The number of the first line after the removal that must go to a file.
  size_t first_selected_after = kBefore + 1;
  for (const std::string& line : lines_of(std::string(first_lines(long_table(), 1000)))) {
    if (reference_select_line(line, 13)) {
      break;
    }
    ++first_selected_after;
  }
  const std::string work = dir.path("work");
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  const FedRun run = feed_run(work, table, kBefore, [&] {
    EXPECT_TRUE(wait_for_lines(work + "/1_1-psr.txt", kBefore)) << "not written before";
    std::filesystem::remove_all(work);
  });
  const size_t first_not_written = expect_stopped(run, "directory removed");
  EXPECT_GT(first_not_written, kBefore) << "lines written before the removal are told lost";
  EXPECT_LE(first_not_written, first_selected_after)
      << "the first selected line after the removal cannot have been written";
}

// Lines of 1:1 between lines of 2:1 and 3:1, the 1:1 ones many enough to tell line by line.
std::string table_with_one_one_lines(size_t one_one) {
  std::string table;
  for (size_t n = 0; n < one_one; ++n) {
    table += "9 6 6 (" + std::to_string(n) + ")\n";
    if (n % 10 == 0) {
      table += "2 10 5 (" + std::to_string(n) + ")\n3 15 5 (" + std::to_string(n) + ")\n";
    }
  }
  return table;
}

TEST_F(WriteStops, AFailureOfOneFilesOwnIsToldLineByLineAndTheRunGoesOn) {
  const std::string table = table_with_one_one_lines(300);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  const std::string lost_line = "Cannot open file 1_1-psr.txt for output.";
  struct Case {
    std::string what;
    bool as_directory;  // else: a file without write permission, for a user other than root
  };
  for (const Case& c : {Case{"a directory", true}, Case{"no write permission", false}}) {
    TempDir run_dir;
    write_file(run_dir.path("t.bkp"), table);
    RunOptions options = in_directory(run_dir);
    if (c.as_directory) {
      ASSERT_EQ(::mkdir(run_dir.path("1_1-psr.txt").c_str(), 0755), 0);
    } else {
      write_file(run_dir.path("1_1-psr.txt"), "");
      ASSERT_EQ(::chmod(run_dir.path("1_1-psr.txt").c_str(), 0444), 0);
      ASSERT_EQ(::chmod(run_dir.root.c_str(), 0777), 0);
      options.user_id = 65534;  // root writes anything: run as nobody
    }
    const RunResult result = run_tavrin({"t.bkp", "13"}, options);
    if (result.exit_status == 127 || result.exit_status == 126) {
      continue;  // the program cannot be run as another user from where it was built
    }
    EXPECT_EQ(result.exit_status, 1) << c.what;
    size_t told = 0;
    for (const std::string& line : lines_of(result.err)) {
      told += line == lost_line ? 1U : 0U;
    }
    EXPECT_EQ(told, 300u) << c.what << ": the classic text once per line lost";
    EXPECT_EQ(result.err.find("the run stopped"), std::string::npos) << c.what;
    for (const std::string name : {"2_1-psr.txt", "3_1-psr.txt"}) {
      EXPECT_TRUE(read_file(run_dir.path(name)) == expected.at(name)) << c.what << ": " << name;
    }
  }
}

TEST_F(WriteStops, AnInterruptEndsARunBlockedOnItsStandardError) {
  // Thousands of lines lost, each told: far more than a pipe holds.
  const std::string table = table_with_one_one_lines(20000);
  write_file(dir.path("t.bkp"), table);
  ASSERT_EQ(::mkdir(dir.path("1_1-psr.txt").c_str(), 0755), 0);
  int error_pipe[2];
  ASSERT_EQ(::pipe2(error_pipe, O_CLOEXEC), 0);
  RunOptions options = this->options();
  options.error_fd = error_pipe[1];
  StartedProcess process = start_process(tavrin_command({"t.bkp", "13"}), options);
  ::close(error_pipe[1]);
  // Nobody reads the pipe: once it is full, the run waits to write.
  const bool full = wait_until([&] {
    int queued = 0;
    return ::ioctl(error_pipe[0], FIONREAD, &queued) == 0 && queued >= 60000;
  });
  EXPECT_TRUE(full) << "standard error never filled";
  ::kill(process.pid, SIGTERM);
  EXPECT_TRUE(wait_for_end(process, 3000)) << "SIGTERM did not end the wait for standard error";
  ::close(error_pipe[0]);  // lets a run still writing go on
  EXPECT_TRUE(wait_for_end(process)) << "the run did not end";
  kill_if_running(process);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.signal, SIGTERM) << "exit status " << result.exit_status;
  const std::map<std::string, std::string> whole = reference_aspect_files(table, 13);
  for (const std::string name : {"2_1-psr.txt", "3_1-psr.txt"}) {
    const std::string part = file_exists(dir.path(name)) ? file(name) : std::string();
    EXPECT_TRUE(part.empty() || part.back() == '\n') << name << ": a partial line is left";
    EXPECT_TRUE(whole.at(name).compare(0, part.size(), part) == 0) << name;
  }
}

}  // namespace
