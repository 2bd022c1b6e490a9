// Runs the built tavrin with its options as a researcher uses them: several tables of every form
// in one run (standard input whatever it is, a FIFO whose writer is late), the aspect files in a
// directory of their own, a census, a quiet run and one that keeps a record on standard error, a
// status asked for by SIGUSR1, a wide and a narrow terminal, output into a closed pipe, and the
// commands suggested for a table of a format tavrin leaves to another tool.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "live_run.h"
#include "random_table.h"
#include "reference_reading.h"
#include "test_support.h"

namespace {

using TavrinOptions = TavrinTest;
using Clock = std::chrono::steady_clock;

// A table over many ratios, some of them reduced from larger sides, with `most_term` the
// largest term of a ratio before reduction, among lines of every kind the reader passes over.
std::string ratio_table(int lines, int seed, uint32_t most_term = 15) {
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  std::string table;
  for (int n = 0; n < lines; ++n) {
    // Most ratios small, so that files get several lines; some up to most_term.
    const uint32_t range = n % 4 == 0 ? most_term : 12;
    const uint64_t p = 1 + random() % range;
    const uint64_t q = 1 + random() % range;
    const uint64_t scale = 1 + random() % 9;
    table += std::to_string(9 + n % 20) + " " + std::to_string(p * scale) + " " +
             std::to_string(q * scale) + " (" + std::to_string(seed) + "," + std::to_string(n) +
             ")\n";
    if (n % 16 == 0) {
      table += random_table(1, random);
    }
  }
  return table;
}

// The census a run should print, from the aspect files it would write (by name): one
// "P<TAB>Q<TAB>LINES" line per file, sorted by P, then Q.
std::string census_of(const std::map<std::string, std::string>& files) {
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> counts;
  for (const auto& [name, bytes] : files) {
    const size_t underscore = name.find('_');
    const size_t dash = name.find("-psr.txt");
    if (underscore == std::string::npos || dash == std::string::npos) {
      continue;
    }
    counts.emplace_back(std::stoull(name.substr(0, underscore)),
                        std::stoull(name.substr(underscore + 1, dash - underscore - 1)),
                        static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  }
  std::sort(counts.begin(), counts.end());
  std::string text;
  for (const auto& [p, q, lines] : counts) {
    text += std::to_string(p) + "\t" + std::to_string(q) + "\t" + std::to_string(lines) + "\n";
  }
  return text;
}

// The aspect files in a directory, by name.
std::map<std::string, std::string> aspect_files_in(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const std::string& name : list_directory(directory)) {
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "-psr.txt") == 0) {
      files[name] = read_file(path_in(directory, name));
    }
  }
  return files;
}

// The bytes compressed by the format's own tool; nothing when the tool is missing.
std::optional<std::string> compress(const std::string& tool, const std::string& bytes) {
  return run_tool({tool, "-c"}, bytes);
}

// Writes the bytes into a FIFO from a thread of its own once a reader opens it, then closes it;
// a reader that never comes, or one that goes, ends the writing.
class FifoFeeder {
 public:
  FifoFeeder(const std::string& path, std::string bytes) : path_(path), bytes_(std::move(bytes)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0) << path_;
    thread_ = std::thread([this] { feed(); });
  }
  ~FifoFeeder() { thread_.join(); }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

 private:
  void feed() {
    // A reader gone makes the write fail instead of raising SIGPIPE, which stays with this
    // thread.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Opened without waiting, so that a reader that never comes does not hold the test.
    int fd = -1;
    const Clock::time_point start = Clock::now();
    while (fd < 0 && Clock::now() - start < std::chrono::seconds(20)) {
      fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (fd < 0) {
      return;
    }
    ::fcntl(fd, F_SETFL, 0);
    for (size_t at = 0; at < bytes_.size();) {
      const ssize_t wrote = ::write(fd, bytes_.data() + at, bytes_.size() - at);
      if (wrote <= 0) {
        break;
      }
      at += static_cast<size_t>(wrote);
    }
    ::close(fd);
  }

  std::string path_;
  std::string bytes_;
  std::thread thread_;
};

// The size of a file, 0 when it is not there.
off_t size_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// Writes all the bytes to the descriptor.
void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Sends SIGUSR1 to the process again and again, until a status tells that the table keeps the
// run waiting; what it wrote on standard error by then.
std::string ask_status_until_waiting(const StartedProcess& process) {
  const std::string err_path = process.capture->path("err");
  std::string err;
  for (int asked = 0; asked < 50 && err.find("waiting") == std::string::npos; ++asked) {
    const off_t told = size_of(err_path);
    ::kill(process.pid, SIGUSR1);
    if (!wait_until([&] { return size_of(err_path) > told; })) {
      ADD_FAILURE() << "no status came";
      break;
    }
    err = read_file(err_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return err;
}

TEST_F(TavrinOptions, ATableThatCannotBeReadIsToldAndTheOthersAreRead) {
  const std::string first = ratio_table(3000, 1);
  const std::string last = ratio_table(3000, 2);
  const std::string broken = ratio_table(20000, 3);
  const std::optional<std::string> gzipped = compress("gzip", broken);
  ASSERT_TRUE(gzipped) << "gzip is needed";
  struct Case {
    std::string name;
    std::string err_start;  // the first line of what is told
  };
  const std::vector<Case> cases = {
      {"missing.bkp", "tavrin: missing.bkp: No such file or directory\n"},
      {"folder", "tavrin: folder: Is a directory\n"},
      {"cut.gz", "Cannot read file cut.gz: unexpected end of compressed data\n"},
  };
  const std::map<std::string, std::string> before = reference_aspect_files(first, 13);
  const std::map<std::string, std::string> after = reference_aspect_files(last, 13);
  const std::map<std::string, std::string> whole_broken = reference_aspect_files(broken, 13);
  for (const Case& c : cases) {
    TempDir run_dir;
    write_file(run_dir.path("first.bkp"), first);
    write_file(run_dir.path("last.bkp"), last);
    ASSERT_EQ(::mkdir(run_dir.path("folder").c_str(), 0755), 0);
    write_file(run_dir.path("cut.gz"), gzipped->substr(0, gzipped->size() / 2));
    const RunResult result = run_tavrin_in(run_dir, {"-x", "13", "first.bkp", c.name, "last.bkp"});
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << c.name;
    // Each file: the lines of the first table, those of the damaged one that were verified, and
    // those of the last table.
    for (const auto& [name, bytes] : aspect_files_in(run_dir.root)) {
      const std::string& head = before.count(name) == 1 ? before.at(name) : std::string();
      const std::string& tail = after.count(name) == 1 ? after.at(name) : std::string();
      ASSERT_GE(bytes.size(), head.size() + tail.size()) << c.name << ": " << name;
      EXPECT_EQ(bytes.substr(0, head.size()), head) << c.name << ": " << name;
      EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail) << c.name << ": " << name;
      const std::string middle =
          bytes.substr(head.size(), bytes.size() - head.size() - tail.size());
      const std::string& broken_lines =
          whole_broken.count(name) == 1 ? whole_broken.at(name) : std::string();
      EXPECT_EQ(broken_lines.substr(0, middle.size()), middle) << c.name << ": " << name;
    }
    for (const auto& [name, bytes] : after) {
      EXPECT_TRUE(file_exists(run_dir.path(name))) << c.name << ": the last table is not read";
    }
  }
}

TEST_F(TavrinOptions, TablesThatCannotBeHadAreToldBeforeAnyLineIsRead) {
  ASSERT_EQ(::mkdir(dir.path("folder").c_str(), 0755), 0);
  write_file(dir.path("locked.bkp"), "1 7 7 locked\n");
  ASSERT_EQ(::chmod(dir.path("locked.bkp").c_str(), 0), 0);
  write_file(dir.path("last.bkp"), "3 15 5 last\n");
  const std::string fifo = dir.path("t.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.root.c_str(), 0777), 0);
  RunOptions options = this->options();
  options.user_id = 65534;  // root reads anything: run as nobody
  TablePipe pipe;
  pipe.attach(options);
  StartedProcess process = start_process(tavrin_command({"-x", "13", "-", "missing.bkp", "t.fifo",
                                                         "folder", "locked.bkp", "last.bkp"}),
                                         options);
  pipe.started();
  const std::string told =
      "tavrin: missing.bkp: No such file or directory\n"
      "tavrin: folder: Is a directory\n"
      "tavrin: locked.bkp: Permission denied\n";
  const std::string err_path = process.capture->path("err");
  // Told while the first table, a pipe, has brought no line yet.
  const bool told_first = wait_until([&] { return read_file(err_path) == told; });
  if (!told_first && wait_for_end(process, 0)) {
    const RunResult ended = wait_for(process);
    if (ended.exit_status >= 124 && ended.exit_status <= 127) {
      GTEST_SKIP() << "the program cannot be run as another user from where it was built";
    }
    FAIL() << "ended early: " << ended.exit_status << ": " << ended.err;
  }
  EXPECT_TRUE(told_first) << read_file(err_path);
  EXPECT_EQ(list_directory(dir.root),
            (std::vector<std::string>{"folder", "last.bkp", "locked.bkp", "t.fifo"}));
  // The FIFO is not opened before its turn: a writer finds no reader.
  const int early = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_TRUE(early < 0 && errno == ENXIO) << "the FIFO was opened before its turn";
  if (early >= 0) {
    ::close(early);
  }
  EXPECT_EQ(pipe.feed("1 5 5 piped\n"), TablePipe::Fed::kAll);
  pipe.close();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for its turn
  ASSERT_GE(writer, 0);
  write_all(writer, "2 10 5 through the fifo\n");
  ::close(writer);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.err, told) << "told again when their turn came";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 piped\n");
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5 through the fifo\n");
  EXPECT_EQ(file("3_1-psr.txt"), "3 15 5 last\n");
}

TEST_F(TavrinOptions, TheDirectoryIsMadeOnlyOnceATableIsOpened) {
  write_file(dir.path("empty.bkp"), "");
  ASSERT_EQ(::mkdir(dir.path("folder").c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    bool made;  // and kept, though nothing was written into it
    int status;
  };
  const std::vector<Case> cases = {
      {{"-x", "13", "-C", "nd/sub", "missing.bkp"}, false, 1},
      {{"-x", "13", "-C", "nd/sub", "missing.bkp", "folder"}, false, 1},
      {{"-C", "nd/sub", "missing.bkp", "13"}, false, 1},
      {{"-C", "nd/sub", "-x", "13", "missing.bkp", "empty.bkp"}, true, 1},
      {{"-C", "nd/sub", "empty.bkp", "13"}, true, 0},
  };
  for (const Case& c : cases) {
    const std::string context = ::testing::PrintToString(c.args);
    const RunResult result = run(c.args);
    EXPECT_EQ(result.exit_status, c.status) << context;
    EXPECT_EQ(file_exists(dir.path("nd")), c.made) << context;
    if (c.made) {
      EXPECT_TRUE(list_directory(dir.path("nd/sub")).empty()) << context;
    }
    std::filesystem::remove_all(dir.path("nd"));
  }
}

TEST_F(TavrinOptions, TablesOfEveryFormInOneRunGiveTheFilesOfTheJoinedTable) {
  const std::vector<std::string> parts = {ratio_table(2000, 11), ratio_table(2000, 12),
                                          ratio_table(2000, 13), ratio_table(2000, 14),
                                          ratio_table(2000, 15)};
  const std::optional<std::string> gzipped = compress("gzip", parts[3]);
  ASSERT_TRUE(gzipped) << "gzip is needed";
  write_file(dir.path("plain.bkp"), parts[0]);
  write_file(dir.path("table.gz"), *gzipped);
  write_file(dir.path("-odd name.bkp"), parts[4]);
  const FifoFeeder fifo(dir.path("t.fifo"), parts[1]);
  RunOptions options = in_directory(dir);
  options.input = parts[2];
  // Options among the tables, as GNU tools take them, and -- before a name that starts with -.
  const RunResult result = run_tavrin(
      {"-x", "13", "plain.bkp", "t.fifo", "-C", "out", "-", "table.gz", "--", "-odd name.bkp"},
      options);
  EXPECT_EQ(result.out, "") << "nothing on standard output in the -x form";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);

  // The classic run over the joined plain table writes the same files.
  TempDir joined;
  write_file(joined.path("joined.bkp"), parts[0] + parts[1] + parts[2] + parts[3] + parts[4]);
  ASSERT_EQ(run_tavrin_in(joined, {"joined.bkp", "13"}).exit_status, 0);
  const std::map<std::string, std::string> expected = aspect_files_in(joined.root);
  ASSERT_GE(expected.size(), 50u);
  EXPECT_TRUE(aspect_files_in(dir.path("out")) == expected) << "the files differ";
  EXPECT_EQ(list_directory(dir.path("out")).size(), expected.size());
}

TEST_F(TavrinOptions, StandardInputIsReadWhateverItIs) {
  const std::string table = ratio_table(3000, 16);
  const std::string first_line = table.substr(0, table.find('\n') + 1);
  write_file(dir.path("t.bkp"), table);
  struct Case {
    std::string what;
    std::vector<std::string> args;  // of the process that starts tavrin
    bool on_socket;
    std::string read;  // what tavrin is to read of the table
  };
  const std::vector<Case> cases = {
      // As ssh runs a command without a terminal: a socket, which has no name to open.
      {"a socket, -x", tavrin_command({"-x", "13"}), true, table},
      {"a socket, -", tavrin_command({"-", "13"}), true, table},
      // A file that a shell began to read: tavrin reads on from there, as cat - does.
      {"a file read in part",
       {"/bin/sh", "-c", "read -r first; exec \"$0\" -x 13 -", tavrin_path()},
       false,
       table.substr(first_line.size())},
  };
  for (const Case& c : cases) {
    TempDir run_dir;
    RunOptions options = in_directory(run_dir);
    options.input = table;
    options.input_on_socket = c.on_socket;
    const RunResult result = run_process(c.args, options);
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.exit_status, 0) << c.what;
    EXPECT_TRUE(aspect_files_in(run_dir.root) == reference_aspect_files(c.read, 13)) << c.what;
  }
}

TEST_F(TavrinOptions, ADirectoryOntoAFileIsRefusedAndNothingIsWritten) {
  write_file(dir.path("t.bkp"), "1 5 5\n2 10 5\n");
  write_file(dir.path("plain"), "a file\n");
  const std::vector<std::string> listing = list_directory(dir.root);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-C", "plain", "-x", "13", "t.bkp"}, "tavrin: plain: Not a directory\n"},
      {{"--directory=plain/sub", "-x", "13", "t.bkp"}, "tavrin: plain/sub: Not a directory\n"},
      {{"-C", "plain", "t.bkp", "13"}, "tavrin: plain: Not a directory\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.err, c.err) << c.args[1];
    EXPECT_EQ(result.exit_status, 1) << c.args[1];
    EXPECT_EQ(list_directory(dir.root), listing) << c.args[1];
    EXPECT_EQ(file("plain"), "a file\n");
  }
}

TEST_F(TavrinOptions, ADirectoryIsMadeWithItsParentsAndTablesStayNamedFromHere) {
  const std::string table = ratio_table(500, 21);
  write_file(dir.path("t.bkp"), table);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-C", "a/b/c", "-x", "13", "t.bkp"}, ""},
      {{"--directory=a/b/c", "t.bkp", "13"}, "Processing...\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
    EXPECT_EQ(result.exit_status, 0) << c.args[0];
    EXPECT_EQ(list_directory(dir.root), (std::vector<std::string>{"a", "t.bkp"})) << c.args[0];
    EXPECT_TRUE(aspect_files_in(dir.path("a/b/c")) == expected) << c.args[0];
    std::filesystem::remove_all(dir.path("a"));
  }
}

TEST_F(TavrinOptions, ACensusAtALimitOf1000CountsTheLinesAFilteringRunWrites) {
  const std::string table = ratio_table(30000, 31, 1100);
  const std::optional<std::string> gzipped = compress("gzip", table);
  ASSERT_TRUE(gzipped) << "gzip is needed";
  write_file(dir.path("t.bkp"), table);
  write_file(dir.path("t.gz"), *gzipped);

  TempDir filtered;
  write_file(filtered.path("t.bkp"), table);
  ASSERT_EQ(run_tavrin_in(filtered, {"-x", "1000", "t.bkp"}).exit_status, 0);
  const std::map<std::string, std::string> files = aspect_files_in(filtered.root);
  ASSERT_GE(files.size(), 1000u) << "too few ratios to show the census";
  EXPECT_TRUE(files == reference_aspect_files(table, 1000));
  const std::string expected = census_of(files);

  const std::vector<std::string> listing = list_directory(dir.root);
  const FifoFeeder fifo(dir.path("t.fifo"), table);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--count", "-x", "1000", "t.bkp"},
                                             {"--count", "-x", "1000", "t.gz"},
                                             {"--count", "-x", "1000", "t.fifo"},
                                             {"--count", "-x", "1000"},
                                             {"--count", "t.bkp", "1000"},
                                             {"--count", "-C", "new/dir", "-x", "1000", "t.bkp"}}) {
    RunOptions options = in_directory(dir);
    options.input = table;
    const RunResult result = run_tavrin(args, options);
    std::string what = "tavrin";
    for (const std::string& arg : args) {
      what += " " + arg;
    }
    EXPECT_TRUE(result.out == expected) << what << ": the census differs";
    EXPECT_EQ(result.err, "") << what;
    EXPECT_EQ(result.exit_status, 0) << what;
    std::vector<std::string> now = list_directory(dir.root);
    now.erase(std::remove(now.begin(), now.end(), "t.fifo"), now.end());
    EXPECT_EQ(now, listing) << what << ": a file was made";
  }
}

TEST_F(TavrinOptions, ACensusOfADamagedCompressedTableCountsItsVerifiedLinesOnly) {
  const std::string first = ratio_table(20000, 41);
  const std::string second = ratio_table(20000, 42);
  const std::optional<std::string> one = compress("gzip", first);
  const std::optional<std::string> two = compress("gzip", second);
  ASSERT_TRUE(one && two) << "gzip is needed";
  std::string damaged = *two;
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i) {
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  }
  const std::string table = *one + damaged;
  // Only the first member is verified: its lines are what the files keep, and what is counted.
  const std::string expected = census_of(reference_aspect_files(first, 13));
  for (const bool from_standard_input : {false, true}) {
    const std::string what = from_standard_input ? "standard input" : "a file";
    TempDir run_dir;
    write_file(run_dir.path("t.gz"), table);
    RunOptions options = in_directory(run_dir);
    options.input = table;
    const std::vector<std::string> names = {from_standard_input ? "-" : "t.gz"};
    std::vector<std::string> filter_args = {"-x", "13"};
    filter_args.insert(filter_args.end(), names.begin(), names.end());
    std::vector<std::string> count_args = filter_args;
    count_args.insert(count_args.begin(), "--count");

    const RunResult counted = run_tavrin(count_args, options);
    EXPECT_EQ(counted.exit_status, 1) << what;
    EXPECT_EQ(
        counted.err.rfind(
            from_standard_input ? "Cannot read standard input: " : "Cannot read file t.gz: ", 0),
        0u)
        << what << ": " << counted.err;
    EXPECT_EQ(list_directory(run_dir.root), std::vector<std::string>{"t.gz"}) << what;
    EXPECT_TRUE(counted.out == expected) << what << ": the census differs";

    const RunResult filtered = run_tavrin(filter_args, options);
    EXPECT_EQ(filtered.exit_status, 1) << what;
    EXPECT_TRUE(census_of(aspect_files_in(run_dir.root)) == counted.out)
        << what << ": the census differs from what the files keep";
  }
}

TEST_F(TavrinOptions, QuietTellsNothingAndStatsTellsTheSummaryOffATerminal) {
  write_file(dir.path("t.bkp"), "1 5 5\n2 10 5\n9 33 32\n3 3 3\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;  // a pattern
  };
  const std::string time = R"( in [0-9]+\.[0-9][0-9] s, from )";
  const std::vector<Case> cases = {
      {{"-q", "t.bkp", "13"}, "", ""},
      {{"--quiet", "-x", "13", "t.bkp"}, "", ""},
      {{"t.bkp", "-q", "-x", "13"}, "", ""},  // with -x, options after the tables too
      {{"--stats", "t.bkp", "13"},
       "Processing...\n",
       R"(tavrin: 4 lines, 3 selected into 2 files \(2 new\), 27 B)" + time + R"(t\.bkp\n)"},
      {{"-x", "13", "t.bkp", "--stats", "t.bkp"},
       "",
       R"(tavrin: 8 lines, 6 selected into 2 files \(2 new\), 54 B)" + time + "2 tables\n"},
      {{"--count", "--stats", "-x", "13", "t.bkp"},
       "1\t1\t2\n2\t1\t1\n",
       R"(tavrin: 4 lines, 3 selected, of 2 ratios, 27 B)" + time + R"(t\.bkp\n)"},
  };
  for (const Case& c : cases) {
    for (const std::string& name : list_directory(dir.root)) {
      if (name != "t.bkp") {
        ::unlink(dir.path(name).c_str());
      }
    }
    const RunResult result = run(c.args);
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << c.args[0] << ": " << result.err;
    EXPECT_EQ(result.exit_status, 0) << c.args[0];
  }
  // Errors are still told; the classic ones too, with the other errors.
  const RunResult missing = run({"-q", "-x", "13", "missing.bkp"});
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "tavrin: missing.bkp: No such file or directory\n");
  EXPECT_EQ(missing.exit_status, 1);
  const RunResult classic = run({"-q", "missing.bkp", "13"});
  EXPECT_EQ(classic.out, "");
  EXPECT_EQ(classic.err,
            "error; file missing.bkp failed to load\n"
            "check filename and if file is present in same directory as tavrin\n"
            "tavrin: missing.bkp: No such file or directory\n");
  EXPECT_EQ(classic.exit_status, 1);
}

TEST_F(TavrinOptions, TheSummaryCountsTheLinesKeptAndFilesAreNamedInTheirDirectory) {
  // A damaged table's lines of text not verified are not in the files: the summary does not
  // count them as selected.
  const std::string first = ratio_table(20000, 43);
  const std::optional<std::string> one = compress("gzip", first);
  const std::optional<std::string> two = compress("gzip", ratio_table(20000, 44));
  ASSERT_TRUE(one && two) << "gzip is needed";
  std::string damaged = *two;
  damaged[damaged.size() - 6] = static_cast<char>(damaged[damaged.size() - 6] ^ 0x5a);  // its CRC
  write_file(dir.path("t.gz"), *one + damaged);
  const RunResult result = run({"-x", "13", "-C", "out", "--stats", "t.gz"});
  EXPECT_EQ(result.exit_status, 1);
  uint64_t kept = 0;
  for (const auto& [name, bytes] : aspect_files_in(dir.path("out"))) {
    kept += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  // The count as the summary writes it, its thousands set apart.
  const std::string digits = std::to_string(kept);
  std::string told = ", ";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      told += ',';
    }
    told += digits[i];
  }
  told += " selected into ";
  EXPECT_NE(result.err.find(told), std::string::npos) << kept << " lines kept: " << result.err;
  // A file that cannot be written is named where it lies, as the directory was given.
  ASSERT_EQ(::mkdir(dir.path("out/1_1-psr.txt.d").c_str(), 0755), 0);
  ::unlink(dir.path("out/1_1-psr.txt").c_str());
  ASSERT_EQ(::rename(dir.path("out/1_1-psr.txt.d").c_str(), dir.path("out/1_1-psr.txt").c_str()),
            0);
  write_file(dir.path("one.bkp"), "1 5 5\n");
  const RunResult named = run({"-C", "out/", "one.bkp", "13"});
  EXPECT_EQ(named.out, "Processing...\n");
  EXPECT_EQ(named.err,
            "Cannot open file out/1_1-psr.txt for output.\n"
            "tavrin: out/1_1-psr.txt: Is a directory\n");
  // A directory that cannot be had is told before the run begins.
  write_file(dir.path("plain"), "");
  const RunResult refused = run({"-C", "plain", "one.bkp", "13"});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "tavrin: plain: Not a directory\n");
}

TEST_F(TavrinOptions, StatsNameTheSignalThatInterruptedTheRun) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    TempDir run_dir;
    const std::string fifo = run_dir.path("t.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    StartedProcess process =
        start_process(tavrin_command({"--stats", "-x", "13", "t.fifo"}), in_directory(run_dir));
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for tavrin
    ASSERT_GE(writer, 0);
    write_all(writer, "1 5 5 a\n2 10 5 b\n");
    EXPECT_TRUE(wait_until([&] { return size_of(run_dir.path("2_1-psr.txt")) > 0; }));
    ::kill(process.pid, signal_number);
    const RunResult result = wait_for(process);
    ::close(writer);
    EXPECT_EQ(result.signal, signal_number);
    const std::string expected =
        "tavrin: interrupted by SIG" + std::string(sigabbrev_np(signal_number)) +
        R"(: 2 lines, 2 selected into 2 files \(2 new\), 17 B in )" +
        R"([0-9]+\.[0-9][0-9] s, in t\.fifo\n)" +
        std::regex_replace(
            resume_lines("t.fifo", 3,
                         "--stats --start-line=3 " + start_check_option("1 5 5 a\n2 10 5 b\n") +
                             " -x 13 t.fifo"),
            std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    EXPECT_TRUE(std::regex_match(result.err, std::regex(expected))) << result.err;
  }
}

TEST_F(TavrinOptions, Sigusr1AsksForAStatusThatTellsTheWaitAndTheRunGoesOn) {
  const std::string fifo = dir.path("t.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), options());
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for tavrin
  ASSERT_GE(writer, 0);
  write_all(writer, "1 5 5 a\n2 10 5 b\n");
  ASSERT_TRUE(wait_until([&] { return size_of(dir.path("2_1-psr.txt")) > 0; }));
  // Asked for again and again, until the status tells that the silent pipe keeps the run
  // waiting (once that has lasted a second).
  const std::string err = ask_status_until_waiting(process);
  const std::regex status(R"((tavrin: t\.fifo: 17 B, 2 lines, 2 selected into 2 files)"
                          R"((, [0-9.]+ K?i?B/s|, waiting [0-9]+ s)?, [0-9]+ s\n)+)");
  EXPECT_TRUE(std::regex_match(err, status)) << err;
  EXPECT_NE(err.find(", waiting "), std::string::npos) << err;
  // The run goes on, and the lines that come next reach their files.
  write_all(writer, "3 15 5 c\n1 7 7 d\n");
  ::close(writer);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "Processing...\n");
  EXPECT_EQ(result.err, err) << "something was told besides the statuses";
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 a\n1 7 7 d\n");
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5 b\n");
  EXPECT_EQ(file("3_1-psr.txt"), "3 15 5 c\n");
}

TEST_F(TavrinOptions, AStatusTellsNoTotalWhenAPipeIsAmongTheTables) {
  write_file(dir.path("t.bkp"), "1 5 5 from the file\n");
  const std::string fifo = dir.path("t.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  StartedProcess process =
      start_process(tavrin_command({"-x", "13", "t.fifo", "t.bkp"}), options());
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for tavrin
  ASSERT_GE(writer, 0);
  std::string lines;
  for (int n = 0; n < 100; ++n) {
    lines += "2 10 5 from the pipe, more bytes than the file has\n";
  }
  write_all(writer, lines);
  ASSERT_TRUE(wait_until([&] { return size_of(dir.path("2_1-psr.txt")) > 0; }));
  const std::string err_path = process.capture->path("err");
  ::kill(process.pid, SIGUSR1);
  EXPECT_TRUE(wait_until([&] { return size_of(err_path) > 0; })) << "no status came";
  ::close(writer);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err.rfind(
                "tavrin: t.fifo (1 of 2): 5.0 KiB, 100 lines, 100 selected into 1 file, ", 0),
            0u)
      << result.err;
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 from the file\n");
}

TEST_F(TavrinOptions, AWaitForAFifosWriterIsToldAndAnInterruptEndsIt) {
  write_file(dir.path("t.bkp"), "1 5 5 a\n");
  ASSERT_EQ(::mkfifo(dir.path("t.fifo").c_str(), 0644), 0);
  StartedProcess process =
      start_process(tavrin_command({"-x", "13", "t.bkp", "t.fifo", "t.bkp"}), options());
  ASSERT_TRUE(wait_until([&] { return size_of(dir.path("1_1-psr.txt")) > 0; }));
  // No writer comes to the FIFO: the run waits for one, as it waits for a writer's bytes.
  const std::string err = ask_status_until_waiting(process);
  EXPECT_NE(err.find("tavrin: t.fifo (2 of 3): 8 B, 1 line, 1 selected into 1 file, "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(", waiting "), std::string::npos) << err;
  ::kill(process.pid, SIGINT);
  const bool ended = wait_for_end(process);
  if (!ended) {
    // Let the run go on, so that the test ends.
    ::close(::open(dir.path("t.fifo").c_str(), O_WRONLY | O_NONBLOCK));
  }
  const RunResult result = wait_for(process);
  EXPECT_TRUE(ended) << "the interrupt did not end the wait for the FIFO's writer";
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 a\n") << "the table after the FIFO was read";
}

// The pieces of what a run drew on a terminal: each drawing of the progress line, from its
// carriage return to the erasure of the rest of the line, and each line written whole.
std::vector<std::string> drawn_pieces(const std::string& screen) {
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t at = 0; at < screen.size(); ++at) {
    if (screen[at] == '\r' || screen[at] == '\n') {
      pieces.push_back(piece);
      piece.clear();
    } else if (screen.compare(at, 3, "\033[K") == 0) {
      pieces.push_back(piece);
      piece.clear();
      at += 2;
    } else {
      piece += screen[at];
    }
  }
  pieces.push_back(piece);
  pieces.erase(std::remove(pieces.begin(), pieces.end(), ""), pieces.end());
  return pieces;
}

// The pieces without the two lines that end an interrupted run, where it stopped and the command
// that goes on: written whole, never cut to the terminal's width.
std::vector<std::string> drawn_before_the_command(std::vector<std::string> pieces) {
  if (pieces.size() >= 2 && pieces[pieces.size() - 2].rfind("tavrin: stopped ", 0) == 0) {
    pieces.resize(pieces.size() - 2);
  }
  return pieces;
}

// Runs tavrin on a terminal of the given width over a FIFO that sends a few lines, then keeps
// silent for two seconds, then ends, or is interrupted by SIGINT.
TerminalRun run_waiting_on_terminal(const TempDir& dir, unsigned short columns, bool interrupt) {
  ::unlink(dir.path("t.fifo").c_str());
  EXPECT_EQ(::mkfifo(dir.path("t.fifo").c_str(), 0644), 0);
  std::string lines;
  for (int n = 0; n < 2000; ++n) {
    lines += "10 130 120 (" + std::to_string(n) + ")\n1 5 5\n";
  }
  return run_on_terminal(dir, {"-x", "13", "t.fifo"}, columns, "xterm", [&](pid_t program) {
    const int writer = ::open(dir.path("t.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    write_all(writer, lines);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the silence the line tells of
    if (interrupt) {
      ::kill(program, SIGINT);
    } else {
      write_all(writer, lines);
    }
    ::close(writer);
  });
}

TEST_F(TavrinOptions, AWideTerminalTellsTheWaitAndTheInterruption) {
  const TerminalRun run = run_waiting_on_terminal(dir, 80, true);
  EXPECT_EQ(run.exit_status, -1) << "not ended by the signal";
  const std::vector<std::string> pieces = drawn_before_the_command(drawn_pieces(run.screen));
  ASSERT_FALSE(pieces.empty());
  EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), [](const std::string& piece) {
    return piece.rfind("tavrin: ", 0) == 0 &&
           piece.find(", 4,000 selected into 2 files, waiting ") != std::string::npos;
  })) << run.screen;
  EXPECT_EQ(pieces.back().rfind("tavrin: interrupted by SIGINT: 4,000 lines, 4,000 selected", 0),
            0u)
      << run.screen;
}

TEST_F(TavrinOptions, NothingDrawnOnATwentyColumnTerminalIsWiderThanNineteen) {
  for (const bool interrupt : {false, true}) {
    const TerminalRun run = run_waiting_on_terminal(dir, 20, interrupt);
    EXPECT_EQ(run.exit_status, interrupt ? -1 : 0);
    const std::vector<std::string> pieces = drawn_before_the_command(drawn_pieces(run.screen));
    EXPECT_GE(pieces.size(), 2u) << "no progress line and summary: " << run.screen;
    for (const std::string& piece : pieces) {
      EXPECT_LE(piece.size(), 19u) << piece;
    }
  }
}

TEST_F(TavrinOptions, WhatIsPrintedIntoAClosedPipeEndsQuietly) {
  // As tavrin --help | head -0, or a census read by head: the reader gone ends the run as it
  // ends any tool that prints.
  write_file(dir.path("t.bkp"), "1 5 5\n2 10 5\n");
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--version"}, {"--vers"}, {"--count", "-x", "13", "t.bkp"}};
  for (const std::vector<std::string>& args : cases) {
    RunOptions options = this->options();
    options.output_to_closed_pipe = true;
    const RunResult result = run_tavrin(args, options);
    EXPECT_EQ(result.err, "") << args[0];
    EXPECT_EQ(result.signal, SIGPIPE) << args[0];
  }
  EXPECT_EQ(list_directory(dir.root), std::vector<std::string>{"t.bkp"});
}

TEST_F(TavrinOptions, SuggestsCommandsThatRunAsPrinted) {
  // An lzip table, which tavrin leaves to lzip: the command it suggests does what the run was
  // asked to, quotes each word that needs it, and keeps a name that starts with - from being
  // taken for an option.
  const std::string lzip = std::string("LZIP\x01\x0c", 6) + "not read here\n";
  write_file(dir.path("-odd.lz"), lzip);
  const std::string reason = "compressed with lzip; decompress it first: lzip -dc";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-x", "13", "--", "-odd.lz"},
       "Cannot read file -odd.lz: " + reason + " ./-odd.lz | tavrin -x 13 -\n"},
      {{"-C", "out dir", "-x", "+13"},
       "Cannot read standard input: " + reason + " | tavrin -C 'out dir' -x +13 -\n"},
      {{"--count", "-C", "out", "-x", "13"},
       "Cannot read standard input: " + reason + " | tavrin --count -x 13 -\n"},
      {{"-q", "-C", "out", "-x", "13"},
       "Cannot read standard input: " + reason + " | tavrin -C out -q -x 13 -\n"},
      {{"--directory=it's", "-", " 13"},
       "Cannot read standard input: " + reason + " | tavrin -C 'it'\\''s' - ' 13'\n"},
  };
  for (const Case& c : cases) {
    RunOptions options = this->options();
    options.input = lzip;
    const RunResult result = run_tavrin(c.args, options);
    EXPECT_EQ(result.err, c.err) << c.args[0];
    EXPECT_EQ(result.exit_status, 1) << c.args[0];
  }
}

}  // namespace
