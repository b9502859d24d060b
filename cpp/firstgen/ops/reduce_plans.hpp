// The arithmetic of the first generation's reductions (Sum, Mean, Max, Min, All, Any): the
// axes a node names, the shape it leaves, and the chain of native block reductions that
// computes it, each pass one command whose column factor is at most 124, with the scratch
// layout the passes share. Plain C++; every refusal names the node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "view_shapes.hpp"

namespace npu::firstgen::reduce {

// The largest column factor (input columns / output columns) of one reduce command.
inline constexpr int64_t LIMITED_DOWN_SAMPLE_UNIT_SIZE = 124;

// The axes of a node over data of `rank` dimensions, each in 0 .. rank - 1 (a negative
// axis counts from the end), in the node's order. An empty list, an axis out of range
// and an axis listed twice are refused, naming the node: there is nothing to reduce, or
// the list does not say which dimensions go.
Dims node_axes(int64_t rank, const std::vector<int64_t>& axes, const std::string& node);

// The output shape: the reduced dimensions kept as 1 (`keep_dims`) or dropped.
Dims reduced_shape(const Dims& data_shape, const Dims& axes, bool keep_dims);

// The shape with every run of reduced and every run of kept dimensions merged into one
// entry, and the positions of the reduced entries, ascending. An axis that is no position
// of the shape matches nothing.
struct Simplified {
    Dims data_shape, indices;
};
Simplified simplify_shape(const Dims& raw_shape, const Dims& raw_indices);

// One pass: the input as an in_height x in_width matrix, each block of (in_height /
// out_height) x (in_width / out_width) elements one element of the out_height x out_width
// result; the shape and axes left for the passes after it.
struct CalcShape {
    Dims new_shape, new_indices;
    int64_t in_width = 0, in_height = 0, out_width = 0, out_height = 0;
    bool is_last_out = false;
};
// The next pass over `shape` with `indices` still to reduce (not empty): the last axis and
// the one two before it at once when the columns allow, else the last axis alone across the
// columns, else the highest axis down the rows.
CalcShape get_calc_shape(const Dims& shape, const Dims& indices);

// Where an operand of the chain lies: the data input, the scratch (bytes after the
// operator's common offset) or the operator's own output.
enum class Area { Input, Common, Output };
struct Operand {
    Area area = Area::Input;
    int64_t offset = 0;  // bytes after the area's start (0 for the input and the output)
    bool operator==(const Operand& o) const { return area == o.area && offset == o.offset; }
};

// One command of the chain: a division of `length` elements by `divisor`, or a block
// reduction of an in_rows x in_cols matrix into an out_rows x out_cols one.
struct Step {
    bool divide = false;
    Operand in, out;
    int64_t length = 0;
    double divisor = 1.0;
    int64_t in_rows = 0, in_cols = 0, out_rows = 0, out_cols = 0;
};

// The chain of a reduction over `axes` (node_axes' answer) of `data_shape`: with
// `div_first` every pass first divides its input by its block size into the scratch (a
// listed operator), so that the sums give the mean. Each divided copy and each result
// but the last takes the next piece of the scratch; the last lands in the output. Data
// without elements is refused, naming the node.
struct Plan {
    std::vector<Step> steps;
    int64_t common_size = 0;  // bytes of scratch
    int64_t cpu_size = 0;     // bytes of the output
};
Plan plan(const Dims& data_shape, const Dims& axes, bool div_first, int64_t float_size, const std::string& node);

}  // namespace npu::firstgen::reduce
