// The aspect files: one per aspect ratio, named p_q-psr.txt, each collecting the selected table
// lines of its ratio in the order of the table, appended across runs.
//
// Selected lines are copied into a batch and written when it is full, each file's lines in one
// writev to a descriptor opened with O_APPEND, under an advisory lock, always whole lines: runs
// appending to the same files at once never tear or lose each other's lines. Before each batch
// a file's name is looked up again, so a file moved or removed during the run is made anew.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aspect_ratio.h"
#include "descriptor_cache.h"
#include "line_batch.h"

/// Where the aspect files go and how much is held before writing.
struct AspectFilesOptions {
  int directory_fd = AT_FDCWD;                 ///< Directory that the names resolve against.
  size_t max_open_files = 16;                  ///< Descriptors kept open at most.
  size_t batch_bytes = size_t{2} << 20;        ///< Bytes of lines held before writing.
  size_t most_batch_bytes = size_t{24} << 20;  ///< What the batch grows to when lines spread
                                               ///< over many files, each getting few.
  size_t max_pending = size_t{1} << 20;        ///< Runs of lines held that force a write.
  size_t shares = 8;  ///< Shares of the files, each written by one thread at a time.
};

/// Runs work(0) .. work(count - 1), each once, in any order and on any threads, and returns
/// once all are done.
using WorkRunner = std::function<void(size_t count, const std::function<void(size_t)>& work)>;

/// The aspect files of a run: what waits to be written, and what stays open. Owns its
/// descriptors and its batch; destroying it writes the batch and closes them.
class AspectFiles {
 public:
  /// Receives each error text, such as "Cannot open file 1_1-psr.txt for output.".
  using Report = std::function<void(const std::string&)>;

  AspectFiles(const AspectFilesOptions& options, Report report);
  ~AspectFiles();
  AspectFiles(const AspectFiles&) = delete;
  AspectFiles& operator=(const AspectFiles&) = delete;

  /// Records the table, by the status taken when it was opened, so that no line is ever
  /// appended to it.
  void protect_table(const struct stat& table);

  /// Copies a selected line, to be written with a line feed after it to the file of its ratio.
  void queue(AspectRatio ratio, std::string_view line);

  /// Copies whole lines laid end to end, each with its line feed, to be written to the files of
  /// their ratios; `lines` tells their ratios and sizes, in order.
  void queue_lines(std::string_view bytes, std::span<const RatioLine> lines);

  /// Writes every queued line. A line that cannot be written is reported, once per line, and no
  /// partial line of this run is left in its file.
  void flush();

  /// Flushes and closes every aspect file.
  void close();

  /// True once any selected line could not be written.
  bool line_lost() const { return line_lost_; }

  /// Has `runner` run the shares of each batch's work from now on, such as on threads that are
  /// idle anyway; an empty runner brings back the default, threads made for batches over many
  /// files.
  void share_work(WorkRunner runner) { runner_ = std::move(runner); }

 private:
  static constexpr uint32_t kNone = LineBatch::kNone;

  // Where a queue's name leads when the batch is written.
  struct Target {
    FileId id;
    uint32_t next_alias = kNone;  // the next queue whose name leads to the same file
    bool exists = false;          // the name led to a file
    bool regular = false;         // that file is a regular one
    bool follows = false;         // written together with an earlier queue of the same file
  };

  // Something to tell on standard error, kept until the writers are done so that it comes out
  // in the order of the files' first lines in the batch.
  struct Message {
    enum Kind { kCannotOpen, kCannotWrite, kTableFile, kPartialLineLeft, kCannotClose };
    uint32_t order;  // the queue it is about
    Kind kind;
    AspectRatio ratio;
    int error = 0;     // errno, for kCannotWrite and kCannotClose
    size_t lines = 1;  // the lines lost, each told once
  };

  // What one writing thread owns: the descriptors of its files and its scratch space. A file
  // belongs to one shard, by its ratio, so shards never share a descriptor.
  struct Shard {
    Shard(int directory_fd, size_t max_open) : cache(directory_fd, max_open) {}
    DescriptorCache cache;
    std::vector<uint32_t> files;        // the first queue of each file it writes in this flush
    std::vector<uint32_t> deferred;     // those it found no descriptor for
    std::vector<uint32_t> run_numbers;  // one file's runs, of all its names, in table order
    std::vector<struct iovec> pieces;   // those runs' lines, one piece a run
    std::vector<struct iovec> writing;  // what of pieces is still to be written
    std::vector<Message> messages;
  };

  void look_up_names(size_t first, size_t step);
  void for_each_shard(const std::function<void(size_t shard)>& work, bool many_files);
  void write_files(Shard& shard, bool deferred);
  bool write_file(Shard& shard, uint32_t first_queue, bool may_wait);
  void write_pieces(Shard& shard, const OpenAspectFile& file, uint32_t order);
  void count_lost_lines(Shard& shard, uint32_t queue, Message::Kind kind, int error);
  static void take_close_errors(Shard& shard);
  void say_messages();

  AspectFilesOptions options_;
  Report report_;
  bool line_lost_ = false;

  bool table_known_ = false;
  FileId table_id_;
  std::vector<AspectRatio> ratios_of_table_file_;  // said once each, then passed over

  LineBatch batch_;
  std::vector<Target> targets_;    // by queue
  std::vector<uint32_t> by_file_;  // scratch: the queues whose names lead to files, by file

  std::vector<std::unique_ptr<Shard>> shards_;
  WorkRunner runner_;
};
