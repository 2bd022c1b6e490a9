#include "aspect_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <tuple>

#include "locked_append.h"

namespace {

// Without a runner, a flush over fewer files than this is written by one thread: another made
// for it would not pay its way.
constexpr size_t kFilesWorthAThread = 256;

size_t count_lines(const char* data, size_t size) {
  return static_cast<size_t>(std::count(data, data + size, '\n'));
}

}  // namespace

AspectFiles::AspectFiles(const AspectFilesOptions& options, Report report)
    : options_(options),
      report_(std::move(report)),
      batch_(options.batch_bytes, options.most_batch_bytes, options.max_pending) {
  // Each share keeps a descriptor at least: never more shares than descriptors to be had.
  const size_t shares =
      std::clamp<size_t>(options_.shares, 1, std::max<size_t>(options_.max_open_files, 1));
  for (size_t i = 0; i < shares; ++i) {
    shards_.push_back(std::make_unique<Shard>(
        options_.directory_fd, std::max<size_t>(options_.max_open_files / shares, 1)));
  }
}

AspectFiles::~AspectFiles() {
  close();
}

void AspectFiles::protect_table(const struct stat& table) {
  table_known_ = true;
  table_id_ = FileId{table.st_dev, table.st_ino};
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

void AspectFiles::look_up_names(size_t first, size_t step) {
  for (size_t number = first; number < targets_.size(); number += step) {
    Target& target = targets_[number];
    struct stat info {};
    const std::string name = aspect_file_name(batch_.queues()[number].ratio);
    target.exists = ::fstatat(options_.directory_fd, name.c_str(), &info, 0) == 0;
    if (target.exists) {
      target.id = FileId{info.st_dev, info.st_ino};
      target.regular = S_ISREG(info.st_mode);
    }
  }
}

void AspectFiles::for_each_shard(const std::function<void(size_t shard)>& work, bool many_files) {
  if (runner_) {
    runner_(shards_.size(), work);
    return;
  }
  std::vector<std::thread> helpers;
  for (size_t shard = 1; shard < shards_.size(); ++shard) {
    try {
      if (many_files) {
        helpers.emplace_back(work, shard);
        continue;
      }
    } catch (const std::system_error&) {
      // No thread to be had: this one does the work too.
    }
    work(shard);
  }
  work(0);
  for (std::thread& helper : helpers) {
    helper.join();
  }
}

void AspectFiles::flush() {
  batch_.group_runs();
  const std::vector<LineBatch::Queue>& queues = batch_.queues();
  const bool many_files = shards_.size() > 1 && queues.size() >= kFilesWorthAThread;
  const size_t ways = shards_.size();

  // Where each name leads now: a name that leads elsewhere than its cached descriptor is opened
  // again, and names that lead to one file (links) share its writes, in table order.
  targets_.assign(queues.size(), Target{});
  for_each_shard([&](size_t shard) { look_up_names(shard, ways); }, many_files);
  by_file_.clear();
  for (uint32_t number = 0; number < targets_.size(); ++number) {
    if (targets_[number].exists) {
      by_file_.push_back(number);
    }
  }
  std::sort(by_file_.begin(), by_file_.end(), [this](uint32_t a, uint32_t b) {
    return std::tie(targets_[a].id, a) < std::tie(targets_[b].id, b);
  });
  for (size_t i = 1; i < by_file_.size(); ++i) {
    Target& before = targets_[by_file_[i - 1]];
    Target& alias = targets_[by_file_[i]];
    if (alias.id == before.id) {
      before.next_alias = by_file_[i];
      alias.follows = true;
    }
  }

  // Each file goes to the shard of its first name's ratio.
  size_t files = 0;
  for (uint32_t number = 0; number < targets_.size(); ++number) {
    if (!targets_[number].follows) {
      ++files;
      shards_[AspectRatioHash()(queues[number].ratio) % ways]->files.push_back(number);
    }
  }
  for_each_shard([&](size_t shard) { write_files(*shards_[shard], false); }, many_files);
  // What a shard could not open for want of descriptors, the others holding them, it writes
  // now, alone, with theirs closed.
  for (size_t shard = 0; shard < ways; ++shard) {
    if (!shards_[shard]->deferred.empty()) {
      for (size_t other = 0; other < ways; ++other) {
        if (other != shard) {
          shards_[other]->cache.close_all();
        }
      }
      write_files(*shards_[shard], true);
    }
  }
  say_messages();

  // Lines spread thinly over many files make for many small writes: a larger batch gathers
  // more of each file's lines into one.
  batch_.clear(files > 0 && batch_.bytes() / files < (size_t{16} << 10) &&
               batch_.bytes() * 2 > options_.batch_bytes);
}

void AspectFiles::write_files(Shard& shard, bool deferred) {
  std::vector<uint32_t> files;
  files.swap(deferred ? shard.deferred : shard.files);
  // The files already open first, before opening the others pushes them out of the cache.
  std::stable_partition(files.begin(), files.end(), [&](uint32_t number) {
    return shard.cache.contains(batch_.queues()[number].ratio);
  });
  for (const uint32_t number : files) {
    if (!write_file(shard, number, !deferred)) {
      shard.deferred.push_back(number);
    }
  }
  take_close_errors(shard);
}

bool AspectFiles::write_file(Shard& shard, uint32_t first_queue, bool may_wait) {
  const std::vector<LineBatch::Queue>& queues = batch_.queues();
  const std::vector<LineBatch::Run>& runs = batch_.runs();
  const Target& first = targets_[first_queue];
  const auto is_the_table = [&](FileId id) {
    if (!table_known_ || id != table_id_) {
      return false;
    }
    for (uint32_t q = first_queue; q != kNone; q = targets_[q].next_alias) {
      shard.messages.push_back(Message{q, Message::kTableFile, queues[q].ratio});
    }
    return true;
  };
  // The name is checked before it is opened, and the file opened after: a name found missing
  // may lead to the table by then.
  if (first.exists && is_the_table(first.id)) {
    return true;
  }
  const OpenAspectFile file =
      shard.cache.open(queues[first_queue].ratio, first.exists, first.id, first.regular);
  if (file.fd < 0) {
    if ((errno == EMFILE || errno == ENFILE) && may_wait) {
      return false;  // the other shards hold every descriptor
    }
    for (uint32_t q = first_queue; q != kNone; q = targets_[q].next_alias) {
      count_lost_lines(shard, q, Message::kCannotOpen, 0);
    }
    return true;
  }
  if (is_the_table(file.id)) {
    return true;
  }

  // The runs of all the names of this file, merged back into table order: runs are numbered
  // in table order.
  shard.run_numbers.clear();
  for (uint32_t q = first_queue; q != kNone; q = targets_[q].next_alias) {
    const std::span<const uint32_t> of_name = batch_.runs_of(q);
    shard.run_numbers.insert(shard.run_numbers.end(), of_name.begin(), of_name.end());
  }
  if (first.next_alias != kNone) {
    std::sort(shard.run_numbers.begin(), shard.run_numbers.end());
  }
  shard.pieces.clear();
  for (const uint32_t number : shard.run_numbers) {
    const LineBatch::Run& run = runs[number];
    shard.pieces.push_back({const_cast<char*>(run.data), run.size});
  }
  write_pieces(shard, file, first_queue);
  return true;
}

void AspectFiles::write_pieces(Shard& shard, const OpenAspectFile& file, uint32_t order) {
  const AppendResult result =
      append_whole_lines(file.fd, file.regular, shard.pieces, shard.writing);
  if (result.error == 0) {
    return;
  }
  // A line whose line feed was not written is lost; each is told, by the name it was queued for.
  size_t offset = 0;
  for (size_t i = 0; i < shard.pieces.size(); ++i) {
    const char* data = static_cast<const char*>(shard.pieces[i].iov_base);
    const size_t size = shard.pieces[i].iov_len;
    const size_t written = std::min(size, result.written > offset ? result.written - offset : 0);
    if (const size_t lost = count_lines(data + written, size - written); lost > 0) {
      const uint32_t queue = batch_.runs()[shard.run_numbers[i]].queue;
      shard.messages.push_back(
          Message{queue, Message::kCannotWrite, batch_.queues()[queue].ratio, result.error, lost});
    }
    offset += size;
  }
  if (result.partial_left) {
    shard.messages.push_back(
        Message{order, Message::kPartialLineLeft, batch_.queues()[order].ratio, 0, 1});
  }
}

void AspectFiles::count_lost_lines(Shard& shard, uint32_t queue, Message::Kind kind, int error) {
  const std::vector<LineBatch::Run>& runs = batch_.runs();
  size_t lines = 0;
  for (const uint32_t run : batch_.runs_of(queue)) {
    lines += count_lines(runs[run].data, runs[run].size);
  }
  shard.messages.push_back(Message{queue, kind, batch_.queues()[queue].ratio, error, lines});
}

void AspectFiles::take_close_errors(Shard& shard) {
  for (const auto& [ratio, error] : shard.cache.take_close_errors()) {
    shard.messages.push_back(Message{kNone, Message::kCannotClose, ratio, error, 1});
  }
}

void AspectFiles::say_messages() {
  std::vector<Message> messages;
  for (const std::unique_ptr<Shard>& shard : shards_) {
    messages.insert(messages.end(), shard->messages.begin(), shard->messages.end());
    shard->messages.clear();
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const Message& a, const Message& b) { return a.order < b.order; });
  for (const Message& message : messages) {
    const std::string name = aspect_file_name(message.ratio);
    std::string text;
    switch (message.kind) {
      case Message::kCannotOpen:
        text = "Cannot open file " + name + " for output.";
        break;
      case Message::kCannotWrite:
      case Message::kCannotClose:
        text = "Cannot write to file " + name + ": " + std::strerror(message.error);
        break;
      case Message::kTableFile:
        if (std::find(ratios_of_table_file_.begin(), ratios_of_table_file_.end(), message.ratio) !=
            ratios_of_table_file_.end()) {
          line_lost_ = true;
          continue;
        }
        ratios_of_table_file_.push_back(message.ratio);
        text = "Cannot write to file " + name + ": it is the table file";
        break;
      case Message::kPartialLineLeft:
        text = "tavrin: " + name + ": a partial line is left at the end of a failed write";
        break;
    }
    line_lost_ = true;
    for (size_t i = 0; i < message.lines; ++i) {
      if (report_) {
        report_(text);
      }
    }
  }
}

void AspectFiles::close() {
  flush();
  for (const std::unique_ptr<Shard>& shard : shards_) {
    shard->cache.close_all();
    take_close_errors(*shard);
  }
  say_messages();
}
