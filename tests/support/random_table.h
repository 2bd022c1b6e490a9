// Random tables that mix rectangles of all scales with every kind of line the reader must pass
// over: too few fields, signs, letters, numbers beyond 64 bits, odd blanks and bytes.
#pragma once

#include <random>
#include <string>

/// A table of the given number of lines, each ended by a line feed.
std::string random_table(int lines, std::mt19937& random);
