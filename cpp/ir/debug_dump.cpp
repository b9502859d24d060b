/*
 * Builds the text of an operator's dump and of a constant value. render_dump writes the fields
 * between two rules of 72 signs and takes the neighbour, attribute and extra lines from
 * append_links_and_attributes, which can also be called alone. Widths are minimums, so a long text
 * pushes the rest of its line to the right. listed_value_text visits the typed buffer, and
 * append_items recurses through its dimensions.
 */
#include "debug_dump.hpp"

#include <cinttypes>
#include <cstdio>

#include "common/number_text.hpp"

namespace npu::ir {

std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string hex(int64_t v) {
    // The longest result is a sign, 16 digits and the closing zero, 18 bytes.
    char buf[24];
    // Negated as unsigned, since the lowest int64 has no positive counterpart: it prints as
    // -8000000000000000. An address left at -1 shows as 0x-1 in a dump.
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
    // Without attribute words or extra information the line is left out, while the input and
    // output headings stay even with no neighbours.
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

namespace {

// One element as the host shows it, after the value's element type.
template <class T>
std::string element_text(T v, ElementType type) {
    // Chosen by the element type and not by T, because a buffer may be wider than its type: a Bool
    // kept in bytes must print True, not 1.
    switch (type) {
    case ElementType::Bool: return v != T(0) ? "True" : "False";
    case ElementType::Float16:
    case ElementType::Float32:
    case ElementType::Float64: return host_float_text(static_cast<double>(v));
    default: return std::to_string(static_cast<int64_t>(v));
    }
}

// The items from `at` along the dimensions from `axis` on, each item `stride` elements.
template <class T>
void append_items(std::string& out, const Values<T>& v, ElementType type, const Bulk::Dims& dims, size_t axis,
                  size_t at, size_t count) {
    size_t stride = 1;
    // Elements under one item of this axis: dims 2, 3, 4 give 12 at axis 0, 4 at axis 1 and 1 at
    // axis 2.
    for (size_t d = axis + 1; d < dims.size(); ++d) stride *= static_cast<size_t>(dims[d]);
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        if (axis + 1 == dims.size()) {
            out += element_text(v[at + i], type);
            continue;
        }
        out += "[";
        append_items(out, v, type, dims, axis + 1, at + i * stride, static_cast<size_t>(dims[axis + 1]));
        out += "]";
    }
}

}  // namespace

std::string listed_value_text(const Bulk& value, size_t shown) {
    return value.visit([&](const auto& v) {
        const Bulk::Dims& dims = value.dims();
        // With no dimensions there is no dims[0] to read, so this case is settled first.
        if (dims.empty()) return v.size() ? element_text(v[0], value.element_type()) : std::string("[]");
        const auto first = static_cast<size_t>(dims[0]);
        const bool cut = first > shown;
        std::string out = "[";
        // The limit holds for the first dimension alone; nested lists are written whole.
        append_items(out, v, value.element_type(), dims, 0, 0, cut ? shown : first);
        return out + (cut ? ", '...']" : "]");
    });
}

}  // namespace npu::ir
