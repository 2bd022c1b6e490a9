// Fuzzes the whole filter over an in-memory table: the source, the reader with a small chunk,
// the selection, and the aspect files with a tiny descriptor cache and batch, checking that the
// files hold exactly the selected lines. Input: a byte for the limit and the format, a byte for
// the chunk size and the form of the table, then the table. The forms: plain; compressed by one
// of the six formats' own encoders, then decoded by tavrin; compressed in two halves, with
// skippable frames before and between them for zstd and lz4; or the bytes as they are behind a
// format's magic number, a damaged stream that must end in a read error or a clean end, with
// whole lines in the files either way. A table read whole is verified whole. The first byte's
// high bit has a compressed table's units decoded side by side.

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/work_pool.h"
#include "compressed/formats.h"
#include "fuzz_check.h"
#include "read/table_reader.h"
#include "read/table_source.h"
#include "reference_reading.h"
#include "run/filter.h"
#include "write/aspect_files.h"
#include "write/file_events.h"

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

// The table compressed in the chosen format, by that format's library.
std::string compress(Compression format, std::string_view table) {
  std::string out(table.size() + table.size() / 2 + 1024, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  auto* from = reinterpret_cast<unsigned char*>(const_cast<char*>(table.data()));
  size_t size = 0;
  switch (format) {
    case Compression::kGzip: {
      isal_zstream stream{};
      isal_deflate_stateless_init(&stream);
      stream.gzip_flag = IGZIP_GZIP;
      stream.end_of_stream = 1;
      stream.next_in = from;
      stream.avail_in = static_cast<uint32_t>(table.size());
      stream.next_out = to;
      stream.avail_out = static_cast<uint32_t>(out.size());
      FUZZ_CHECK(isal_deflate_stateless(&stream) == COMP_OK);
      size = stream.total_out;
      break;
    }
    case Compression::kBzip2: {
      auto length = static_cast<unsigned int>(out.size());
      FUZZ_CHECK(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(table.data()),
                                          static_cast<unsigned int>(table.size()), 1, 0,
                                          0) == BZ_OK);
      size = length;
      break;
    }
    case Compression::kXz:
      FUZZ_CHECK(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, from, table.size(), to,
                                         &size, out.size()) == LZMA_OK);
      break;
    case Compression::kLzma: {
      lzma_options_lzma options{};
      FUZZ_CHECK(lzma_lzma_preset(&options, 0) == 0);
      lzma_stream stream = LZMA_STREAM_INIT;
      FUZZ_CHECK(lzma_alone_encoder(&stream, &options) == LZMA_OK);
      stream.next_in = from;
      stream.avail_in = table.size();
      stream.next_out = to;
      stream.avail_out = out.size();
      FUZZ_CHECK(lzma_code(&stream, LZMA_FINISH) == LZMA_STREAM_END);
      size = stream.total_out;
      lzma_end(&stream);
      break;
    }
    case Compression::kZstd:
      size = ZSTD_compress(out.data(), out.size(), table.data(), table.size(), 1);
      FUZZ_CHECK(ZSTD_isError(size) == 0);
      break;
    case Compression::kLz4:
      out.resize(LZ4F_compressFrameBound(table.size(), nullptr));
      size = LZ4F_compressFrame(out.data(), out.size(), table.data(), table.size(), nullptr);
      FUZZ_CHECK(LZ4F_isError(size) == 0);
      break;
    case Compression::kNone:
      return std::string(table);
  }
  out.resize(size);
  return out;
}

// The magic number that starts a stream of the format.
std::string magic(Compression format) {
  switch (format) {
    case Compression::kGzip:
      return "\x1f\x8b";
    case Compression::kBzip2:
      return "BZh9";
    case Compression::kXz:
      return std::string(
          "\xfd"
          "7zXZ\0",
          6);
    case Compression::kLzma:
      return std::string("\x5d\0\0\x80\0", 5) + std::string(8, '\xff');
    case Compression::kZstd:
      return "\x28\xb5\x2f\xfd";
    case Compression::kLz4:
      return "\x04\x22\x4d\x18";
    case Compression::kNone:
      break;
  }
  return "";
}

// A zstd/lz4 skippable frame of a few bytes.
std::string skippable_frame(size_t size) {
  std::string frame = {'\x5a', '\x2a', '\x4d', '\x18', static_cast<char>(size), 0, 0, 0};
  return frame + std::string(size, 'S');
}

// The table compressed in two halves, one after the other; zstd and lz4 frames with skippable
// frames before and between them. .lzma, which holds one stream only, in one.
std::string compress_in_two(Compression format, std::string_view table) {
  if (format == Compression::kLzma) {
    return compress(format, table);
  }
  const std::string_view first = table.substr(0, table.size() / 2);
  const std::string_view second = table.substr(table.size() / 2);
  if (format == Compression::kZstd || format == Compression::kLz4) {
    return skippable_frame(table.size() % 7) + compress(format, first) + skippable_frame(3) +
           compress(format, second);
  }
  return compress(format, first) + compress(format, second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  constexpr int64_t kLimits[] = {1, 2, 5, 13, 16, 17, 40, 1000, INT64_MAX};
  const int64_t limit = kLimits[data[0] % (sizeof kLimits / sizeof kLimits[0])];
  const size_t chunk_size = 1 + data[1] % 64;
  const int form = data[1] / 64;  // 0 plain, 1 compressed, 2 damaged stream, 3 in two halves
  const auto format = static_cast<Compression>(1 + data[0] % 6);
  const std::string_view table(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string table_bytes = form == 1   ? compress(format, table)
                                  : form == 2 ? magic(format) + std::string(table)
                                  : form == 3 ? compress_in_two(format, table)
                                              : std::string(table);
  const bool compressed = form == 1 || form == 3;

  // A .lzma header asks for its dictionary up front: one of gigabytes is no finding.
  if (table_bytes.size() >= 5 &&
      recognise_format(reinterpret_cast<const unsigned char*>(table_bytes.data()),
                       table_bytes.size(), true)
              .compression == Compression::kLzma &&
      static_cast<unsigned char>(table_bytes[4]) >= 0x10) {
    return 0;
  }

  const int table_fd = ::memfd_create("table", MFD_CLOEXEC);
  FUZZ_CHECK(table_fd >= 0);
  FUZZ_CHECK(::write(table_fd, table_bytes.data(), table_bytes.size()) ==
             static_cast<ssize_t>(table_bytes.size()));
  FUZZ_CHECK(::lseek(table_fd, 0, SEEK_SET) == 0);

  AspectFilesOptions options;
  options.directory_fd = output_directory();
  options.max_open_files = 2;
  options.max_extents = 3;
  static WorkPool pool(1);  // as the program has it; made once, as its threads outlive a run
  bool line_lost = false;
  AspectFiles files(options, pool, [&](std::span<const FileEvent>) { line_lost = true; });
  struct stat info {};
  FUZZ_CHECK(::fstat(table_fd, &info) == 0);
  files.protect_table(info);
  // A table file whose format cuts into units may have them decoded side by side, as on a
  // machine of two cores or more.
  const bool side_by_side = (data[0] & 0x80) != 0;
  TableSource source(table_fd, info, side_by_side ? &pool : nullptr, side_by_side ? 2 : 1);
  const AspectTest test = make_aspect_test(limit);
  // A small most for a line's start, so that lines passed over are reached too.
  TableReader reader(source, test, chunk_size, 256);
  const ReadStatus status = filter_table(reader, test, files, pool);
  files.close();
  ::close(table_fd);
  FUZZ_CHECK(!line_lost);
  const std::map<std::string, std::string> written = take_files(options.directory_fd);
  // A table whose own first bytes are a format's magic number is read in that format, or
  // refused, too.
  const Recognition recognised = recognise_format(
      reinterpret_cast<const unsigned char*>(table_bytes.data()), table_bytes.size(), true);
  const bool looks_compressed =
      !compressed && (recognised.verdict != Recognition::Verdict::kReadable ||
                      recognised.compression != Compression::kNone);
  // A compressed table whose text starts like an archive may be refused as one.
  const Recognition text =
      recognise_format(reinterpret_cast<const unsigned char*>(table.data()), table.size(), true);
  const bool holds_archive =
      compressed && text.verdict == Recognition::Verdict::kForeign && text.format->archive;
  if (form == 2 || looks_compressed || holds_archive) {
    // Whatever a damaged stream decodes to, only whole lines reach the files.
    FUZZ_CHECK(status == ReadStatus::kEnd || status == ReadStatus::kError);
    for (const auto& [name, file] : written) {
      FUZZ_CHECK(!file.empty() && file.back() == '\n');
    }
    return 0;
  }
  FUZZ_CHECK(status == ReadStatus::kEnd);
  FUZZ_CHECK(source.bytes_decoded() == table.size());
  FUZZ_CHECK(source.bytes_verified() == table.size());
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
