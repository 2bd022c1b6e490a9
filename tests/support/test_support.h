// Helpers for the tests: temporary directories, whole-file reads and writes, and running the
// built program as a process.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

/// A fresh directory under the system's temporary directory, removed with all it holds.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The path of name inside the directory.
  std::string path(const std::string& name) const { return root + "/" + name; }

  std::string root;
};

/// A table file with the given bytes, in a directory of its own, open for reading: what a run
/// is given once its table is opened.
struct OpenTable {
  explicit OpenTable(const std::string& bytes);
  ~OpenTable();
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;

  TempDir dir;
  int fd = -1;
  struct stat info {};
};

/// Lines of a table, `lines` of them, told apart by `seed`: sides of many ratios, some within 13.
std::string table_text(int lines, int seed);

/// The bytes of the table's first `lines` lines, each ended by a line feed (the whole table when
/// it has fewer).
std::string_view first_lines(std::string_view table, size_t lines);

/// The bytes of a file, or nothing when it cannot be opened (not made yet, say).
std::optional<std::string> read_file_if_any(const std::string& path);

/// The bytes of a file; fails the test when it cannot be read.
std::string read_file(const std::string& path);

/// The path of `name` in `directory`.
std::string path_in(const std::string& directory, const std::string& name);

/// Replaces a file with the given bytes.
void write_file(const std::string& path, const std::string& bytes);

/// True when a file (or a link, even a dangling one) of that name exists.
bool file_exists(const std::string& path);

/// The names in a directory, sorted.
std::vector<std::string> list_directory(const std::string& path);

/// How to run a process.
struct RunOptions {
  std::string directory;                       ///< Working directory of the process.
  mode_t umask = 022;                          ///< File-creation mask of the process.
  rlim_t file_size_limit = RLIM_INFINITY;      ///< RLIMIT_FSIZE in bytes.
  rlim_t open_files_limit = RLIM_INFINITY;     ///< RLIMIT_NOFILE; infinity keeps the current one.
  rlim_t address_space_limit = RLIM_INFINITY;  ///< RLIMIT_AS in bytes.
  std::string input;                           ///< Bytes on standard input.
  int input_fd = -1;  ///< Standard input from this descriptor (a pipe the test feeds), not `input`.
  int error_fd = -1;  ///< Standard error to this descriptor (a pipe), not a file kept for `err`.
  bool input_on_socket = false;  ///< Standard input is a socket bringing `input`, as ssh gives it.
  bool merge_error_into_output = false;  ///< Send standard error to the same file as output.
  int user_id = -1;  ///< When run as root, run the process as this user and group; -1 keeps.
  bool output_to_closed_pipe = false;   ///< Standard output is a pipe whose reader is gone.
  std::vector<int> closed_descriptors;  ///< Standard descriptors the process starts without.
  bool measure_peak = false;  ///< Run under a small process that tells its peak memory alone
                              ///< (run_process does): signals sent to the pid go to that one.
};

/// How a process ended and what it wrote.
struct RunResult {
  int exit_status = -1;  ///< Exit status, or -1 when killed by a signal.
  int signal = 0;        ///< Signal that killed it, or 0.
  std::string out;       ///< Standard output (and standard error when merged).
  std::string err;       ///< Standard error.
  long peak_kib = 0;     ///< Peak resident memory in KiB, its own when measure_peak was set;
                         ///< else with the memory of the test process it was made from.
};

/// A process started and not yet waited for, with the files that capture its output.
struct StartedProcess {
  pid_t pid = -1;
  bool merged = false;
  std::unique_ptr<TempDir> capture;
};

/// Starts the program with the arguments (argv[0] is the program).
StartedProcess start_process(const std::vector<std::string>& argv, const RunOptions& options);

/// Waits for a started process and collects what it wrote.
RunResult wait_for(StartedProcess& process);

/// Runs the program with the arguments (argv[0] is the program) and waits for it.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options);

/// What a command-line tool (a compressor) writes of `input`, run in `directory` when given;
/// nothing when the tool is not installed. The test fails when the tool does.
std::optional<std::string> run_tool(const std::vector<std::string>& command,
                                    const std::string& input, const std::string& directory = "");

/// The path of the built tavrin.
const char* tavrin_path();

/// The arguments that run the built tavrin with args, behind the words of the environment
/// variable TAVRIN_TEST_WRAPPER when it is set (such as a valgrind command).
std::vector<std::string> tavrin_command(const std::vector<std::string>& args);

/// Options that run a process with `dir` as its working directory, and the defaults otherwise.
RunOptions in_directory(const TempDir& dir);

/// The last lines of a run that stopped at line `line` of `table` (1: before the table): where
/// it stopped, then the command that goes on from there, the built tavrin with `arguments`.
std::string resume_lines(const std::string& table, uint64_t line, const std::string& arguments);

/// Runs the built tavrin with the arguments, as the options say.
RunResult run_tavrin(const std::vector<std::string>& args, const RunOptions& options);

/// Runs the built tavrin with the arguments in `dir`.
RunResult run_tavrin_in(const TempDir& dir, const std::vector<std::string>& args);

/// What a run on a pseudo-terminal showed.
struct TerminalRun {
  std::string screen;    ///< What the program wrote to the terminal (its standard error).
  std::string out;       ///< Its standard output, kept in a file apart.
  int exit_status = -1;  ///< Exit status, or -1 when killed by a signal.
};

/// Runs the built tavrin with the arguments in `dir`, with standard error on a pseudo-terminal of
/// `columns` columns (0: the terminal's default) and TERM set to `term`; `while_running`, if
/// given, is called on another thread meanwhile (to feed a FIFO, say).
TerminalRun run_on_terminal(const TempDir& dir, const std::vector<std::string>& args,
                            unsigned short columns, const char* term,
                            const std::function<void()>& while_running = nullptr);

/// The same, with `while_running` given the program's process id (to send it a signal, say).
TerminalRun run_on_terminal(const TempDir& dir, const std::vector<std::string>& args,
                            unsigned short columns, const char* term,
                            const std::function<void(pid_t program)>& while_running);

/// The --start-check option a stopped run gives for `text`, the text before its start line.
std::string start_check_option(std::string_view text);

/// A temporary working directory for runs of tavrin.
struct TavrinTest : ::testing::Test {
  RunResult run(const std::vector<std::string>& args) const { return run_tavrin_in(dir, args); }
  RunOptions options() const { return in_directory(dir); }
  std::string file(const std::string& name) const { return read_file(dir.path(name)); }

  TempDir dir;
};

/// A test directory that may hold a small file system of its own, a tmpfs on dir.path("fs"),
/// unmounted at the end.
class TmpfsTest : public TavrinTest {
 protected:
  void TearDown() override { unmount_tmpfs(); }

  /// Mounts a tmpfs with the options; false when the system does not let it (not root, or no
  /// mount in this container).
  bool mount_tmpfs(const std::string& options);
  void unmount_tmpfs();

 private:
  bool mounted_ = false;
};
