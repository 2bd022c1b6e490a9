#include "read/table_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/clock.h"
#include "base/interrupts.h"
#include "compressed/decoders.h"
#include "compressed/parallel_decoder.h"
#include "compressed/unit_cutters.h"

namespace {

// Compressed bytes read at once; decoding runs from this buffer.
constexpr size_t kInputSize = size_t{256} << 10;

// The buffer asked for a pipe, so that each read brings up to a chunk instead of 64 KiB; the
// system's pipe-max-size may grant less.
constexpr int kPipeSize = 1 << 20;

// What is left of a wait that gives up at deadline, for wait_until_readable.
int left_ms(int64_t deadline) {
  return deadline < 0
             ? -1
             : static_cast<int>(std::clamp<int64_t>(deadline - monotonic_ms(), 0, INT32_MAX));
}

// Fills *info for the table opened as fd; false, with fd closed and errno set, when fstat fails
// or fd is a directory (EISDIR), which is no table.
bool describe_table(int fd, struct stat* info) {
  int error = 0;
  if (::fstat(fd, info) != 0) {
    error = errno;
  } else if (S_ISDIR(info->st_mode)) {
    error = EISDIR;
  } else {
    return true;
  }
  ::close(fd);
  errno = error;
  return false;
}

}  // namespace

int open_table(const char* name, struct stat* info) {
  // Opened without waiting for a FIFO's writer: the wait is then the reading's, which an
  // interrupt ends and the progress line and a status tell; a read waits for bytes in poll()
  // anyway, and the FIFO ends only once a writer has come and gone.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return -1;
  }
  if (!describe_table(fd, info)) {
    return -1;
  }
  if (!S_ISFIFO(info->st_mode)) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

int open_standard_input(struct stat* info) {
  // Descriptor 0 itself, not /dev/stdin: a socket (a command run by ssh without a terminal, or
  // by inetd) cannot be opened by name, and a file is read on from where whoever started tavrin
  // left it, as cat - reads it.
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    return -1;
  }
  if (!describe_table(fd, info)) {
    return -1;
  }
  return fd;
}

TableSource::TableSource(int fd, const struct stat& info, WorkPool* pool, size_t cores)
    : fd_(fd),
      regular_file_(S_ISREG(info.st_mode)),
      pool_(pool),
      cores_(std::max<size_t>(cores, 1)),
      size_at_open_(0),
      file_size_at_open_(static_cast<uint64_t>(std::max<off_t>(info.st_size, 0))) {
  if (S_ISFIFO(info.st_mode)) {
    (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  }
  if (regular_file_) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < info.st_size) {
      size_at_open_ = static_cast<uint64_t>(info.st_size - at);
    }
  }
}

TableSource::~TableSource() = default;

ReadStatus TableSource::read_raw(unsigned char* to, size_t size, size_t* got, int64_t deadline) {
  *got = 0;
  for (;;) {
    if (interrupting_signal() != 0) {
      return ReadStatus::kInterrupted;
    }
    // A regular file never keeps a read waiting; a pipe or a terminal can, for ever. The wait
    // is told while it lasts, from the first wait since the last byte came, so that the bounded
    // waits of a live pipe add up to the silence they are part of.
    if (!regular_file_) {
      if (silent_since_ms_ < 0) {
        silent_since_ms_ = monotonic_ms();
      }
      waiting_since_ms_.store(silent_since_ms_, std::memory_order_relaxed);
      const WaitResult waited = wait_until_readable(fd_, left_ms(deadline));
      waiting_since_ms_.store(-1, std::memory_order_relaxed);
      if (waited != WaitResult::kReady) {
        return waited == WaitResult::kTimedOut ? ReadStatus::kIdle : ReadStatus::kInterrupted;
      }
    }
    const ssize_t count = ::read(fd_, to, size);
    if (count >= 0) {
      silent_since_ms_ = -1;
    }
    if (count > 0) {
      *got = static_cast<size_t>(count);
      bytes_read_ += *got;
      return ReadStatus::kMore;
    }
    if (count == 0) {
      // A file that ends short of the size it had when opened was cut while it was read (or is
      // being rewritten): what it held is not all there, so this is no clean end. Its size is
      // looked at again, since the files of sysfs and procfs say a size that is not their
      // length, and end where they end.
      struct stat now {};
      if (regular_file_ && bytes_read_ < size_at_open_ && ::fstat(fd_, &now) == 0 &&
          static_cast<uint64_t>(now.st_size) < file_size_at_open_) {
        error_ = ReadError::shrank(bytes_read_, size_at_open_);
        return ReadStatus::kError;
      }
      return ReadStatus::kEnd;
    }
    if (errno != EINTR && errno != EAGAIN) {
      error_ = ReadError::system(errno);
      return ReadStatus::kError;
    }
  }
}

// Reads more raw bytes after those in hand, moved to the front; kMore when bytes came or the
// descriptor ended (raw_ended_). The bytes in hand seldom fill the buffer (the format is known
// within 262 bytes, and a decoder asks for more than it holds only at a unit's start); bytes a
// decoder gave back after its stream may, and then it grows.
ReadStatus TableSource::fill_input(int64_t deadline) {
  if (!input_) {
    input_.reset(new unsigned char[kInputSize]);  // not cleared: a short table touches few pages
    input_capacity_ = kInputSize;
  }
  if (input_begin_ > 0) {
    std::memmove(input_.get(), input_.get() + input_begin_, input_end_ - input_begin_);
    input_end_ -= input_begin_;
    input_begin_ = 0;
  }
  if (input_end_ == input_capacity_) {
    put_back(std::string());
  }
  size_t got = 0;
  const ReadStatus status =
      read_raw(input_.get() + input_end_, input_capacity_ - input_end_, &got, deadline);
  input_end_ += got;
  if (status == ReadStatus::kEnd) {
    raw_ended_ = true;
    return ReadStatus::kMore;
  }
  return status;
}

// Puts bytes before those in hand, in a buffer with room for them and for a read after them.
void TableSource::put_back(const std::string& bytes) {
  const size_t held = input_end_ - input_begin_;
  const size_t capacity = std::max(kInputSize, 2 * (bytes.size() + held));
  std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
  std::memcpy(grown.get(), bytes.data(), bytes.size());
  if (held > 0) {
    std::memcpy(grown.get() + bytes.size(), input_.get() + input_begin_, held);
  }
  input_ = std::move(grown);
  input_capacity_ = capacity;
  input_begin_ = 0;
  input_end_ = bytes.size() + held;
}

// A compressed stream ended and bytes follow that start no unit of its format: they are
// recognised afresh, as at the table's start, since `cat` joins tables of any formats.
void TableSource::recognise_afresh() {
  const std::string unread = decoder_->take_unread();
  if (!unread.empty()) {
    put_back(unread);
  }
  decoder_.reset();
  need_input_ = false;
  recognised_ = false;
  after_stream_ = true;
  skipped_frames_ = false;
}

// Discards what is left of a skippable frame, a buffer at a time: it may be larger than memory.
ReadStatus TableSource::skip_frame(int64_t deadline) {
  while (skip_left_ > 0) {
    if (input_begin_ == input_end_) {
      if (raw_ended_) {
        error_ = ReadError::cut_short();
        return ReadStatus::kError;
      }
      input_begin_ = input_end_ = 0;
      const ReadStatus status = fill_input(deadline);
      if (status != ReadStatus::kMore) {
        return status;
      }
      continue;
    }
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(skip_left_, input_end_ - input_begin_));
    input_begin_ += count;
    skip_left_ -= count;
  }
  return ReadStatus::kMore;
}

// Reads until the first bytes tell the format, waiting for more only while they could change
// the answer, so that a pipe's first line is handed out as soon as it is known to be text.
ReadStatus TableSource::recognise(int64_t deadline) {
  for (;;) {
    if (skip_left_ > 0) {
      const ReadStatus status = skip_frame(deadline);
      if (status != ReadStatus::kMore) {
        return status;
      }
    }
    const size_t held = input_end_ - input_begin_;
    if (held == 0 && raw_ended_) {
      recognised_ = true;  // an empty table, or only skippable frames: no text
      return ReadStatus::kMore;
    }
    const unsigned char* bytes = held == 0 ? nullptr : input_.get() + input_begin_;
    const Recognition found = held == 0       ? Recognition{}
                              : after_stream_ ? recognise_after_stream(bytes, held, raw_ended_)
                                              : recognise_format(bytes, held, raw_ended_);
    switch (found.verdict) {
      case Recognition::Verdict::kUndecided: {
        const ReadStatus status = fill_input(deadline);
        if (status != ReadStatus::kMore) {
          return status;
        }
        continue;
      }
      case Recognition::Verdict::kSkippableFrame:
        skip_left_ = found.skip;
        skipped_frames_ = true;
        continue;
      case Recognition::Verdict::kPadding:
        skip_left_ = found.skip;
        continue;
      case Recognition::Verdict::kForeign:
        error_ = foreign_format_error(*found.format);
        return ReadStatus::kError;
      case Recognition::Verdict::kCutMagic:
        error_ = ReadError::cut_magic(found.format->name, held);
        return ReadStatus::kError;
      case Recognition::Verdict::kGarbage:
        error_ = ReadError::trailing_garbage();
        return ReadStatus::kError;
      case Recognition::Verdict::kReadable:
        break;
    }
    // Skippable frames are zstd's and lz4's: one of their frames, or nothing, must follow.
    if (skipped_frames_ && found.compression != Compression::kZstd &&
        found.compression != Compression::kLz4) {
      error_ = ReadError::decoder("no zstd or lz4 frame follows a skippable frame");
      return ReadStatus::kError;
    }
    recognised_ = true;
    if (!after_stream_) {
      compression_ = found.compression;
    }
    if (found.compression != Compression::kNone) {
      decoder_ = make_table_decoder(found.compression);
    }
    return ReadStatus::kMore;
  }
}

// The decoder of a compressed table: on several cores for a file whose format cuts into units,
// or whose blocks liblzma decodes side by side; on one, as it comes, for a pipe, where waiting
// for whole units would hold a live table's lines back.
std::unique_ptr<Decoder> TableSource::make_table_decoder(Compression compression) const {
  if (regular_file_ && cores_ > 1 && pool_ != nullptr) {
    std::unique_ptr<UnitCutter> cutter = compression == Compression::kXz
                                             ? make_xz_block_cutter_for_file()
                                             : make_unit_cutter(compression);
    if (cutter) {
      return std::make_unique<ParallelDecoder>(compression, std::move(cutter), *pool_, cores_);
    }
    if (compression == Compression::kXz) {
      return make_decoder(compression, false, cores_);
    }
  }
  return make_decoder(compression);
}

// The cutter of the xz blocks of a table that is an xz file from its first byte: the file's
// indexes, at its end, are read for it. Nothing for xz after other bytes, in a file read from
// where another left it or joined to other formats.
std::unique_ptr<UnitCutter> TableSource::make_xz_block_cutter_for_file() const {
  if (after_stream_ || bytes_read_ != input_end_ || input_begin_ != 0 ||
      size_at_open_ != file_size_at_open_) {
    return nullptr;
  }
  const int fd = fd_;
  return make_xz_block_cutter(file_size_at_open_,
                              [fd](uint64_t at, unsigned char* to, size_t size) -> int64_t {
                                for (;;) {
                                  const ssize_t got = ::pread(fd, to, size, static_cast<off_t>(at));
                                  if (got >= 0 || errno != EINTR) {
                                    return got;
                                  }
                                }
                              });
}

// Refuses a compressed archive (a .tar.gz) like the archive itself when its first decoded bytes
// tell it, as they do when the first chunk holds a tar header's 262 bytes; true when refused.
bool TableSource::refuse_archive(const char* text, size_t size) {
  const Recognition found =
      recognise_format(reinterpret_cast<const unsigned char*>(text), size, false);
  if (found.verdict != Recognition::Verdict::kForeign || !found.format->archive) {
    return false;
  }
  error_ = foreign_format_error(*found.format);
  return true;
}

ReadStatus TableSource::read(char* to, size_t size, size_t* got, int wait_ms, LentText* lent) {
  *got = 0;
  if (lent != nullptr) {
    *lent = LentText{};
  }
  if (error_.failed()) {
    return ReadStatus::kError;
  }
  // Looked at before each chunk decoded, not only before each raw read: a table that
  // compresses very well decodes for a long time from one read.
  if (interrupting_signal() != 0) {
    return ReadStatus::kInterrupted;
  }
  const int64_t deadline = wait_ms < 0 ? -1 : monotonic_ms() + wait_ms;
  for (;;) {
    if (!recognised_) {
      const ReadStatus status = recognise(deadline);
      if (status != ReadStatus::kMore) {
        return status;
      }
    }
    if (!decoder_) {
      const ReadStatus status = read_plain(to, size, got, deadline);
      if (*got > 0 || status == ReadStatus::kEnd) {
        mark_reached(Span::kPlain);
      }
      return status;
    }
    const ReadStatus status = read_decoded(to, size, got, deadline, lent);
    const bool was_lent = lent != nullptr && lent->size > 0;
    if (*got > 0 || was_lent || status == ReadStatus::kEnd) {
      mark_reached(was_lent ? Span::kLent : Span::kDecoded);
    }
    if (recognised_ || *got > 0 || was_lent) {
      return status;
    }
    // A stream ended with nothing more of it decoded: what follows it is recognised now.
  }
}

// Marks where the text handed out so far stands in the bytes read: those read less those in hand
// and those a decoder holds whose text is not out yet.
void TableSource::mark_reached(Span span) {
  const uint64_t held = (input_end_ - input_begin_) + (decoder_ ? decoder_->input_held() : 0);
  const Reached mark{bytes_decoded_, bytes_read_ - std::min(bytes_read_, held), span};
  if (mark_count_ == kMostMarks) {
    // The second oldest goes: the oldest is needed, and what follows it then counts one for one
    // only if both parts did; two units' texts are no longer one's, in proportion.
    const bool plain = marks_[2].span == Span::kPlain && marks_[1].span == Span::kPlain;
    marks_[2].span = plain ? Span::kPlain : Span::kDecoded;
    std::copy(marks_.begin() + 2, marks_.end(), marks_.begin() + 1);
    --mark_count_;
  }
  marks_[mark_count_++] = mark;
}

uint64_t TableSource::input_reached(uint64_t text_end) {
  size_t at = mark_count_ - 1;
  while (at > 0 && marks_[at].text > text_end) {
    --at;
  }
  uint64_t reached = marks_[at].input;
  if (marks_[at].text < text_end && at + 1 < mark_count_) {
    const Reached& next = marks_[at + 1];
    if (next.span == Span::kPlain) {
      // Within plain text, each byte is one read.
      reached = std::max(reached, next.input - (next.text - text_end));
    } else if (next.span == Span::kLent && next.input > reached) {
      // Within a unit's text, its bytes in proportion, as a decoder counts them.
      reached +=
          (next.input - reached) * (text_end - marks_[at].text) / (next.text - marks_[at].text);
    }
  }
  // Later questions ask no earlier: the marks before this one are done with.
  std::copy(marks_.begin() + static_cast<ptrdiff_t>(at),
            marks_.begin() + static_cast<ptrdiff_t>(mark_count_), marks_.begin());
  mark_count_ -= at;
  return reached;
}

ReadStatus TableSource::read_plain(char* to, size_t size, size_t* got, int64_t deadline) {
  // First the bytes read to tell the format, then straight from the table.
  if (input_begin_ < input_end_) {
    *got = std::min(size, input_end_ - input_begin_);
    std::memcpy(to, input_.get() + input_begin_, *got);
    input_begin_ += *got;
    if (input_begin_ == input_end_) {
      input_.reset();
    }
    bytes_decoded_ += *got;
    return ReadStatus::kMore;
  }
  if (raw_ended_) {
    return ReadStatus::kEnd;
  }
  const ReadStatus status = read_raw(reinterpret_cast<unsigned char*>(to), size, got, deadline);
  raw_ended_ = status == ReadStatus::kEnd;
  bytes_decoded_ += *got;
  return status;
}

ReadStatus TableSource::read_decoded(char* to, size_t size, size_t* got, int64_t deadline,
                                     LentText* lent) {
  for (;;) {
    if (need_input_) {
      const ReadStatus status = fill_input(deadline);
      if (status != ReadStatus::kMore) {
        return status;
      }
      need_input_ = false;
    }
    const unsigned char* in = input_.get() + input_begin_;
    size_t in_size = input_end_ - input_begin_;
    const DecodeStatus decoded =
        lent != nullptr
            ? decoder_->decode_lending(&in, &in_size, raw_ended_, to, size, got, lent, &error_)
            : decoder_->decode(&in, &in_size, raw_ended_, to, size, got, &error_);
    input_begin_ = input_end_ - in_size;
    // The text this step handed out: copied into `to`, or lent.
    const bool was_lent = lent != nullptr && lent->size > 0;
    const size_t text = was_lent ? lent->size : *got;
    if (bytes_decoded_ == 0 && text > 0 && refuse_archive(was_lent ? lent->text : to, text)) {
      return ReadStatus::kError;
    }
    bytes_decoded_ += text;
    switch (decoded) {
      case DecodeStatus::kProgress:
        // All taken and nothing written: the decoder holds nothing more to hand out. From a file,
        // whose reads never wait long, the next input goes in as soon as the last is taken:
        // a decoder with threads of its own starts its next blocks while it still hands out
        // the last ones. A pipe's decoder is drained first, so that a pause in the pipe never
        // holds back what was decoded before it.
        need_input_ = in_size == 0 && !raw_ended_ && (text == 0 || regular_file_);
        break;
      case DecodeStatus::kNeedInput:
        need_input_ = true;
        break;
      case DecodeStatus::kUnitEnd:
        bytes_verified_ = bytes_decoded_;
        break;
      case DecodeStatus::kTrailingGarbage:
        recognise_afresh();
        return ReadStatus::kMore;
      case DecodeStatus::kEnd:
        return text > 0 ? ReadStatus::kMore : ReadStatus::kEnd;
      case DecodeStatus::kError:
        // Whatever was decoded before the damage is handed out first; the error comes next.
        return text > 0 ? ReadStatus::kMore : ReadStatus::kError;
    }
    if (text > 0) {
      return ReadStatus::kMore;
    }
    if (interrupting_signal() != 0) {
      return ReadStatus::kInterrupted;
    }
  }
}
