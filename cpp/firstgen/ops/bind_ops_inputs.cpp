// The graph inputs and constants on the host: a Const's tensor decoded from the node's
// "value" attribute (read in the attribute records' bytes, with no host call), the host's
// feed of an input converted to its typed shape and data, and the host members under their
// own names (the hooks are inputs.cpp's).
#include <cstring>
#include <memory>
#include <vector>

#include "bind_family_fields.hpp"
#include "bind_operator.hpp"
#include "bind_source_families.hpp"
#include "common/shape_math.hpp"
#include "host/bulk_values_host.hpp"
#include "host/tensor_proto_host.hpp"
#include "ir/tensor_decode.hpp"
#include "ir/value_writes.hpp"
#include "ops_inputs.hpp"

namespace npu::firstgen {
namespace {

// Packed float32 content as the value: the content's bytes, adopted without a copy (the
// bytes are immutable), or read when first used for a content left in the model file; a
// content that does not start on a float's boundary is copied once into a buffer that
// does; none when the content is empty.
std::optional<ir::Bulk> float_content(const contents::Content& content, const std::string& node) {
    if (!ir::tensor::FLOAT_CONTENT_IS_NATIVE || content.size == 0) return std::nullopt;
    const size_t count = ir::tensor::packed_count(ir::tensor::DT_FLOAT, content.size, node);
    const int64_t length = static_cast<int64_t>(count);
    if (content.deferred()) return ir::Bulk(ir::Values<float>(content.source, count), {length});
    if (reinterpret_cast<uintptr_t>(content.data) % alignof(float) != 0) {
        // held by its keeper, so that every copy of the value shares it as it shares bytes
        auto copy = std::make_shared<std::vector<float>>(count);
        std::memcpy(copy->data(), content.data, count * sizeof(float));
        const float* first = copy->data();
        return ir::Bulk(ir::Values<float>(std::move(copy), first, count), {length});
    }
    return ir::Bulk(ir::Values<float>(content.keeper, reinterpret_cast<const float*>(content.data), count), {length});
}

// `_parse_attrs`: the tensor of the node's "value" attribute as the shape and the value.
void parse_const_attrs(OpsConst& op) {
    namespace t = ir::tensor;
    const graphdef::AttrMapView& attrs = node_attrs(op);
    if (!attrs.has("value")) fail("[ERROR] " + op.name_ + " Const has no \"value\" attribute");
    const TensorProtoView tensor(attrs.value("value").held(graphdef::ATTR_TENSOR));
    const int64_t dtype = tensor.dtype();
    op.dtype_ = dtype;
    const ir::Shape dims = tensor.dims();
    if (dtype == t::DT_STRING) {
        warn(op.name_ + " Const dtype is string");
        op.shape_ = dims;
        ir::write_value_field(op.value_state, ir::Bulk(std::vector<double>{1.0}));
        return;
    }
    if (!t::is_numeric(dtype)) fail(t::unread_const_refusal(op.name_, dtype));
    t::checked_tensor_bytes(dims, 4, op.name_);
    // the tensor's own elements: a shape holding 0 has none (a Reshape to `[]` reads the
    // empty shape, not one 0), though its room is one element's as every buffer's
    const int64_t count = element_product(dims);
    const contents::Content content = tensor.content();
    std::optional<ir::Bulk> value;
    if (dtype == t::DT_FLOAT) value = float_content(content, op.name_);
    if (!value && content.size > 0) {
        const contents::Content bytes = contents::in_memory(content);
        value = ir::Bulk(t::decode_packed(dtype, bytes.data, bytes.size, op.name_));
    }
    if (value && static_cast<int64_t>(value->size()) != count)
        fail("[ERROR] " + op.name_ + " Const content holds " + std::to_string(value->size()) + " elements, not " +
             std::to_string(count));
    if (!value) value = ir::Bulk(t::expand_typed(tensor.listed_values(dtype), count, op.name_));
    op.shape_ = dims;
    ir::write_value_field(op.value_state, std::move(*value));
}

// feed_input with the host's arguments: a sequence of dimensions, and None or the input's
// data (any value that holds numbers).
bool feed_from_host(Operator& op, py::handle shape, py::handle data) {
    const ir::Shape dims = to_int_vector(shape, "input dimension");
    std::optional<ir::Bulk> values;
    if (!data.is_none()) values = numbers_in(field_from_host(data), op.name_);
    return op.feed_input(dims, values);
}

}  // namespace

void add_input_fields(FamilyFields& list) { list.add<OpsConst>(&parse_const_attrs); }

void bind_input_members(py::module_& m) {
    py::object placeholder = m.attr("OpsPlaceholder");
    def_host_property(
        placeholder, "_const", [](OpsPlaceholder& o) { return o.is_const_; },
        [](OpsPlaceholder& o, bool v) { o.is_const_ = v; });
    def_method(
        placeholder, "gen_shape",
        [](OpsPlaceholder& o, py::object shape, py::object data) { return feed_from_host(o, shape, data); },
        py::arg("shape"), py::arg("data"));
    def_method(
        placeholder, "_calc_const_common_addr", [](OpsPlaceholder& o, py::object) { o.calc_const_common_addr(); },
        py::arg("need_append"));
    def_method(m.attr("OpsConst"), "_parse_attrs", &parse_const_attrs);
}

}  // namespace npu::firstgen
