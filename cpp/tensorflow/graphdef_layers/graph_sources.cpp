// Graph sources: the shapes and values of inputs and constants, and the alias of Identity.
#include "graph_sources.hpp"

#include <cstring>
#include <utility>

#include "factory.hpp"
#include "hook_support.hpp"
#include "ir/compile_graph.hpp"
#include "ir/bulk_values.hpp"
#include "ir/tensor_decode.hpp"
#include "operator.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {
namespace {

namespace tensor = ir::tensor;

// Sets the shape and the fp16 size of a tensor the graph feeds or holds.
void take_shape(ir::Operator& op, Shape shape) {
    op.size_ = tensor::checked_tensor_bytes(shape, ir::F16_BYTES, op.name_);
    op.shape_ = std::move(shape);
}

// Packed float32 content as the value; false when the tensor has none.
bool take_float_content(ir::Operator& op, const contents::Content& content) {
    if (!tensor::FLOAT_CONTENT_IS_NATIVE || content.size == 0) return false;
    const size_t count = tensor::packed_count(tensor::DT_FLOAT, content.size, op.name_);
    if (content.deferred()) {
        ir::write_value(op, ir::Bulk(ir::Float32Values(content.source, count)));
    } else if (reinterpret_cast<uintptr_t>(content.data) % alignof(float) == 0) {
        ir::write_value(op, ir::Bulk(ir::Float32Values(content.keeper, reinterpret_cast<const float*>(content.data), count)));
    } else {
        std::vector<float> copy(count);
        std::memcpy(copy.data(), content.data, count * sizeof(float));
        ir::write_value(op, ir::Bulk(std::move(copy)));
    }
    return true;
}

}  // namespace

void placeholder_feed_shape(ir::Operator& op, const std::optional<Shape>& shape) {
    if (shape) {
        take_shape(op, *shape);
    } else {
        op.shape_.reset();
        op.size_ = ir::F16_BYTES;
    }
}

void const_take_tensor(ir::Operator& op, ConstTensor& t) {
    Shape dims = t.dims();
    const int64_t count = tensor::checked_tensor_bytes(dims, ir::F16_BYTES, op.name_ + " Const") / ir::F16_BYTES;
    op.shape_ = dims;

    const int64_t dtype = t.dtype();
    const contents::Content content = t.content();
    if (dtype == tensor::DT_FLOAT && take_float_content(op, content)) return;
    std::vector<double> values;
    if (dtype == tensor::DT_STRING) {
        t.warn(op.name_ + " Const dtype is string");
        values = {1.0};
    } else if (!tensor::is_numeric(dtype)) {
        fail_value(tensor::unread_const_refusal(op.name_, dtype));
    } else if (content.size > 0) {
        const contents::Content bytes = contents::in_memory(content);
        values = tensor::decode_packed(dtype, bytes.data, bytes.size, op.name_);
    } else {
        // a typed list shorter than the shape repeats its last value; a longer one is refused
        values = tensor::expand_typed(t.typed_values(dtype), count, op.name_);
    }
    ir::write_values(op, std::move(values));
}

bool const_gen_shape(ir::Operator& op) {
    if (!op.shape_) op.shape_ = Shape{};
    take_shape(op, own_shape(op));
    return true;
}

void const_prepare_content(ir::Operator& op) { op.is_content_prepared_ = op.is_resident_ = true; }

bool ref_skip_gen_shape(ir::Operator& op) {
    if (!every_input_shaped(op)) return false;
    if (op.input_operators().empty()) fail("[ERROR] " + op.name_ + " has no input to alias");
    view_by_kind(op, input_of(op, 0));
    return true;
}

}  // namespace npu::ops
