/*
 * Turns a RawImage into the bytes of the image file. The header computation lays the sections end
 * to end behind the header and derives each offset from the sizes before it; the fields are then
 * written in a fixed order and the contents appended in the order the offsets assume. A change to
 * the section order or the field list therefore has to be made in all of these steps together.
 */
#include "image_layout.hpp"

#include "common/errors.hpp"

namespace npu::pack {
namespace {

void append_u32(std::string& out, int64_t value, const char* field) {
    // The check comes before the narrowing cast, which would otherwise wrap: 0x100000000 would be
    // written as 0.
    if (value < 0 || value > 0xFFFFFFFFLL)
        fail_overflow(std::string("[ERROR] image header field ") + field + " = " + std::to_string(value) +
                      " does not fit in 32 bits");
    const auto v = static_cast<uint32_t>(value);
    // Low byte first, whatever the host's byte order: 0x1234 becomes 34 12 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string padded_to_8(const std::string& content) {
    std::string out = content;
    // 13 bytes grow to 16, while 16 bytes and an empty string keep their length.
    out.resize(static_cast<size_t>(padded_size(static_cast<int64_t>(content.size()))), '\0');
    return out;
}

ImageHeader image_header(const RawImage& raw) {
    const auto size = [](const std::string& content) { return static_cast<int64_t>(content.size()); };
    return image_header(raw, {size(raw.model_info), size(raw.mcu_content), size(raw.cmd_content),
                              size(raw.weight_content)});
}

ImageHeader image_header(const RawImage& fields, const SectionSizes& sizes) {
    ImageHeader h{};
    // Model information of 24 padded bytes puts the MCU section at 80; with 16 bytes of MCU
    // content the commands start at 96.
    const int64_t head_size = sizes.model_info + HEADER_BYTES;
    h.ops_size = sizes.mcu;
    h.cmd_size = sizes.cmd;
    h.weight_size = sizes.weight;
    // This is the unpadded length, whereas the offsets above use the padded sizes.model_info.
    h.model_info_size = fields.model_info_size;
    h.ops_offset = head_size;
    h.cmd_offset = h.ops_offset + h.ops_size;
    h.weight_offset = h.cmd_offset + h.cmd_size;
    h.total_bin_size = head_size + h.ops_size + h.cmd_size + h.weight_size;
    h.tmp_size = fields.tmp_size;
    h.data_size = fields.data_size;
    h.input_size = fields.input_size;
    h.output_size = fields.output_size;
    h.states_size = fields.states_size;
    return h;
}

std::string header_bytes(const ImageHeader& h) {
    std::string out = "NPUB";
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
    return out;
}

std::string image_bytes(const RawImage& raw) {
    const ImageHeader h = image_header(raw);
    std::string out = header_bytes(h);
    // The total includes the header already in `out`, so the appends below need no further
    // allocation.
    out.reserve(static_cast<size_t>(h.total_bin_size > 0 ? h.total_bin_size : 0));
    out += raw.model_info;
    out += raw.mcu_content;
    out += raw.cmd_content;
    out += raw.weight_content;
    return out;
}

}  // namespace npu::pack
