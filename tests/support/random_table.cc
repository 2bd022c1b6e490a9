/*
 * Builds a random table from the given generator, one line at a time. Each line has zero to six
 * fields: either a multiple of one factor drawn for that line, or a word from a fixed list of
 * awkward numbers. Fields are parted by odd white space, and a line may end with a bracketed group
 * of control and high bytes. The same generator state always gives the same table.
 */
#include "random_table.h"

#include <cstdint>
#include <vector>

std::string random_table(int lines, std::mt19937& random) {
  using namespace std::string_literals;
  const std::vector<std::string> numbers = {"0",
                                            "-4",
                                            "7",
                                            "+7",
                                            "abc",
                                            "12x",
                                            "007",
                                            "-",
                                            "9223372036854775807",
                                            "9223372036854775808",
                                            "18446744073709551629",
                                            "99999999999999999999999"};
  const std::vector<std::string> blanks = {" ", "  ", "\t", "\r", " \v", "\f "};
  const std::vector<uint64_t> factors = {1, 7, 1000003, 4611686018427387};
  std::string table;
  for (int n = 0; n < lines; ++n) {
    std::string line;
    // random() % 7 gives 0 to 6 fields, so many lines have fewer than the three fields a selected
    // line needs.
    const int fields = static_cast<int>(random() % 7);
    // Sides that share this factor reduce to small ratios, whatever its size.
    const uint64_t factor = factors[random() % factors.size()];
    for (int f = 0; f < fields; ++f) {
      if (random() % 3 != 0) {
        line += std::to_string((1 + random() % 20) * factor);
      } else {
        line += numbers[random() % numbers.size()];
      }
      // A blank always goes between fields, but after the last field only on odd draws, so some
      // lines end without trailing white space.
      if (random() % 2 != 0 || f + 1 < fields) {
        line += blanks[random() % blanks.size()];
      }
    }
    if (random() % 10 == 0) {
      // The s suffix keeps the embedded NUL byte, where a plain literal would end the string
      // there.
      line += "(\x01\xff\0)"s;
    }
    table += line + "\n";
  }
  return table;
}
