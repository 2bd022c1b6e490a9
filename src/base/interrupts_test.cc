// Status requests taken as they come; and the built tavrin run as a process to check what its
// interrupt handling leaves: quick ends while a table decodes for a long time from little input,
// and a descriptor free for the files.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupts.h"
#include "test_support.h"

namespace {

using InterruptRun = TavrinTest;

TEST(StatusRequest, IsTakenOnceWhenCaught) {
  catch_status_requests();
  EXPECT_FALSE(take_status_request());
  std::raise(SIGUSR1);  // would end the test's process if it were not caught
  std::raise(SIGUSR1);
  EXPECT_TRUE(take_status_request());
  EXPECT_FALSE(take_status_request()) << "requests that come together count once";
}

TEST_F(InterruptRun, EndsQuicklyWhileDecodingATableThatCompressesExtremelyWell) {
  struct Case {
    std::vector<std::string> command;
    std::string text;  // compressed once, the table is that many copies of it
    int copies;
  };
  std::string lines;
  for (int n = 0; n < 100000; ++n) {
    lines += "1 1 1\n";
  }
  const std::vector<Case> cases = {
      {{"bzip2", "-c"}, std::string(size_t{9} << 19, '\n'), 900},  // 4 GiB of line feeds
      {{"zstd", "-c", "-19"}, lines, 2000},                        // 200 million lines
  };
  for (const Case& c : cases) {
    RunOptions tool;
    tool.input = c.text;
    const RunResult compressed = run_process(c.command, tool);
    if (compressed.exit_status == 127) {
      continue;  // the tool is missing
    }
    ASSERT_EQ(compressed.exit_status, 0) << c.command[0];
    std::string table;
    for (int copy = 0; copy < c.copies; ++copy) {
      table += compressed.out;
    }
    write_file(dir.path("t.bkp"), table);
    StartedProcess process = start_process(tavrin_command({"t.bkp", "13"}), options());
    ::usleep(300000);
    int status = 0;
    ASSERT_EQ(::waitpid(process.pid, &status, WNOHANG), 0)
        << c.command[0] << ": the run ended before the interrupt";
    const auto interrupted = std::chrono::steady_clock::now();
    ::kill(process.pid, SIGINT);
    const RunResult result = wait_for(process);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - interrupted);
    EXPECT_EQ(result.signal, SIGINT) << c.command[0];
    EXPECT_LT(took.count(), 2000) << c.command[0] << ": milliseconds from the interrupt to the end";
  }
}

TEST_F(InterruptRun, ATightOpenFileLimitLeavesADescriptorForTheAspectFiles) {
#if defined(TAVRIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own (a pipe to probe memory)";
#endif
  // Standard input, output and error, the table, the interrupts' wake-up: one is left.
  write_file(dir.path("t.bkp"), "2 2 1 (1,1)\n1 5 5 (5)\n2 4 2 (2,2)\n");
  RunOptions limited = options();
  limited.open_files_limit = 6;
  const RunResult result = run_tavrin({"t.bkp", "13"}, limited);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(file("2_1-psr.txt"), "2 2 1 (1,1)\n2 4 2 (2,2)\n");
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 (5)\n");
}

}  // namespace
