#include "write/aspect_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "table/text_check.h"

namespace {

// A batch whose files get fewer bytes than this each is written in many small writes, which cost
// more than the lines: the batch is doubled, up to its most, to gather more of each file's lines.
constexpr size_t kLeastBytesPerFile = size_t{16} << 10;

// Marks a cut-back with no batch in hand.
constexpr size_t kNoBatch = SIZE_MAX;

// The share of the descriptors that may be held for files with lines of unverified text, so
// that they are cut back even when moved; the others serve the shards' caches.
constexpr size_t kUnverifiedShare = 4;

}  // namespace

AspectFiles::AspectFiles(const AspectFilesOptions& options, WorkPool& pool, ReportSink report,
                         NoticeSink notice)
    : options_(options),
      pool_(pool),
      report_(std::move(report)),
      notice_(std::move(notice)),
      batch_(options.batch_bytes, options.most_batch_bytes, options.max_extents),
      ledger_(options.max_open_files / kUnverifiedShare) {
  context_.directory_fd = options.directory_fd;
  struct stat directory {};
  if (::fstatat(options.directory_fd, ".", &directory, 0) == 0) {
    context_.directory_device = directory.st_dev;
  }
  context_.notice = &notice_;
  context_.stop_offset = &stop_offset_;
}

AspectFiles::~AspectFiles() {
  try {
    close();
  } catch (...) {
    // Out of memory at the very end: what could be written was.
  }
}

void AspectFiles::protect_table(const struct stat& table) {
  context_.tables.push_back(file_id_of(table));
  shards_.clear();  // made again, knowing the tables
}

void AspectFiles::begin_table() {
  end_long_line(false);
  flush();
  batch_.begin_table();
  ledger_.begin_table();
  verified_end_ = 0;
  first_unverified_.reset();
  first_unverified_check_.reset();
  resume_.reset();
}

void AspectFiles::make_shards() {
  // Each shard keeps a descriptor at least: never more shards than descriptors to be had.
  const size_t descriptors =
      std::max<size_t>(options_.max_open_files - options_.max_open_files / kUnverifiedShare, 1);
  const size_t shards = std::clamp<size_t>(options_.shards, 1, descriptors);
  for (size_t i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<ShardWriter>(
        context_, std::max<size_t>(descriptors / shards, 1), ledger_.journal(i)));
  }
}

ShardWriter& AspectFiles::shard_for(AspectRatio ratio) {
  if (shards_.empty()) {
    make_shards();
  }
  return *shards_[shard_of(ratio, shards_.size())];
}

void AspectFiles::begin_chunk(const ChunkPlace& place) {
  chunk_start_ = place.start;
  chunk_text_ = place.text;
  chunk_checked_ = place.text_checked;
  chunk_sum_ = place.text_sum;
  batch_.begin_chunk(place.start, place.verified_end);
  if (place.verified_end > verified_end_ || (verified_end_ == 0 && !first_unverified_)) {
    verified_end_ = place.verified_end;
    ledger_.verified_to(verified_end_);
    first_unverified_.reset();
    first_unverified_check_.reset();
    // The verified end moves only to the end of the text decoded so far, which is in this chunk
    // or after it: the line that holds it is found here, by its line feeds, only when it lies
    // here (text verified as it comes is verified past every chunk, and costs nothing).
    if (verified_end_ >= place.start && verified_end_ - place.start < place.text.size()) {
      const std::string_view before = place.text.substr(0, verified_end_ - place.start);
      const size_t feed = before.rfind('\n');
      first_unverified_ = TablePlace{
          feed != std::string_view::npos ? place.start + feed + 1
          : place.line_start != kNoPlace ? place.line_start
                                         : place.start,
          place.first_line + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'))};
      first_unverified_check_ = feed == std::string_view::npos && place.line_start != kNoPlace
                                    ? long_line_check_
                                    : check_before(first_unverified_->position);
    } else if (place.text.empty() && verified_end_ != UINT64_MAX) {
      // Where its lines lie is not told: the place is the verified end itself.
      first_unverified_ = TablePlace{verified_end_, place.first_line};
    }
  }
}

void AspectFiles::add(AspectRatio ratio, std::string_view line, LinePlace place,
                      uint64_t first_line) {
  if (stop_) {
    return;
  }
  if (line.size() + 1 > batch_.capacity()) {
    // Larger than the whole batch: written on its own, in one piece.
    begin_long_line(ratio, first_line + place.index, chunk_start_ + place.offset);
    continue_long_line(line);
    continue_long_line("\n");
    end_long_line(true, chunk_start_ + place.offset + line.size() + 1);
    return;
  }
  if (!batch_.fits(line.size() + 1)) {
    flush();
  }
  note_batch_start(chunk_start_ + place.offset);
  batch_.add(ratio, line, place, first_line);
}

void AspectFiles::add_lines(std::string_view bytes, std::span<const RatioLine> lines,
                            std::span<const LinePlace> places, uint64_t first_line) {
  if (lines.empty() || stop_) {
    return;
  }
  if (!batch_.fits_lines(bytes.size(), lines.size()) && !batch_.bins().empty()) {
    flush();
  }
  if (batch_.fits_lines(bytes.size(), lines.size())) {
    note_batch_start(chunk_start_ + places.front().offset);
    batch_.add_lines(bytes, lines, places, first_line);
    return;
  }
  // More than an empty batch takes at once: line by line.
  for (size_t i = 0; i < lines.size(); ++i) {
    add(lines[i].ratio, bytes.substr(0, lines[i].size - 1), places[i], first_line);
    bytes.remove_prefix(lines[i].size);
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
  size_ += large_.insert(ratio).made ? 1U : 0U;
}

OutputTotals AspectFiles::totals() const {
  OutputTotals totals;
  totals.files = names_written_.size();
  totals.files_made = files_made_;
  for (const std::unique_ptr<ShardWriter>& shard : shards_) {
    totals.files_made += shard->files_made();
  }
  return totals;
}

void AspectFiles::flush() {
  try {
    write_batch();
  } catch (...) {
    // Some shards may have written their files, others not: what they wrote of the batch is cut
    // back, the batch dropped rather than written twice, and the failure, running out of memory,
    // ends the run.
    try {
      if (!batch_.extents().empty()) {
        const LineBatch::LineInTable first = batch_.line_at(0);
        // The files the shards wrote before the failure keep the batch's lines where their
        // appends were not tracked to be cut back.
        const bool some_written = std::any_of(written_by_bin_.begin(), written_by_bin_.end(),
                                              [](char written) { return written != 0; });
        ResumePlace from =
            cut_place(ResumePlace{TablePlace{first.position, first.line}, batch_start_check_});
        from.exact = !some_written;
        cut_back_from(from,
                      from.place.position == first.position ? 0 : batch_.offset_after_verified(),
                      nullptr);
      }
    } catch (...) {
      // Out of memory for the cut-back too: the lines are told nowhere, but the run ends.
    }
    batch_.clear(false);
    throw;
  }
}

void AspectFiles::collect_shard_records(std::vector<FileEvent>& events) {
  for (const std::unique_ptr<ShardWriter>& shard : shards_) {
    std::vector<FileEvent> of_shard = shard->take_events();
    events.insert(events.end(), of_shard.begin(), of_shard.end());
    // Of the stops the shards met, the one whose line comes first in the table is told.
    if (shard->stop() && (!stop_ || shard->stop()->offset < stop_->offset)) {
      stop_ = shard->stop();
    }
    shard->forget_stop();
  }
}

namespace {

// The batch being written, as a cut-back inside it sees it.
class BatchCut : public BatchInHand {
 public:
  BatchCut(const LineBatch& batch, const WritePlan& plan, size_t offset)
      : batch_(batch), plan_(plan), offset_(offset) {}
  std::pair<uint64_t, uint64_t> split(uint32_t bin) const override {
    return file_bytes_before(batch_, plan_, bin, offset_);
  }

 private:
  const LineBatch& batch_;
  const WritePlan& plan_;
  size_t offset_;
};

}  // namespace

void AspectFiles::cut_back_from(const ResumePlace& from, size_t batch_offset,
                                std::vector<FileEvent>* left) {
  if (!resume_ || from.place.position < resume_->place.position) {
    resume_ = from;
  }
  resume_->exact = resume_->exact && from.exact;
  const BatchCut in_hand(batch_, plan_, batch_offset);
  std::vector<FileEvent> events = ledger_.cut_back_from(
      from.place, batch_offset != kNoBatch ? &in_hand : nullptr, options_.directory_fd, notice_);
  if (left == nullptr) {
    report(std::move(events));
    return;
  }
  for (FileEvent& event : events) {
    if (event.kind != FileEvent::Kind::kCutBack) {
      left->push_back(std::move(event));
    }
  }
}

void AspectFiles::cut_back_after_stop(bool batch_in_hand) {
  // Every selected line before the stop's stays, and none after it: the run can be taken up
  // there. Nothing unverified outlives the run either.
  if (stop_->offset != SIZE_MAX) {
    const LineBatch::LineInTable line = batch_.line_at(stop_->offset);
    stop_->first_line = line.line;
    stop_->position = line.position;
  } else {
    stop_->first_line = long_line_number_;
    stop_->position = long_line_start_;
  }
  ResumePlace from = cut_place(ResumePlace{TablePlace{stop_->position, stop_->first_line},
                                           stop_->offset == SIZE_MAX ? long_line_check_
                                           : stop_->offset == 0      ? batch_start_check_
                                                                     : std::nullopt});
  size_t offset = kNoBatch;
  if (batch_in_hand) {
    offset = from.place.position == stop_->position && stop_->offset != SIZE_MAX
                 ? stop_->offset
                 : batch_.offset_after_verified();
    if (!from.text_check && chunk_checked_ && from.place.position == stop_->position &&
        stop_->offset != SIZE_MAX) {
      // The text's check is known before the batch's first line, not before the stop's line:
      // the lines of the batch written before it go too, for a run taken up there to write.
      const LineBatch::LineInTable first = batch_.line_at(0);
      from = ResumePlace{TablePlace{first.position, first.line}, batch_start_check_};
      offset = 0;
      stop_->first_line = first.line;
      stop_->position = first.position;
    }
  }
  cut_back_from(from, offset, &stop_->left_in);
}

void AspectFiles::write_batch() {
  std::fill(written_by_bin_.begin(), written_by_bin_.end(), 0);  // no batch written yet
  if (batch_.extents().empty() || stop_) {
    batch_.clear(false);
    return;
  }
  if (shards_.empty()) {
    make_shards();
  }
  batch_.group_extents();
  const size_t shards = shards_.size();
  files_made_ += make_write_plan(batch_, options_.directory_fd, shards, pool_,
                                 batch_.verified_extents(), &plan_);
  plan_.track_appends = !ledger_.empty() || plan_.verified_extents < batch_.extents().size();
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
  std::vector<FileEvent> events;
  collect_shard_records(events);
  for (size_t bin = 0; bin < written_by_bin_.size(); ++bin) {
    if (written_by_bin_[bin] != 0) {
      names_written_.insert(batch_.bins()[bin].ratio);
    }
  }
  if (stop_) {
    cut_back_after_stop(true);
  } else {
    ledger_.end_batch();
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
  for (const FileEvent& event : events) {
    lines_cut_back_ += event.kind == FileEvent::Kind::kCutBack ? event.lines : 0;
  }
  if (events.empty() || !report_) {
    return;
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const FileEvent& a, const FileEvent& b) { return a.bin < b.bin; });
  report_(events);
}

void AspectFiles::begin_long_line(AspectRatio ratio, uint64_t line_number, uint64_t position) {
  flush();  // the lines before it, in table order
  if (stop_) {
    return;
  }
  NameLookup lookup;
  files_made_ += look_up_name(options_.directory_fd, ratio, &lookup) ? 1U : 0U;
  ShardWriter& shard = shard_for(ratio);
  long_line_ratio_ = ratio;
  long_line_number_ = line_number;
  long_line_start_ = position;
  long_line_check_ = check_before(position);
  long_line_shard_ = shard.begin_long_line(ratio, lookup) ? &shard : nullptr;
  std::vector<FileEvent> events;
  collect_shard_records(events);
  if (stop_) {
    cut_back_after_stop(false);
  }
  report(std::move(events));
}

void AspectFiles::continue_long_line(std::string_view bytes) {
  if (long_line_shard_ != nullptr) {
    long_line_shard_->continue_long_line(bytes);
  }
}

void AspectFiles::end_long_line(bool whole, uint64_t table_end) {
  ShardWriter* const shard = std::exchange(long_line_shard_, nullptr);
  if (shard == nullptr) {
    return;
  }
  const bool unverified = table_end > verified_end_;
  if (shard->end_long_line(whole, unverified, long_line_start_, table_end)) {
    names_written_.insert(long_line_ratio_);
  }
  std::vector<FileEvent> events;
  collect_shard_records(events);
  if (stop_ && stop_->first_line == 0) {
    cut_back_after_stop(false);
  } else {
    ledger_.end_batch();
  }
  report(std::move(events));
}

void AspectFiles::drop_unverified_lines() {
  end_long_line(false);
  lines_dropped_ += batch_.drop_after(verified_end_);
  flush();
}

ResumePlace AspectFiles::cut_place(const ResumePlace& end) const {
  return first_unverified_ && first_unverified_->position < end.place.position
             ? ResumePlace{*first_unverified_, first_unverified_check_}
             : end;
}

std::optional<uint64_t> AspectFiles::check_before(uint64_t position) const {
  if (!chunk_checked_ || position < chunk_start_ || position - chunk_start_ > chunk_text_.size()) {
    return std::nullopt;
  }
  TextSum sum = chunk_sum_;
  sum.add(chunk_text_.substr(0, position - chunk_start_));
  return sum.check().sum;
}

void AspectFiles::cut_back_unverified(const ResumePlace& read_end) {
  end_long_line(false);
  const ResumePlace from = cut_place(read_end);
  if (!batch_.extents().empty()) {
    // Lines in hand after the place are never written.
    lines_dropped_ += batch_.drop_after(std::max(verified_end_, from.place.position));
    flush();
  }
  cut_back_from(from, kNoBatch, nullptr);
}

void AspectFiles::close() {
  end_long_line(false);
  AspectFiles::flush();  // this class's own: close() is called from the destructor too
  std::vector<FileEvent> events;
  for (const std::unique_ptr<ShardWriter>& shard : shards_) {
    shard->close_all();
    std::vector<FileEvent> of_shard = shard->take_events();
    events.insert(events.end(), of_shard.begin(), of_shard.end());
  }
  report(std::move(events));
}

void AspectFiles::add_part(const PartSelection& part, const TableChunk& chunk,
                           uint64_t first_line) {
  if (!part.held_in_chunk) {
    add_lines(part.copied, part.lines, part.places, first_line);
    return;
  }
  for (size_t i = 0; i < part.lines.size(); ++i) {
    add(part.lines[i].ratio,
        std::string_view(chunk.data + part.places[i].offset, part.lines[i].size - 1),
        part.places[i], first_line);
  }
}

void AspectFiles::add_long_line_piece(const LongLinePiece& piece) {
  const TableChunk& chunk = piece.chunk;
  if (chunk.kind == ChunkKind::kLongLineStart) {
    begin_long_line(chunk.long_line_ratio, piece.place.first_line, piece.place.start);
  }
  continue_long_line(std::string_view(chunk.data, chunk.size));
  if (chunk.kind == ChunkKind::kLongLineEnd) {
    end_long_line(true, chunk.lines_end);
  } else if (!piece.table_goes_on) {
    end_long_line(false);
  }
}
