// The first stage of writing a batch: where each of its names leads now, which names lead to one
// file, which shard writes each file, and what each append must do besides writing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/work_pool.h"
#include "write/aspect_file.h"
#include "write/line_batch.h"

/// Where the lines of a batch go, made just before it is written.
struct WritePlan {
  /// By bin: where its name led when looked up.
  std::vector<NameLookup> lookups;
  /// By bin: the next bin whose name leads to the same file, in table order of their first
  /// lines, or LineBatch::kNoBin. The first bin of a file stands for all its names.
  std::vector<uint32_t> next_alias;
  /// By shard: the first bin of each file the shard writes, in the order of the bins.
  std::vector<std::vector<uint32_t>> files_by_shard;
  /// Extents numbered below this hold lines from verified text; the appends of the others are
  /// recorded with where they went.
  size_t verified_extents = 0;
  /// The appends are noted for the lines of unverified text: the batch holds some, or the files
  /// do from earlier batches.
  bool track_appends = false;
};

/// The extents of the file whose first bin is `first_bin`, of all its names, in table order, as
/// numbers in batch.extents(), put in `extents`.
// Inlined: it runs once a file a batch, thousands of times at large x.
[[gnu::always_inline]] inline void file_extents(const LineBatch& batch, const WritePlan& plan,
                                                uint32_t first_bin,
                                                std::vector<uint32_t>& extents) {
  // Extents are numbered in table order: the names' extents merged back into it.
  extents.clear();
  for (uint32_t bin = first_bin; bin != LineBatch::kNoBin; bin = plan.next_alias[bin]) {
    const std::span<const uint32_t> of_name = batch.extents_of(bin);
    extents.insert(extents.end(), of_name.begin(), of_name.end());
  }
  if (plan.next_alias[first_bin] != LineBatch::kNoBin) {
    std::sort(extents.begin(), extents.end());
  }
}

/// Of the file whose first bin is `first_bin`: its bytes in the batch that lie before `offset`
/// in the batch's buffer, and its lines from there on.
std::pair<uint64_t, uint64_t> file_bytes_before(const LineBatch& batch, const WritePlan& plan,
                                                uint32_t first_bin, size_t offset);

/// Looks up where the ratio's name leads now, in directory_fd. A symbolic link to a file not made
/// yet is followed and the file made, so that it is known to be shared; true when a file was
/// made so.
bool look_up_name(int directory_fd, AspectRatio ratio, NameLookup* lookup);

/// The shard of the files a ratio's lines go to, of `shards`: each file is written by one shard
/// only, so that no two threads ever share a descriptor or write one file at once.
size_t shard_of(AspectRatio ratio, size_t shards);

/// Makes the plan for the batch, whose extents are grouped: looks every bin's name up in
/// directory_fd, in `shards` tasks on the pool, groups the names that lead to one file (links),
/// and gives each file to the shard of its first name. Extents numbered below verified_extents hold
/// lines from verified text. Bins left without extents are passed over. Returns how many files it
/// made, through links to files not made yet.
uint64_t make_write_plan(const LineBatch& batch, int directory_fd, size_t shards, WorkPool& pool,
                         size_t verified_extents, WritePlan* plan);
