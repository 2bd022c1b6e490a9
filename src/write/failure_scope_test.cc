/*
 * Checks stops_every_file over a live directory and one removed while its descriptor stays open,
 * giving the live directory's device as the one the aspect files lie on and the next device number
 * as another file system. Each case builds the lookup and, for a write, the open file a caller
 * would pass, then compares the answer. The permission case runs last, only when not root, since
 * it changes the live directory's mode.
 */
#include "write/failure_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(FailureScope, TellsAFailureOfTheDirectoryFromOneOfAFilesOwn) {
  TempDir dir;
  const std::string live = dir.path("live");
  const std::string removed = dir.path("removed");
  ASSERT_EQ(::mkdir(live.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(removed.c_str(), 0755), 0);
  const int live_fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int removed_fd = ::open(removed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The descriptor outlives the removal: fstatat on it then sees no links, which is what makes
  // ENOENT stop.
  ASSERT_EQ(::rmdir(removed.c_str()), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(live_fd, &status), 0);
  const dev_t here = status.st_dev;
  // Any number other than the directory's stands for another file system.
  const dev_t elsewhere = here + 1;

  enum class Target { kNameToMake, kNameHere, kNameElsewhere, kFileHere, kFileElsewhere, kDevice };
  struct Case {
    int error;
    Target target;
    bool directory_removed;
    bool stops;
  };
  const std::vector<Case> cases = {
      // A full or read-only file system stops what lies on the directory's.
      {ENOSPC, Target::kNameToMake, false, true},
      {ENOSPC, Target::kFileHere, false, true},
      {EDQUOT, Target::kNameHere, false, true},
      {EROFS, Target::kFileHere, false, true},
      // A link to another file system, or a device, fails on its own.
      {ENOSPC, Target::kNameElsewhere, false, false},
      {ENOSPC, Target::kFileElsewhere, false, false},
      {ENOSPC, Target::kDevice, false, false},
      {EROFS, Target::kFileElsewhere, false, false},
      // A missing name stops only where the directory itself is gone.
      {ENOENT, Target::kNameToMake, true, true},
      {ENOENT, Target::kNameToMake, false, false},
      {ENOENT, Target::kFileHere, true, false},
      // The directory can be written (or the test runs as root): the file's own.
      {EACCES, Target::kNameHere, false, false},
      {EIO, Target::kFileHere, false, false},
      {EISDIR, Target::kNameHere, false, false},
  };
  for (const Case& c : cases) {
    NameLookup lookup;
    std::optional<OpenAspectFile> file;
    switch (c.target) {
      case Target::kNameToMake:
        break;
      case Target::kNameHere:
        lookup = {true, {here, 1}, true};
        break;
      case Target::kNameElsewhere:
        lookup = {true, {elsewhere, 1}, true};
        break;
      case Target::kFileHere:
        // Only id and regular are read, so no descriptor is needed.
        file = OpenAspectFile{.fd = -1, .id = {here, 1}, .regular = true};
        break;
      case Target::kFileElsewhere:
        file = OpenAspectFile{.fd = -1, .id = {elsewhere, 1}, .regular = true};
        break;
      case Target::kDevice:
        file = OpenAspectFile{.fd = -1, .id = {here, 1}, .regular = false};
        break;
    }
    // A written file's lookup mirrors it, as the lookup before its opening would.
    if (file) {
      lookup = {true, file->id, file->regular};
    }
    EXPECT_EQ(stops_every_file(c.error, c.directory_removed ? removed_fd : live_fd, here, lookup,
                               file ? &*file : nullptr),
              c.stops)
        << "errno " << c.error << ", target " << static_cast<int>(c.target)
        << (c.directory_removed ? ", directory removed" : "");
  }
  // Root passes faccessat whatever the mode, so this part would not hold.
  if (::geteuid() != 0) {
    // A name to be made in a directory that cannot be written.
    ASSERT_EQ(::chmod(live.c_str(), 0555), 0);
    // A missing name in a directory without write permission stops every file; a name that exists
    // does not, whatever the directory.
    EXPECT_TRUE(stops_every_file(EACCES, live_fd, here, NameLookup{}, nullptr));
    EXPECT_FALSE(
        stops_every_file(EACCES, live_fd, here, NameLookup{true, {here, 1}, true}, nullptr));
    ::chmod(live.c_str(), 0755);
  }
  ::close(live_fd);
  ::close(removed_fd);
}

}  // namespace
