/*
 * Builds the commands that combine two tensors element by element, and composes the squared
 * difference from two such runs. build_element_wise splits the length into blocks and writes one
 * command per block, with formats and scales worked out once for all of them.
 * build_squared_difference picks a scale for the scratch buffer, then calls it for the subtraction
 * and again for the multiplication, which reads what the first run wrote.
 */
#include "element_wise_cmd.hpp"

#include <cmath>

#include "common/shape_math.hpp"
#include "op_tiler.hpp"
#include "op_words.hpp"
#include "tables_op.hpp"

namespace npu::instr {

using tables::ELEMENT_WISE;

int64_t tensor_tensor_mode(const std::string& calc_type) {
    if (calc_type == "Add" || calc_type == "AddV2" || calc_type == "BiasAdd") return 0;
    if (calc_type == "Sub") return 1;
    if (calc_type == "Mul") return 2;
    if (calc_type == "Div") return 3;
    fail("[BUG] calc_type " + calc_type + " not supported");
}

void build_element_wise(CommandStream& out, const ElementWiseRequest& r) {
    const auto blocks = tiling::flat_blocks(r.length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    // An empty request returns before its formats are looked up, so an unsupported format name
    // goes unreported when there is no element.
    if (blocks.empty()) return;
    // Formats and scales are resolved before the first add_op, so a refused format appends no
    // command.
    const op::Format f0 = op::require_format(r.data0_format, "in0_format");
    const op::Format f1 = op::require_format(r.data1_format, "in1_format");
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in0_scale = op::scale_word(r.data0_scale);
    const uint32_t in1_scale = op::scale_word(r.data1_scale);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "in0_format"), f0.code);
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "in1_format"), f1.code);
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "out_format"), fo.code);
        op::put_head<tables::ELEMENT_WISE>(w, b.index, r.cmd_addr);
        // The block offset counts elements, and each operand passes its own element size, so
        // tensors of different formats can share one offset.
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "data0_addr"), op::element_address(r.data0_addr, b.offset, f0.size));
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "data1_addr"), op::element_address(r.data1_addr, b.offset, f1.size));
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "tensor_tensor_proc_mode"), r.mode);
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "proc_type"), op::TENSOR_TENSOR_PROC);
        op::put_dense_block<tables::ELEMENT_WISE>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "in0_scale"), in0_scale);
        pack(w, NPU_FIELD(tables::ELEMENT_WISE, "in1_scale"), in1_scale);
    }
}

// The squared difference: A = data0 - data1 into the scratch buffer, B = scratch x scratch
// into the output. For the integer outputs the scratch buffer holds the difference at
// the scale sqrt(out_scale / Q) (Q the format's largest value), so that its square
// lands at out_scale; a float output keeps the difference unscaled.
void build_squared_difference(CommandStream& out, const SquaredDifferenceRequest& q) {
    const int64_t cmd_addr = q.cmd_addr;
    const int64_t data0_addr = q.data0_addr;
    const int64_t data1_addr = q.data1_addr;
    const int64_t tmp_addr = q.tmp_addr;
    const int64_t out_addr = q.out_addr;
    const std::string& data0_format = q.data0_format;
    const std::string& data1_format = q.data1_format;
    const std::string& out_format = q.out_format;
    const double data0_scale = q.data0_scale;
    const double data1_scale = q.data1_scale;
    const double out_scale = q.out_scale;
    const int64_t length = q.length;

    double scratch_scale = 1.0;
    if (out_format == "int16" || out_format == "int8") {
        // Inside this block q is the largest integer of the format and hides the request of the
        // same name; out_scale is the local copy made above. For int8 with out_scale 1.27,
        // scratch_scale is sqrt(1.27 / 127) = 0.1. A stored difference of 127 then stands for
        // 12.7, and 12.7 squared over 1.27 is 127 again, so full scale maps to full scale.
        const double q = out_format == "int16" ? 32767.0 : 127.0;
        // A negative scale has to be caught before the square root, and zero before it turns 1.0 /
        // scratch_scale into a division by zero.
        if (out_scale < 0.0) fail_value("math domain error");
        if (out_scale == 0.0) fail_zero_division("float division by zero");
        scratch_scale = std::sqrt(out_scale / q);
    }
    // This covers the other formats, whose zero scale would otherwise reach 1.0 / out_scale in the
    // multiplication. It runs before either build, so a refused scale appends nothing.
    if (out_scale == 0.0) fail_zero_division("float division by zero");

    // The difference is written in out_format, so the scratch buffer needs room for length
    // elements of that format.
    ElementWiseRequest sub{cmd_addr, data0_addr, data1_addr, tmp_addr, length, tensor_tensor_mode("Sub"),
                           data0_format, data1_format, out_format, data0_scale, data1_scale, 1.0 / scratch_scale};
    build_element_wise(out, sub);
    // Words are 4 bytes, so a run of 30 words moves the address by 120. The count covers the whole
    // stream, so the sum is the end of the subtraction run only if out was empty on entry.
    const int64_t after_sub = cmd_addr + static_cast<int64_t>(out.words().size()) * 4;
    ElementWiseRequest mul{after_sub, tmp_addr, tmp_addr, out_addr, length, tensor_tensor_mode("Mul"),
                           out_format, out_format, out_format, scratch_scale, scratch_scale, 1.0 / out_scale};
    build_element_wise(out, mul);
}

}  // namespace npu::instr
