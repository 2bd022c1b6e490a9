/*
 * Test helpers: a temporary directory that deletes itself and everything in it at the end of its
 * scope, file helpers that report failures through gtest, and run_process. run_process forks a
 * child and feeds its stdin from a file. It captures stdout and stderr in files inside its own
 * TempDir and applies the requested directory, umask and limits before exec. It then returns the
 * exit status or the terminating signal, plus the captured text. run_tavrin only puts
 * TAVRIN_BINARY in front of the arguments.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the XXXXXX in place, so pattern
  // becomes the created path.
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
  std::filesystem::remove_all(root, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  // EXPECT_TRUE does not stop the test, so an unreadable path yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns only from write_file, not from the calling test.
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
  // Sorted because directory_iterator gives no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string read_and_remove(const std::string& path) {
  std::string bytes = read_file(path);
  ::unlink(path.c_str());
  return bytes;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  // Destroyed on return, removing the capture files with it.
  TempDir capture;
  const std::string out_path = capture.path("out");
  const std::string err_path = capture.path("err");
  const std::string in_path = capture.path("in");
  write_file(in_path, options.input);

  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  const pid_t child = ::fork();
  // Exit codes 125, 126 and 127 mark the failed step: redirection, chdir or exec.
  if (child == 0) {
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // When merged, fds 1 and 2 are both copies of this descriptor and share its offset.
    const int err = options.merge_error_into_output
                        ? out
                        : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(125);
    }
    // The files are opened before chdir, so a relative TMPDIR still resolves.
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::umask(options.umask);
    // Soft and hard limits are set equal, and only in the child.
    if (options.file_size_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.open_files_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.open_files_limit, options.open_files_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = read_and_remove(out_path);
  // When merged, stderr is already in out and err stays empty.
  if (!options.merge_error_into_output) {
    result.err = read_and_remove(err_path);
  }
  return result;
}

RunResult run_tavrin(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {TAVRIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}
