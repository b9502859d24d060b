#include "op_dump.hpp"

#include "ir/debug_dump.hpp"

namespace npu::firstgen {
namespace {

using ir::hex;
using ir::padded;

std::string decimal(int64_t v, size_t width) { return padded(std::to_string(v), width); }
std::string hex8(int64_t v) { return padded(hex(v), 8); }

// One address line: three labelled hex fields, the second and third set off by five spaces.
std::string address_line(const char* first, int64_t a, const char* second, int64_t b, const char* third,
                         int64_t c) {
    return std::string(first) + "  0x" + hex8(a) + "     " + second + "  0x" + hex8(b) + "     " + third + "  0x" +
           hex8(c) + "\n";
}

}  // namespace

std::string render_op_dump(const OpDumpFields& f) {
    const std::string rule(72, '=');
    std::string out = rule + "\n";
    out += "name: " + decimal(f.index, 4) + " " + f.name + "\n";
    out += "type: " + decimal(f.type_id, 4) + " " + padded(f.type, 12) + " io_type: " + padded(f.io_type, 8) +
           " exe: " + padded(f.exe_info, 8) + " prepared: " + f.prepared + " res_mem: " + f.resident + "\n";
    out += "shape: " + padded(f.shape, 16) + " device: " + padded(f.device, 9) + " value: " + f.value + "\n";
    if (f.ref_op) out += "ref_op: " + f.ref_op->second + " " + std::to_string(f.ref_op->first) + "\n";
    ir::append_links_and_attributes(out, f.inputs, f.outputs, f.priv_attr, f.extra_info);
    out += address_line("cpu_offs:", f.cpu_offs, "common_offs:", f.common_offs, "npu_offs:", f.npu_offs);
    out += address_line("cpu_size:", f.cpu_size, "common_size:", f.common_size, "npu_size:", f.npu_size);
    out += "cpu_type:    " + decimal(f.cpu_type, 8) + "     tail_offset:  0x" + hex8(f.tail_cmd_offset) +
           "     next_npu:  0x" + hex8(f.next_cmd_offset) + "\n";
    out += "exp_offs:  0x" + hex8(f.patch_cmd_offset) + "     expand_size:  0x" + hex8(f.patch_cmd_size) + "\n";
    out += rule + "\n";
    return out;
}

}  // namespace npu::firstgen
