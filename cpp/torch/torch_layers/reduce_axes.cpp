#include "reduce_axes.hpp"

#include <algorithm>
#include <map>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "lowering/reduction.hpp"

namespace npu::torch_ops::reduce {
namespace {

// The layout permutation of what is left of a channels-last input of 3 or 4 axes after
// reducing the listed axes, by rank and axis list. Full reductions have no row.
const std::map<size_t, std::map<Axes, Axes>>& transpose_table() {
    static const std::map<size_t, std::map<Axes, Axes>> table = {
        {3, {{{0}, {1, 0}}, {{1}, {0, 1}}, {{2}, {0, 1}}, {{0, 1}, {0}}, {{0, 2}, {0}}, {{1, 2}, {0}}}},
        {4,
         {{{0}, {2, 0, 1}},
          {{1}, {0, 2, 1}},
          {{2}, {0, 2, 1}},
          {{3}, {0, 1, 2}},
          {{0, 1}, {1, 0}},
          {{0, 2}, {1, 0}},
          {{0, 3}, {0, 1}},
          {{1, 2}, {0, 1}},
          {{1, 3}, {0, 1}},
          {{2, 3}, {0, 1}},
          {{0, 1, 2}, {0}},
          {{0, 1, 3}, {0}},
          {{0, 2, 3}, {0}},
          {{1, 2, 3}, {0}}}},
    };
    return table;
}

}  // namespace

void check_rank(const std::string& op_name, const Shape& in) {
    if (in.size() > 4)
        fail("[ERROR] Reduce operator " + op_name + ": input shape " + list_text(in) +
             " is not supported.The input dimension of reduce operator must be less than 4!");
}

Axes reduced_axes(const std::string& op_name, const std::optional<Axes>& dim, size_t rank, bool ns_input,
                  const std::optional<Axes>& input_transpose_dim) {
    const int64_t r = static_cast<int64_t>(rank);
    if (!dim) {
        Axes all(rank);
        for (size_t i = 0; i < rank; ++i) all[i] = static_cast<int64_t>(i);
        return all;
    }
    if (dim->empty()) fail("[ERROR] Reduce operator " + op_name + ": the list of dimensions to reduce is empty.");
    if (ns_input && (!input_transpose_dim || input_transpose_dim->size() != rank))
        fail("[BUG] Reduce operator " + op_name + ": its channels-last input of " + std::to_string(rank) +
             " dimensions has no transpose_dim of as many entries");
    Axes axes;
    for (int64_t d : *dim) {
        const int64_t a = d < 0 ? d + r : d;
        if (a < 0 || a >= r)
            fail("[ERROR] Reduce operator " + op_name + ": dim " + std::to_string(d) + " is out of range for an input of " +
                 std::to_string(rank) + " dimensions.");
        axes.push_back(ns_input ? (*input_transpose_dim)[static_cast<size_t>(a)] : a);
    }
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end())
        fail("[ERROR] Reduce operator " + op_name + ": dim " + list_text(*dim) + " names a dimension more than once.");
    return axes;
}

Shape output_shape(const Shape& in, const Axes& axes, bool keepdim) {
    Shape out;
    for (size_t i = 0; i < in.size(); ++i) {
        const bool reduced = std::binary_search(axes.begin(), axes.end(), static_cast<int64_t>(i));
        if (!reduced) out.push_back(in[i]);
        else if (keepdim) out.push_back(1);
    }
    return out;
}

Passes reduce_passes(const Shape& in, const Axes& axes) {
    auto folded = lower::merge_shape(in, axes);
    Passes merged{folded.first, Axes(folded.second.rbegin(), folded.second.rend())};
    try {
        lower::reduction_tmp_size(merged.shape, merged.axes);  // refuses a pass the command cannot run
        return merged;
    } catch (const Error&) {
        // A folded run too long for one command: one pass per axis, the last first (a mean
        // of means over groups of one size is the mean; a sum of sums the sum).
        Passes per_axis{in, Axes(axes.rbegin(), axes.rend())};
        lower::reduction_tmp_size(per_axis.shape, per_axis.axes);  // refused where no pass form runs
        return per_axis;
    }
}

std::optional<Axes> reduce_transpose_dim(size_t rank, const Axes& axes) {
    const auto by_rank = transpose_table().find(rank);
    if (by_rank == transpose_table().end()) return std::nullopt;
    const auto row = by_rank->second.find(axes);
    if (row == by_rank->second.end()) {
        if (axes.size() == rank) return std::nullopt;  // nothing left to lay out
        fail("[BUG] no layout permutation for reducing the axes " + list_text(axes) + " of " + std::to_string(rank) +
             " dimensions");
    }
    return row->second;
}

std::optional<Axes> output_transpose_dim(bool keepdim, bool own_format_same, const std::optional<Axes>& input_transpose_dim,
                                         size_t rank, const Axes& axes) {
    if (keepdim) return input_transpose_dim;
    if (own_format_same) return std::nullopt;
    return reduce_transpose_dim(rank, axes);
}

}  // namespace npu::torch_ops::reduce
