// The graph's sources' hooks: a model input's shape and data fed by the driver (its
// hardware form by the native library's converter under NRE), its address in the input
// area or, given data while compiling, in the common area; a constant's shape and size.
// Plain C++ (bind_ops_inputs.cpp decodes a Const's tensor and converts the host's feed).
#include <climits>

#include "common/shape_math.hpp"
#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "ops_inputs.hpp"
#include "value_forms.hpp"

namespace npu::firstgen {
namespace {

// The 16-bit hardware form of `values`, by the converter of `op`'s compile's native library.
ir::ValueSlot native_fp16_form(const Operator& op, const ir::Bulk& values) {
    const size_t n = values.size();
    if (n > static_cast<size_t>(INT32_MAX)) fail("[ERROR] an input of " + std::to_string(n) + " elements is too large");
    std::vector<float> narrow(n);
    values.visit([&](const auto& v) {
        for (size_t i = 0; i < n; ++i) narrow[i] = static_cast<float>(v[i]);
    });
    std::vector<uint16_t> codes(n);
    parts_of(op).writer().float_32_to_16(reinterpret_cast<const uint32_t*>(narrow.data()), codes.data(),
                                         static_cast<int32_t>(n));
    return ir::Bulk(std::move(codes));
}

// The dimensions as the host writes a list of them.
std::string fed_shape_text(const ir::Shape& dims) {
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    return out + "]";
}

}  // namespace

bool OpsPlaceholder::feed_input(const ir::Shape& dims, const std::optional<ir::Bulk>& data) {
    if (data) {
        const ir::Bulk flat = firstgen::flat(*data);
        const int64_t expected = count_at_least_one(dims);
        if (static_cast<int64_t>(flat.size()) != expected)
            fail("[ERROR] " + name_ + " input data of " + std::to_string(flat.size()) +
                 " elements does not fill its shape " + fed_shape_text(dims) + " of " + std::to_string(expected));
        ir::write_value_field(value_state, flat);
        is_const_ = true;
        if (parts_of(*this).settings().nre) value_state.hard = native_fp16_form(*this, flat);
    }
    shape_ = dims;
    size_ = count_at_least_one(dims) * float_size(*this);
    return true;
}

void OpsPlaceholder::prepare_content() {
    if (is_const_) is_content_prepared_ = true;
}

void OpsPlaceholder::calc_prepared_addr() { calc_const_common_addr(); }

void OpsPlaceholder::calc_common_addr(bool) {
    const AddressTriple at = address_of(*this, 0);
    addr_para_.record(at.cpu_offs, -1, -1, size_, 0, 0);
    report_addr(*this, size_, 0, 0, at.common_offs);
}

void OpsPlaceholder::calc_const_common_addr() {
    const AddressTriple at = address_of(*this, 0);
    addr_para_.record(-1, at.common_offs, -1, 0, size_, 0);
    report_addr(*this, 0, size_, 0, at.common_offs);
}

bool OpsConst::gen_shape() {
    if (!shape_) shape_ = ir::Shape{};
    size_ = count_at_least_one(*shape_) * float_size(*this);
    return true;
}

}  // namespace npu::firstgen
