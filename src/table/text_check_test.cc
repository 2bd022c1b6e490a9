#include "table/text_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Lines of a table, numbered, so that no two are alike.
std::string numbered_lines(size_t bytes) {
  std::string text;
  for (int line = 1; text.size() < bytes; ++line) {
    text += std::to_string(line) + " 112 75 (42,37,33)(9,28)\n";
  }
  text.resize(bytes);
  return text;
}

TextCheck check_in_pieces(std::string_view text, size_t first, size_t piece) {
  TextSum sum;
  sum.add(text.substr(0, std::min(first, text.size())));
  for (size_t at = std::min(first, text.size()); at < text.size(); at += piece) {
    sum.add(text.substr(at, piece));
  }
  return sum.check();
}

TEST(TextSum, GivesTheSameCheckHoweverTheTextIsCut) {
  // Pieces of one byte go through the sum a block in part at a time, whole texts through the
  // sum of whole blocks, with vectors or word by word: all must agree, from any byte of a block
  // on.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{100},
                            size_t{4099}, size_t{100000}}) {
    const std::string text = numbered_lines(size);
    TextSum whole;
    whole.add(text);
    EXPECT_EQ(whole.check().bytes, size);
    allow_text_sum_vectors(false);
    TextSum word_by_word;
    word_by_word.add(text);
    allow_text_sum_vectors(true);
    EXPECT_EQ(word_by_word.check(), whole.check()) << size << " bytes summed word by word";
    for (const size_t first : {size_t{0}, size_t{1}, size_t{5}, size_t{31}, size_t{33}}) {
      for (const size_t piece : {size_t{1}, size_t{7}, size_t{32}, size_t{65}, size_t{4096}}) {
        EXPECT_EQ(check_in_pieces(text, first, piece), whole.check())
            << size << " bytes, " << first << " then pieces of " << piece;
      }
    }
  }
}

TEST(TextSum, TellsEveryByteChangedAndLinesInAnotherOrder) {
  const std::string table = numbered_lines(700);
  TextSum sum;
  sum.add(table);
  // Each byte changed in each bit.
  for (size_t at = 0; at < table.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = table;
      changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
      TextSum other;
      other.add(changed);
      EXPECT_NE(other.check(), sum.check()) << "byte " << at << ", bit " << bit;
    }
  }
  // Two lines of the same length swapped, near and far apart; a line moved to the end.
  const std::string lines = numbered_lines(30000);
  const auto line_at = [&lines](size_t number) {
    size_t start = 0;
    for (size_t line = 1; line < number; ++line) {
      start = lines.find('\n', start) + 1;
    }
    return std::make_pair(start, lines.find('\n', start) + 1 - start);
  };
  TextSum original;
  original.add(lines);
  for (const auto& [first, second] :
       {std::pair<size_t, size_t>{100, 101}, {100, 103}, {150, 400}}) {
    const auto [a, a_size] = line_at(first);
    const auto [b, b_size] = line_at(second);
    ASSERT_EQ(a_size, b_size);
    std::string swapped = lines;
    swapped.replace(b, b_size, lines, a, a_size);
    swapped.replace(a, a_size, lines, b, b_size);
    TextSum other;
    other.add(swapped);
    EXPECT_NE(other.check(), original.check()) << "lines " << first << " and " << second;
  }
  const auto [moved, moved_size] = line_at(10);
  std::string moved_to_end = lines;
  moved_to_end.erase(moved, moved_size);
  moved_to_end += lines.substr(moved, moved_size);
  TextSum other;
  other.add(moved_to_end);
  EXPECT_NE(other.check(), original.check());
}

}  // namespace
