#include "write/write_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string>
#include <tuple>

bool look_up_name(int directory_fd, AspectRatio ratio, NameLookup* lookup) {
  const AspectFileName name(ratio);
  // The name itself first: one call for a file or a missing name, the usual cases; a second
  // only for a symbolic link, to follow it.
  struct stat status {};
  lookup->exists = ::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  bool made = false;
  if (lookup->exists && S_ISLNK(status.st_mode)) {
    lookup->exists = ::fstatat(directory_fd, name.c_str(), &status, 0) == 0;
    if (!lookup->exists && errno == ENOENT) {
      // A link to a file not made yet: made now, so that it is known to be the same file as
      // the name it leads to.
      const int fd = ::openat(directory_fd, name.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
      if (fd >= 0) {
        made = true;
        lookup->exists = ::fstat(fd, &status) == 0;
        ::close(fd);
      }
    }
  }
  if (lookup->exists) {
    lookup->id = file_id_of(status);
    lookup->regular = S_ISREG(status.st_mode);
  }
  return made;
}

size_t shard_of(AspectRatio ratio, size_t shards) {
  return AspectRatioHash()(ratio) % shards;
}

uint64_t make_write_plan(const LineBatch& batch, int directory_fd, size_t shards, WorkPool& pool,
                         size_t verified_extents, WritePlan* plan) {
  const std::vector<LineBatch::Bin>& bins = batch.bins();
  plan->lookups.assign(bins.size(), NameLookup{});
  plan->next_alias.assign(bins.size(), LineBatch::kNoBin);
  plan->files_by_shard.resize(shards);
  for (std::vector<uint32_t>& files : plan->files_by_shard) {
    files.clear();
  }
  plan->verified_extents = verified_extents;

  // Each task looks up every shards-th name: a name is looked up afresh before each batch, so
  // that a file moved or removed meanwhile is made anew, not written under another name.
  std::vector<uint64_t> made_through_link(shards, 0);
  pool.run(shards, [&](size_t task) {
    for (size_t bin = task; bin < bins.size(); bin += shards) {
      if (bins[bin].extent_count > 0 &&
          look_up_name(directory_fd, bins[bin].ratio, &plan->lookups[bin])) {
        ++made_through_link[task];
      }
    }
  });
  // A file made through a link may be another name's, found missing before it was made.
  const uint64_t made =
      std::accumulate(made_through_link.begin(), made_through_link.end(), uint64_t{0});
  if (made > 0) {
    for (size_t bin = 0; bin < bins.size(); ++bin) {
      if (!plan->lookups[bin].exists && bins[bin].extent_count > 0) {
        look_up_name(directory_fd, bins[bin].ratio, &plan->lookups[bin]);
      }
    }
  }

  // Names that lead to one file (hard or symbolic links) are chained in bin order, the first
  // standing for the file; bins are numbered in the order of their first lines.
  std::vector<uint32_t> by_file;
  for (uint32_t bin = 0; bin < bins.size(); ++bin) {
    if (plan->lookups[bin].exists && bins[bin].extent_count > 0) {
      by_file.push_back(bin);
    }
  }
  std::sort(by_file.begin(), by_file.end(), [plan](uint32_t a, uint32_t b) {
    return std::tie(plan->lookups[a].id, a) < std::tie(plan->lookups[b].id, b);
  });
  std::vector<bool> follows(bins.size(), false);
  for (size_t i = 1; i < by_file.size(); ++i) {
    if (plan->lookups[by_file[i]].id == plan->lookups[by_file[i - 1]].id) {
      plan->next_alias[by_file[i - 1]] = by_file[i];
      follows[by_file[i]] = true;
    }
  }
  for (uint32_t bin = 0; bin < bins.size(); ++bin) {
    if (follows[bin] || bins[bin].extent_count == 0) {
      continue;
    }
    plan->files_by_shard[shard_of(bins[bin].ratio, shards)].push_back(bin);
  }
  return made;
}

std::pair<uint64_t, uint64_t> file_bytes_before(const LineBatch& batch, const WritePlan& plan,
                                                uint32_t first_bin, size_t offset) {
  std::vector<uint32_t> extents;
  file_extents(batch, plan, first_bin, extents);
  uint64_t before = 0;
  uint64_t lines_after = 0;
  for (const uint32_t number : extents) {
    const LineBatch::Extent& extent = batch.extents()[number];
    const size_t at = batch.offset_of(extent.data);
    const size_t inside = offset <= at ? 0 : std::min<size_t>(offset - at, extent.size);
    before += inside;
    lines_after +=
        static_cast<uint64_t>(std::count(extent.data + inside, extent.data + extent.size, '\n'));
  }
  return {before, lines_after};
}
