// The "NPUB" binary model image: a 56-byte header of the magic and 13 little-endian
// 32-bit fields, then the model information and the MCU, command and weight sections,
// each padded with zero bytes to a multiple of 8. Plain C++ over byte strings.
#pragma once

#include <cstdint>
#include <string>

namespace npu::pack {

constexpr int64_t HEADER_BYTES = 56;

// `length` rounded up to the next multiple of 8: a section's size in the image.
constexpr int64_t padded_size(int64_t length) { return (length + 7) / 8 * 8; }
// `content` followed by zero bytes up to the next multiple of 8.
std::string padded_to_8(const std::string& content);

// What the header and the sections are built from; the contents are already padded.
struct RawImage {
    std::string model_info;  // model information, its terminating zero byte and padding
    int64_t model_info_size = 0;  // length before padding, terminating zero included
    std::string mcu_content, cmd_content, weight_content;
    int64_t tmp_size = 0, data_size = 0, input_size = 0, output_size = 0, states_size = 0;
};

// The header fields in file order after the magic.
struct ImageHeader {
    int64_t total_bin_size, model_info_size, ops_offset, ops_size, cmd_offset, cmd_size, weight_offset,
        weight_size, tmp_size, data_size, input_size, output_size, states_size;
};

// The byte lengths of the padded model information and sections.
struct SectionSizes {
    int64_t model_info = 0, mcu = 0, cmd = 0, weight = 0;
};

ImageHeader image_header(const RawImage& raw);
// The header of an image whose contents have `sizes`; `fields` gives the other values.
ImageHeader image_header(const RawImage& fields, const SectionSizes& sizes);

// The magic and the header fields; a value outside 0 .. 2^32-1 fails with an overflow
// error. The model information and the sections follow it in the file.
std::string header_bytes(const ImageHeader& h);

// The whole file: header, model information, MCU, command and weight sections.
std::string image_bytes(const RawImage& raw);

}  // namespace npu::pack
