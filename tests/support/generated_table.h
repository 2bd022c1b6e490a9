// Tables like a real collection's, the same for the same seed on every machine: the lines the
// benchmark's generator writes, made in C++ so that the tests need no interpreter.
#pragma once

#include <cstdint>
#include <string>

/// A table of `lines` lines reading `order width height (a,b,...)(...)...`: an order of 9 to 28,
/// sides of tens to thousands, and that many square sizes in bracketed rows. A share of about
/// `selected_share` of the lines has a ratio whose terms are at most 13, over all such ratios and
/// at all scales; the others a larger term.
std::string generated_table(int lines, uint32_t seed, double selected_share = 1.0 / 9);

/// A table of `lines` short lines spread evenly over every ratio whose terms are at most
/// `most_term` (about 2,200 ratios for 60), at small scales, in no order: many files, each
/// written a little at a time.
std::string many_ratios_table(int lines, int most_term, uint32_t seed);
