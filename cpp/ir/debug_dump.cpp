#include "debug_dump.hpp"

#include <cinttypes>
#include <cstdio>

namespace npu::ir {

std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string hex(int64_t v) {
    char buf[24];
    const uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::snprintf(buf, sizeof buf, "%s%" PRIx64, v < 0 ? "-" : "", magnitude);
    return buf;
}

namespace {

std::string decimal(int64_t v) { return std::to_string(v); }

void neighbour_lines(std::string& out, const std::vector<std::pair<int64_t, std::string>>& ops) {
    for (const auto& [uid, name] : ops) out += "      " + padded(decimal(uid), 4) + " " + name + "\n";
}

}  // namespace

void append_links_and_attributes(std::string& out, const std::vector<std::pair<int64_t, std::string>>& inputs,
                                 const std::vector<std::pair<int64_t, std::string>>& outputs,
                                 const std::vector<int64_t>& priv_attr, const std::string& extra_info) {
    out += "input:\n";
    neighbour_lines(out, inputs);
    out += "output:\n";
    neighbour_lines(out, outputs);
    if (!priv_attr.empty()) {
        out += "attr: ";
        for (int64_t a : priv_attr) out += "0x" + hex(a) + ", ";
        out += "\n";
    }
    if (!extra_info.empty()) out += "extra_info: " + extra_info + "\n";
}

std::string render_dump(const DumpFields& f) {
    const std::string rule(72, '=');
    std::string out = rule + "\n";
    out += "name: " + padded(decimal(f.uid), 4) + " " + f.name + "  ref_mode: " + decimal(f.ref_mode) + "\n";
    out += "type:  " + padded(f.type, 12) + " io_type: " + padded(f.io_type, 9) + " prepared: " + f.prepared +
           " res_mem: " + f.resident + "\n";
    out += "shape: " + padded(f.shape, 12) + " device: " + padded(f.device, 9) + " value: " + f.value + "\n";
    append_links_and_attributes(out, f.inputs, f.outputs, f.priv_attr, f.extra_info);
    out += "data_addr:    0x" + padded(hex(f.data_addr), 8) + "     tmp_addr:  0x" + padded(hex(f.tmp_addr), 8) +
           "     cmd_addr:  0x" + padded(hex(f.cmd_addr), 8) + "\n";
    out += "data_size:    0x" + padded(hex(f.data_size), 8) + "     tmp_size:  0x" + padded(hex(f.tmp_size), 8) +
           "     cmd_size:  0x" + padded(hex(f.cmd_size), 8) + "\n";
    out += "weights_num:  0x" + padded(hex(f.weights_num), 8) + "     flops:  0x" + padded(hex(f.flops), 8) + "\n";
    out += rule + "\n";
    return out;
}

}  // namespace npu::ir
