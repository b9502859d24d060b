// Fixed-point fraction-length rules: Q from an absolute maximum, association groups,
// and the calibration sample lines. Plain C++, no host types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/association_groups.hpp"

namespace npu::qsearch {

// Fraction bits Q of a signed `bits`-bit value (8 or 16) whose magnitude reaches `abs_max`:
// the largest Q with abs_max * 2^Q <= 2^(bits-1). A zero maximum gives bits - 1, so an
// all-zero tensor has a defined format. Fails "bits %d error" for other widths.
int64_t bits_q(double abs_max, int64_t bits);

// Association groups (cpp/common): lists merged into disjoint groups.
using npu::merge_sublists;
using npu::UidGroups;

// The numbers of one sample line: split at ",", a blank field after the last "," dropped
// (the one that ends the last value), each field read as a decimal number, white space
// around it allowed.
std::vector<double> parse_sample_line(const std::string& line);

// True for a line of nothing but white space (a feature file's trailing blank lines).
bool is_blank_line(const std::string& line);

// Checks the lines of a feature file before the model runs over them: at least one line
// that is not blank, and on each such line `sample_size` numbers, every one followed by
// ",". A failure names the file and the line: "[ERROR] feature file F line N: ...".
// Returns the values of those lines, one sample after another.
std::vector<double> check_sample_lines(const std::vector<std::string>& lines, size_t sample_size, const std::string& file);

// The smallest and largest element of a buffer; a NaN element makes both NaN, as the
// array library's reductions do. An empty buffer is refused.
struct Extremes {
    double min;
    double max;
};
template <class T>
Extremes extremes_of(const T* data, std::size_t n);

}  // namespace npu::qsearch
