#include "write_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <tuple>

size_t shard_of(AspectRatio ratio, size_t shards) {
  return AspectRatioHash()(ratio) % shards;
}

void make_write_plan(const LineBatch& batch, int directory_fd, size_t shards, WorkPool& pool,
                     WritePlan* plan) {
  const std::vector<LineBatch::Queue>& queues = batch.queues();
  plan->lookups.assign(queues.size(), NameLookup{});
  plan->next_alias.assign(queues.size(), LineBatch::kNoQueue);
  plan->files_by_shard.resize(shards);
  for (std::vector<uint32_t>& files : plan->files_by_shard) {
    files.clear();
  }

  // Each task looks up every shards-th name: a name is looked up afresh before each batch, so
  // that a file moved or removed meanwhile is made anew, not written under another name.
  pool.run(shards, [&](size_t task) {
    for (size_t queue = task; queue < queues.size(); queue += shards) {
      NameLookup& lookup = plan->lookups[queue];
      struct stat status {};
      const std::string name = aspect_file_name(queues[queue].ratio);
      lookup.exists = ::fstatat(directory_fd, name.c_str(), &status, 0) == 0;
      if (lookup.exists) {
        lookup.id = file_id_of(status);
        lookup.regular = S_ISREG(status.st_mode);
      }
    }
  });

  // Names that lead to one file (hard or symbolic links) are chained in queue order, the first
  // standing for the file; queues are numbered in the order of their first lines.
  std::vector<uint32_t> by_file;
  for (uint32_t queue = 0; queue < queues.size(); ++queue) {
    if (plan->lookups[queue].exists) {
      by_file.push_back(queue);
    }
  }
  std::sort(by_file.begin(), by_file.end(), [plan](uint32_t a, uint32_t b) {
    return std::tie(plan->lookups[a].id, a) < std::tie(plan->lookups[b].id, b);
  });
  std::vector<bool> follows(queues.size(), false);
  for (size_t i = 1; i < by_file.size(); ++i) {
    if (plan->lookups[by_file[i]].id == plan->lookups[by_file[i - 1]].id) {
      plan->next_alias[by_file[i - 1]] = by_file[i];
      follows[by_file[i]] = true;
    }
  }
  for (uint32_t queue = 0; queue < queues.size(); ++queue) {
    if (!follows[queue]) {
      plan->files_by_shard[shard_of(queues[queue].ratio, shards)].push_back(queue);
    }
  }
}
