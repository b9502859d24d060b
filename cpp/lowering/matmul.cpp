/*
 * Lowers a matrix multiply to one fc request, preceded by weight copies when the weight is
 * computed at run time and needs them. The copy plan depends on the weight shape and the settings,
 * and both the scratch size and the commands are derived from it. A caller therefore asks
 * matmul_tmp_size first, places that much scratch, and then calls matmul with the same shape and
 * settings.
 */
#include "matmul.hpp"

#include <algorithm>

#include "commands/instr_gen/matmul_cmd.hpp"
#include "commands/instr_gen/op_words.hpp"
#include "commands/instr_gen/request_traffic.hpp"
#include "common/data_formats.hpp"
#include "common/errors.hpp"

namespace npu::lower {
namespace {

constexpr const char* FORMAT = "int16";

// The one source of the copy plan: sizing and lowering both call it, so the reserved bytes match
// what the copies are planned to fill.
instr::WeightCopies weight_copies(const Shape& weight_shape, const Settings& s) {
    return instr::weight_copies(instr::mac::entry(weight_shape, 0, "weight_shape"),
                                instr::mac::entry(weight_shape, 1, "weight_shape"), FORMAT, s.mac,
                                s.col_unit_by_switch());
}

}  // namespace

int64_t matmul_tmp_size(const Shape& weight_shape, const Settings& s) { return weight_copies(weight_shape, s).tmp_bytes; }

void matmul(CommandRun& run, MatMulForm& f, const Settings& s) {
    // Fixed before anything is appended; with a run-time weight this is the address of the first
    // command of the whole sequence, not necessarily of the fc itself.
    f.cmd_addr = run.next_cmd_addr();
    check_command_address("MatMul", f.cmd_addr);
    check_dimensions("MatMul", "data_shape", f.data_shape);
    check_dimensions("MatMul", "weight_shape", f.weight_shape);
    check_dimensions("MatMul", "out_shape", f.out_shape);
    instr::FcRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data_addr = f.data_addr;
    r.weight_addr = f.weight_addr;
    r.out_addr = f.out_addr;
    r.use_bias = f.use_bias;
    r.bias_scale = 1.0;
    r.data_shape = f.data_shape;
    r.weight_shape = f.weight_shape;
    r.data_format = r.weight_format = r.out_format = FORMAT;
    r.data_scale = r.weight_scale = r.out_scale = 1.0;
    // The fc reads the weight where the operator's input holds it, whatever copies it first.
    const instr::traffic::Traffic traffic = instr::traffic::of_fc(r);
    if (f.frozen_weight) {
        instr::build_fc(run.stream(), r, s.mac, s.col_unit_by_switch());
    } else {
        // The scratch address is used only on this path; a frozen weight leaves tmp_addr unread.
        const instr::WeightCopies copies = weight_copies(f.weight_shape, s);
        if (f.use_bias)
            fail("[ERROR] MatMul with run-time weights can't add a bias: the weights are read as they are computed, "
                 "with no bias values among them; add the bias with its own command");
        instr::copy::CopyParams p;
        // The setting can lower the channels per copy but never raise them above the limit.
        p.unit_channel = std::min(MAX_OP_UNIT_CHANNEL, s.int16_unit_channel);
        p.data_scale_bits = p.out_scale_bits = instr::op::scale_word(1.0);
        run.stream().append(instr::run_time_fc(r, f.tmp_addr, copies, s.mac, s.col_unit_by_switch(), p));
    }
    run.count(traffic);
}

}  // namespace npu::lower
