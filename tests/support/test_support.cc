/*
 * Scaffolding for running the program under test. It provides temporary directories that are
 * removed with their contents, whole-file reads and writes, and child processes whose standard
 * descriptors are files in a private capture directory, a socket or a pipe, as the options ask.
 * start_process forks and prepares the child. wait_for must follow it: it collects the exit status
 * or signal, the peak memory and the captured output, then discards the capture directory.
 * run_on_terminal instead runs the program on a pseudo-terminal and keeps what appeared there.
 */
#include "test_support.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console/messages.h"
#include "table/text_check.h"

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrin-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up so they can be removed.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // Errors land in ignored, so a tree that cannot be removed never makes the destructor throw.
  std::filesystem::remove_all(root, ignored);
}

OpenTable::OpenTable(const std::string& bytes) {
  write_file(dir.path("t"), bytes);
  fd = ::open(dir.path("t").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::fstat(fd, &info);
}

OpenTable::~OpenTable() {
  ::close(fd);
}

// For n = 5 and seed 3 the line is "5 6 16 (3,5)". The bracketed group names the seed and the line
// number, so no two lines of one table are equal.
std::string table_text(int lines, int seed) {
  std::string text;
  for (int n = 0; n < lines; ++n) {
    text += std::to_string(n % 30) + " " + std::to_string(n % 97 + 1) + " " +
            std::to_string((n * seed) % 89 + 1) + " (" + std::to_string(seed) + "," +
            std::to_string(n) + ")\n";
  }
  return text;
}

std::string path_in(const std::string& directory, const std::string& name) {
  std::string path = directory;
  path += '/';
  path += name;
  return path;
}

// For "a\nb\nc\n" and 2 lines, end moves to 2 and then to 4, giving "a\nb\n".
std::string_view first_lines(std::string_view table, size_t lines) {
  size_t end = 0;
  for (size_t n = 0; n < lines && end < table.size(); ++n) {
    end = table.find('\n', end) + 1;
  }
  return table.substr(0, end);
}

std::optional<std::string> read_file_if_any(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) {
    return std::nullopt;
  }
  // In blocks, not a character at a time: the tables compared run to tens of megabytes.
  std::string bytes;
  std::vector<char> block(size_t{1} << 16);
  // read fails on the last, short block but still sets gcount, so that block is appended before
  // the loop ends.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block.data(), static_cast<size_t>(in.gcount()));
  }
  return bytes;
}

std::string read_file(const std::string& path) {
  std::optional<std::string> bytes = read_file_if_any(path);
  EXPECT_TRUE(bytes.has_value()) << "cannot read " << path;
  // A file that cannot be read fails the test, which then goes on with an empty string.
  return std::move(bytes).value_or(std::string());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from this function only; the calling test records the failure and
  // continues.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  // lstat is used, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// One end of a socket over which a process of its own sends the bytes, then ends: -1 when the
// socket cannot be made.
int socket_bringing(const std::string& bytes) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return -1;
  }
  // The forked writer keeps ends[0] and the caller gets ends[1]. The reader sees the end of input
  // once the writer has sent everything and exited.
  if (::fork() == 0) {
    ::close(ends[1]);
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t wrote = ::write(ends[0], bytes.data() + at, bytes.size() - at);
      if (wrote <= 0) {
        break;
      }
      at += static_cast<size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(ends[0]);
  return ends[1];
}

}  // namespace

StartedProcess start_process(const std::vector<std::string>& argv, const RunOptions& options) {
  StartedProcess process;
  // The capture directory lives as long as the StartedProcess; wait_for reads out, err and peak
  // from it and then drops it.
  process.capture = std::make_unique<TempDir>();
  process.merged = options.merge_error_into_output;
  const std::string out_path = process.capture->path("out");
  const std::string err_path = process.capture->path("err");
  const std::string in_path = process.capture->path("in");
  write_file(in_path, options.input);
  write_file(out_path, "");  // there to read even if the process dies before it opens them
  write_file(err_path, "");

  // Measured, it runs under a small process of its own that tells its peak memory: see
  // tests/support/peak_memory.cc.
  std::vector<std::string> command;
  if (options.measure_peak) {
    command = {TAVRIN_PEAK_MEMORY_BINARY, process.capture->path("peak")};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  args.reserve(command.size() + 1);
  for (const std::string& arg : command) {
    // The pointers stay valid because command outlives the fork in both processes.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  process.pid = ::fork();
  if (process.pid == 0) {
    // Standard input comes from the first of these that applies: a descriptor given by the test, a
    // socket fed by a process of its own, or the file holding options.input.
    const int in = options.input_fd >= 0     ? options.input_fd
                   : options.input_on_socket ? socket_bringing(options.input)
                                             : ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const int err = options.merge_error_into_output ? out
                    : options.error_fd >= 0
                        ? options.error_fd
                        : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit status 125 tells the test that the child failed to set up its descriptors before the
    // program ran.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(125);
    }
    // The program starts with the standard descriptors only, as from a shell.
    ::close_range(3, ~0U, 0);
    // Standard output becomes a pipe whose reading end is closed at once, so the program's first
    // write raises SIGPIPE, which is reset to its default below.
    if (options.output_to_closed_pipe) {
      int ends[2];
      if (::pipe(ends) != 0 || ::dup2(ends[1], 1) < 0) {
        ::_exit(125);
      }
      ::close(ends[0]);
      ::close(ends[1]);
    }
    // These are closed after the dup2 calls, so a test can take a standard descriptor away from
    // the program.
    for (const int fd : options.closed_descriptors) {
      ::close(fd);
    }
    // The program starts with its standard descriptors only, as from a shell: not the files
    // opened above nor whatever the test runner was given, which would count against a limit.
    ::close_range(3, ~0U, 0);
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::umask(options.umask);
    // Whatever started the tests may have left signals ignored; the program gets the defaults.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                                    SIGVTALRM, SIGPROF, SIGXCPU}) {
      ::signal(signal_number, SIG_DFL);
    }
    // Identity changes only when running as root, and otherwise the option is passed over. The
    // group is set first, because once setuid gives up root the group can no longer change.
    if (options.user_id >= 0 && ::getuid() == 0 &&
        (::setgid(static_cast<gid_t>(options.user_id)) != 0 ||
         ::setuid(static_cast<uid_t>(options.user_id)) != 0)) {
      ::_exit(124);
    }
    // Each limit is set as both soft and hard, so the program cannot raise it again.
    if (options.file_size_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.open_files_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.open_files_limit, options.open_files_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.address_space_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.address_space_limit, options.address_space_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return process;
}

RunResult wait_for(StartedProcess& process) {
  RunResult result;
  int status = 0;
  struct rusage usage {};
  while (::wait4(process.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  // The figure from wait4 stands only when no helper wrote a peak file; the helper's figure, when
  // present, replaces it.
  result.peak_kib = usage.ru_maxrss;
  if (file_exists(process.capture->path("peak"))) {
    result.peak_kib = std::stol(read_file(process.capture->path("peak")));
  }
  result.out = read_file(process.capture->path("out"));
  if (!process.merged) {
    result.err = read_file(process.capture->path("err"));
  }
  // Resetting removes the capture directory and every file in it.
  process.capture.reset();
  return result;
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  RunOptions measured = options;
  measured.measure_peak = true;
  StartedProcess process = start_process(argv, measured);
  return wait_for(process);
}

std::optional<std::string> run_tool(const std::vector<std::string>& command,
                                    const std::string& input, const std::string& directory) {
  RunOptions options;
  options.input = input;
  options.directory = directory;
  const RunResult result = run_process(command, options);
  if (result.exit_status == 127) {
    return std::nullopt;  // start_process could not run the tool
  }
  EXPECT_EQ(result.exit_status, 0) << command[0] << ": " << result.err;
  return result.out;
}

const char* tavrin_path() {
  return TAVRIN_BINARY;
}

std::vector<std::string> tavrin_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // The variable is split at white space into leading words: "a -b" makes the command start with a
  // and -b, then the program.
  if (const char* wrapper = std::getenv("TAVRIN_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    std::string word;
    while (words >> word) {
      argv.push_back(word);
    }
  }
  argv.emplace_back(TAVRIN_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunOptions in_directory(const TempDir& dir) {
  RunOptions options;
  options.directory = dir.root;
  return options;
}

RunResult run_tavrin(const std::vector<std::string>& args, const RunOptions& options) {
  return run_process(tavrin_command(args), options);
}

RunResult run_tavrin_in(const TempDir& dir, const std::vector<std::string>& args) {
  return run_tavrin(args, in_directory(dir));
}

TerminalRun run_on_terminal(const TempDir& dir, const std::vector<std::string>& args,
                            unsigned short columns, const char* term,
                            const std::function<void()>& while_running) {
  std::function<void(pid_t)> given_the_program;
  if (while_running) {
    // The callback is given the program's pid by the other overload; this wrapper ignores it.
    given_the_program = [&](pid_t) { while_running(); };
  }
  return run_on_terminal(dir, args, columns, term, given_the_program);
}

TerminalRun run_on_terminal(const TempDir& dir, const std::vector<std::string>& args,
                            unsigned short columns, const char* term,
                            const std::function<void(pid_t program)>& while_running) {
  TempDir capture;
  const std::string out_path = capture.path("out");
  std::vector<std::string> argv = {tavrin_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string& arg : argv) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = 24;
  int terminal = -1;
  // A columns value of 0 leaves the terminal size unset. The child's standard output is then moved
  // to a file, so run.screen holds what reaches the terminal otherwise, such as standard error,
  // and run.out holds standard output.
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, columns > 0 ? &size : nullptr);
  if (child == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::chdir(dir.root.c_str()) != 0) {
      ::_exit(125);
    }
    ::close(out);
    ::setenv("TERM", term, 1);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  TerminalRun run;
  if (child < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  std::thread helper;
  if (while_running) {
    // The callback runs on its own thread while this one drains the terminal, and it is joined
    // before the program is reaped.
    helper = std::thread(while_running, child);
  }
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(terminal, chunk, sizeof chunk);
    if (got > 0) {
      run.screen.append(chunk, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has ended
    }
  }
  if (helper.joinable()) {
    helper.join();
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(terminal);
  // A program that did not exit normally, for example one ended by a signal, gets -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out_path);
  return run;
}

std::string resume_lines(const std::string& table, uint64_t line, const std::string& arguments) {
  // Gives the resume text for the table at that line, then a line that runs the program with the
  // arguments, its path quoted as one shell word.
  return resume_text(table, line, true) + "\n" + shell_word(tavrin_path()) + " " + arguments + "\n";
}

bool TmpfsTest::mount_tmpfs(const std::string& options) {
  ::mkdir(dir.path("fs").c_str(), 0755);
  // When the mount command fails, for example without privilege, the result is false and
  // unmount_tmpfs does nothing.
  mounted_ =
      run_process({"mount", "-t", "tmpfs", "-o", options, "tmpfs", dir.path("fs")}, RunOptions{})
          .exit_status == 0;
  return mounted_;
}

void TmpfsTest::unmount_tmpfs() {
  if (mounted_) {
    ::umount2(dir.path("fs").c_str(), MNT_DETACH);
    mounted_ = false;
  }
}

std::string start_check_option(std::string_view text) {
  TextSum sum;
  sum.add(text);
  char hex[17];
  // The sum is written as 16 lowercase hex digits with leading zeros. A 10-byte text gives
  // "--start-check=10:" followed by those 16 digits.
  std::snprintf(hex, sizeof hex, "%016" PRIx64, sum.check().sum);
  return "--start-check=" + std::to_string(text.size()) + ":" + hex;
}
