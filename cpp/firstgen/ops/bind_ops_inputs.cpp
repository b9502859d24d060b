// The graph inputs and constants: their hooks and host members.
#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "bind_native_writes.hpp"
#include "bind_source_families.hpp"
#include "host/bulk_values_host.hpp"
#include "host/content_store_host.hpp"
#include "common/shape_math.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "ir/tensor_decode.hpp"
#include "bind_operator.hpp"
#include "op_protocol.hpp"
#include "ops_inputs.hpp"

namespace npu::firstgen {

namespace {

// The 16-bit hardware form of `values`, by the native library's converter.
ir::ValueSlot native_fp16_form(const ir::Bulk& values) {
    const size_t n = values.size();
    if (n > static_cast<size_t>(INT32_MAX)) fail("[ERROR] an input of " + std::to_string(n) + " elements is too large");
    std::vector<float> narrow(n);
    values.visit([&](const auto& v) {
        for (size_t i = 0; i < n; ++i) narrow[i] = static_cast<float>(v[i]);
    });
    std::vector<uint16_t> codes(n);
    native::native_writer().float_32_to_16(reinterpret_cast<const uint32_t*>(narrow.data()), codes.data(),
                                           static_cast<int32_t>(n));
    return ir::Bulk(std::move(codes));
}

// Packed float32 content as the value: the content's bytes, adopted without a copy (the
// bytes object is immutable), or read when first used for a content left in the model
// file; none when the content is empty or misaligned.
std::optional<ir::Bulk> float_content(const contents::Content& content, const std::string& node) {
    if (!ir::tensor::FLOAT_CONTENT_IS_NATIVE || content.size == 0 ||
        (!content.deferred() && reinterpret_cast<uintptr_t>(content.data) % alignof(float) != 0))
        return std::nullopt;
    const size_t count = ir::tensor::packed_count(ir::tensor::DT_FLOAT, content.size, node);
    ir::Values<float> values = content.deferred()
        ? ir::Values<float>(content.source, count)
        : ir::Values<float>(content.keeper, reinterpret_cast<const float*>(content.data), count);
    return ir::Bulk(std::move(values), {static_cast<int64_t>(count)});
}

}  // namespace

// The dimensions as the host writes a list of them.
static std::string fed_shape_text(const ir::Shape& dims) {
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    return out + "]";
}

bool OpsPlaceholder::feed_input(const ir::Shape& dims, const std::optional<ir::Bulk>& data) {
    if (data) {
        const ir::Bulk flat = firstgen::flat(*data);
        const int64_t expected = shape_count(dims);
        if (static_cast<int64_t>(flat.size()) != expected)
            fail("[ERROR] " + name_ + " input data of " + std::to_string(flat.size()) +
                 " elements does not fill its shape " + fed_shape_text(dims) + " of " + std::to_string(expected));
        value_state.value = flat;
        is_const_ = true;
        if (step_settings().nre) value_state.hard = native_fp16_form(flat);
    }
    shape_ = dims;
    size_ = shape_count(dims) * float_size();
    return true;
}

void OpsPlaceholder::prepare_content() {
    if (is_const_) is_content_prepared_ = true;
}

void OpsPlaceholder::calc_prepared_addr() { calc_const_common_addr(); }

void OpsPlaceholder::calc_common_addr(bool) {
    const py::tuple at = get_addr(*this, 0);
    addr_para_.record(to_int(at[0], "cpu_offs"), -1, -1, size_, 0, 0);
    set_addr(*this, py::int_(size_), py::int_(0), py::int_(0), at[1]);
}

void OpsPlaceholder::calc_const_common_addr() {
    const py::tuple at = get_addr(*this, 0);
    addr_para_.record(-1, to_int(at[1], "common_offs"), -1, 0, size_, 0);
    set_addr(*this, py::int_(0), py::int_(size_), py::int_(0), at[1]);
}

bool OpsConst::gen_shape() {
    if (!shape_) shape_ = ir::Shape{};
    size_ = shape_count(*shape_) * float_size();
    return true;
}

void OpsConst::parse_attrs() {
    namespace t = ir::tensor;
    py::object attrs = host_attrs(*this);
    if (attrs.is_none() || !py::bool_(attrs.attr("__contains__")("value")))
        fail("[ERROR] " + name_ + " Const has no \"value\" attribute");
    py::object tensor = attrs[py::str("value")];
    if (py::hasattr(tensor, "tensor") && !py::hasattr(tensor, "dtype")) tensor = tensor.attr("tensor");
    const int64_t dtype = to_int(tensor.attr("dtype"), "dtype");
    dtype_ = dtype;
    ir::Shape dims;
    py::object tensor_shape = tensor.attr("tensor_shape");
    py::object dim_list = tensor_shape.attr("dim");
    for (py::handle dim : dim_list) dims.push_back(to_int(dim.attr("size"), "dimension"));
    if (dtype == t::DT_STRING) {
        warn(name_ + " Const dtype is string");
        shape_ = dims;
        value_state.value = ir::Bulk(std::vector<double>{1.0});
        return;
    }
    if (!t::is_numeric(dtype)) fail("[ERROR] " + name_ + " Const dtype is not supportted");
    t::checked_tensor_bytes(dims, 4, name_);
    const int64_t count = shape_count(dims);
    const contents::Content content = npu::tensor_content(tensor);
    std::optional<ir::Bulk> value;
    if (dtype == t::DT_FLOAT) value = float_content(content, name_);
    if (!value && content.size > 0) {
        const contents::Content bytes = contents::in_memory(content);
        value = ir::Bulk(t::decode_packed(dtype, bytes.data, bytes.size, name_));
    }
    if (value && static_cast<int64_t>(value->size()) != count)
        fail("[ERROR] " + name_ + " Const content holds " + std::to_string(value->size()) + " elements, not " +
             std::to_string(count));
    if (!value) {
        std::vector<double> listed;
        py::object typed = tensor.attr(t::typed_list_name(dtype));
        for (py::handle v : typed) listed.push_back(to_double(v, "tensor value"));
        value = ir::Bulk(t::expand_typed(listed, count, name_));
    }
    shape_ = dims;
    value_state.value = std::move(*value);
}

namespace {

// feed_input with the host's arguments: a sequence of dimensions, and None or the input's
// data (any value that holds numbers).
bool feed_from_host(Operator& op, py::handle shape, py::handle data) {
    const ir::Shape dims = to_int_vector(shape, "input dimension");
    std::optional<ir::Bulk> values;
    if (!data.is_none()) values = numbers_in(field_from_host(data), op.name_);
    return op.feed_input(dims, values);
}

}  // namespace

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
    def_method(m.attr("OpsConst"), "_parse_attrs", &OpsConst::parse_attrs);
}

}  // namespace npu::firstgen
