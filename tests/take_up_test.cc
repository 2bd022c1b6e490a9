// A run that ends before its tables' end prints the command that goes on from where it stopped.
// Run as printed, that command must leave exactly the files of one run that never stopped,
// wherever the stop came, and must refuse a table whose skipped lines are not the ones read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated_table.h"
#include "live_run.h"
#include "reference_reading.h"
#include "test_support.h"

namespace {

// The files of a directory, by name, but those named in `besides`.
std::map<std::string, std::string> files_in(const std::string& directory,
                                            const std::vector<std::string>& besides = {}) {
  std::map<std::string, std::string> files;
  for (const std::string& name : list_directory(directory)) {
    if (std::find(besides.begin(), besides.end(), name) == besides.end()) {
      files[name] = read_file(path_in(directory, name));
    }
  }
  return files;
}

// The command a stopped run printed last: the last line of its standard error, when the line
// before says where it stopped.
std::optional<std::string> printed_command(const std::string& err) {
  if (err.empty() || err.back() != '\n') {
    return std::nullopt;
  }
  const size_t start = err.rfind('\n', err.size() - 2) + 1;
  const size_t told = start >= 2 ? err.rfind('\n', start - 2) + 1 : 0;
  if (start == 0 || err.compare(told, 16, "tavrin: stopped ") != 0) {
    return std::nullopt;
  }
  return err.substr(start, err.size() - start - 1);
}

// Whether a command that starts a table after its first line checks the text it skips.
bool checks_what_it_skips(const std::string& command) {
  return command.find(" --start-line=") == std::string::npos ||
         command.find(" --start-check=") != std::string::npos;
}

// Runs what `sh` makes of the command in `directory`, with `input` on standard input.
RunResult run_printed(const std::string& command, const std::string& directory,
                      const std::string& input = "") {
  RunOptions options;
  options.directory = directory;
  options.input = input;
  return run_process({"sh", "-c", command}, options);
}

// A table as a compressor makes it, or as it is when `tool` is empty.
struct Encoding {
  const char* name;
  std::vector<std::string> tool;  // reads standard input, writes standard output
  bool in_pieces = false;         // the table compressed in several units, one after another
};

const std::vector<Encoding>& encodings() {
  static const std::vector<Encoding> all = {
      {"plain", {}},
      {"gzip", {"gzip", "-1", "-c"}},
      {"gzip members", {"gzip", "-1", "-c"}, true},
      {"bzip2", {"bzip2", "-1", "-c"}},
      {"xz blocks", {"xz", "-0", "-c", "-T1", "--block-size=65536"}},
      {"zstd frames", {"zstd", "-1", "-c", "-q"}, true},
      {"lz4", {"lz4", "-1", "-c", "-q"}},
  };
  return all;
}

// The table as the encoding makes it; none when its tool is not installed.
std::optional<std::string> encode(const Encoding& encoding, const std::string& table) {
  if (encoding.tool.empty()) {
    return table;
  }
  if (!encoding.in_pieces) {
    return run_tool(encoding.tool, table);
  }
  std::string units;
  constexpr size_t kPieces = 7;
  const size_t piece = table.size() / kPieces + 1;
  for (size_t start = 0; start < table.size();) {
    const size_t end = std::min(table.find('\n', start + piece), table.size() - 1) + 1;
    const std::optional<std::string> unit =
        run_tool(encoding.tool, table.substr(start, end - start));
    if (!unit) {
      return std::nullopt;
    }
    units += *unit;
    start = end;
  }
  return units;
}

using TakeUp = TmpfsTest;

// A run of `command` in `run_dir` fed `fed` through a pipe left open, sent `signal` after
// `wait_ms`: what it left on stopping.
RunResult stopped_piped_run(const std::vector<std::string>& command, const TempDir& run_dir,
                            std::string_view fed, int wait_ms, int signal) {
  TablePipe pipe;
  RunOptions options = in_directory(run_dir);
  pipe.attach(options);
  StartedProcess process = start_process(command, options);
  pipe.started();
  EXPECT_EQ(pipe.feed(fed), TablePipe::Fed::kAll);
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  ::kill(process.pid, signal);
  EXPECT_TRUE(wait_for_end(process)) << "the signal did not end the run";
  kill_if_running(process);
  return wait_for(process);
}

// One run fed through a pipe, interrupted after `fed` bytes and `wait_ms`, then taken up by the
// command it printed with the whole stream fed again: the files must be those of one run.
void expect_taken_up(const std::string& stream, const std::map<std::string, std::string>& expected,
                     size_t fed, int wait_ms, int signal, const std::string& what) {
  TempDir run_dir;
  const RunResult stopped =
      stopped_piped_run(tavrin_command({"-x", "13", "-"}), run_dir,
                        std::string_view(stream).substr(0, fed), wait_ms, signal);
  EXPECT_EQ(stopped.signal, signal) << what;
  const std::optional<std::string> command = printed_command(stopped.err);
  ASSERT_TRUE(command) << what << ": no command to go on: " << stopped.err;
  EXPECT_EQ(command->rfind(tavrin_path(), 0), 0u) << what << ": " << *command;
  EXPECT_TRUE(checks_what_it_skips(*command)) << what << ": " << *command;
  const RunResult taken_up = run_printed(*command, run_dir.root, stream);
  EXPECT_EQ(taken_up.exit_status, 0) << what << ": " << *command << ": " << taken_up.err;
  EXPECT_TRUE(files_in(run_dir.root) == expected)
      << what << ": the files are not those of one run; " << stopped.err;
}

TEST_F(TakeUp, ARunInterruptedAnywhereInAPipeIsTakenUpByItsCommand) {
  const std::string table = generated_table(30000, 7);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  int signal = SIGINT;
  for (const Encoding& encoding : encodings()) {
    const std::optional<std::string> stream = encode(encoding, table);
    if (!stream) {
      ADD_FAILURE() << encoding.name << ": its tool is needed";
      continue;
    }
    // A stop before the first chunk went on, in a batch not yet written, and after a pause
    // that wrote what was in hand; in a unit not yet verified for the compressed ones.
    const std::vector<std::pair<double, int>> stops = {{0.2, 30}, {0.5, 700}, {0.85, 60}};
    for (const auto& [share, wait_ms] : stops) {
      const auto fed = static_cast<size_t>(static_cast<double>(stream->size()) * share);
      expect_taken_up(*stream, expected, fed, wait_ms, signal,
                      std::string(encoding.name) + " stopped at " + std::to_string(fed) +
                          " bytes after " + std::to_string(wait_ms) + " ms");
      signal = signal == SIGINT ? SIGTERM : SIGINT;
    }
  }
}

TEST_F(TakeUp, CtrlCOnAPipelineIsTakenUpByItsCommand) {
  // Ctrl-C at a terminal interrupts cat and tavrin together, as one process group: the pipe may
  // end in the middle of a line, which is no line of the table, however early or late the run
  // notices the signal. Stopped early or late, or not at all, the files must come out whole.
  const std::string table = generated_table(300000, 17);
  write_file(dir.path("t.bkp"), table);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  for (const int wait_ms : {5, 15, 30, 50, 80, 120}) {
    TempDir run_dir;
    RunOptions options = in_directory(run_dir);
    StartedProcess process = start_process(
        {"setsid", "sh", "-c",
         "cat '" + dir.path("t.bkp") + "' | '" + std::string(tavrin_path()) + "' -x 13 -"},
        options);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    ::kill(-process.pid, SIGINT);
    const RunResult stopped = wait_for(process);
    const std::optional<std::string> command = printed_command(stopped.err);
    const std::string what = "interrupted after " + std::to_string(wait_ms) + " ms";
    if (command) {
      const RunResult taken_up = run_printed(*command, run_dir.root, table);
      EXPECT_EQ(taken_up.exit_status, 0) << what << ": " << *command << ": " << taken_up.err;
    } else if (files_in(run_dir.root).empty()) {
      continue;  // ended before it began: nothing to go on from, nothing written
    }
    EXPECT_TRUE(files_in(run_dir.root) == expected)
        << what << ": the files are not those of one run; " << stopped.err;
  }
}

TEST_F(TakeUp, ARunInterruptedInALineLongerThanAChunkIsTakenUpByItsCommand) {
  // Selected and not selected lines of 3 MiB, written and skipped in pieces, stopped in.
  const std::string before = generated_table(3000, 51);
  const std::string after = generated_table(3000, 52);
  const std::string selected_long = "20 10 5 (" + std::string(3 << 20, '7') + ")\n";
  const std::string skipped_long = "20 10 3 (" + std::string(3 << 20, '8') + ")\n";
  for (const std::string& long_line : {selected_long, skipped_long}) {
    std::string table = before;
    table += long_line;
    table += after;
    const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
    for (const Encoding& encoding : {encodings()[0], encodings()[1]}) {
      const std::optional<std::string> stream = encode(encoding, table);
      ASSERT_TRUE(stream) << encoding.name << ": its tool is needed";
      // In the long line: halfway through its text, or through the stream that holds it.
      const size_t fed =
          encoding.tool.empty() ? before.size() + long_line.size() / 2 : stream->size() / 2;
      expect_taken_up(
          *stream, expected, fed, 700, SIGINT,
          std::string(encoding.name) + (long_line == selected_long ? ", in a selected long line"
                                                                   : ", in a long line skipped"));
    }
  }
}

TEST_F(TakeUp, ACommandFedADifferentTableRefusesItAndWritesNothing) {
  const std::string table = generated_table(20000, 11);
  const RunResult stopped =
      stopped_piped_run(tavrin_command({"-x", "13", "-"}), dir,
                        std::string_view(table).substr(0, table.size() / 2), 700, SIGINT);
  const std::optional<std::string> command = printed_command(stopped.err);
  ASSERT_TRUE(command) << stopped.err;
  ASSERT_NE(command->find("--start-line="), std::string::npos) << *command;
  const std::map<std::string, std::string> before = files_in(dir.root);

  // One byte changed in the first line, the last byte skipped changed, a line dropped, the
  // lines of another table, and a table that ends before the start line.
  const size_t start_line = std::stoull(command->substr(command->find("--start-line=") + 13));
  const size_t skipped = first_lines(table, start_line - 1).size();
  std::string first_byte = table;
  first_byte[2] = first_byte[2] == '1' ? '2' : '1';
  std::string last_byte = table;
  last_byte[skipped - 2] = last_byte[skipped - 2] == ')' ? ']' : ')';
  std::string line_dropped = table;
  line_dropped.erase(0, line_dropped.find('\n') + 1);
  const std::vector<std::pair<std::string, std::string>> others = {
      {"a byte of the first line", first_byte},
      {"the last byte skipped", last_byte},
      {"the first line dropped", line_dropped},
      {"another table", generated_table(20000, 12)},
      {"fewer lines", std::string(first_lines(table, start_line / 2))},
  };
  for (const auto& [what, other] : others) {
    const RunResult refused = run_printed(*command, dir.root, other);
    EXPECT_EQ(refused.exit_status, 1) << what;
    EXPECT_EQ(refused.err.rfind("Cannot read standard input: ", 0), 0u) << what << refused.err;
    EXPECT_NE(refused.err.find("nothing was written"), std::string::npos) << what << refused.err;
    EXPECT_TRUE(files_in(dir.root) == before) << what << ": the files changed";
  }
}

TEST_F(TakeUp, ATakenUpRunStoppedBeforeItsStartLineGoesOnFromItStill) {
  // The command of a first stop, run fed only part of the lines it skips, and stopped there: it
  // must print the same start, not one before it, whose lines the first run wrote.
  const std::string table = generated_table(20000, 13);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  std::string command;
  for (const size_t fed : {table.size() / 2, table.size() / 8}) {
    const RunResult stopped =
        stopped_piped_run(command.empty() ? tavrin_command({"-x", "13", "-"})
                                          : std::vector<std::string>{"sh", "-c", "exec " + command},
                          dir, std::string_view(table).substr(0, fed), 700, SIGINT);
    const std::optional<std::string> printed = printed_command(stopped.err);
    ASSERT_TRUE(printed) << stopped.err;
    ASSERT_NE(printed->find("--start-line="), std::string::npos) << *printed;
    ASSERT_TRUE(checks_what_it_skips(*printed)) << *printed;
    if (!command.empty()) {
      EXPECT_EQ(*printed, command);
    }
    command = *printed;
  }
  const RunResult taken_up = run_printed(command, dir.root, table);
  EXPECT_EQ(taken_up.exit_status, 0) << taken_up.err;
  EXPECT_TRUE(files_in(dir.root) == expected) << "the files are not those of one run";
}

TEST_F(TakeUp, AStopInTheFirstOfSeveralTablesGoesOnWithTheOthers) {
  // The first table is a FIFO the test feeds; the run stops in it, and the command names it,
  // starting at its line, and the tables after it.
  const std::string first = generated_table(12000, 21);
  const std::string second = generated_table(3000, 22);
  write_file(dir.path("b.bkp"), second);
  ASSERT_EQ(::mkfifo(dir.path("a.fifo").c_str(), 0600), 0);
  StartedProcess process =
      start_process(tavrin_command({"-x", "13", "a.fifo", "b.bkp"}), options());
  const int writer = ::open(dir.path("a.fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string_view half = first_lines(first, 6000);
  ASSERT_EQ(::write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::kill(process.pid, SIGTERM);
  const RunResult stopped = wait_for(process);
  ::close(writer);
  const std::optional<std::string> command = printed_command(stopped.err);
  ASSERT_TRUE(command) << stopped.err;
  EXPECT_TRUE(command->ends_with(" -x 13 a.fifo b.bkp")) << *command;
  // Fed again through the FIFO, from a writer of its own.
  std::thread feeder([&] {
    const int again = ::open(dir.path("a.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    if (again >= 0) {
      (void)!::write(again, first.data(), first.size());
      ::close(again);
    }
  });
  const RunResult taken_up = run_printed(*command, dir.root);
  feeder.join();
  EXPECT_EQ(taken_up.exit_status, 0) << taken_up.err;
  EXPECT_TRUE(files_in(dir.root, {"a.fifo", "b.bkp"}) ==
              reference_aspect_files(first + second, 13));
}

TEST_F(TakeUp, AFullDiskThatThenHasRoomIsTakenUpFromTheFirstLineNotWritten) {
  // Lines spread over many files: the disk fills in the middle of a batch, at a file whose
  // first line is not the batch's.
  const std::string table = many_ratios_table(60000, 13, 31);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  for (const Encoding& encoding : encodings()) {
    const std::optional<std::string> stream = encode(encoding, table);
    ASSERT_TRUE(stream) << encoding.name << ": its tool is needed";
    if (!mount_tmpfs("size=1m")) {
      GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    write_file(dir.path("t.bkp"), *stream);
    const RunResult stopped = run({"-x", "13", "-C", "fs", "t.bkp"});
    EXPECT_EQ(stopped.exit_status, 1) << encoding.name;
    EXPECT_NE(stopped.err.find("No space left on device"), std::string::npos) << stopped.err;
    const std::optional<std::string> command = printed_command(stopped.err);
    ASSERT_TRUE(command) << encoding.name << ": " << stopped.err;
    EXPECT_TRUE(checks_what_it_skips(*command)) << encoding.name << ": " << *command;
    ASSERT_EQ(
        run_process({"mount", "-o", "remount,size=64m", dir.path("fs")}, RunOptions{}).exit_status,
        0);
    const RunResult taken_up = run_printed(*command, dir.root);
    EXPECT_EQ(taken_up.exit_status, 0) << encoding.name << ": " << *command << taken_up.err;
    EXPECT_TRUE(files_in(dir.path("fs")) == expected)
        << encoding.name << ": the files are not those of one run; " << stopped.err;
    unmount_tmpfs();
  }
}

TEST_F(TakeUp, AnInterruptedCensusPrintsNoCommand) {
  // A census is taken again from the start: there is nothing to go on from.
  const std::string table = generated_table(20000, 41);
  const RunResult result =
      stopped_piped_run(tavrin_command({"--count", "-x", "13", "-"}), dir,
                        std::string_view(table).substr(0, table.size() / 2), 300, SIGINT);
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(result.err, "");
}

}  // namespace
