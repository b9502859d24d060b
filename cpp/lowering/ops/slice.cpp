// Slicing's plan: the cut dimensions, the view decision, the scratch and the copy chain.
#include "slice.hpp"

#include <string>

#include "ir/compile_graph.hpp"
#include "ir/copy_plan.hpp"
#include "lowering/copy.hpp"
#include "operands.hpp"

namespace npu::lower::ops {

Shape cut_dimensions(const Shape& data, const Shape& length, const Shape& stride) {
    Shape axis;
    for (size_t i = 0; i < length.size(); ++i)
        if (data.at(i) != length[i] || (i < stride.size() && stride[i] != 1)) axis.push_back(static_cast<int64_t>(i));
    return axis;
}

std::optional<int64_t> contiguous_offset(const SliceCut& cut) {
    if (cut.axis.size() > 1) return std::nullopt;
    if (cut.axis.empty()) return 0;
    const size_t k = static_cast<size_t>(cut.axis[0]);
    if ((k < cut.stride.size() && cut.stride[k] != 1) || (k != 0 && count_of(cut.length, 0, k) != 1)) return std::nullopt;
    return checked_mul(checked_mul(cut.begin.at(k), count_of(cut.length, k + 1, cut.length.size())), ir::F16_BYTES);
}

bool view_if_contiguous(ir::Operator& op, ir::Operator& data, const SliceCut& cut) {
    const std::optional<int64_t> offset = contiguous_offset(cut);
    if (!offset) return false;
    ir::make_view(op, data, ir::RefMode::OptiValueRef, *offset);
    return true;
}

int64_t slice_scratch_bytes(const Shape& data, const SliceCut& cut) {
    int64_t bytes = 0;
    Shape out = data;
    for (size_t i = 0; i < cut.axis.size(); ++i) {
        const size_t x = static_cast<size_t>(cut.axis[i]);
        out.at(x) = cut.length.at(x);
        if (i + 1 < cut.axis.size()) bytes = checked_add(bytes, bytes_of(out));
    }
    return bytes;
}

void slice_copies(CommandRun& run, ir::Operator& op, ir::Operator& data, const Shape& data_shape, const SliceCut& cut,
                  const Settings& s) {
    int64_t in_tmp = 0, out_tmp = 0;
    Shape out = data_shape;
    for (size_t i = 0; i < cut.axis.size(); ++i) {
        const size_t x = static_cast<size_t>(cut.axis[i]);
        const Shape in = out;
        out.at(x) = cut.length.at(x);
        const int64_t width = x == 0 ? 1 : count_of(out, 0, x);
        const int64_t input_channel = count_of(in, x, in.size());
        const int64_t output_channel = count_of(out, x, out.size());
        const int64_t first = checked_mul(checked_mul(cut.begin.at(x), count_of(out, x + 1, out.size())), ir::F16_BYTES);
        int64_t src, dst;
        if (i == 0) {
            src = input_address(data, first);
        } else {
            src = scratch_address(op, checked_add(in_tmp, first));
            in_tmp = checked_add(in_tmp, bytes_of(in));
        }
        if (i + 1 == cut.axis.size()) {
            dst = output_address(op);
        } else {
            dst = scratch_address(op, out_tmp);
            out_tmp = checked_add(out_tmp, bytes_of(out));
        }
        copy_rows(run, ir::copy_plan::Rows{width, output_channel, input_channel, output_channel}, src, dst, s);
    }
}

std::vector<double> slice_values(const ir::Operator& op, const std::vector<double>& src, const Shape& data,
                                 const SliceCut& cut) {
    const Shape& sliced = cut.length;
    const Shape in_strides = strides_of(data);
    const int64_t n = product_of(sliced, 0, sliced.size());
    std::vector<double> out;
    out.reserve(static_cast<size_t>(n));
    Shape index(sliced.size(), 0);
    for (int64_t k = 0; k < n; ++k) {
        int64_t at = 0;
        for (size_t d = 0; d < sliced.size(); ++d) at += (cut.begin[d] + index[d] * cut.stride[d]) * in_strides[d];
        if (at < 0 || static_cast<size_t>(at) >= src.size()) fail("[BUG] " + op.name_ + " reads outside its data input");
        out.push_back(src[static_cast<size_t>(at)]);
        for (size_t d = sliced.size(); d-- > 0;) {
            if (++index[d] < sliced[d]) break;
            index[d] = 0;
        }
    }
    return out;
}

}  // namespace npu::lower::ops
