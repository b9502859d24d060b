#include "permute_axes.hpp"

#include <algorithm>
#include <cstring>

#include "common/data_formats.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::torch_ops::permute {
namespace {

// The product of shape[from, to), 1 for an empty range.
int64_t product(const Shape& shape, size_t from, size_t to) {
    int64_t n = 1;
    for (size_t i = from; i < to && i < shape.size(); ++i) n = checked_mul(n, shape[i]);
    return n;
}

// An axis number with a negative one counted from the end of `rank` axes.
int64_t from_end(int64_t axis, size_t rank) { return axis < 0 ? axis + static_cast<int64_t>(rank) : axis; }

Axes counted_from_end(const Axes& dims, size_t rank) {
    Axes out(dims);
    for (int64_t& d : out) d = from_end(d, rank);
    return out;
}

// True when perm[from..to] (inclusive) counts up by one from `first`.
bool counts_up(const Axes& perm, size_t from, size_t to, int64_t first) {
    for (size_t k = from; k <= to; ++k)
        if (perm[k] != first + static_cast<int64_t>(k - from)) return false;
    return true;
}

Axes channel_last_axes(size_t rank) { return rank == 4 ? Axes{0, 2, 3, 1} : Axes{0, 2, 1}; }

}  // namespace

std::optional<Axes> normalized_axes(const Axes& dims, size_t rank) {
    if (dims.size() != rank) return std::nullopt;
    Axes out = counted_from_end(dims, rank);
    std::vector<bool> seen(rank, false);
    for (int64_t d : out) {
        if (d < 0 || d >= static_cast<int64_t>(rank) || seen[static_cast<size_t>(d)]) return std::nullopt;
        seen[static_cast<size_t>(d)] = true;
    }
    return out;
}

Axes inverse_axes(const Axes& perm) {
    Axes out(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) out[static_cast<size_t>(perm[i])] = static_cast<int64_t>(i);
    return out;
}

Shape permuted_shape(const Shape& shape, const Axes& perm) {
    Shape out;
    for (int64_t axis : perm) out.push_back(shape[static_cast<size_t>(axis)]);
    return out;
}

bool transpose_omit(const Shape& shape, const Axes& dims) {
    // Drop the axes of length 1: where they go does not change the memory order.
    Axes left;
    for (int64_t d : counted_from_end(dims, shape.size())) {
        if (d < 0 || d >= static_cast<int64_t>(shape.size()))
            fail_index("axis " + std::to_string(d) + " is out of range for the shape " + list_text(shape));
        if (shape[static_cast<size_t>(d)] != 1) left.push_back(d);
    }
    // Renumber what is left by rank, then count the axes out of place.
    Axes sorted(left);
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < sorted.size(); ++k)
        *std::find(left.begin(), left.end(), sorted[k]) = static_cast<int64_t>(k);
    size_t moved = 0;
    for (size_t i = 0; i < left.size(); ++i) moved += left[i] != static_cast<int64_t>(i);
    return moved <= 1;
}

TransposeForm transpose_2dim(const Axes& dims, const Shape& orig_shape, const Shape& permute_shape) {
    const Axes perm = counted_from_end(dims, orig_shape.size());
    const int64_t n = static_cast<int64_t>(perm.size());
    int64_t start = -1, stop = -1;
    for (int64_t i = 0; i < n; ++i)
        if (perm[static_cast<size_t>(i)] != i) {
            start = i;
            break;
        }
    for (int64_t index = n - 1; index >= 0 && n - 1 - index < static_cast<int64_t>(orig_shape.size()); --index)
        if (perm[static_cast<size_t>(index)] != index) {
            stop = index + 1;
            break;
        }
    if (start == stop) fail("[BUG] Transpose error: " + list_text(perm));

    // One descent inside the moved range splits it into the two blocks that change places.
    int64_t cross_num = 0, cross_dim = 0;
    for (int64_t ctr = start; ctr < stop - 1; ++ctr)
        if (perm[static_cast<size_t>(ctr)] > perm[static_cast<size_t>(ctr + 1)]) {
            ++cross_num;
            cross_dim = ctr;
        }
    if (cross_num != 1) return {};
    // Each block must be a run of consecutive input axes: the later block first, then the earlier.
    const size_t s = static_cast<size_t>(start), c = static_cast<size_t>(cross_dim), e = static_cast<size_t>(stop);
    if (!counts_up(perm, s, c, perm[s]) || perm[c] != stop - 1 || !counts_up(perm, c + 1, e - 1, start))
        fail("[ERROR] Transpose of the axes " + list_text(perm) +
             " is not supported: one transpose only swaps two blocks of consecutive axes");

    const int64_t trans_ctr = product(permute_shape, 0, s);
    const int64_t row = product(permute_shape, c + 1, e);
    const int64_t col = product(permute_shape, s, c + 1);
    const int64_t one_step_num = product(permute_shape, e, permute_shape.size());
    return {one_step_num == 1, {trans_ctr, row, col, one_step_num}};
}

TransposeForm transpose_hwc_2_whc(const Axes& dims, const Shape& s) {
    const Axes perm = counted_from_end(dims, dims.size());
    if (perm == Axes{1, 0, 2} && s.size() >= 3) return {true, {1, s[0], s[1], s[2]}};
    if (perm == Axes{0, 2, 1, 3} && s.size() >= 4 && s[0] == 1) return {true, {s[0], s[1], s[2], s[3]}};
    return {};
}

void check_transpose_counts(const std::string& op_name, const TransposeCounts& c) {
    if (!c.hwc_2_whc && c.batch >= 256)
        fail("[ERROR] Transpose operator " + op_name + " with an input batch size of " + std::to_string(c.batch) +
             " is unsupported.                    The batch size should be less than 256");
    if (c.hwc_2_whc && c.channel >= 256)
        fail("[ERROR] Transpose input channel " + std::to_string(c.channel) +
             " not supported,                 channel should less than 256");
}

int64_t transpose_tmp_size(const TransposeCounts& c, const Shape& out_shape) {
    return c.hwc_2_whc ? checked_mul(shape_count(out_shape), F16_SIZE) : 0;
}

std::vector<TransposeStep> transpose_steps(const TransposeCounts& c, int64_t data_addr, int64_t out_addr,
                                           int64_t tmp_addr) {
    if (!c.hwc_2_whc) return {{data_addr, out_addr, c.batch, c.row, c.col}};
    return {{data_addr, tmp_addr, 1, c.row, checked_mul(c.col, c.channel)},
            {tmp_addr, out_addr, c.col, c.channel, c.row}};
}

LayoutChoice choose_layout_axes(const LayoutQuery& q, const std::function<OperandShapes()>& operand_shapes,
                                const std::function<bool(const Shape&)>& is_vector) {
    const std::string& f = q.producer_format;
    if (q.consumer_layout == "LayoutRelate") {
        if (f != "SAME")
            fail("[ERROR] When the output layout type of the layout permute operator is LayoutRelate,"
                 "                    the input data format of the layout permute operator must be SAME!");
        if (q.producer_rank != 3 && q.producer_rank != 4)
            fail("[ERROR] [ERROR] When the output layout type of the layout permute operator is LayoutRelate,"
                 "                    the input dimensions of the layout permute operator must be 3 or 4!");
        return {LayoutChoice::Fixed, channel_last_axes(q.producer_rank)};
    }
    if (q.consumer_layout == "Forbidden" || q.consumer_layout == "SpecForbidden") {
        if (f != "NS")
            fail("[ERROR] When the output layout type of layout permute operator is Forbidden,"
                 "                    the input data format of layout permute operator must be NS!");
        return {LayoutChoice::ProducerAxes, {}, 0};
    }
    if (q.consumer_inputs.size() < 2)
        fail("[ERROR] The dim attribute of layout permute operator inference failed!"
             "                When the output layout type of layout permute operator is Independent,"
             "                the number of input operators must be at least 2");
    const std::string& type = q.consumer_type;
    const bool arithmetic = type == "Add" || type == "Sub" || type == "Mul" || type == "Div";
    if (!arithmetic && type != "Concat")
        fail("[ERROR] NPU " + type + " operator inference the dim attribute of the layout permute failed!");
    if (f == "NS") return {LayoutChoice::ProducerAxes, {}, 0};
    if (f != "SAME") fail_value("[ERROR] Layout type: " + f + " is wrong!");

    // The first input that is no layout permute decides: its data come back into model order.
    for (size_t i = 0; i < q.consumer_inputs.size(); ++i) {
        const ConsumerInput& s = q.consumer_inputs[i];
        if (s.layout_permute) continue;
        if (s.data_format != "NS") fail("[ERROR] The data format of " + s.op_type + " operator " + s.name + " wrong!");
        return {LayoutChoice::SiblingInverse, {}, i};
    }
    if (!arithmetic) fail("[ERROR] All the inputs of " + q.consumer_name + " operator is layout permute!");
    const OperandShapes shapes = operand_shapes();
    Shape small = shapes.small;
    if (small.size() < shapes.large.size()) small.insert(small.begin(), shapes.large.size() - small.size(), 1);
    if (!is_vector(small)) fail("[ERROR] Operator " + type + " (name " + q.consumer_name + ") unsupport!");
    if (small.size() != 3 && small.size() != 4)
        fail("[ERROR] The small input shape dimension of " + type + " operator (name " + q.consumer_name +
             ") must be 3 or 4!");
    return {LayoutChoice::Fixed, channel_last_axes(small.size())};
}

void permute_elements(const unsigned char* in, unsigned char* out, size_t item_size, const Shape& shape,
                      const Axes& perm) {
    const size_t rank = shape.size();
    std::vector<int64_t> in_strides(rank, 1);
    for (size_t i = rank; i-- > 1;) in_strides[i - 1] = in_strides[i] * shape[i];
    const Shape out_shape = permuted_shape(shape, perm);
    std::vector<int64_t> step(rank);  // input elements between neighbours along each output axis
    for (size_t i = 0; i < rank; ++i) step[i] = in_strides[static_cast<size_t>(perm[i])];
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    std::vector<int64_t> index(rank, 0);
    int64_t offset = 0;
    for (int64_t n = 0; n < count; ++n) {
        std::memcpy(out + static_cast<size_t>(n) * item_size, in + static_cast<size_t>(offset) * item_size, item_size);
        for (size_t axis = rank; axis-- > 0;) {  // the next output index, last axis fastest
            offset += step[axis];
            if (++index[axis] < out_shape[axis]) break;
            offset -= step[axis] * out_shape[axis];
            index[axis] = 0;
        }
    }
}

}  // namespace npu::torch_ops::permute
