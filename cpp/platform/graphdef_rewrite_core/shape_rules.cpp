// The result shapes of TensorFlow's element-moving operations.
#include "shape_rules.hpp"

namespace npu::graphdef_rewrite {

std::optional<std::vector<int64_t>> reshape_result(const std::vector<int64_t>& in, const std::vector<int64_t>& target) {
    int64_t count = 1, known = 1, unknown_at = -1;
    for (int64_t d : in)
        if (d < 0 || __builtin_mul_overflow(count, d, &count)) return std::nullopt;
    std::vector<int64_t> out = target;
    for (size_t i = 0; i < out.size(); ++i) {
        // Only the first -1 is taken as the free size; a second one falls to the next branch and,
        // being negative, gives none.
        if (out[i] == -1 && unknown_at < 0) {
            unknown_at = static_cast<int64_t>(i);
        } else if (out[i] < 0 || __builtin_mul_overflow(known, out[i], &known)) {
            return std::nullopt;
        }
    }
    if (unknown_at >= 0) {
        // With a zero among the known sizes any free size would fit, so none is chosen. Otherwise
        // {2, 3, 4} to {4, -1} has count 24 and known 4, and the free size becomes 6.
        if (known == 0 || count % known != 0) return std::nullopt;
        out[static_cast<size_t>(unknown_at)] = count / known;
    } else if (known != count) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<int64_t>> permuted_shape(const std::vector<int64_t>& shape, const std::vector<int64_t>& perm) {
    if (perm.size() != shape.size()) return std::nullopt;
    std::vector<char> taken(shape.size(), 0);
    std::vector<int64_t> out;
    for (int64_t axis : perm) {
        // Equal lengths and no axis taken twice together mean that every axis is used once. Entry
        // i of the result is the size of axis perm[i]: {2, 3, 4} by {2, 0, 1} gives {4, 2, 3}.
        if (axis < 0 || axis >= static_cast<int64_t>(shape.size()) || taken[static_cast<size_t>(axis)]) return std::nullopt;
        taken[static_cast<size_t>(axis)] = 1;
        out.push_back(shape[static_cast<size_t>(axis)]);
    }
    return out;
}

std::optional<std::vector<int64_t>> squeeze_result(const std::vector<int64_t>& in, const std::vector<int64_t>& dims) {
    const auto rank = static_cast<int64_t>(in.size());
    // Axes are marked first and removed afterwards, so each entry of `dims` counts in the input's
    // axes and a repeated one changes nothing.
    std::vector<bool> drop(in.size(), false);
    if (dims.empty()) {
        for (size_t i = 0; i < drop.size(); ++i) drop[i] = in[i] == 1;
    } else {
        for (int64_t d : dims) {
            if (d < -rank || d >= rank) return std::nullopt;
            const auto at = static_cast<size_t>(d < 0 ? d + rank : d);
            if (in[at] != 1) return std::nullopt;
            drop[at] = true;
        }
    }
    std::vector<int64_t> out;
    for (size_t i = 0; i < drop.size(); ++i)
        if (!drop[i]) out.push_back(in[i]);
    return out;
}

std::optional<std::vector<int64_t>> expand_dims_result(const std::vector<int64_t>& in, int64_t dim) {
    const auto rank = static_cast<int64_t>(in.size());
    if (dim < -rank - 1 || dim > rank) return std::nullopt;
    std::vector<int64_t> out = in;
    // A negative `dim` counts from the end of the result, which has one more axis: -1 on {3, 4}
    // inserts at 2, giving {3, 4, 1}.
    out.insert(out.begin() + (dim < 0 ? dim + rank + 1 : dim), 1);
    return out;
}

}  // namespace npu::graphdef_rewrite
