/*
 * Runs programs for tests in child processes and captures what they print. start_process forks a
 * child whose standard input, output and error are files in a private TempDir, then execs the
 * argv. wait_for reaps that child, reads the captured files and deletes the directory, so each
 * StartedProcess is waited for once, after start_process. run_process chains the two.
 * tavrin_command builds the argv for the binary under test, optionally behind a wrapper command.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

// mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the created path; an
// unset or empty TMPDIR falls back to /tmp.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrin-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root = pattern;
}

// Errors go into ignored rather than being thrown. Only the root directory itself gets owner
// permissions added before removal.
TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up so they can be removed.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(root, ignored);
}

// A file that cannot be opened records a non-fatal failure and yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE here returns only from this void helper; the calling test goes on.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so that comparisons with expected lists do not depend on the order of directory
  // entries.
  std::sort(names.begin(), names.end());
  return names;
}

StartedProcess start_process(const std::vector<std::string>& argv, const RunOptions& options) {
  StartedProcess process;
  process.capture = std::make_unique<TempDir>();
  process.merged = options.merge_error_into_output;
  const std::string out_path = process.capture->path("out");
  const std::string err_path = process.capture->path("err");
  const std::string in_path = process.capture->path("in");
  write_file(in_path, options.input);
  // The child truncates these again when it opens them, so leftovers from an earlier run cannot
  // show.
  write_file(out_path, "");  // there to read even if the process dies before it opens them
  write_file(err_path, "");

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  process.pid = ::fork();
  if (process.pid == 0) {
    const int in = ::open(in_path.c_str(), O_RDONLY);
    // O_APPEND lets standard output and a merged standard error, which share this descriptor, both
    // write at the end of the file.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const int err = options.merge_error_into_output
                        ? out
                        : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The exit statuses tell setup failures apart: 125 for redirection, 126 for chdir, 124 for the
    // user switch and 127 for exec.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(125);
    }
    // Standard output becomes a pipe whose read end is closed, so the program's writes fail with
    // EPIPE or SIGPIPE; SIGPIPE is reset to its default below.
    if (options.output_to_closed_pipe) {
      int ends[2];
      if (::pipe(ends) != 0 || ::dup2(ends[1], 1) < 0) {
        ::_exit(125);
      }
      ::close(ends[0]);
      ::close(ends[1]);
    }
    // These are closed before close_range, so they matter only for descriptors 0 to 2.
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
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      ::signal(signal_number, SIG_DFL);
    }
    // The user switch applies only when the tests run as root. The gid is set first because setgid
    // would fail once the uid is dropped, and the same number serves as both uid and gid.
    if (options.user_id >= 0 && ::getuid() == 0 &&
        (::setgid(static_cast<gid_t>(options.user_id)) != 0 ||
         ::setuid(static_cast<uid_t>(options.user_id)) != 0)) {
      ::_exit(124);
    }
    // The soft and hard limits are set equal; a failing setrlimit is not checked.
    if (options.file_size_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.open_files_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.open_files_limit, options.open_files_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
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
  // wait4 is retried while a signal interrupts it; ru_maxrss is the child's peak resident size.
  while (::wait4(process.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.peak_kib = usage.ru_maxrss;
  result.out = read_file(process.capture->path("out"));
  if (!process.merged) {
    result.err = read_file(process.capture->path("err"));
  }
  // Resetting deletes the capture directory.
  process.capture.reset();
  return result;
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  StartedProcess process = start_process(argv, options);
  return wait_for(process);
}

std::vector<std::string> tavrin_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // The wrapper is split on whitespace without quoting, so "valgrind -q" gives valgrind, -q, then
  // the binary and args.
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

RunResult run_tavrin(const std::vector<std::string>& args, const RunOptions& options) {
  return run_process(tavrin_command(args), options);
}
