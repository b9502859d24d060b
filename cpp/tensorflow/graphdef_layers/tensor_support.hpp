// What the tensor join, slice, split, shape and layout families and the copies share:
// counts over runs of a shape, reading compile-time integer lists, addresses, and the
// Copy requests that move rows between two buffers, cut where needed so every value fits
// its field. Plain C++ over the IR operator.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "ir/copy_plan.hpp"
#include "lowering/copy.hpp"
#include "lowering/lowering.hpp"
#include "tensorflow/graphdef_layers/hook_support.hpp"

namespace npu::ops {

namespace copy_plan = ir::copy_plan;

// Element count of shape[from, to) as the shape arithmetic counts it (none or 0 count 1).
inline int64_t count_of(const Shape& s, size_t from, size_t to) {
    if (to > s.size()) to = s.size();
    if (from >= to) return 1;
    return shape_count(Shape(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to)));
}

// The true product of shape[from, to) (0 for an empty dimension): sizes of real data.
inline int64_t product_of(const Shape& s, size_t from, size_t to) {
    int64_t n = 1;
    for (size_t i = from; i < to && i < s.size(); ++i) n = checked_mul(n, s[i]);
    return n;
}

inline int64_t bytes_of(const Shape& s) { return checked_mul(shape_count(s), ir::F16_BYTES); }

// A number as a message shows it: "nan", "inf", "2.5", "1e+20".
inline std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The compile-time value of input `index` as integers (fractions dropped, as int() does);
// a value int() refuses (NaN, an infinity) or one beyond 64 bits is refused naming the node.
inline Shape input_ints(const ir::Operator& op, size_t index) {
    Shape out;
    ir::Operator& input = input_of(op, index);
    for (double v : input.values()) {
        if (!(v > -9.2233720368547758e18 && v < 9.2233720368547758e18))
            fail("[ERROR] " + op.name_ + " " + op.type_ + " input " + input.name_ + " holds " + number_text(v) +
                 ", which is no integer of 64 bits");
        out.push_back(static_cast<int64_t>(v));
    }
    return out;
}

// The copies of a run go on behind the commands the operator holds (the families of this
// file only ever extend their lists); the run's words and traffic join the operator's.
inline lower::CommandRun copy_run(const ir::Operator& op) { return lower::continued_run(op); }

// Row-major strides of a shape, in elements.
inline Shape strides_of(const Shape& s) {
    Shape st(s.size(), 1);
    for (size_t i = s.size(); i-- > 1;) st[i - 1] = checked_mul(st[i], s[i]);
    return st;
}

}  // namespace npu::ops
