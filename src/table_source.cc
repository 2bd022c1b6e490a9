#include "table_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "interrupts.h"

namespace {

// Compressed bytes read at once; decoding runs from this buffer.
constexpr size_t kInputSize = size_t{256} << 10;

// The buffer asked for a pipe, so that each read brings up to a block instead of 64 KiB; the
// system's pipe-max-size may grant less.
constexpr int kPipeSize = 1 << 20;

}  // namespace

int open_table(const char* name, struct stat* info) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  if (::fstat(fd, info) != 0 || S_ISDIR(info->st_mode)) {
    const int error = S_ISDIR(info->st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

TableSource::TableSource(int fd, const struct stat& info)
    : fd_(fd), regular_file_(S_ISREG(info.st_mode)) {
  if (S_ISFIFO(info.st_mode)) {
    (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
  }
}

TableSource::~TableSource() = default;

SourceStatus TableSource::read_raw(unsigned char* to, size_t size, size_t* got) {
  *got = 0;
  for (;;) {
    if (interrupting_signal() != 0) {
      return SourceStatus::kInterrupted;
    }
    // A regular file never keeps a read waiting; a pipe or a terminal can, for ever.
    if (!regular_file_ && !wait_until_readable(fd_)) {
      return SourceStatus::kInterrupted;
    }
    const ssize_t count = ::read(fd_, to, size);
    if (count > 0) {
      *got = static_cast<size_t>(count);
      bytes_read_ += *got;
      return SourceStatus::kData;
    }
    if (count == 0) {
      return SourceStatus::kEnd;
    }
    if (errno != EINTR && errno != EAGAIN) {
      error_ = std::strerror(errno);
      return SourceStatus::kError;
    }
  }
}

SourceStatus TableSource::start() {
  // Read until the magic bytes are in, or the table ends before them.
  input_.reset(new unsigned char[kInputSize]);  // not cleared: a short table touches few pages
  while (input_end_ < kMagicBytes && !raw_ended_) {
    size_t got = 0;
    const SourceStatus status = read_raw(input_.get() + input_end_, kInputSize - input_end_, &got);
    if (status == SourceStatus::kEnd) {
      raw_ended_ = true;
    } else if (status != SourceStatus::kData) {
      return status;
    }
    input_end_ += got;
  }
  started_ = true;
  compression_ = detect_compression(input_.get(), input_end_);
  if (compression_ != Compression::kNone) {
    decoder_ = make_decoder(compression_);
  }
  return SourceStatus::kData;
}

SourceStatus TableSource::read(char* to, size_t size, size_t* got) {
  *got = 0;
  if (failed_) {
    return SourceStatus::kError;
  }
  if (!started_) {
    const SourceStatus status = start();
    if (status != SourceStatus::kData) {
      return status;
    }
  }
  if (decoder_) {
    return read_decoded(to, size, got);
  }
  // Plain text: first the bytes read to tell the format, then straight from the table.
  if (input_begin_ < input_end_) {
    *got = std::min(size, input_end_ - input_begin_);
    std::memcpy(to, input_.get() + input_begin_, *got);
    input_begin_ += *got;
    if (input_begin_ == input_end_) {
      input_.reset();
    }
    return SourceStatus::kData;
  }
  if (raw_ended_) {
    return SourceStatus::kEnd;
  }
  return read_raw(reinterpret_cast<unsigned char*>(to), size, got);
}

SourceStatus TableSource::read_decoded(char* to, size_t size, size_t* got) {
  for (;;) {
    if (input_begin_ == input_end_ && !raw_ended_) {
      input_begin_ = input_end_ = 0;
      size_t count = 0;
      const SourceStatus status = read_raw(input_.get(), kInputSize, &count);
      if (status == SourceStatus::kEnd) {
        raw_ended_ = true;
      } else if (status != SourceStatus::kData) {
        return status;
      }
      input_end_ = count;
    }
    DecodeStatus decoded = DecodeStatus::kProgress;
    if (input_begin_ == input_end_) {
      // The compressed data has ended: it must end where a member did.
      if (at_member_end_) {
        return SourceStatus::kEnd;
      }
      decoded = decoder_->finish(to, size, got);
      if (decoded == DecodeStatus::kEndOfStream) {
        at_member_end_ = true;
      }
    } else {
      const unsigned char* in = input_.get() + input_begin_;
      size_t in_size = input_end_ - input_begin_;
      decoded = decoder_->decode(&in, &in_size, to, size, got);
      if (in_size < input_end_ - input_begin_) {
        at_member_end_ = false;
      }
      input_begin_ = input_end_ - in_size;
      if (decoded == DecodeStatus::kEndOfStream) {
        at_member_end_ = true;
      }
    }
    if (decoded == DecodeStatus::kError) {
      error_ = decoder_->error();
      // Whatever was decoded before the damage is handed out first; the error comes next.
      if (*got > 0) {
        failed_ = true;
        return SourceStatus::kData;
      }
      return SourceStatus::kError;
    }
    if (*got > 0) {
      return SourceStatus::kData;
    }
  }
}
