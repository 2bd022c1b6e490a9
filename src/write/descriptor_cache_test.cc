/*
 * Tests DescriptorCache against a real temporary directory: the fixture opens the directory, looks
 * each ratio's name up as a shard would before a batch, and passes that lookup to open(). The
 * cases check least-recently-used closing under a given max_open, that a descriptor number closed
 * and handed to another file is never taken for the cached one, that a name replaced, removed or
 * made between lookup and open is opened where it leads then, and that a FIFO is opened write-only
 * and fails at once without a reader.
 */
#include "write/descriptor_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "write/aspect_file.h"
#include "write/write_plan.h"

namespace {

// Five ratios with names of their own, so that which files the cache still holds can be told
// apart.
constexpr AspectRatio kA{1, 1};
constexpr AspectRatio kB{2, 1};
constexpr AspectRatio kC{3, 1};
constexpr AspectRatio kD{3, 2};
constexpr AspectRatio kE{4, 1};

struct DescriptorCacheTest : ::testing::Test {
  ~DescriptorCacheTest() override { ::close(directory_fd); }

  std::string path(AspectRatio ratio) const { return dir.path(aspect_file_name(ratio)); }

  NameLookup look_up(AspectRatio ratio) const {
    NameLookup lookup;
    look_up_name(directory_fd, ratio, &lookup);
    return lookup;
  }

  // Opens the ratio's file where its name leads now, as a shard does before each batch.
  OpenAspectFile* open(DescriptorCache& cache, AspectRatio ratio, bool* created = nullptr) const {
    // open() always writes through its pointer, so `made` takes the answer when the caller asks
    // for none.
    bool made = false;
    OpenAspectFile* const file = cache.open(ratio, look_up(ratio), &made);
    if (created != nullptr) {
      *created = made;
    }
    return file;
  }

  TempDir dir;
  // Declared after `dir`, so the directory exists when this member is initialised.
  int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
};

void write_line(const OpenAspectFile& file, const std::string& line) {
  ASSERT_EQ(::write(file.fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST_F(DescriptorCacheTest, ClosesTheLeastRecentlyUsedFirst) {
  struct Case {
    size_t max_open;
    std::vector<AspectRatio> opened;  // in this order
    std::vector<AspectRatio> still_open;
  };
  // Third case traced with room for 3: A B C, then A used again leaves B oldest; D closes B, B
  // closes C, E closes A, leaving B, D and E.
  const std::vector<Case> cases = {
      {2, {kA, kB, kC}, {kB, kC}},
      {2, {kA, kB, kA, kC}, {kA, kC}},  // used again, so newer than B
      {3, {kA, kB, kC, kA, kD, kB, kE}, {kB, kD, kE}},
      {1, {kA, kA, kB}, {kB}},
  };
  for (const Case& c : cases) {
    DescriptorCache cache(directory_fd, c.max_open);
    for (const AspectRatio ratio : c.opened) {
      ASSERT_NE(open(cache, ratio), nullptr);
    }
    for (const AspectRatio ratio : {kA, kB, kC, kD, kE}) {
      const bool open_now =
          std::find(c.still_open.begin(), c.still_open.end(), ratio) != c.still_open.end();
      EXPECT_EQ(cache.contains(ratio), open_now)
          << ratio.p << ":" << ratio.q << " after " << c.opened.size() << " opens";
    }
    // Every eviction closed its descriptor without error.
    EXPECT_TRUE(cache.take_close_errors().empty());
  }
}

TEST_F(DescriptorCacheTest, ANumberClosedAndGivenToAnotherFileIsNotTakenForTheFileItWas) {
  // However the cache closed A's descriptor, a file opened after may get its number: the cache
  // must open A again, not write to that file.
  const std::vector<std::pair<const char*, std::function<void(DescriptorCache&)>>> closings = {
      {"pushed out by another file", [this](DescriptorCache& cache) { open(cache, kB); }},
      {"all closed", [](DescriptorCache& cache) { cache.close_all(); }},
  };
  for (const auto& [how, close_a] : closings) {
    ::unlink(path(kA).c_str());
    ::unlink(dir.path("other").c_str());
    // Room for one file only, so opening B must close A.
    DescriptorCache cache(directory_fd, 1);
    const OpenAspectFile* const first = open(cache, kA);
    ASSERT_NE(first, nullptr);
    const int number = first->fd;
    close_a(cache);
    ASSERT_EQ(::fcntl(number, F_GETFD), -1) << how << ": A's descriptor left open";
    const int other = ::open(dir.path("other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(other, 0);
    // The freed number is forced onto "other" when the system picked another, so the cache meets a
    // live descriptor under A's old number.
    if (other != number) {
      ASSERT_EQ(::dup2(other, number), number);  // the number taken, whatever the system gave
    }

    // A's slot was dropped on closing, so the name is opened anew instead of the old number being
    // reused.
    const OpenAspectFile* const again = open(cache, kA);
    ASSERT_NE(again, nullptr) << how;
    EXPECT_NE(again->fd, number) << how;
    write_line(*again, "a\n");
    EXPECT_EQ(read_file(path(kA)), "a\n") << how;
    EXPECT_EQ(read_file(dir.path("other")), "") << how;
    ::close(other);
    if (other != number) {
      ::close(number);
    }
  }
}

TEST_F(DescriptorCacheTest, AFileReplacedUnderItsNameIsOpenedWhereTheNameLeadsNow) {
  // The file cached is A's first; `before` changes the name before it is looked up again,
  // `after` between that lookup and the open. The first file, kept under "first", is never
  // written again.
  struct Case {
    const char* what;
    std::function<void()> before;
    std::function<void()> after;
    bool created;
    bool readable;
  };
  const std::string name = path(kA);
  // Traced: a moved-over file has a new id, so the slot closes and the name opens without O_CREAT;
  // a missing name opens with O_CREAT and O_EXCL, so created; a file removed after lookup fails
  // with ENOENT and is made anew; a file made after lookup fails with EEXIST and is reopened
  // write-only, so not readable.
  const std::vector<Case> cases = {
      {"another file moved over the name",
       [&] {
         write_file(dir.path("new"), "");
         ::rename(dir.path("new").c_str(), name.c_str());
       },
       [] {}, false, true},
      {"the name removed", [&] { ::unlink(name.c_str()); }, [] {}, true, true},
      {"the name removed after it was looked up",
       [&] {
         ::unlink(name.c_str());
         // Made again so that the lookup finds a file with an id other than the cached one.
         write_file(name, "");
       },
       [&] { ::unlink(name.c_str()); }, true, true},
      // Made by another run after it was found missing: of what kind is not known, so its end is
      // not read.
      {"the name made after it was found missing", [&] { ::unlink(name.c_str()); },
       [&] { write_file(name, ""); }, false, false},
  };
  for (const Case& c : cases) {
    ::unlink(name.c_str());
    ::unlink(dir.path("first").c_str());
    DescriptorCache cache(directory_fd, 4);
    const OpenAspectFile* const first = open(cache, kA);
    ASSERT_NE(first, nullptr);
    write_line(*first, "first\n");
    // A second link keeps the first file reachable after its name changes, so its contents can be
    // checked.
    ASSERT_EQ(::link(name.c_str(), dir.path("first").c_str()), 0);

    c.before();
    const NameLookup lookup = look_up(kA);
    c.after();
    bool created = false;
    const OpenAspectFile* const now = cache.open(kA, lookup, &created);
    ASSERT_NE(now, nullptr) << c.what;
    write_line(*now, "now\n");
    struct stat status {};
    ASSERT_EQ(::stat(name.c_str(), &status), 0);
    EXPECT_EQ(now->id, file_id_of(status)) << c.what;
    EXPECT_TRUE(now->regular) << c.what;
    EXPECT_EQ(created, c.created) << c.what;
    EXPECT_EQ(now->readable, c.readable) << c.what;
    // Only a file this open made has a known end, 0.
    EXPECT_EQ(now->known_end, c.created ? 0 : UINT64_MAX) << c.what;
    EXPECT_EQ(read_file(name), "now\n") << c.what;
    EXPECT_EQ(read_file(dir.path("first")), "first\n") << c.what;
  }
}

TEST_F(DescriptorCacheTest, AFifoIsOpenedForWritingOnlyAndNeverWaitedFor) {
  const std::string name = path(kA);
  ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
  DescriptorCache cache(directory_fd, 4);
  // Write-only and non-blocking, opening a FIFO with no reader fails with ENXIO instead of
  // waiting.
  EXPECT_EQ(open(cache, kA), nullptr) << "opened a FIFO without a reader";
  EXPECT_EQ(errno, ENXIO);

  // Non-blocking, so the test does not wait for a writer.
  const int reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const OpenAspectFile* const file = open(cache, kA);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->regular);
  EXPECT_FALSE(file->readable);  // a reader of its own would swallow the lines
  write_line(*file, "a\n");
  char got[8] = {};
  // Both bytes reach the outside reader: nothing in the cache read them.
  EXPECT_EQ(::read(reader, got, sizeof got), 2);
  EXPECT_STREQ(got, "a\n");
  ::close(reader);
}

}  // namespace
