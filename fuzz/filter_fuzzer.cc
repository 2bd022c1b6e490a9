// Fuzzes the whole filter over an in-memory table: the reader with a small block, the selection,
// and the aspect files with a tiny descriptor cache and queue, checking that the files hold
// exactly the selected lines. Input: a byte for the limit, a byte for the block size, the table.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "aspect_files.h"
#include "filter.h"
#include "fuzz_check.h"
#include "reference_reading.h"
#include "table_reader.h"
#include "table_source.h"

namespace {

// A directory of its own for the aspect files, made once.
int output_directory() {
  static int fd = [] {
    char name[] = "/tmp/tavrin-filter-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(name) != nullptr);
    return ::open(name, O_RDONLY | O_DIRECTORY);
  }();
  return fd;
}

// Reads and removes every file in the directory.
std::map<std::string, std::string> take_files(int directory) {
  std::map<std::string, std::string> files;
  DIR* listing = ::fdopendir(::dup(directory));
  FUZZ_CHECK(listing != nullptr);
  ::rewinddir(listing);  // the duplicate shares the offset where the last listing ended
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const int fd = ::openat(directory, name.c_str(), O_RDONLY);
    FUZZ_CHECK(fd >= 0);
    std::string bytes;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
      bytes.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    ::unlinkat(directory, name.c_str(), 0);
    files[name] = bytes;
  }
  ::closedir(listing);
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  constexpr int64_t kLimits[] = {1, 2, 5, 13, 16, 17, 40, 1000, INT64_MAX};
  const int64_t limit = kLimits[data[0] % (sizeof kLimits / sizeof kLimits[0])];
  const size_t block_size = 1 + data[1] % 64;
  const std::string_view table(reinterpret_cast<const char*>(data) + 2, size - 2);

  const int table_fd = ::memfd_create("table", MFD_CLOEXEC);
  FUZZ_CHECK(table_fd >= 0);
  FUZZ_CHECK(::write(table_fd, table.data(), table.size()) == static_cast<ssize_t>(table.size()));
  FUZZ_CHECK(::lseek(table_fd, 0, SEEK_SET) == 0);

  AspectFilesOptions options;
  options.directory_fd = output_directory();
  options.max_open_files = 2;
  options.max_pending = 3;
  AspectFiles files(options, nullptr);
  files.protect_table(table_fd);
  struct stat info {};
  ::fstat(table_fd, &info);
  TableSource source(table_fd, info);
  TableReader reader(source, block_size);
  FUZZ_CHECK(filter_table(reader, make_aspect_test(limit), files) == ReadStatus::kEnd);
  files.close();
  ::close(table_fd);
  FUZZ_CHECK(!files.line_lost());
  const std::map<std::string, std::string> written = take_files(options.directory_fd);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, limit);
  if (written != expected) {
    for (const auto& [name, bytes] : written) {
      std::fprintf(stderr, "written %s: [%s]\n", name.c_str(), bytes.c_str());
    }
    for (const auto& [name, bytes] : expected) {
      std::fprintf(stderr, "expected %s: [%s]\n", name.c_str(), bytes.c_str());
    }
  }
  FUZZ_CHECK(written == expected);
  return 0;
}
