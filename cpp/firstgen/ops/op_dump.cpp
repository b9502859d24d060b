/*
 * Turns an operator into a framed block of text for reading in dumps. Operator::text_form gathers
 * everything into an OpDumpFields, resolving neighbours to positions and names and values to text,
 * and render_op_dump then lays the fields out without touching an operator or a service. A new
 * item therefore needs a field, a line that fills it and a line that prints it.
 */
#include "op_dump.hpp"

#include "common/shape_math.hpp"
#include "ir/debug_dump.hpp"
#include "op_services.hpp"
#include "operator.hpp"

namespace npu::firstgen {
namespace {

using ir::hex;
using ir::padded;

std::string decimal(int64_t v, size_t width) { return padded(std::to_string(v), width); }
std::string hex8(int64_t v) { return padded(hex(v), 8); }

// One address line: three labelled hex fields, the second and third set off by five spaces.
std::string address_line(const char* first, int64_t a, const char* second, int64_t b, const char* third,
                         int64_t c) {
    // The text ends in its own newline, so the renderer can append the offsets line and the sizes
    // line one after the other.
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
    // The name is printed before the position, the reverse of the pair's order: {12, "conv"} reads
    // "ref_op: conv 12". An operator without an alias target gets no line at all.
    if (f.ref_op) out += "ref_op: " + f.ref_op->second + " " + std::to_string(f.ref_op->first) + "\n";
    ir::append_links_and_attributes(out, f.inputs, f.outputs, f.priv_attr, f.extra_info);
    out += address_line("cpu_offs:", f.cpu_offs, "common_offs:", f.common_offs, "npu_offs:", f.npu_offs);
    out += address_line("cpu_size:", f.cpu_size, "common_size:", f.common_size, "npu_size:", f.npu_size);
    out += "cpu_type:    " + decimal(f.cpu_type, 8) + "     tail_offset:  0x" + hex8(f.tail_cmd_offset) +
           "     next_npu:  0x" + hex8(f.next_cmd_offset) + "\n";
    // These two labels carry the patch command's offset and size under other words, so search a
    // dump for exp_offs and expand_size.
    out += "exp_offs:  0x" + hex8(f.patch_cmd_offset) + "     expand_size:  0x" + hex8(f.patch_cmd_size) + "\n";
    out += rule + "\n";
    return out;
}

namespace {

// Keeps the order and any repeats of the link list, so an operator that feeds the same input twice
// shows it twice. Each pointer is dereferenced and must not be null.
std::vector<Neighbour> neighbours(const std::vector<Operator*>& ops) {
    std::vector<Neighbour> out;
    for (Operator* op : ops) out.emplace_back(index_in_order(*op), op->name_);
    return out;
}

// None, the buffer as the host lists it, or a host value the host shows.
std::string value_text(const ir::ValueSlot& value) {
    // None is tested first, so the host is asked only about a value that exists and is not held as
    // a buffer.
    if (value.is_none()) return "None";
    if (const ir::Bulk* bulk = value.get()) return ir::listed_value_text(*bulk);
    return op_services().host_value_text(value);
}

}  // namespace

std::string Operator::text_form() {
    OpDumpFields f;
    f.index = index_in_order(*this);
    f.name = name_;
    f.type_id = type_id_;
    f.type = type_;
    f.io_type = io_type_;
    f.exe_info = exe_info_;
    f.prepared = is_content_prepared_ ? "True" : "False";
    f.resident = is_resident_ ? "True" : "False";
    // A missing shape prints as None, while an empty one still goes through list_text, which keeps
    // unknown and scalar shapes apart.
    f.shape = shape_ ? list_text(*shape_) : "None";
    f.device = device_;
    f.value = value_text(value_state.value());
    if (Operator* target = ref_op()) f.ref_op = Neighbour{index_in_order(*target), target->name_};
    f.inputs = neighbours(inputs());
    f.outputs = neighbours(outputs());
    f.priv_attr = priv_attr_;
    f.extra_info = extra_info_;
    const AddrPara& a = addr_para_;
    f.cpu_offs = a.cpu_offs;
    f.common_offs = a.common_offs;
    f.npu_offs = a.npu_offs;
    f.cpu_size = a.cpu_size;
    f.common_size = a.common_size;
    f.npu_size = a.npu_size;
    f.cpu_type = a.cpu_type;
    f.tail_cmd_offset = tail_cmd_offset_;
    f.next_cmd_offset = next_cmd_offset_;
    f.patch_cmd_offset = patch_cmd_offset_;
    f.patch_cmd_size = patch_cmd_size_;
    return render_op_dump(f);
}

}  // namespace npu::firstgen
