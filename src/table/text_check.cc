#include "table/text_check.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr size_t kBlock = 32;

std::atomic<bool> vectors_allowed{true};

// The sums of `blocks` whole blocks at p: in each lane, the sum of its words, and the sum over
// the blocks of that sum as it stood after each, which weighs each word by the blocks from its
// own to the last.
struct BlockSums {
  std::array<uint64_t, 4> words{};
  std::array<uint64_t, 4> running{};
};

uint64_t little_endian_word(const char* p) {
  uint64_t word = 0;
  for (int byte = 7; byte >= 0; --byte) {
    word = word << 8 | static_cast<unsigned char>(p[byte]);
  }
  return word;
}

BlockSums sum_blocks_plainly(const char* p, size_t blocks) {
  BlockSums sums;
  for (size_t block = 0; block < blocks; ++block, p += kBlock) {
    for (size_t lane = 0; lane < 4; ++lane) {
      sums.words[lane] += little_endian_word(p + 8 * lane);
      sums.running[lane] += sums.words[lane];
    }
  }
  return sums;
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] BlockSums sum_blocks_avx2(const char* p, size_t blocks) {
  __m256i words = _mm256_setzero_si256();
  __m256i running = _mm256_setzero_si256();
  // Eight blocks a turn: the loop's own count and branch weigh an eighth as much.
  size_t block = 0;
  for (; block + 8 <= blocks; block += 8, p += 8 * kBlock) {
    for (size_t next = 0; next < 8; ++next) {
      words = _mm256_add_epi64(
          words, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + next * kBlock)));
      running = _mm256_add_epi64(running, words);
    }
  }
  for (; block < blocks; ++block, p += kBlock) {
    words = _mm256_add_epi64(words, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    running = _mm256_add_epi64(running, words);
  }
  BlockSums sums;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums.words.data()), words);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums.running.data()), running);
  return sums;
}

BlockSums sum_blocks(const char* p, size_t blocks) {
  static const bool kHasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return kHasAvx2 && vectors_allowed.load(std::memory_order_relaxed)
             ? sum_blocks_avx2(p, blocks)
             : sum_blocks_plainly(p, blocks);
}
#else
BlockSums sum_blocks(const char* p, size_t blocks) {
  return sum_blocks_plainly(p, blocks);
}
#endif

// splitmix64's finalizer: every bit of the input moves about half the bits of the output.
uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9U;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebU;
  return x ^ (x >> 31);
}

}  // namespace

void allow_text_sum_vectors(bool allowed) {
  vectors_allowed.store(allowed, std::memory_order_relaxed);
}

void TextSum::add_in_block(const char* text, size_t size, size_t offset) {
  char block[kBlock] = {};
  std::memcpy(block + offset, text, size);
  const uint64_t number = bytes_ / kBlock;
  for (size_t lane = 0; lane < 4; ++lane) {
    const uint64_t word = little_endian_word(block + 8 * lane);
    words_[lane] += word;
    weighted_[lane] += word * number;
  }
  bytes_ += size;
}

void TextSum::add(std::string_view text) {
  if (text.empty()) {
    return;
  }
  // The words are sums of their bytes' values, each in its place: a block's bytes given in
  // pieces add up to the block given whole.
  const size_t offset = bytes_ % kBlock;
  if (offset != 0) {
    const size_t head = std::min(text.size(), kBlock - offset);
    add_in_block(text.data(), head, offset);
    text.remove_prefix(head);
  }
  const size_t blocks = text.size() / kBlock;
  if (blocks > 0) {
    const BlockSums sums = sum_blocks(text.data(), blocks);
    // Summed from the first block on, each word weighs (end - its block); its block's number is
    // end less that.
    const uint64_t end = bytes_ / kBlock + blocks;
    for (size_t lane = 0; lane < 4; ++lane) {
      words_[lane] += sums.words[lane];
      weighted_[lane] += end * sums.words[lane] - sums.running[lane];
    }
    bytes_ += blocks * kBlock;
    text.remove_prefix(blocks * kBlock);
  }
  if (!text.empty()) {
    add_in_block(text.data(), text.size(), 0);
  }
}

TextCheck TextSum::check() const {
  uint64_t sum = mix(bytes_);
  for (size_t lane = 0; lane < 4; ++lane) {
    sum = mix(sum ^ words_[lane]);
    sum = mix(sum ^ weighted_[lane]);
  }
  return TextCheck{bytes_, sum};
}
