/*
 * Appends strided copies, fp16-to-fp32 conversions and MCU commands to a run. Row copies go
 * through the copy planner, which yields blocks; each block becomes a form with byte addresses and
 * is passed to copy(). Every form gets its command address from the run just before its words are
 * appended, so calls must follow the order in which the commands are to lie.
 */
#include "copy.hpp"

#include <algorithm>

#include "commands/instr_gen/copy_cmd.hpp"
#include "commands/instr_gen/mcu_time_cmd.hpp"
#include "commands/instr_gen/op_kinds.hpp"
#include "commands/instr_gen/op_words.hpp"
#include "common/shape_math.hpp"

namespace npu::lower {
namespace {

constexpr const char* FORMAT = "fp16";
// No op command handles more channels per pixel than its channel field's unit allows.
constexpr int64_t MAX_UNIT_CHANNEL = 128;

// Bytes a region of `shape` holds at `element_bytes` each (nothing for an empty region).
int64_t region_bytes(const Shape& shape, int64_t element_bytes) {
    // Emptiness is tested first so that an empty region counts no bytes. A region {1, 4, 8} at 2
    // bytes each gives 64.
    return instr::op::is_empty_region(shape) ? 0 : checked_mul(count_at_least_one(shape), element_bytes);
}

}  // namespace

void copy(CommandRun& run, CopyForm& f, const Settings& s) {
    // Written back into the form so the caller can read where the command went.
    f.cmd_addr = run.next_cmd_addr();
    check_command_address("Copy", f.cmd_addr);
    check_dimensions("Copy", "shape", f.shape);
    instr::copy::CopyRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data_addr = f.data_addr;
    r.out_addr = f.out_addr;
    r.data_format = r.out_format = FORMAT;
    r.shape = f.shape;
    r.data_channel_bias_width = f.data_channel_bias_width;
    r.data_width_bias_width = f.data_width_bias_width;
    r.out_channel_bias_width = f.out_channel_bias_width;
    r.out_width_bias_width = f.out_width_bias_width;
    const instr::copy::CopyGeometry g = instr::copy::copy_geometry(r);
    instr::copy::CopyParams p;
    // The setting can lower the unit but not raise it past the limit: 64 stays 64, while 256
    // becomes 128.
    p.unit_channel = std::min(MAX_UNIT_CHANNEL, s.op_unit_channel);
    p.data_scale_bits = p.out_scale_bits = instr::op::scale_word(1.0);
    instr::copy::append_copy_cmds(run.stream(), r, g, p);
    instr::traffic::Traffic t;
    // Both sides move the same elements, so one count serves for read and write; gaps skipped by
    // the strides are not included.
    const int64_t bytes = region_bytes(f.shape, F16_SIZE);
    t.add_read(f.data_addr, bytes);
    t.add_write(f.out_addr, bytes);
    run.count(t);
}

void copy_blocks(CommandRun& run, const std::vector<ir::copy_plan::Block>& blocks, int64_t src, int64_t dst,
                 const Settings& s) {
    for (const ir::copy_plan::Block& b : blocks) {
        CopyForm f;
        f.shape = b.shape;
        f.data_channel_bias_width = b.data_channel;
        f.data_width_bias_width = b.data_width;
        f.out_channel_bias_width = b.out_channel;
        f.out_width_bias_width = b.out_width;
        // Plan offsets count elements and addresses count bytes: an offset of 100 fp16 elements
        // adds 200 bytes.
        f.data_addr = checked_add(src, checked_mul(b.src_offset, F16_SIZE));
        f.out_addr = checked_add(dst, checked_mul(b.dst_offset, F16_SIZE));
        copy(run, f, s);
    }
}

void copy_rows(CommandRun& run, const ir::copy_plan::Rows& rows, const ir::copy_plan::Block& preferred, int64_t src,
               int64_t dst, const Settings& s) {
    copy_blocks(run, ir::copy_plan::plan(rows, preferred), src, dst, s);
}

void copy_rows(CommandRun& run, const ir::copy_plan::Rows& rows, int64_t src, int64_t dst, const Settings& s) {
    // Without a preferred request, row_block derives one from the rows, and the planner handles it
    // like a given one.
    copy_rows(run, rows, ir::copy_plan::row_block(rows), src, dst, s);
}

void fp16_to_fp32(CommandRun& run, Fp16ToFp32Form& f) {
    f.cmd_addr = run.next_cmd_addr();
    check_command_address("Fp16ToFp32", f.cmd_addr);
    check_dimensions("Fp16ToFp32", "shape", f.shape);
    instr::ConversionRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data_addr = f.data_addr;
    r.out_addr = f.out_addr;
    // An empty shape must give length 0 here, as both the command and the traffic below use it.
    r.length = instr::op::is_empty_region(f.shape) ? 0 : count_at_least_one(f.shape);
    instr::build_f32_conversion(run.stream(), instr::F32Conversion::Fp16ToFp32, r);
    instr::traffic::Traffic t;
    t.add_read(r.data_addr, checked_mul(r.length, F16_SIZE));
    // The element count is the same on both sides but the width doubles: 1,000 elements read 2,000
    // bytes and write 4,000.
    t.add_write(r.out_addr, checked_mul(r.length, F32_SIZE));
    run.count(t);
}

void mcu(CommandRun& run, McuForm& f) {
    f.cmd_addr = run.next_cmd_addr();
    check_command_address("MCU", f.cmd_addr);
    instr::build_mcu_cmd(run.stream(), f.cmd_addr, f.mcu_struct_addr, f.mcu_type_id);
}

}  // namespace npu::lower
