// Where the bytes of a table come from: the opened table file, read as it is, or decompressed
// when its first bytes are those of a format tavrin reads (formats.h); a table in a format it
// knows but does not read is refused at the first read. After a compressed stream, what follows
// is recognised afresh: another stream, of any format, is decoded and text is read, as `cat`
// joins tables; zero padding is skipped, and bytes that are neither are a read error.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "compressed/formats.h"
#include "table/read_error.h"
#include "table/read_status.h"

class Decoder;
class UnitCutter;
class WorkPool;
struct LentText;

/// Opens the table for reading and fills *info; -1 with errno set when it cannot be opened or is
/// a directory (EISDIR), which is no table.
int open_table(const char* name, struct stat* info);

/// The same for standard input, the table named "-": a descriptor of its own onto descriptor 0.
int open_standard_input(struct stat* info);

/// The bytes of a table, decompressed if need be, read in order from a descriptor that stays
/// the caller's.
class TableSource {
 public:
  /// Reads from fd, of the type and size in info; a table that is no regular file (a pipe, a
  /// terminal) is waited on in a way an interrupt can end, and a pipe is given a larger buffer.
  /// A compressed table file whose format allows it is decoded on `cores` cores at once, its
  /// units as tasks of `pool`, when given.
  TableSource(int fd, const struct stat& info, WorkPool* pool = nullptr, size_t cores = 1);
  ~TableSource();
  TableSource(const TableSource&) = delete;
  TableSource& operator=(const TableSource&) = delete;

  /// Reads up to size bytes of the table into `to`, at least one when the status is kMore. A
  /// table that can keep a read waiting (pipe, FIFO, terminal, socket) is waited on for at most
  /// wait_ms milliseconds (-1: for ever) for a byte of text, after which the status is kIdle;
  /// a regular file is never idle. Whatever was decoded before damage is handed out before the
  /// kError. Given `lent`, a unit of text its decoder decoded whole may be lent there instead,
  /// with *got 0: what lent->memory holds is the caller's to keep as long as it needs it.
  ReadStatus read(char* to, size_t size, size_t* got, int wait_ms = -1, LentText* lent = nullptr);

  /// Bytes read from the table's descriptor so far: compressed bytes for a compressed table, so
  /// that they compare with the size of its file.
  uint64_t bytes_read() const { return bytes_read_; }

  /// Bytes of table text handed out by read() so far.
  uint64_t bytes_decoded() const { return bytes_decoded_; }

  /// How far into the bytes read from the descriptor the table's text up to text_end reaches,
  /// never further: for plain text its own offset, for a compressed table the end of the units
  /// whose text was handed out whole (within one, in proportion, where its decoder tells). Asked
  /// with text_end never less than before, and at most bytes_decoded().
  uint64_t input_reached(uint64_t text_end);

  /// When, on the monotonic clock in milliseconds, the table fell silent while a read waits on it
  /// now; -1 when no read is waiting, or the table is a regular file, which never keeps one
  /// waiting. Safe to ask from any thread.
  int64_t waiting_since_ms() const { return waiting_since_ms_.load(std::memory_order_relaxed); }

  /// Of bytes_decoded(), those up to the end of the last member or frame whose checks passed
  /// (one without a check of its own counts at its clean end); all of them for plain text, and
  /// for text after a compressed stream, which has no check either.
  uint64_t bytes_verified() const { return decoder_ ? bytes_verified_ : bytes_decoded_; }

  /// The format the table starts in, known after the first read.
  Compression compression() const { return compression_; }

  /// Why the last kError came; kind kNone before any.
  const ReadError& error() const { return error_; }

 private:
  // Each takes the time, on the monotonic clock in milliseconds, when waiting gives up; -1 never.
  ReadStatus read_raw(unsigned char* to, size_t size, size_t* got, int64_t deadline);
  ReadStatus fill_input(int64_t deadline);
  void put_back(const std::string& bytes);
  void recognise_afresh();
  ReadStatus recognise(int64_t deadline);
  ReadStatus skip_frame(int64_t deadline);
  ReadStatus read_plain(char* to, size_t size, size_t* got, int64_t deadline);
  ReadStatus read_decoded(char* to, size_t size, size_t* got, int64_t deadline, LentText* lent);
  bool refuse_archive(const char* text, size_t size);
  std::unique_ptr<Decoder> make_table_decoder(Compression compression) const;
  std::unique_ptr<UnitCutter> make_xz_block_cutter_for_file() const;
  // How the text since the last mark stands to the bytes read since.
  enum class Span {
    kPlain,    // one for one
    kDecoded,  // unknown
    kLent,     // a unit's text, its bytes counted in proportion as the decoders count them
  };
  void mark_reached(Span span);

  // Where the text handed out stood in the bytes read, after a read() that handed some out.
  struct Reached {
    uint64_t text = 0;
    uint64_t input = 0;
    Span span = Span::kPlain;
  };
  // Marks from the last one at or before the text asked for by input_reached() on, oldest first.
  static constexpr size_t kMostMarks = 16;

  int fd_;
  bool regular_file_;
  WorkPool* pool_;  // decodes units of a compressed table file side by side, when given
  size_t cores_;
  uint64_t size_at_open_;       // of a regular file, from where it was when opened
  uint64_t file_size_at_open_;  // of a regular file, whole
  bool recognised_ = false;
  Compression compression_ = Compression::kNone;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<unsigned char[]> input_;  // raw bytes read ahead, to recognise the format or
                                            // for the decoder
  size_t input_capacity_ = 0;
  size_t input_begin_ = 0;
  size_t input_end_ = 0;
  bool raw_ended_ = false;       // the descriptor said end of file
  bool need_input_ = false;      // the decoder can go on only with more input
  uint64_t skip_left_ = 0;       // of a skippable frame, or of padding after a stream
  bool skipped_frames_ = false;  // skippable frames came first: a zstd or lz4 frame must follow
  bool after_stream_ = false;    // a compressed stream ended: what follows is recognised afresh
  uint64_t bytes_read_ = 0;
  uint64_t bytes_decoded_ = 0;
  uint64_t bytes_verified_ = 0;
  ReadError error_;
  std::array<Reached, kMostMarks> marks_{};
  size_t mark_count_ = 1;         // the first: nothing handed out, nothing read
  int64_t silent_since_ms_ = -1;  // when a wait began after the last byte came; -1 when none
  std::atomic<int64_t> waiting_since_ms_{-1};
};
