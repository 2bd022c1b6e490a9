// The check of a table's text that a run taken up compares with what the stopped run read: the
// byte count of the text before its start line and a 64-bit mix of two sums of its 8-byte words,
// one plain and one weighted by where each word stands. A byte changed, added or taken away
// changes the plain sum, and lines put in another order the weighted one. It is kept as the
// text passes, where the text cannot be read again at a stop (a pipe's, a decoded table's): two
// additions a 32-byte load, a check of every byte for a few percent of the work on its lines.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

/// The byte count and check of the text a run taken up skips, as its command gives them.
struct TextCheck {
  uint64_t bytes = 0;
  uint64_t sum = 0;
  friend bool operator==(const TextCheck&, const TextCheck&) = default;
};

/// Whether whole blocks of text are summed with the processor's 32-byte vectors where it has them
/// (the default), or word by word as on any machine: a check printed on one machine is checked on
/// another, so both ways must agree, which tests compare.
void allow_text_sum_vectors(bool allowed);

/// The sums of a table's text from its start up to a place, which moves on as text is added.
/// However the text is cut into pieces, the same text gives the same sums.
class TextSum {
 public:
  /// Adds the text that follows the place.
  void add(std::string_view text);

  /// Where the place is: the bytes added.
  uint64_t bytes() const { return bytes_; }

  /// The check of the place.
  TextCheck check() const;

 private:
  // Adds the bytes of one 32-byte block, `offset` bytes into it, as its words would be.
  void add_in_block(const char* text, size_t size, size_t offset);

  uint64_t bytes_ = 0;
  // Byte p of the text is byte p % 8 of a word in lane p / 8 % 4 of block p / 32. Each lane
  // sums its words, and its words times their block's number, modulo 2^64.
  std::array<uint64_t, 4> words_{};
  std::array<uint64_t, 4> weighted_{};
};
