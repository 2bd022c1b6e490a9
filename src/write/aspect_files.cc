#include "write/aspect_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "write/append.h"
#include "write/descriptor_cache.h"

namespace {

// A batch whose files get fewer bytes than this each is written in many small writes, which cost
// more than the lines: the batch is doubled, up to its most, to gather more of each file's lines.
constexpr size_t kLeastBytesPerFile = size_t{16} << 10;

}  // namespace

// A selected line too long to be queued, written in pieces to its file, opened for it alone.
struct AspectFiles::LongLine {
  LongLine(int directory_fd, AspectRatio line_ratio) : ratio(line_ratio), cache(directory_fd, 1) {}

  AspectRatio ratio;
  DescriptorCache cache;  // its file's descriptor, closed with it
  OpenAspectFile file;
  std::function<void()> tell_lock_wait;
  std::optional<LineStream> stream;  // none when the line cannot be written to its file
};

AspectFiles::AspectFiles(const AspectFilesOptions& options, WorkPool& pool, ReportSink report,
                         NoticeSink notice)
    : options_(options),
      pool_(pool),
      report_(std::move(report)),
      notice_(std::move(notice)),
      batch_(options.batch_bytes, options.most_batch_bytes, options.max_extents) {}

AspectFiles::~AspectFiles() {
  try {
    close();
  } catch (...) {
    // Out of memory at the very end: what could be written was.
  }
}

void AspectFiles::protect_table(const struct stat& table) {
  table_ = file_id_of(table);
  shards_.clear();  // made again, knowing the table
}

void AspectFiles::make_shards() {
  // Each shard keeps a descriptor at least: never more shards than descriptors to be had.
  const size_t shards =
      std::clamp<size_t>(options_.shards, 1, std::max<size_t>(options_.max_open_files, 1));
  for (size_t i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<ShardWriter>(
        options_.directory_fd, std::max<size_t>(options_.max_open_files / shards, 1), table_,
        &notice_));
  }
}

void AspectFiles::add(AspectRatio ratio, std::string_view line) {
  if (line.size() + 1 > batch_.capacity()) {
    // Larger than the whole batch: written on its own, in one piece.
    begin_long_line(ratio);
    continue_long_line(line);
    continue_long_line("\n");
    end_long_line(true);
    return;
  }
  if (!batch_.fits(line.size() + 1)) {
    flush();
  }
  batch_.add(ratio, line);
}

void AspectFiles::add_lines(std::string_view bytes, std::span<const RatioLine> lines) {
  if (lines.empty()) {
    return;
  }
  if (!batch_.fits_lines(bytes.size(), lines.size()) && !batch_.bins().empty()) {
    flush();
  }
  if (batch_.fits_lines(bytes.size(), lines.size())) {
    batch_.add_lines(bytes, lines);
    return;
  }
  // More than an empty batch takes at once: line by line.
  for (const RatioLine& line : lines) {
    add(line.ratio, bytes.substr(0, line.size - 1));
    bytes.remove_prefix(line.size);
  }
}

void AspectFiles::RatioSet::insert(AspectRatio ratio) {
  if (ratio.p >= 1 && ratio.p <= kMostBitTerm && ratio.q >= 1 && ratio.q <= kMostBitTerm) {
    if (small_.empty()) {
      small_.assign((kMostBitTerm + 1) * (kMostBitTerm + 1), false);
    }
    const auto bit = static_cast<size_t>(ratio.p * (kMostBitTerm + 1) + ratio.q);
    size_ += small_[bit] ? 0U : 1U;
    small_[bit] = true;
    return;
  }
  size_ += large_.insert(ratio).second ? 1U : 0U;
}

WriteTotals AspectFiles::totals() const {
  WriteTotals totals;
  totals.files_written = names_written_.size();
  totals.files_made = files_made_;
  for (const std::unique_ptr<ShardWriter>& shard : shards_) {
    totals.files_made += shard->files_made();
  }
  return totals;
}

void AspectFiles::begin_block(uint64_t lines_end, uint64_t verified_end) {
  queued_end_ = lines_end;
  verified_end_ = verified_end;
}

void AspectFiles::mark_lines_end(uint64_t position) {
  batch_.mark_position(position);
}

void AspectFiles::forget_verified_spans() {
  std::erase_if(
      spans_, [this](const UnverifiedSpan& span) { return span.table_position <= verified_end_; });
}

void AspectFiles::remember_unverified(const std::vector<AppendRecord>& appends) {
  for (const AppendRecord& append : appends) {
    const auto at =
        std::lower_bound(spans_.begin(), spans_.end(), append.id,
                         [](const UnverifiedSpan& span, const FileId& id) { return span.id < id; });
    if (at == spans_.end() || at->id != append.id) {
      spans_.insert(at, UnverifiedSpan{append.id, append.ratio, append.start, append.end,
                                       append.lines, queued_end_, false});
      continue;
    }
    at->interleaved = at->interleaved || at->end != append.start;
    at->end = append.end;
    at->lines += append.lines;
    at->table_position = queued_end_;
  }
}

void AspectFiles::flush() {
  try {
    write_batch();
  } catch (...) {
    // Some shards may have written their files, others not: the batch is dropped rather than
    // written twice, and the failure, running out of memory, ends the run.
    batch_.clear(false);
    throw;
  }
}

void AspectFiles::write_batch() {
  if (batch_.extents().empty()) {
    batch_.clear(false);
    return;
  }
  if (shards_.empty()) {
    make_shards();
  }
  batch_.group_extents();
  forget_verified_spans();
  const size_t shards = shards_.size();
  const size_t verified_extents = batch_.extents_within(verified_end_);
  files_made_ +=
      make_write_plan(batch_, options_.directory_fd, shards, pool_, verified_extents, &plan_);
  written_by_bin_.assign(batch_.bins().size(), 0);
  pool_.run(shards, [this](size_t shard) {
    shards_[shard]->write(batch_, plan_, plan_.files_by_shard[shard], written_by_bin_.data());
  });
  // What a shard found no descriptor for, the others holding them all, it writes now, alone,
  // with theirs closed.
  for (size_t shard = 0; shard < shards; ++shard) {
    if (shards_[shard]->has_deferred()) {
      for (size_t other = 0; other < shards; ++other) {
        if (other != shard) {
          shards_[other]->close_all();
        }
      }
      shards_[shard]->write_deferred(batch_, plan_, written_by_bin_.data());
    }
  }
  for (size_t bin = 0; bin < written_by_bin_.size(); ++bin) {
    if (written_by_bin_[bin] != 0) {
      names_written_.insert(batch_.bins()[bin].ratio);
    }
  }
  std::vector<FileEvent> events;
  for (const std::unique_ptr<ShardWriter>& shard : shards_) {
    std::vector<FileEvent> of_shard = shard->take_events();
    events.insert(events.end(), of_shard.begin(), of_shard.end());
    remember_unverified(shard->take_unverified_appends());
  }
  report(std::move(events));

  size_t files = 0;
  for (const std::vector<uint32_t>& of_shard : plan_.files_by_shard) {
    files += of_shard.size();
  }
  batch_.clear(files > 0 && batch_.bytes() / files < kLeastBytesPerFile &&
               batch_.bytes() * 2 > options_.batch_bytes);
}

void AspectFiles::report(std::vector<FileEvent> events) {
  if (events.empty() || !report_) {
    return;
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const FileEvent& a, const FileEvent& b) { return a.bin < b.bin; });
  report_(events);
}

void AspectFiles::begin_long_line(AspectRatio ratio) {
  flush();  // the lines before it, in table order
  long_line_ = std::make_unique<LongLine>(options_.directory_fd, ratio);
  LongLine& line = *long_line_;
  NameLookup lookup;
  files_made_ += look_up_name(options_.directory_fd, ratio, &lookup) ? 1U : 0U;
  std::vector<FileEvent> events;
  if (lookup.exists && lookup.id == table_) {
    events.push_back(FileEvent{FileEvent::Kind::kTableFile, ratio, 0, 1});
  } else {
    line.file = line.cache.open(ratio, lookup);
    if (line.file.fd < 0) {
      events.push_back(FileEvent{FileEvent::Kind::kCannotOpen, ratio, errno, 1});
    } else if (line.file.id == table_) {
      events.push_back(FileEvent{FileEvent::Kind::kTableFile, ratio, 0, 1});
    } else {
      line.tell_lock_wait = [this, ratio] {
        if (notice_) {
          notice_(FileEvent{FileEvent::Kind::kLockWait, ratio});
        }
      };
      AppendOptions options;
      options.regular = line.file.regular;
      options.check_tail = !line.file.tail_checked;
      options.want_start = true;
      options.on_long_lock_wait = &line.tell_lock_wait;
      line.stream.emplace(line.file.fd, options);
    }
  }
  report(std::move(events));
}

void AspectFiles::continue_long_line(std::string_view bytes) {
  if (long_line_ && long_line_->stream) {
    long_line_->stream->write(bytes);
  }
}

void AspectFiles::end_long_line(bool whole) {
  if (!long_line_) {
    return;
  }
  std::unique_ptr<LongLine> line = std::move(long_line_);
  if (!line->stream) {
    return;
  }
  const AppendResult result = whole ? line->stream->finish() : line->stream->abandon();
  std::vector<FileEvent> events;
  if (result.tail_removed > 0) {
    events.push_back(
        FileEvent{FileEvent::Kind::kTailRemoved, line->ratio, 0, 0, result.tail_removed});
  }
  if (result.error != 0) {
    events.push_back(FileEvent{
        result.interrupted ? FileEvent::Kind::kInterrupted : FileEvent::Kind::kCannotWrite,
        line->ratio, result.error, 1});
  }
  if (result.partial_left) {
    events.push_back(FileEvent{FileEvent::Kind::kPartialLineLeft, line->ratio});
  }
  files_made_ += line->file.created ? 1U : 0U;
  if (result.written > 0 && !result.partial_left) {
    names_written_.insert(line->ratio);
  }
  if (whole && result.error == 0 && result.written > 0) {
    if (queued_end_ > verified_end_ && result.start >= 0) {
      AppendRecord record;
      record.id = line->file.id;
      record.ratio = line->ratio;
      record.start = static_cast<uint64_t>(result.start);
      record.end = record.start + result.written;
      record.lines = 1;
      remember_unverified({record});
    }
  }
  report(std::move(events));
}

void AspectFiles::take_back_unverified() {
  // The lines in hand from verified text are written; the others never.
  batch_.keep_extents(batch_.extents_within(verified_end_));
  flush();
  forget_verified_spans();
  // Told by name, as the files are listed: the spans are kept by file id, whose order is the
  // order in which the shards happened to create the files.
  std::vector<UnverifiedSpan> spans = std::move(spans_);
  spans_.clear();
  std::stable_sort(spans.begin(), spans.end(),
                   [](const UnverifiedSpan& a, const UnverifiedSpan& b) {
                     return a.ratio.p != b.ratio.p ? a.ratio.p < b.ratio.p : a.ratio.q < b.ratio.q;
                   });
  std::vector<FileEvent> events;
  events.reserve(spans.size());
  for (const UnverifiedSpan& span : spans) {
    events.push_back(take_back(span));
  }
  report(std::move(events));
}

FileEvent AspectFiles::take_back(const UnverifiedSpan& span) const {
  FileEvent event{
      FileEvent::Kind::kTakeBackBlocked, span.ratio, 0, span.lines, 0, LineBatch::kNoBin};
  if (span.interleaved) {
    return event;
  }
  const std::string name = aspect_file_name(span.ratio);
  const int fd =
      ::openat(options_.directory_fd, name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return event;
  }
  // Under the lock that every run's appends take, the file must still end where this run's last
  // append ended: lines after it are another run's, and stay.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat status {};
  if (::fstat(fd, &status) == 0 && file_id_of(status) == span.id &&
      static_cast<uint64_t>(status.st_size) == span.end &&
      ::ftruncate(fd, static_cast<off_t>(span.begin)) == 0) {
    event.kind = FileEvent::Kind::kTakenBack;
  }
  ::close(fd);  // releases the lock
  return event;
}

void AspectFiles::close() {
  end_long_line(false);
  flush();
  std::vector<FileEvent> events;
  for (const std::unique_ptr<ShardWriter>& shard : shards_) {
    shard->close_all();
    std::vector<FileEvent> of_shard = shard->take_events();
    events.insert(events.end(), of_shard.begin(), of_shard.end());
  }
  report(std::move(events));
}
