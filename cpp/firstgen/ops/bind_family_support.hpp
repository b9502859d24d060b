// What the element-wise families' hooks share: the offsets the address manager gives an
// operator and the booking of its sizes, an operand's place, a value as a buffer, and a
// step of an expansion made and wired in next to the operator. Host edge.
#pragma once

#include <vector>

#include "bind_native_writes.hpp"
#include "conv_writes.hpp"
#include "op_protocol.hpp"
#include "value_forms.hpp"

namespace npu::firstgen::family {

// The three offsets the address manager gives an operator with `common_size` scratch bytes.
struct Offsets {
    int64_t cpu = -1, common = -1, npu = -1;
};

inline Offsets offsets_of(Operator& op, int64_t common_size = 0) {
    py::tuple at = get_addr(op, common_size);
    return {to_int(at[0], "cpu_offs"), to_int(at[1], "common_offs"), to_int(at[2], "npu_offs")};
}

inline void book(Operator& op, int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs) {
    set_addr(op, py::int_(cpu_size), py::int_(common_size), py::int_(npu_size), py::int_(common_offs));
}

// Where an operator's output lies, by its address record.
inline Place place_of(const Operator& op) {
    return {static_cast<uint32_t>(op.addr_para_.cpu_type), op.addr_para_.cpu_offs};
}
// The operator's own output at `cpu_offs` in its area.
inline Place own_place(const Operator& op, int64_t cpu_offs) {
    return {static_cast<uint32_t>(op.addr_para_.cpu_type), cpu_offs};
}

// The value `input` shows as a buffer (a host number or list read as doubles).
inline ir::Bulk bulk_of(Operator& op, Operator& input) {
    if (const ir::Bulk* b = shown_value(input).get()) return *b;
    return ir::Bulk(numbers_of(shown_value(input), op.name_));
}

inline const Dims& input_shape(Operator& op, Operator& input) {
    const auto& shape = shown_shape(input);
    require(op, shape.has_value(), "input " + input.name_ + " has no shape yet");
    return *shape;
}

// A computed value kept as the operator's content, flat, and the operator marked prepared.
inline void keep_value(Operator& op, const ir::Bulk& value) {
    op.value_state.value = kept_form(flat(value));
    op.is_content_prepared_ = true;
}

// An operator of host class `cls` made for `op`'s expansion (its name and `attrs`), wired
// in by the base's init at `position` of `op`.
inline Operator& expansion_step(Operator& op, const char* cls, const std::vector<Operator*>& inputs,
                                const std::vector<Operator*>& outputs, const char* position,
                                py::object attrs = py::none()) {
    py::object made = import_module("ops").attr(cls)(op.name_, attrs);
    py::list in, out;
    for (Operator* i : inputs) in.append(i->host());
    for (Operator* o : outputs) out.append(o->host());
    made.attr("init")(in, out, op.host(), position);
    return operator_of(made);
}

}  // namespace npu::firstgen::family
