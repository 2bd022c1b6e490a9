#include "aspect_files.h"

#include <algorithm>
#include <utility>

namespace {

// A batch whose files get fewer bytes than this each is written in many small writes, which cost
// more than the lines: the batch is doubled, up to its most, to gather more of each file's lines.
constexpr size_t kLeastBytesPerFile = size_t{16} << 10;

}  // namespace

AspectFiles::AspectFiles(const AspectFilesOptions& options, WorkPool& pool, ReportSink report)
    : options_(options),
      pool_(pool),
      report_(std::move(report)),
      batch_(options.batch_bytes, options.most_batch_bytes, options.max_runs) {}

AspectFiles::~AspectFiles() {
  close();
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
        options_.directory_fd, std::max<size_t>(options_.max_open_files / shards, 1), table_));
  }
}

void AspectFiles::queue(AspectRatio ratio, std::string_view line) {
  if (!batch_.fits(line.size() + 1)) {
    flush();
  }
  batch_.add(ratio, line);
  if (batch_.holds_lines_in_place()) {
    flush();  // the line stays where it lies only for this call
  }
}

void AspectFiles::queue_lines(std::string_view bytes, std::span<const RatioLine> lines) {
  if (lines.empty()) {
    return;
  }
  if (!batch_.fits_lines(bytes.size(), lines.size()) && !batch_.queues().empty()) {
    flush();
  }
  if (batch_.fits_lines(bytes.size(), lines.size())) {
    batch_.add_lines(bytes, lines);
    return;
  }
  // More than an empty batch takes at once: line by line.
  for (const RatioLine& line : lines) {
    queue(line.ratio, bytes.substr(0, line.size - 1));
    bytes.remove_prefix(line.size);
  }
}

void AspectFiles::flush() {
  if (batch_.queues().empty()) {
    return;
  }
  if (shards_.empty()) {
    make_shards();
  }
  batch_.group_runs();
  const size_t shards = shards_.size();
  make_write_plan(batch_, options_.directory_fd, shards, pool_, &plan_);
  pool_.run(shards, [this](size_t shard) {
    shards_[shard]->write(batch_, plan_, plan_.files_by_shard[shard]);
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
      shards_[shard]->write_deferred(batch_, plan_);
    }
  }
  std::vector<FileEvent> events;
  for (const std::unique_ptr<ShardWriter>& shard : shards_) {
    std::vector<FileEvent> of_shard = shard->take_events();
    events.insert(events.end(), of_shard.begin(), of_shard.end());
  }
  report(std::move(events));

  size_t files = 0;
  for (const std::vector<uint32_t>& of_shard : plan_.files_by_shard) {
    files += of_shard.size();
  }
  batch_.clear(batch_.bytes() / files < kLeastBytesPerFile &&
               batch_.bytes() * 2 > options_.batch_bytes);
}

void AspectFiles::report(std::vector<FileEvent> events) {
  if (events.empty() || !report_) {
    return;
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const FileEvent& a, const FileEvent& b) { return a.queue < b.queue; });
  report_(events);
}

void AspectFiles::close() {
  flush();
  std::vector<FileEvent> events;
  for (const std::unique_ptr<ShardWriter>& shard : shards_) {
    shard->close_all();
    std::vector<FileEvent> of_shard = shard->take_events();
    events.insert(events.end(), of_shard.begin(), of_shard.end());
  }
  report(std::move(events));
}
