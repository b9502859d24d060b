// Binary operators the MCU computes, Maximum and Minimum: the hook bodies over the IR
// operator and the scalar operand the shape step picks. Plain C++; bind_mcu_binary.cpp
// registers the classes.
//
// The MCU firmware reads a 16-byte parameter structure (two operand addresses, or a
// scalar and one address, then the output address and the element count) that the
// compile driver places in MCU memory; the operator's one command names the structure
// and the firmware routine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ir/operator.hpp"
#include "lowering/request_record.hpp"

namespace npu::ops {

struct McuFields {
    ir::OpRef scalar_op;  // the single-element operand against a tensor, or none
};

// Equal shapes (leading 1s aside), or one single-element operand against any shape. The
// firmware walks `num` elements of every operand it reads, so an operand with fewer
// elements than the output would be read past its end: such pairs are refused.
bool mcu_gen_shape(ir::Operator& op, McuFields& f);
// numpy's value of the operator's type over the inputs' values broadcast, when known.
void mcu_prepare_content(ir::Operator& op);

// The structure of one run: its 16 bytes, the firmware type (`calc_type` with
// "_SCALAR" or "_ELEMENTWISE"), and the fields it holds in order: the scalar operand
// (`scalar`, whose first value is the first field) and the data address, or the two
// data addresses; then the output address and the element count.
struct McuParameters {
    std::string bytes, mcu_type;
    const ir::Operator* scalar = nullptr;
    std::vector<int64_t> fields;
};
McuParameters mcu_struct_content(ir::Operator& op, const McuFields& f, const std::string& calc_type);

// The one MCU command naming the placed structure.
void mcu_write_op_cmd(ir::Operator& op, lower::RequestRecord& request);

}  // namespace npu::ops
