#include "write/shard_writer.h"

#include <algorithm>
#include <cerrno>

#include "write/append.h"

namespace {

size_t count_lines(const char* data, size_t size) {
  return static_cast<size_t>(std::count(data, data + size, '\n'));
}

}  // namespace

ShardWriter::ShardWriter(int directory_fd, size_t max_open, std::optional<FileId> table,
                         const NoticeSink* notice)
    : cache_(directory_fd, max_open), table_(table), notice_(notice), tell_lock_wait_([this] {
        if (notice_ != nullptr && *notice_) {
          (*notice_)(writing_);
        }
      }) {}

void ShardWriter::write(const LineBatch& batch, const WritePlan& plan,
                        std::span<const uint32_t> files, char* written) {
  // The files already open first, before opening the others pushes them out of the cache.
  std::vector<uint32_t> order(files.begin(), files.end());
  std::stable_partition(order.begin(), order.end(),
                        [&](uint32_t bin) { return cache_.contains(batch.bins()[bin].ratio); });
  for (const uint32_t bin : order) {
    if (write_file(batch, plan, bin, true, written) == FileWrite::kNeedsDescriptor) {
      deferred_.push_back(bin);
    }
  }
  take_close_errors();
}

void ShardWriter::write_deferred(const LineBatch& batch, const WritePlan& plan, char* written) {
  std::vector<uint32_t> files;
  files.swap(deferred_);
  for (const uint32_t bin : files) {
    write_file(batch, plan, bin, false, written);
  }
  take_close_errors();
}

ShardWriter::FileWrite ShardWriter::write_file(const LineBatch& batch, const WritePlan& plan,
                                               uint32_t first_bin, bool may_wait, char* written) {
  const NameLookup& lookup = plan.lookups[first_bin];
  // The name is checked before it is opened, and the file opened after: a name found missing
  // may lead to the table by then.
  if (lookup.exists && lookup.id == table_) {
    note_lost_lines(batch, plan, first_bin, FileEvent::Kind::kTableFile);
    return FileWrite::kLost;
  }
  const OpenAspectFile file = cache_.open(batch.bins()[first_bin].ratio, lookup);
  if (file.fd < 0) {
    if ((errno == EMFILE || errno == ENFILE) && may_wait) {
      return FileWrite::kNeedsDescriptor;
    }
    note_lost_lines(batch, plan, first_bin, FileEvent::Kind::kCannotOpen, errno);
    return FileWrite::kLost;
  }
  if (file.id == table_) {
    note_lost_lines(batch, plan, first_bin, FileEvent::Kind::kTableFile);
    return FileWrite::kLost;
  }

  // The runs of all the names of this file, merged back into table order: runs are numbered in
  // table order.
  extent_numbers_.clear();
  for (uint32_t bin = first_bin; bin != LineBatch::kNoBin; bin = plan.next_alias[bin]) {
    const std::span<const uint32_t> of_name = batch.extents_of(bin);
    extent_numbers_.insert(extent_numbers_.end(), of_name.begin(), of_name.end());
  }
  if (plan.next_alias[first_bin] != LineBatch::kNoBin) {
    std::sort(extent_numbers_.begin(), extent_numbers_.end());
  }
  runs_.clear();
  for (const uint32_t number : extent_numbers_) {
    const LineBatch::Extent& run = batch.extents()[number];
    runs_.push_back({const_cast<char*>(run.data), run.size});
  }
  files_made_ += file.created ? 1 : 0;
  if (append_extents(batch, plan, first_bin, file)) {
    for (uint32_t bin = first_bin; bin != LineBatch::kNoBin; bin = plan.next_alias[bin]) {
      written[bin] = 1;
    }
  }
  return FileWrite::kWritten;
}

bool ShardWriter::append_extents(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                                 const OpenAspectFile& file) {
  // The runs from verified text come first, being first in table order: what follows them is
  // remembered, with where it went, so that it can be taken back.
  const size_t verified = static_cast<size_t>(
      std::lower_bound(extent_numbers_.begin(), extent_numbers_.end(), plan.verified_extents) -
      extent_numbers_.begin());
  size_t verified_bytes = 0;
  for (size_t i = 0; i < verified; ++i) {
    verified_bytes += runs_[i].iov_len;
  }
  const bool unverified = verified < runs_.size();
  const AspectRatio ratio = batch.bins()[first_bin].ratio;
  writing_ = FileEvent{FileEvent::Kind::kLockWait, ratio, 0, 0, 0, first_bin};
  AppendOptions options;
  options.regular = file.regular;
  options.check_tail = !file.tail_checked;
  options.want_start = unverified;
  options.on_long_lock_wait = &tell_lock_wait_;
  const AppendResult result = append_whole_lines(file.fd, options, runs_, unwritten_);
  if (result.tail_removed > 0) {
    events_.push_back(
        FileEvent{FileEvent::Kind::kTailRemoved, ratio, 0, 0, result.tail_removed, first_bin});
  }
  if (!file.tail_checked) {
    cache_.note_tail_checked(ratio);
  }
  if (unverified && result.written > verified_bytes && result.start >= 0) {
    AppendRecord record;
    record.id = file.id;
    record.ratio = ratio;
    record.start = static_cast<uint64_t>(result.start) + verified_bytes;
    record.end = static_cast<uint64_t>(result.start) + result.written;
    size_t left = result.written - verified_bytes;
    for (size_t i = verified; i < runs_.size() && left > 0; ++i) {
      const size_t inside = std::min(left, runs_[i].iov_len);
      record.lines += count_lines(static_cast<const char*>(runs_[i].iov_base), inside);
      left -= inside;
    }
    unverified_appends_.push_back(record);
  }
  if (result.error == 0) {
    return true;
  }
  // A line whose line feed was not written is lost; the lines are told by the name they were
  // queued for, one event a name.
  const size_t first_event = events_.size();
  size_t offset = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    const char* data = static_cast<const char*>(runs_[i].iov_base);
    const size_t size = runs_[i].iov_len;
    const size_t written = std::min(size, result.written > offset ? result.written - offset : 0);
    if (const size_t lost = count_lines(data + written, size - written); lost > 0) {
      const uint32_t bin = batch.extents()[extent_numbers_[i]].bin;
      const auto same_name =
          std::find_if(events_.begin() + static_cast<ptrdiff_t>(first_event), events_.end(),
                       [bin](const FileEvent& event) { return event.bin == bin; });
      if (same_name != events_.end()) {
        same_name->lines += lost;
      } else {
        events_.push_back(FileEvent{
            result.interrupted ? FileEvent::Kind::kInterrupted : FileEvent::Kind::kCannotWrite,
            batch.bins()[bin].ratio, result.error, lost, 0, bin});
      }
    }
    offset += size;
  }
  if (result.partial_left) {
    const uint32_t bin = batch.extents()[extent_numbers_.front()].bin;
    events_.push_back(
        FileEvent{FileEvent::Kind::kPartialLineLeft, batch.bins()[bin].ratio, 0, 0, bin});
  }
  return result.written > 0;
}

void ShardWriter::note_lost_lines(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                                  FileEvent::Kind kind, int error) {
  for (uint32_t bin = first_bin; bin != LineBatch::kNoBin; bin = plan.next_alias[bin]) {
    size_t lines = 0;
    for (const uint32_t run : batch.extents_of(bin)) {
      lines += count_lines(batch.extents()[run].data, batch.extents()[run].size);
    }
    events_.push_back(FileEvent{kind, batch.bins()[bin].ratio, error, lines, 0, bin});
  }
}

void ShardWriter::close_all() {
  cache_.close_all();
  take_close_errors();
}

void ShardWriter::take_close_errors() {
  for (const auto& [ratio, error] : cache_.take_close_errors()) {
    events_.push_back(FileEvent{FileEvent::Kind::kCannotClose, ratio, error, 0, LineBatch::kNoBin});
  }
}

std::vector<AppendRecord> ShardWriter::take_unverified_appends() {
  std::vector<AppendRecord> appends;
  appends.swap(unverified_appends_);
  return appends;
}

std::vector<FileEvent> ShardWriter::take_events() {
  std::vector<FileEvent> events;
  events.swap(events_);
  return events;
}
