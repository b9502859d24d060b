#include "image_layout.hpp"

#include "common/errors.hpp"

namespace npu::pack {
namespace {

void append_u32(std::string& out, int64_t value, const char* field) {
    if (value < 0 || value > 0xFFFFFFFFLL)
        fail_overflow(std::string("[ERROR] image header field ") + field + " = " + std::to_string(value) +
                      " does not fit in 32 bits");
    const auto v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string padded_to_8(const std::string& content) {
    std::string out = content;
    out.resize((content.size() + 7) / 8 * 8, '\0');
    return out;
}

ImageHeader image_header(const RawImage& raw) {
    ImageHeader h{};
    const int64_t head_size = static_cast<int64_t>(raw.model_info.size()) + HEADER_BYTES;
    h.ops_size = static_cast<int64_t>(raw.mcu_content.size());
    h.cmd_size = static_cast<int64_t>(raw.cmd_content.size());
    h.weight_size = static_cast<int64_t>(raw.weight_content.size());
    h.model_info_size = raw.model_info_size;
    h.ops_offset = head_size;
    h.cmd_offset = h.ops_offset + h.ops_size;
    h.weight_offset = h.cmd_offset + h.cmd_size;
    h.total_bin_size = head_size + h.ops_size + h.cmd_size + h.weight_size;
    h.tmp_size = raw.tmp_size;
    h.data_size = raw.data_size;
    h.input_size = raw.input_size;
    h.output_size = raw.output_size;
    h.states_size = raw.states_size;
    return h;
}

std::string image_bytes(const RawImage& raw) {
    const ImageHeader h = image_header(raw);
    std::string out = "NPUB";
    out.reserve(static_cast<size_t>(h.total_bin_size > 0 ? h.total_bin_size : 0));
    append_u32(out, h.total_bin_size, "total_bin_size");
    append_u32(out, h.model_info_size, "model_info_size");
    append_u32(out, h.ops_offset, "ops_offset");
    append_u32(out, h.ops_size, "ops_size");
    append_u32(out, h.cmd_offset, "cmd_offset");
    append_u32(out, h.cmd_size, "cmd_size");
    append_u32(out, h.weight_offset, "weight_offset");
    append_u32(out, h.weight_size, "weight_size");
    append_u32(out, h.tmp_size, "tmp_size");
    append_u32(out, h.data_size, "data_size");
    append_u32(out, h.input_size, "input_size");
    append_u32(out, h.output_size, "output_size");
    append_u32(out, h.states_size, "states_size");
    out += raw.model_info;
    out += raw.mcu_content;
    out += raw.cmd_content;
    out += raw.weight_content;
    return out;
}

}  // namespace npu::pack
