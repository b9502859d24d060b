// The arithmetic of the first generation's softmax family: the rows a softmax works on,
// the shapes of the five operators of the Softmax chain, where each row's command of the
// row-sum, division and maximum steps reads and writes, and the scratch layout of the
// fused softmax-and-log step (shifted rows, their exponentials, the row means). Plain C++;
// every refusal names the node.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "view_shapes.hpp"

namespace npu::firstgen::softmax {

// A softmax works along the last axis: `count` rows of `length` elements. A tensor without
// elements (or without an axis) has no rows to normalise and is refused: its row count
// of 0 would leave the division step without a command.
struct Rows {
    int64_t count = 0, length = 0;
};
Rows rows_of(const Dims& shape, const std::string& node);

// The softmax of every row of `x` (its logarithm with `log`), as TensorFlow computes it in
// doubles: exp(x - max) / sum(exp(x - max)), and (x - max) - log(sum(exp(x - max))).
std::vector<double> softmax_values(const std::vector<double>& x, const Rows& rows, bool log);

// The shapes of the chain over an input of `input`: the Softmax itself (the exponentials),
// its row sums ("Softmax_1"), the first MCU step ("Softmax_2"), the division ("Softmax_3")
// and the second MCU step ("Softmax_4"), which aliases the division's output.
struct ChainShapes {
    Dims softmax, sum, mcu, div, mcu2;
};
ChainShapes chain_shapes(const Dims& input, const std::string& node);

// One row's vector command: `in_length` elements at byte `in_offset` into `out_length`
// elements at `out_offset`, with its append flag.
struct RowCommand {
    int64_t in_offset = 0, in_length = 0, out_offset = 0, out_length = 0;
    bool append = true;
    bool operator==(const RowCommand& o) const {
        return in_offset == o.in_offset && in_length == o.in_length && out_offset == o.out_offset &&
               out_length == o.out_length && append == o.append;
    }
};

// The row-sum step: row i of the exponentials (at `in` + i * length * F) summed into
// element i of the output (at `out` + i * F); every command appended.
std::vector<RowCommand> row_sums(const Rows& rows, int64_t in, int64_t out, int64_t float_size);
// The division step: row i at `in` + i * length * F divided into `out` + i * length * F;
// the first command not appended, the others appended.
std::vector<RowCommand> row_divisions(const Rows& rows, int64_t in, int64_t out, int64_t float_size);
// The Softmax's shifts: row i at `in` + i * length * F less its maximum into `out` + i *
// length * F; the first command carries the caller's flag, the others are appended.
std::vector<RowCommand> row_shifts(const Rows& rows, int64_t in, int64_t out, int64_t float_size, bool need_append);
// The maximum step of the fused pair: row i's maximum into `out` + i * F; the first
// command carries the caller's flag, the others are appended.
std::vector<RowCommand> row_maxima(const Rows& rows, int64_t in, int64_t out, int64_t float_size, bool need_append);

// The fused operators' axis: -1 is the last; any other than the last is refused with
// "[ERROR] <node> Cannot support custom the axis of softmax".
int64_t fused_axis(int64_t axis, int64_t rank, const std::string& node);

// The fused NPU step over x (E elements in `count` rows of `length`), its scratch from
// `common` on: the rows shifted into [common, common + E F), their exponentials into
// [common + E F, common + 2 E F), and the mean of each row, an E x 1 matrix averaged to
// count x 1, into the E F bytes from common + 2 E F. The firmware reads the axis, the
// shifted values, the means and the scratch start from `priv_attr`.
struct FusedLayout {
    Rows rows;
    int64_t elements = 0;
    std::vector<RowCommand> shifts;
    int64_t exp_in = 0, exp_out = 0;
    int64_t mean_in = 0, mean_out = 0, mean_in_rows = 0, mean_in_cols = 0, mean_out_rows = 0, mean_out_cols = 0;
    int64_t common_size = 0;
    std::array<int64_t, 4> priv_attr{};
};
FusedLayout fused_layout(const Dims& x_shape, int64_t axis, int64_t x_offset, int64_t common, int64_t float_size,
                         const std::string& node);

}  // namespace npu::firstgen::softmax
