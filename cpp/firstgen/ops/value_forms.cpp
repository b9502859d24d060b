/*
 * Turns compile-time value buffers into the element kinds the operators keep or the device takes.
 * Each conversion builds a new buffer or hands back one that already fits, so the caller's buffer
 * is never written. A visitor picks the code by the storage type, while the element type is a
 * separate label that must be carried along or checked.
 */
#include "value_forms.hpp"

#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "ir/value_folds.hpp"

namespace npu::firstgen {

ir::Bulk float32_form(const ir::Bulk& value) {
    if (value.as<float>()) return value.typed(ir::ElementType::Float32);
    return value.visit([&](const auto& v) {
        std::vector<float> out;
        out.reserve(v.size());
        // A 64-bit integer above 2^53 may be rounded twice here, first to double and then to
        // float.
        for (const auto& x : v) out.push_back(static_cast<float>(static_cast<double>(x)));
        return ir::Bulk(std::move(out), value.dims());
    });
}

ir::Bulk hardware_form(const ir::Bulk& value, HardFloat format) {
    return format == HardFloat::Half ? value.fp16_codes() : float32_form(value);
}

ir::Bulk repeat_first(const ir::Bulk& value, size_t count) {
    if (value.empty()) fail_value("a value without elements has no first element to repeat");
    return value.visit([&](const auto& v) {
        using T = std::decay_t<decltype(v[0])>;
        return ir::Bulk(std::vector<T>(count, v[0])).typed(value.element_type());
    });
}

ir::Bulk kept_form(const ir::Bulk& value) {
    using ir::ElementType;
    const ElementType type = value.element_type();
    ElementType kept = ElementType::Int64;
    if (type == ElementType::Float32 || type == ElementType::UInt16 || type == ElementType::Bool) kept = type;
    else if (ir::is_floating(type)) kept = ElementType::Float64;
    const bool in_kind = value.visit([&](const auto& v) {
        using T = std::decay_t<decltype(*v.data())>;
        return kept == ir::natural_element_type<T>() || (kept == ElementType::Bool && std::is_same_v<T, uint8_t>);
    });
    // Label and storage must both match: an Int32 label fails the first test and is converted to
    // Int64, while bytes labelled Bool pass as they are.
    if (type == kept && in_kind) return value;
    return ir::converted(value, kept);
}

HardState hard_state(const ir::ValueSlot& hard) {
    if (hard.is_none()) return HardState::Unset;
    if (const ir::Bulk* b = hard.get()) return b->empty() ? HardState::Unset : HardState::Set;
    return HardState::HostValue;
}

}  // namespace npu::firstgen
