// What the element-wise families' hooks at the host edge share: the offsets the address
// manager gives an operator and the booking of its sizes, an operand's place, and a step of
// an expansion made and wired in next to the operator. Host edge.
#pragma once

#include <vector>

#include "bind_native_writes.hpp"
#include "conv_writes.hpp"
#include "family_values.hpp"
#include "op_protocol.hpp"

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

// An operator of host class `cls` made for `op`'s expansion (its name and `attrs`), wired
// in by the base's init at `position` of `op`.
inline Operator& expansion_step(Operator& op, const char* cls, const std::vector<Operator*>& inputs,
                                const std::vector<Operator*>& outputs, const char* position,
                                py::object attrs = py::none()) {
    py::object made = import_module("ops").attr(cls)(op.name_, attrs);
    py::list in, out;
    for (Operator* i : inputs) in.append(host_of(*i));
    for (Operator* o : outputs) out.append(host_of(*o));
    made.attr("init")(in, out, host_of(op), position);
    return operator_of(made);
}

}  // namespace npu::firstgen::family
