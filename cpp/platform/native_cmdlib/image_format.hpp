// The stand-in library's image format: command kinds, the header word, the statuses
// of its refusals and its limits. npu_compiler/platform/native_image.py decodes it.
#pragma once

#include <cstdint>

namespace npu::native_image {

// Command kinds, the header word's bits 24-29.
enum Kind : uint32_t {
    KIND_MATMUL = 1,
    KIND_MATMUL_ADD,
    KIND_ADD,
    KIND_SUB,
    KIND_MUL,
    KIND_MACLAURIN,
    KIND_CONV2D,
    KIND_CONV2D_ADD,
    KIND_DEPTHWISE_CONV2D,
    KIND_DEPTHWISE_CONV2D_ADD,
    KIND_POOL,
    KIND_SUMALL,
    KIND_SUM,
    KIND_MEAN,
    KIND_MAX,
    KIND_MIN,
    KIND_MATRIX_COPY,
    KIND_ADDSCALAR,
    KIND_SUBSCALAR,
    KIND_SQUARE,
    KIND_MULSCALAR,
    KIND_DIVSCALAR,
    KIND_VECTOR_COPY,
    KIND_ONE_MAX,
    KIND_ONE_MIN,
    KIND_TRANSPOSE,
    KIND_ONEMULTIPLIER,
    KIND_ARITH_BY_CONV,
    KIND_BROADCAST,
    KIND_SLICE,
    KIND_MCU,
    KIND_FIRMWARE,
};

// Header word: bits 0-23 the command's word count (header and next word included),
// bits 24-29 its kind, bit 31 the append flag of the call. The next word follows.
constexpr uint32_t WORD_COUNT_MASK = 0x00FFFFFFu;
constexpr int KIND_SHIFT = 24;
constexpr uint32_t APPEND_BIT = 0x80000000u;
constexpr int32_t NO_NEXT_COMMAND = -1;

inline uint32_t header_word(Kind kind, uint32_t words, bool append) {
    return (words & WORD_COUNT_MASK) | (static_cast<uint32_t>(kind) << KIND_SHIFT) | (append ? APPEND_BIT : 0u);
}

// Offsets of the NPU area end below this many bytes (one address space).
constexpr int64_t NPU_AREA_CAP = 0x10000000;
// Firmware blocks: public (id 0) and private images.
constexpr int32_t PUBLIC_FIRMWARE_BYTES = 256;
constexpr int32_t PRIVATE_FIRMWARE_BYTES = 128;
// Largest column factor of one reduction step.
constexpr int64_t MAX_COLUMN_FACTOR = 124;
// Largest rank of a tensor record and of an operator record's shape.
constexpr int32_t MAX_RANK = 16;
// Largest input count of an operator record.
constexpr int32_t MAX_RECORD_INPUTS = 4096;
// The directory every firmware call names ends so.
constexpr const char* FIRMWARE_DIR_SUFFIX = "gen_cmd/fw/";

// Negative statuses. A refused call writes nothing.
enum Status : int32_t {
    STATUS_OK = 0,
    STATUS_BAD_ARGUMENT = -1,        // null pointer, negative extent, unknown flag or mode
    STATUS_BAD_EXPONENT_WIDTH = -2,  // conversions: an exponent width other than 5
    STATUS_NOT_AVAILABLE = -3,       // an entry point without an effect (Patch)
    STATUS_NO_IMAGE = -4,            // no image started by Init
    STATUS_OUT_OF_AREA = -5,         // an offset not word-aligned or beyond NPU_AREA_CAP
    STATUS_OVERLAP = -6,             // a write over earlier content
    STATUS_EXTENTS = -7,             // operands whose extents disagree with the command
    STATUS_FIT_NOT_HELD = -8,        // a fit sent with zero arrays for a set not held
    STATUS_FILE = -9,                // a file of Flush that cannot be written
    STATUS_FIRMWARE_DIR = -10,       // a firmware directory not ending in FIRMWARE_DIR_SUFFIX
};

}  // namespace npu::native_image
