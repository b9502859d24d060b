// What the tensor join, slice, split, shape and layout families and the copies share:
// counts over runs of a shape, reading compile-time integer lists, addresses, and the
// Copy requests that move rows between two buffers, cut where needed so every value fits
// its field. Plain C++ over the IR operator.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "ir/copy_plan.hpp"
#include "lowering/copy.hpp"
#include "lowering/lowering.hpp"
#include "tensorflow/graphdef_layers/hook_support.hpp"

namespace npu::ops {

namespace copy_plan = ir::copy_plan;

using lower::ops::bytes_of;
using lower::ops::strides_of;

// A number as a message shows it: "nan", "inf", "2.5", "1e+20".
inline std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The compile-time value of input `index` as integers (fractions dropped, as int() does);
// a value int() refuses (NaN, an infinity) or one beyond 64 bits is refused naming the node.
// A value of no element (a Reshape's target `[]` of a scalar, shape [0]) gives no integer:
// its buffer still holds the one placeholder entry every value is sized to.
inline Shape input_ints(const ir::Operator& op, size_t index) {
    Shape out;
    ir::Operator& input = input_of(op, index);
    if (const std::optional<Shape>& shape = input.shape(); shape && std::find(shape->begin(), shape->end(), 0) != shape->end())
        return out;
    for (double v : input.values()) {
        if (!(v > -9.2233720368547758e18 && v < 9.2233720368547758e18))
            fail("[ERROR] " + op.name_ + " " + op.type_ + " input " + input.name_ + " holds " + number_text(v) +
                 ", which is no integer of 64 bits");
        out.push_back(static_cast<int64_t>(v));
    }
    return out;
}

}  // namespace npu::ops
