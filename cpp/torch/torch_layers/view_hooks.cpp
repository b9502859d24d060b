/*
 * Works out the shapes of reshape, squeeze, unsqueeze and flatten, and carries an operator's data
 * through such a change unmoved. The four shape functions touch no operator: they take dimensions
 * and return new ones or refuse. The result goes to set_shape, which records it on the operator. A
 * known input then passes its numbers on in the same order, and set_ref_info makes the operator a
 * view of its input.
 */
#include "torch/torch_layers/view_hooks.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "torch/torch_layers/held_layout.hpp"
#include "torch/torch_layers/op_support.hpp"
#include "torch/torch_layers/permute_hooks.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops::views {
namespace {

// `dim` of a tensor of `rank` dimensions (a scalar counts as one), negative from the end,
// refused as PyTorch refuses it.
size_t wrapped(int64_t dim, size_t rank) {
    // A scalar accepts 0 and -1, and both give index 0 although no such axis exists; callers must
    // handle that before indexing.
    const int64_t r = rank == 0 ? 1 : static_cast<int64_t>(rank);
    if (dim < -r || dim >= r)
        fail_index("Dimension out of range (expected to be in range of [" + std::to_string(-r) + ", " +
                   std::to_string(r - 1) + "], but got " + std::to_string(dim) + ")");
    return static_cast<size_t>(dim < 0 ? dim + r : dim);
}

}  // namespace

Shape reshaped(const Shape& in, const Shape& target) {
    const int64_t total = element_product(in);
    std::optional<size_t> inferred;
    // Starts at 1, so an empty target matches only a one-element input.
    int64_t known = 1;
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] == -1) {
            if (inferred) fail_value("only one dimension can be inferred");
            inferred = i;
        } else if (target[i] < 0) {
            fail_value("invalid shape dimension " + std::to_string(target[i]));
        } else {
            known = checked_mul(known, target[i]);
        }
    }
    Shape out = target;
    const std::string invalid = "shape '" + list_text(target) + "' is invalid for input of size " + std::to_string(total);
    if (inferred) {
        // Must precede the remainder below, which would otherwise divide by zero.
        if (known == 0) {
            if (total != 0) fail_value(invalid);
            fail_value("cannot reshape tensor of 0 elements into shape " + list_text(target) +
                       " because the unspecified dimension size -1 can be any value and is ambiguous");
        }
        if (total % known != 0) fail_value(invalid);
        // For 12 elements, a target of [3, -1] becomes [3, 4], while [5, -1] was refused above.
        out[*inferred] = total / known;
    } else if (known != total) {
        fail_value(invalid);
    }
    return out;
}

Shape squeezed(const Shape& in, const std::optional<std::vector<int64_t>>& dims) {
    // Without a list, every axis is a candidate for removal.
    std::vector<bool> named(in.size(), !dims);
    if (dims) {
        // The extra slot gives a scalar's index 0 a place. Repeats are found after wrapping, so 1
        // and -1 clash in a two-dimensional shape.
        std::vector<bool> seen(in.size() + 1, false);
        for (int64_t d : *dims) {
            const size_t at = wrapped(d, in.size());
            if (seen[at]) fail_value("dim " + std::to_string(at) + " appears multiple times in the list of dims");
            seen[at] = true;
            if (at < in.size()) named[at] = true;
        }
    }
    Shape out;
    // A named axis longer than 1 stays: [1, 3, 1] with axes 0 and 1 becomes [3, 1].
    for (size_t i = 0; i < in.size(); ++i)
        if (!(named[i] && in[i] == 1)) out.push_back(in[i]);
    return out;
}

Shape unsqueezed(const Shape& in, int64_t dim) {
    Shape out = in;
    // The range is one wider than the input's rank because a new axis may go at the end: -1 turns
    // [3, 4] into [3, 4, 1].
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(wrapped(dim, in.size() + 1)), 1);
    return out;
}

Shape flattened(const Shape& in, int64_t start_dim, int64_t end_dim) {
    const size_t start = wrapped(start_dim, in.size()), end = wrapped(end_dim, in.size());
    if (start > end) fail_value("flatten() has invalid args: start_dim cannot come after end_dim");
    // Both ends are 0 for a scalar, and the loop below would read an axis that is not there.
    if (in.empty()) return {1};
    Shape out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(start));
    int64_t merged = 1;
    // The end axis is included: axes 1 to 2 of [2, 3, 4, 5] give [2, 12, 5].
    for (size_t i = start; i <= end; ++i) merged = checked_mul(merged, in[i]);
    out.push_back(merged);
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(end) + 1, in.end());
    return out;
}

void set_shape(ir::Operator& op, const Shape& out) {
    // Computed before anything is stored, so a refusal here leaves the operator unchanged.
    const int64_t bytes = tensor_bytes(op, out);
    op.set_own_shape(out);
    op.size_ = bytes;
    // The input's axis layout need not describe the new dimensions, so none is recorded.
    held_layout(op).record_layout(std::nullopt);
}

void prepare_content(ir::Operator& op) {
    if (!inputs_known(op)) return;
    mark_prepared(op);
    ir::Operator& data = input_at(op, 0);
    const ir::Bulk* value = data.value_slot().get();
    if (!value) fail_type("a compile-time value must hold numbers: " + data.name_ + " holds none");
    // The value is kept flat; the dimensions live in the operator's own shape.
    ir::write_value(op, value->reshaped({value->count()}));
}

void set_ref_info(ir::Operator& op) { permute::view_of_input(op, ir::RefMode::ValueRef); }

}  // namespace npu::torch_ops::views
