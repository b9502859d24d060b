#include "prune.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace npu::instr {

int64_t prune_count(int64_t num, double prune_ratio) {
    // NaN fails the comparison too.
    if (!(prune_ratio >= 0.0)) fail("[ERROR] prune ratio " + std::to_string(prune_ratio) + " is not a share of 0 percent or more");
    // A share of 100 percent or more (infinity included) takes every element; below it the
    // product stays under num, so the conversion cannot leave the integer range.
    if (prune_ratio >= 100.0 || num <= 0) return num > 0 ? num : 0;
    const int64_t count = static_cast<int64_t>(static_cast<double>(num) * (prune_ratio / 100.0) + 0.5);
    return count < num ? count : num;
}

double prune_gate(std::vector<double> magnitudes, int64_t count) {
    if (count >= static_cast<int64_t>(magnitudes.size())) return std::numeric_limits<double>::infinity();
    // NaN sorts last, as numpy sorts it.
    auto less = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
    auto nth = magnitudes.begin() + count;
    std::nth_element(magnitudes.begin(), nth, magnitudes.end(), less);
    return *nth;
}

}  // namespace npu::instr
