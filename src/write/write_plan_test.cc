/*
 * Tests the first stage of writing a batch in a temporary directory. It checks look_up_name on
 * each kind of thing a name can lead to, then make_write_plan on batches whose names are hard or
 * symbolic links to one file. file_bytes rebuilds from the plan the bytes a file's one append
 * carries, so the tests check both the chaining of aliases and the table order of their lines. The
 * last test checks that a ratio's file lands in the same shard whatever bin the batch gives it.
 */
#include "write/write_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "batch_lines.h"
#include "test_support.h"
#include "write/aspect_file.h"
#include "write/line_batch.h"

namespace {

// kA's file is 1_1-psr.txt and kB's is 2_1-psr.txt, the names the link targets below spell out.
constexpr AspectRatio kA{1, 1};
constexpr AspectRatio kB{2, 1};
constexpr AspectRatio kC{3, 1};

// The bytes of the file whose first bin is `first_bin`, in the order they are written.
std::string file_bytes(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin) {
  std::vector<uint32_t> extents;
  // file_extents merges the extents of every name of the file and sorts them by number, which is
  // table order, so the string is the file's text as its one append would write it.
  file_extents(batch, plan, first_bin, extents);
  std::string bytes;
  for (const uint32_t number : extents) {
    bytes.append(batch.extents()[number].data, batch.extents()[number].size);
  }
  return bytes;
}

struct WritePlanTest : ::testing::Test {
  ~WritePlanTest() override { ::close(directory_fd); }

  std::string path(AspectRatio ratio) const { return dir.path(aspect_file_name(ratio)); }

  TempDir dir;
  int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  WorkPool pool{1};
};

TEST_F(WritePlanTest, LooksANameUpWhereItLeadsNow) {
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> make;
    bool exists;
    bool regular;
    bool made;
    const char* file;  // the file the name leads to, by path from the directory
  };
  const std::vector<Case> cases = {
      {"a missing name", [](const std::string&) {}, false, false, false, nullptr},
      {"a regular file", [](const std::string& name) { write_file(name, "x\n"); }, true, true,
       false, "1_1-psr.txt"},
      {"a FIFO", [](const std::string& name) { ::mkfifo(name.c_str(), 0666); }, true, false, false,
       "1_1-psr.txt"},
      {"a link to a FIFO",
       [this](const std::string& name) {
         ::mkfifo(dir.path("fifo").c_str(), 0666);
         EXPECT_EQ(::symlink("fifo", name.c_str()), 0);
       },
       true, false, false, "fifo"},
      {"a link to a file not made yet",
       [](const std::string& name) { EXPECT_EQ(::symlink("new", name.c_str()), 0); }, true, true,
       true, "new"},
      {"a link into a missing directory",
       [](const std::string& name) { EXPECT_EQ(::symlink("none/new", name.c_str()), 0); }, false,
       false, false, nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory, so a FIFO or link left by the case before is gone.
    // Because the directory is made anew, a descriptor of it is opened here; the fixture's one
    // leads to the removed directory.
    std::filesystem::remove_all(dir.root);
    std::filesystem::create_directory(dir.root);
    const int directory = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    c.make(path(kA));
    NameLookup lookup;
    // Only the link to a file not made yet makes a file. The link into a missing directory cannot
    // make its target, so nothing exists and nothing is counted.
    EXPECT_EQ(look_up_name(directory, kA, &lookup), c.made) << c.what;
    EXPECT_EQ(lookup.exists, c.exists) << c.what;
    EXPECT_EQ(lookup.regular, c.regular) << c.what;
    if (c.file != nullptr) {
      struct stat status {};
      // The id must be the target's, checked by its path, which shows a symbolic link was
      // followed.
      ASSERT_EQ(::stat(dir.path(c.file).c_str(), &status), 0) << c.what;
      EXPECT_EQ(lookup.id, file_id_of(status)) << c.what;
    }
    ::close(directory);
  }
}

TEST_F(WritePlanTest, NamesThatLeadToOneFileAreWrittenAsOneInTableOrder) {
  struct Case {
    const char* what;
    std::function<void()> link;
    uint64_t made;
  };
  const std::vector<Case> cases = {
      {"a hard link",
       [this] {
         write_file(path(kA), "");
         EXPECT_EQ(::link(path(kA).c_str(), path(kB).c_str()), 0);
       },
       0},
      {"a symbolic link",
       [this] {
         write_file(path(kA), "");
         EXPECT_EQ(::symlink("1_1-psr.txt", path(kB).c_str()), 0);
       },
       0},
      // Made through the link, found missing under its own name before.
      {"a symbolic link to a name not made yet",
       [this] { EXPECT_EQ(::symlink("1_1-psr.txt", path(kB).c_str()), 0); }, 1},
      {"the first name a link to the second",
       [this] {
         write_file(path(kB), "");
         EXPECT_EQ(::symlink("2_1-psr.txt", path(kA).c_str()), 0);
       },
       0},
  };
  for (const Case& c : cases) {
    ::unlink(path(kA).c_str());
    ::unlink(path(kB).c_str());
    c.link();
    LineBatch batch(1024, 1024, 100);
    // Bins are numbered by first lines: kA 0, kB 1, kC 2. kA and kB each have a second line after
    // kC's.
    add_lines(batch, {{kA, "1 1 1"}, {kB, "2 2 1"}, {kC, "3 3 1"}, {kA, "4 1 1"}, {kB, "5 2 1"}});
    WritePlan plan;
    // made is 1 only where kB's link makes kA's file. If kA's name was looked up as missing before
    // that, the second look-up finds it.
    EXPECT_EQ(make_write_plan(batch, directory_fd, 2, pool, batch.extents().size(), &plan), c.made)
        << c.what;
    const uint32_t a = bin_of(batch, kA);
    const uint32_t b = bin_of(batch, kB);
    const uint32_t c_bin = bin_of(batch, kC);
    EXPECT_EQ(plan.lookups[a].id, plan.lookups[b].id) << c.what;
    // Even where kA is the link, a comes first in the chain, since chains follow bin order, not
    // which name is the link.
    EXPECT_EQ(plan.next_alias[a], b) << c.what;
    EXPECT_EQ(plan.next_alias[b], LineBatch::kNoBin) << c.what;
    EXPECT_EQ(plan.next_alias[c_bin], LineBatch::kNoBin) << c.what;
    EXPECT_EQ(file_bytes(batch, plan, a), "1 1 1\n2 2 1\n4 1 1\n5 2 1\n") << c.what;
    EXPECT_EQ(file_bytes(batch, plan, c_bin), "3 3 1\n") << c.what;
    // The file is written once, for its first name; the other name is no file of its own.
    std::vector<uint32_t> files;
    for (const std::vector<uint32_t>& of_shard : plan.files_by_shard) {
      files.insert(files.end(), of_shard.begin(), of_shard.end());
    }
    std::sort(files.begin(), files.end());
    // b follows a and gets no entry of its own; kC's file is separate.
    EXPECT_EQ(files, (std::vector<uint32_t>{a, c_bin})) << c.what;
  }
}

TEST_F(WritePlanTest, GivesEachFileToOneShardBatchAfterBatch) {
  // A ratio's file goes to the same shard whatever its bin, so that the shard's cached
  // descriptor serves it again; a file of several names goes to its first name's shard.
  std::vector<AspectRatio> ratios;
  for (int64_t p = 1; p <= 6; ++p) {
    for (int64_t q = 1; q <= 5; ++q) {
      ratios.push_back({p, q});
    }
  }
  write_file(path(kA), "");
  EXPECT_EQ(::link(path(kA).c_str(), path(kB).c_str()), 0);
  // The batch is built in both orders, so every one of the 30 ratios, one line each, gets a
  // different bin.
  for (const size_t shards : {size_t{1}, size_t{3}, size_t{8}}) {
    std::vector<std::vector<std::vector<AspectRatio>>> by_shard;
    for (const bool reversed : {false, true}) {
      std::vector<BatchLine> lines;
      lines.reserve(ratios.size());
      for (const AspectRatio ratio : ratios) {
        lines.push_back({ratio, std::to_string(ratio.p) + " " + std::to_string(ratio.q)});
      }
      if (reversed) {
        // Reversed, (2,1) comes before (1,1), so kB becomes the file's first name and kA follows
        // it.
        std::reverse(lines.begin(), lines.end());
      }
      LineBatch batch(4096, 4096, 1000);
      add_lines(batch, lines);
      WritePlan plan;
      make_write_plan(batch, directory_fd, shards, pool, batch.extents().size(), &plan);
      ASSERT_EQ(plan.files_by_shard.size(), shards);
      std::vector<std::vector<AspectRatio>> got(shards);
      for (size_t shard = 0; shard < shards; ++shard) {
        for (const uint32_t bin : plan.files_by_shard[shard]) {
          got[shard].push_back(batch.bins()[bin].ratio);
        }
        // Sorted by ratio, so that the shards' contents compare whatever their bin order.
        std::sort(got[shard].begin(), got[shard].end(), [](AspectRatio x, AspectRatio y) {
          return std::tie(x.p, x.q) < std::tie(y.p, y.q);
        });
      }
      size_t files = 0;
      for (const std::vector<AspectRatio>& of_shard : got) {
        files += of_shard.size();
      }
      EXPECT_EQ(files, ratios.size() - 1) << shards << " shards: A and B are one file";
      const AspectRatio first_name = reversed ? kB : kA;
      const AspectRatio second_name = reversed ? kA : kB;
      const size_t shard_of_file = shard_of(first_name, shards);
      EXPECT_NE(std::find(got[shard_of_file].begin(), got[shard_of_file].end(), first_name),
                got[shard_of_file].end());
      for (std::vector<AspectRatio>& of_shard : got) {
        EXPECT_EQ(std::find(of_shard.begin(), of_shard.end(), second_name), of_shard.end());
        // Set aside, so that both batches compare on the files of one name.
        std::erase(of_shard, first_name);
      }
      by_shard.push_back(got);
    }
    // Each single-name ratio lands in the same shard in both orders.
    EXPECT_EQ(by_shard[0], by_shard[1]) << shards << " shards";
  }
}

}  // namespace
