// What the element-wise families' command steps and expansions share: the offsets the
// address manager gives an operator and the report of its sizes, an operand's place, a
// cursor over the native writer, and a step of an expansion made by the catalogue and wired
// in next to the operator. Names are called qualified (`family::`), since the unity build
// puts several sources in one unit. Plain C++, over the installed services.
#pragma once

#include <string>
#include <vector>

#include "arith_writes.hpp"
#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"

namespace npu::firstgen::family {

// The three offsets the address manager gives an operator with `common_size` scratch bytes.
inline AddressTriple offsets_of(Operator& op, int64_t common_size = 0) { return address_of(op, common_size); }

inline void book(Operator& op, int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs) {
    report_addr(op, cpu_size, common_size, npu_size, common_offs);
}

// Where an operator's output lies, by its address record.
inline Place place_of(const Operator& op) {
    return {static_cast<uint32_t>(op.addr_para_.cpu_type), op.addr_para_.cpu_offs};
}
// The operator's own output at `cpu_offs` in its area.
inline Place own_place(const Operator& op, int64_t cpu_offs) {
    return {static_cast<uint32_t>(op.addr_para_.cpu_type), cpu_offs};
}

// A cursor writing `op`'s commands from the NPU offset `npu_offs`, the first appended when
// `need_append` says so.
inline CommandCursor cursor(Operator& op, int64_t npu_offs, bool need_append) {
    return CommandCursor(parts_of(op).writer(), npu_offs, need_append ? 1 : 0, &op.tail_cmd_offset_);
}

// One MCU command of `op`'s type id at `npu_offs` with `input_count` inputs; its bytes.
inline int32_t write_mcu(Operator& op, int64_t npu_offs, bool need_append, int32_t input_count) {
    native::CmdContent content{static_cast<int32_t>(npu_offs), need_append ? 1 : 0, &op.tail_cmd_offset_};
    return parts_of(op).writer().mcu(static_cast<uint32_t>(op.type_id_), content, input_count);
}

// An operator of the catalogue's class `cls` made for `op`'s expansion (its name), wired in
// by the base's init between `inputs` and `outputs` at `position` of `op`.
inline Operator& expansion_step(Operator& op, const std::string& cls, const std::vector<Operator*>& inputs,
                                const std::vector<Operator*>& outputs, Position position) {
    const ir::OpRef made = op_services().make_operator(cls, op);
    Operator& step = firstgen_operator(*made);
    init_in_graph(step, inputs, outputs, &op, position);
    return step;
}

}  // namespace npu::firstgen::family
