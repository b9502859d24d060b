// The element-wise commands read back from their words through the field tables: which
// command each is, with which operands, calculation mode, scalar and output, where it lies
// and that the commands of a run chain.
#pragma once

#include <string>
#include <vector>

#include "commands/instr_gen/command_kinds.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "lowering/memory_model.hpp"
#include "test_support.hpp"

namespace torch_test {

using namespace npu;
using lowering_test::field;
using npu::instr::field_of;
namespace tables = npu::instr::tables;

constexpr int64_t CMD_SPACE = 0x20000000, FE_ADDR = 0xFFFFFFFE;

// One command as its fields say: what it is ("ElementWise", "TensorRScalar", "TensorScalar",
// "TensorVector", "Active", "MatMul"), its mode, operands, output and scalar, where it lies
// and where it says the next one lies.
struct Command {
    std::string form;
    int64_t mode = -1, data0 = -1, data1 = -1, out = -1, scalar = -1, at = -1, next = -1;
};

// The commands of `words`, of the kinds `kinds` in order, the first at `cmd_offset` in CMD.
inline std::vector<Command> decode(const std::vector<uint32_t>& w, const std::vector<const instr::CommandKind*>& kinds,
                                   int64_t cmd_offset) {
    std::vector<Command> out;
    size_t at = 0;
    for (const instr::CommandKind* kind : kinds) {
        Command c;
        c.at = CMD_SPACE | (cmd_offset + 4 * static_cast<int64_t>(at));
        if (kind->name == "fc") {
            c.form = "MatMul";
            c.data0 = field(w, at, field_of(tables::MATMUL, "data_addr"));
            c.data1 = field(w, at, field_of(tables::MATMUL, "weight_addr"));
            c.out = field(w, at, field_of(tables::MATMUL, "out_addr"));
            c.next = field(w, at, field_of(tables::MATMUL, "next_cmd_addr"));
        } else {
            REQUIRE(kind->name == "op");
            const int64_t proc = field(w, at, field_of(tables::ELEMENT_WISE, "proc_type"));
            c.next = field(w, at, field_of(tables::ELEMENT_WISE, "next_cmd_addr"));
            c.out = field(w, at, field_of(tables::ELEMENT_WISE, "out_addr"));
            if (proc == 5) {
                c.data0 = field(w, at, field_of(tables::TENSOR_TENSOR, "data0_addr"));
                c.data1 = field(w, at, field_of(tables::TENSOR_TENSOR, "data1_addr"));
                c.mode = field(w, at, field_of(tables::TENSOR_TENSOR, "tensor_tensor_proc_mode"));
                c.form = c.data0 == FE_ADDR ? "TensorRScalar" : "ElementWise";
                if (c.data0 == FE_ADDR) c.scalar = field(w, at, field_of(tables::TENSOR_TENSOR, "para"));
            } else if (proc == 6) {
                c.form = "TensorScalar";
                c.data0 = field(w, at, field_of(tables::TENSOR_SCALAR, "data_addr"));
                c.mode = field(w, at, field_of(tables::TENSOR_SCALAR, "tensor_proc_mode"));
                c.scalar = field(w, at, field_of(tables::TENSOR_SCALAR, "para"));
            } else if (proc == 4) {
                c.form = "TensorVector";
                c.data0 = field(w, at, field_of(tables::TENSOR_VECTOR, "data0_addr"));
                c.data1 = field(w, at, field_of(tables::TENSOR_VECTOR, "data1_addr"));
                c.mode = field(w, at, field_of(tables::TENSOR_VECTOR, "tensor_vector_proc_mode"));
            } else {
                REQUIRE(proc == 0);
                c.form = "Active";
                c.data0 = field(w, at, field_of(tables::ACTIVE, "data0_addr"));
                c.mode = field(w, at, field_of(tables::ACTIVE, "active_mode"));
            }
        }
        out.push_back(c);
        at += static_cast<size_t>(kind->ins_num);
    }
    for (size_t i = 0; i + 1 < out.size(); ++i) CHECK(out[i].next == out[i + 1].at);  // one unbroken chain
    return out;
}
inline std::vector<Command> decode(const lower::CommandRun& run, int64_t cmd_offset) {
    return decode(run.stream().words(), run.stream().kinds(), cmd_offset);
}
// The commands an operator holds, the first at its command address.
inline std::vector<Command> decode(const ir::Operator& op) {
    std::vector<const instr::CommandKind*> kinds;
    for (const std::string& name : op.cmd_kinds) {
        kinds.push_back(instr::kind_by_name(name));
        REQUIRE(kinds.back() != nullptr);
    }
    return decode(op.cmd_words, kinds, op.cmd_addr);
}

// A plan's commands: form, mode, operands, output, scalar (-1 where the command has none).
struct Expected {
    const char* form;
    int64_t mode, data0, data1, out, scalar;
};

inline void check_commands(const std::vector<Command>& got, const std::vector<Expected>& expected) {
    REQUIRE(got.size() == expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        INFO("command " << i << " " << got[i].form);
        CHECK(got[i].form == expected[i].form);
        if (expected[i].mode >= 0) CHECK(got[i].mode == expected[i].mode);
        CHECK(got[i].data0 == expected[i].data0);
        if (expected[i].data1 >= 0) CHECK(got[i].data1 == expected[i].data1);
        CHECK(got[i].out == expected[i].out);
        if (expected[i].scalar >= 0) CHECK(got[i].scalar == expected[i].scalar);
    }
}

}  // namespace torch_test
