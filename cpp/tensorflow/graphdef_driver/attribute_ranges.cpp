// The integer attributes of a loaded graph within what TensorFlow's own import takes: a
// graph TensorFlow would refuse never compiles. TensorFlow reads an operation's integer
// attributes (strides, dilations, window sizes, slice masks, counts, axes) as 32-bit
// integers and refuses a value outside them; a strided slice takes one ellipsis at most.
#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "graph_validation.hpp"

namespace npu::graphdef_driver::validation {

namespace {

// The integer attributes TensorFlow reads as 64-bit integers.
bool is_wide(const std::string& attr) { return attr == "seed" || attr == "seed2"; }

bool fits_int32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

void refuse_value(const GraphNode& n, const AttrDecl& a, int64_t v) {
    fail("[ERROR] " + node_text(n) + ": attribute '" + escaped(a.name, '\'') +
         "' holds " + std::to_string(v) + ", outside the 32-bit integers TensorFlow reads it as");
}

}  // namespace

void check_attribute_ranges(const std::vector<GraphNode>& nodes) {
    for (const GraphNode& n : nodes)
        for (const AttrDecl& a : n.attrs) {
            if (is_wide(a.name) || (!a.name.empty() && a.name[0] == '_')) continue;
            if (a.kind == "i" && !fits_int32(a.i)) refuse_value(n, a, a.i);
            for (int64_t v : a.ints)
                if (!fits_int32(v)) refuse_value(n, a, v);
            if (n.op == "StridedSlice" && a.name == "ellipsis_mask" && a.kind == "i" && (a.i & (a.i - 1)) != 0)
                fail("[ERROR] " + node_text(n) + ": ellipsis_mask " + std::to_string(a.i) +
                     " marks several ellipses; a slice takes one at most");
        }
}

}  // namespace npu::graphdef_driver::validation
