/*
 * Appends a batch's lines to aspect files, one file for each first bin given, the bins of its
 * aliases being chained through plan.next_alias, and streams single long lines through
 * begin_long_line(), continue_long_line() and end_long_line(), in that order. write() sends the
 * files already in the cache first and puts aside those that could not open for want of a
 * descriptor, for write_deferred() to try once more. A failure that ends writing is kept in stop_
 * and lowers the shared stop_offset, the least buffer offset of a line not written; files whose
 * first line lies at or after it are skipped. Each append is recorded in the journal before its
 * events are queued in events_, which take_events() hands over.
 */
#include "write/shard_writer.h"

#include <algorithm>
#include <cerrno>

#include "write/failure_scope.h"

namespace {

// Counts whole lines only, each ending in a line feed: "a\nb" gives 1, the trailing part line not
// counted.
size_t count_lines(const char* data, size_t size) {
  return static_cast<size_t>(std::count(data, data + size, '\n'));
}

// The kind of event for lines a failed append did not write.
FileEvent::Kind lost_kind(const AppendResult& result) {
  // The lost lines carry the kind of the failure, so an interrupt is told apart from a write
  // error.
  return result.interrupted ? FileEvent::Kind::kInterrupted : FileEvent::Kind::kCannotWrite;
}

}  // namespace

ShardWriter::ShardWriter(const ShardContext& context, size_t max_open,
                         AppendLedger::Journal& journal)
    : context_(context),
      cache_(context.directory_fd, max_open),
      tell_lock_wait_([this] {
        // The callback reads place_ and writing_bin_ as options_for() last set them, so a lock
        // wait names the file whose append waits; nothing is told when the notice is null or tests
        // false.
        if (context_.notice != nullptr && *context_.notice) {
          (*context_.notice)(FileEvent{
              .kind = FileEvent::Kind::kLockWait, .ratio = place_.ratio, .bin = writing_bin_});
        }
      }),
      journal_(journal) {
  // Set once; only the ratio of place_ changes from append to append.
  place_.directory_fd = context.directory_fd;
}

ShardWriter::~ShardWriter() = default;

void ShardWriter::write(const LineBatch& batch, const WritePlan& plan,
                        std::span<const uint32_t> files, char* written) {
  journal_.reserve(files.size());  // one append a file at most, here or deferred
  // The files already open first, before opening the others pushes them out of the cache.
  std::vector<uint32_t> order(files.begin(), files.end());
  // stable_partition keeps the given order within each group: files 5, 2, 7 with only 7 open
  // become 7, 5, 2.
  std::stable_partition(order.begin(), order.end(),
                        [&](uint32_t bin) { return cache_.contains(batch.bins()[bin].ratio); });
  for (const uint32_t bin : order) {
    // The stop offset is read afresh for each file, so a failure noted earlier spares the files
    // whose lines all come after it.
    if (stopped_before(batch, bin)) {
      continue;  // its lines all lie after a line not written: they would be cut back
    }
    // Only kNeedsDescriptor defers a file; one written or lost is done with.
    if (write_file(batch, plan, bin, true, written) == FileWrite::kNeedsDescriptor) {
      deferred_.push_back(bin);
    }
  }
  // Close errors the cache gathered during these appends become kCannotClose events.
  take_close_errors();
}

void ShardWriter::write_deferred(const LineBatch& batch, const WritePlan& plan, char* written) {
  std::vector<uint32_t> files;
  // The swap empties deferred_ first, and may_wait is false below, so a file still short of a
  // descriptor is told as lost instead of deferred again.
  files.swap(deferred_);
  for (const uint32_t bin : files) {
    if (!stopped_before(batch, bin)) {
      write_file(batch, plan, bin, false, written);
    }
  }
  take_close_errors();
}

size_t ShardWriter::first_offset(const LineBatch& batch, uint32_t first_bin) {
  // Its extents are in table order, and so in the order of the buffer: the first of its first
  // name comes first but for an earlier name's, and names are in the order of their first lines.
  const std::span<const uint32_t> extents = batch.extents_of(first_bin);
  // A bin without extents gives SIZE_MAX, which lies at or after any stop, so it is skipped once a
  // stop is set.
  return extents.empty() ? SIZE_MAX : batch.offset_of(batch.extents()[extents.front()].data);
}

bool ShardWriter::stopped_before(const LineBatch& batch, uint32_t first_bin) const {
  // SIZE_MAX means that no stop has been noted.
  const size_t stop = context_.stop_offset->load(std::memory_order_relaxed);
  return stop != SIZE_MAX && first_offset(batch, first_bin) >= stop;
}

void ShardWriter::note_stop(AspectRatio ratio, int error, bool opening, bool interrupted,
                            size_t offset) {
  // The earliest stop by buffer offset is kept: a stop at 500 then one at 200 leave 200.
  if (!stop_ || offset < stop_->offset) {
    stop_ = WriteStop{.ratio = ratio,
                      .error = error,
                      .opening = opening,
                      .interrupted = interrupted,
                      .offset = offset};
  }
  // The shared offset is only lowered: a failed compare_exchange_weak reloads least, so the loop
  // ends once it is at or below offset; shared 500 and offset 200 give 200, while a concurrent 100
  // stays.
  size_t least = context_.stop_offset->load(std::memory_order_relaxed);
  while (offset < least &&
         !context_.stop_offset->compare_exchange_weak(least, offset, std::memory_order_relaxed)) {
  }
}

OpenAspectFile* ShardWriter::open_file(AspectRatio ratio, const NameLookup& lookup, int* error) {
  bool created = false;
  OpenAspectFile* const file =
      open_unless_table(cache_, ratio, lookup, context_.tables, &created, error);
  // Counts the files this writer created, for the totals.
  files_made_ += created ? 1 : 0;
  return file;
}

bool ShardWriter::lost_to_open(AspectRatio ratio, const NameLookup& lookup, int error,
                               size_t offset) {
  // Only a positive error is tested; when it stops every file, the stop stands for these lines and
  // no event of their own is queued, hence false.
  if (error > 0 &&
      stops_every_file(error, context_.directory_fd, context_.directory_device, lookup, nullptr)) {
    note_stop(ratio, error, true, false, offset);
    return false;  // told once, by the stop
  }
  return true;
}

AppendOptions ShardWriter::options_for(AspectRatio ratio, uint32_t bin, const OpenAspectFile& file,
                                       bool exact) {
  // These are what tell_lock_wait_ reads should the append wait for a lock.
  place_.ratio = ratio;
  writing_bin_ = bin;
  return append_options(file, exact, &place_, &tell_lock_wait_);
}

void ShardWriter::tell_append(const AppendResult& result, AspectRatio ratio, uint32_t bin) {
  // The common case: no partial line found and none left, so no event.
  if (result.found.bytes == 0 && !result.partial_left) [[likely]] {
    return;
  }
  if (result.found.bytes > 0) {
    events_.push_back(FileEvent{.kind = result.found.moved ? FileEvent::Kind::kPartialLineMoved
                                                           : FileEvent::Kind::kPartialLineEnded,
                                .ratio = ratio,
                                .error = result.found.error,
                                .lines = 0,
                                .bytes = result.found.bytes,
                                .bin = bin});
  }
  if (result.partial_left) {
    events_.push_back(FileEvent{.kind = FileEvent::Kind::kPartialLineLeft,
                                .ratio = ratio,
                                .error = 0,
                                .lines = 0,
                                .bytes = 0,
                                .bin = bin});
  }
}

ShardWriter::FileWrite ShardWriter::write_file(const LineBatch& batch, const WritePlan& plan,
                                               uint32_t first_bin, bool may_wait, char* written) {
  const AspectRatio ratio = batch.bins()[first_bin].ratio;
  const NameLookup& lookup = plan.lookups[first_bin];
  int error = 0;
  OpenAspectFile* const file = open_file(ratio, lookup, &error);
  if (file == nullptr) {
    // write() may wait, and the file is returned to be deferred; write_deferred() may not, so the
    // failure is then told as lost like any other.
    if ((error == EMFILE || error == ENFILE) && may_wait) {
      return FileWrite::kNeedsDescriptor;
    }
    // The offset of the file's first line is where the stop lies, should this error stop every
    // file.
    if (lost_to_open(ratio, lookup, error, first_offset(batch, first_bin))) {
      note_lost_lines(
          batch, plan, first_bin,
          error == kTableFileError ? FileEvent::Kind::kTableFile : FileEvent::Kind::kCannotOpen,
          std::max(error, 0));
    }
    return FileWrite::kLost;
  }
  file_extents(batch, plan, first_bin, extent_numbers_);
  // pieces_ matches extent_numbers_ one for one, which append_extents() relies on to map a piece
  // back to its extent and bin.
  pieces_.clear();
  for (const uint32_t number : extent_numbers_) {
    const LineBatch::Extent& extent = batch.extents()[number];
    pieces_.push_back({const_cast<char*>(extent.data), extent.size});
  }
  // The whole alias chain is marked written when the append had no error or wrote some bytes.
  if (append_extents(batch, plan, first_bin, *file)) {
    for (uint32_t bin = first_bin; bin != LineBatch::kNoBin; bin = plan.next_alias[bin]) {
      written[bin] = 1;
    }
  }
  // kWritten even when lines were lost: losses go out as events.
  return FileWrite::kWritten;
}

bool ShardWriter::append_extents(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                                 OpenAspectFile& file) {
  // The extents from verified text come first, being first in table order: what follows them
  // is noted, with where it went, so that it can be cut back.
  const size_t verified = static_cast<size_t>(
      std::lower_bound(extent_numbers_.begin(), extent_numbers_.end(), plan.verified_extents) -
      extent_numbers_.begin());
  // verified counts the leading extent numbers below plan.verified_extents, which lower_bound
  // finds as they ascend: 1, 4, 9 against 5 give 2, and verified_bytes sums those two pieces.
  size_t verified_bytes = 0;
  for (size_t i = 0; i < verified; ++i) {
    verified_bytes += pieces_[i].iov_len;
  }
  const AspectRatio ratio = batch.bins()[first_bin].ratio;
  const AppendResult result = append_whole_lines(
      file.fd, options_for(ratio, first_bin, file, plan.track_appends), pieces_, unwritten_);
  uint64_t unverified_lines = 0;
  // Only line feeds actually written past the verified pieces count: verified_bytes 20 and written
  // 35 count those in the next piece's first 15 bytes.
  if (verified < pieces_.size() && result.written > verified_bytes) {
    size_t left = result.written - verified_bytes;
    for (size_t i = verified; i < pieces_.size() && left > 0; ++i) {
      const size_t inside = std::min(left, pieces_[i].iov_len);
      unverified_lines += count_lines(static_cast<const char*>(pieces_[i].iov_base), inside);
      left -= inside;
    }
  }
  // Recorded before anything that may run out of memory: lines in a file that the ledger does
  // not know of could be neither cut back nor told apart from another run's.
  note_end(file, result);
  journal_.record_append(file, result, ratio, first_bin, verified_bytes, unverified_lines, 0,
                         batch.lines_end());
  tell_append(result, ratio, first_bin);
  if (result.error == 0) {
    return true;
  }
  // The first line not written, where the bytes written end: whole lines only stay.
  size_t unwritten = SIZE_MAX;
  // Finds the piece where writing stopped: pieces of 10 and 12 bytes with 14 written give the
  // second piece, 4 bytes in; with every byte written it stays SIZE_MAX.
  for (size_t i = 0, before = 0; i < pieces_.size(); before += pieces_[i].iov_len, ++i) {
    if (result.written < before + pieces_[i].iov_len) {
      unwritten = batch.offset_of(static_cast<const char*>(pieces_[i].iov_base)) +
                  (result.written - before);
      break;
    }
  }
  // An interrupt sets the stop and still tells the lost lines by name below; an error that stops
  // every file returns here, its stop standing for them.
  if (result.interrupted) {
    note_stop(ratio, result.error, false, true, unwritten);
  } else if (stops_every_file(result.error, context_.directory_fd, context_.directory_device,
                              plan.lookups[first_bin], &file)) {
    note_stop(ratio, result.error, false, false, unwritten);
    return result.written > 0;
  }
  // A line whose line feed was not written is lost; the lines are told by the name they were
  // added for, one event a name.
  const size_t first_event = events_.size();
  size_t offset = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const char* data = static_cast<const char*>(pieces_[i].iov_base);
    const size_t size = pieces_[i].iov_len;
    // The bytes of this piece written, clamped to 0..size: at offset 10 with 14 written, a 12-byte
    // piece has 4 written and its line feeds after them are lost.
    const size_t written = std::min(size, result.written > offset ? result.written - offset : 0);
    if (const size_t lost = count_lines(data + written, size - written); lost > 0) {
      const uint32_t bin = batch.extents()[extent_numbers_[i]].bin;
      // Only this call's events, from first_event on, are searched, so a bin's lines lost across
      // several pieces add up in one event.
      const auto same_name =
          std::find_if(events_.begin() + static_cast<ptrdiff_t>(first_event), events_.end(),
                       [bin](const FileEvent& event) { return event.bin == bin; });
      if (same_name != events_.end()) {
        same_name->lines += lost;
      } else {
        events_.push_back(FileEvent{.kind = lost_kind(result),
                                    .ratio = batch.bins()[bin].ratio,
                                    .error = result.error,
                                    .lines = lost,
                                    .bytes = 0,
                                    .bin = bin});
      }
    }
    offset += size;
  }
  return result.written > 0;
}

bool ShardWriter::begin_long_line(AspectRatio ratio, const NameLookup& lookup) {
  int error = 0;
  OpenAspectFile* const file = open_file(ratio, lookup, &error);
  if (file == nullptr) {
    // A long line lies in no batch buffer: SIZE_MAX neither lowers the shared offset nor replaces
    // a stop already kept.
    if (lost_to_open(ratio, lookup, error, SIZE_MAX)) {
      events_.push_back(FileEvent{.kind = error == kTableFileError ? FileEvent::Kind::kTableFile
                                                                   : FileEvent::Kind::kCannotOpen,
                                  .ratio = ratio,
                                  .error = std::max(error, 0),
                                  .lines = 1});
    }
    return false;
  }
  // Room in the journal is taken before the append begins, as in write().
  journal_.reserve(1);
  long_line_.emplace();
  long_line_->ratio = ratio;
  long_line_->file = file;
  long_line_->append =
      std::make_unique<Append>(file->fd, options_for(ratio, LineBatch::kNoBin, *file, true));
  return true;
}

void ShardWriter::continue_long_line(std::string_view bytes) {
  if (long_line_) {
    long_line_->append->write(bytes);
  }
}

bool ShardWriter::end_long_line(bool whole, bool unverified, uint64_t table_begin,
                                uint64_t table_end) {
  if (!long_line_) {
    return false;
  }
  // long_line_ is emptied before finishing, so further continue_long_line() calls do nothing
  // whatever finish() returns.
  const LongLine line = std::move(*long_line_);
  long_line_.reset();
  const AppendResult result = line.append->finish(whole);
  note_end(*line.file, result);  // and recorded first, as for a batch's append
  journal_.record_append(*line.file, result, line.ratio, LineBatch::kNoBin,
                         unverified ? 0 : result.written, 1, table_begin, table_end);
  tell_append(result, line.ratio, LineBatch::kNoBin);
  if (result.error != 0) {
    if (result.interrupted) {
      note_stop(line.ratio, result.error, false, true, SIZE_MAX);
      events_.push_back(FileEvent{
          .kind = lost_kind(result), .ratio = line.ratio, .error = result.error, .lines = 1});
    } else if (stops_every_file(result.error, context_.directory_fd, context_.directory_device,
                                NameLookup{true, line.file->id, line.file->regular}, line.file)) {
      note_stop(line.ratio, result.error, false, false, SIZE_MAX);
    } else {
      events_.push_back(FileEvent{
          .kind = lost_kind(result), .ratio = line.ratio, .error = result.error, .lines = 1});
    }
  }
  // True only when the whole line went out with no error.
  return whole && result.error == 0 && result.written > 0;
}

void ShardWriter::note_lost_lines(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                                  FileEvent::Kind kind, int error) {
  // Each bin of the alias chain gets its own event, with the line feeds of its extents as its
  // count.
  for (uint32_t bin = first_bin; bin != LineBatch::kNoBin; bin = plan.next_alias[bin]) {
    size_t lines = 0;
    for (const uint32_t extent : batch.extents_of(bin)) {
      lines += count_lines(batch.extents()[extent].data, batch.extents()[extent].size);
    }
    events_.push_back(FileEvent{.kind = kind,
                                .ratio = batch.bins()[bin].ratio,
                                .error = error,
                                .lines = lines,
                                .bytes = 0,
                                .bin = bin});
  }
}

void ShardWriter::close_all() {
  cache_.close_all();
  take_close_errors();
}

void ShardWriter::take_close_errors() {
  // Each file that failed to close is told by its ratio and error.
  for (const auto& [ratio, error] : cache_.take_close_errors()) {
    events_.push_back(
        FileEvent{.kind = FileEvent::Kind::kCannotClose, .ratio = ratio, .error = error});
  }
}

std::vector<FileEvent> ShardWriter::take_events() {
  // The swap hands the events over and leaves events_ empty for the next ones.
  std::vector<FileEvent> events;
  events.swap(events_);
  return events;
}
