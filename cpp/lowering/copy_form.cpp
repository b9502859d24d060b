/*
 * Turns one CopyForm into copy commands on a run. The address is taken and checked first, then a
 * single request feeds the geometry, the words and the traffic count, so the three describe the
 * same region.
 */
#include "copy_form.hpp"

#include <algorithm>

#include "commands/instr_gen/copy_cmd.hpp"
#include "commands/instr_gen/op_words.hpp"
#include "commands/instr_gen/request_traffic.hpp"
#include "common/data_formats.hpp"

namespace npu::lower {

void copy(CommandRun& run, CopyForm& f, const Settings& s) {
    // Must precede append_copy_cmds, whose words move the next address; the form keeps it for the
    // caller.
    f.cmd_addr = run.next_cmd_addr();
    check_command_address("Copy", f.cmd_addr);
    check_dimensions("Copy", "shape", f.shape);
    instr::copy::CopyRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data_addr = f.data_addr;
    r.out_addr = f.out_addr;
    r.data_format = r.out_format = "fp16";
    r.shape = f.shape;
    r.data_channel_bias_width = f.data_channel_bias_width;
    r.data_width_bias_width = f.data_width_bias_width;
    r.out_channel_bias_width = f.out_channel_bias_width;
    r.out_width_bias_width = f.out_width_bias_width;
    const instr::copy::CopyGeometry g = instr::copy::copy_geometry(r);
    instr::copy::CopyParams p;
    // A larger setting is cut to the channel limit, a smaller one is kept.
    p.unit_channel = std::min(MAX_OP_UNIT_CHANNEL, s.op_unit_channel);
    p.data_scale_bits = p.out_scale_bits = instr::op::scale_word(1.0);
    instr::copy::append_copy_cmds(run.stream(), r, g, p);
    run.count(instr::traffic::of_copy(r));
}

}  // namespace npu::lower
