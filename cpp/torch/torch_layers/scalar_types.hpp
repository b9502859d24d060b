// torch's element types by their ScalarType codes, as torch spells each (torch.float8_e4m3fn),
// and those the NPU computes as torch does: the floating types it carries in its own 16-bit
// format (torch.float16, torch.float32, torch.float64), each value rounded to fp16 at most.
// torch.bfloat16 is none of them: its 8-bit fraction rounds every value more coarsely than
// fp16 holds it, which the NPU does not compute. Plain C++.
#pragma once

#include <cstdint>
#include <string>

namespace npu::torch_ops {

// torch's spelling of the element type of code `code` ("torch.int32"), or "torch element
// type <code>" for a code torch does not define.
inline std::string torch_type_name(int64_t code) {
    static const char* const NAMES[] = {
        "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64", "complex32", "complex64",
        "complex128", "bool", "qint8", "quint8", "qint32", "bfloat16", "quint4x2", "quint2x4", "bits1x8", "bits2x4",
        "bits4x2", "bits8", "bits16", "float8_e5m2", "float8_e4m3fn", "float8_e5m2fnuz", "float8_e4m3fnuz",
        "uint16", "uint32", "uint64", "uint1", "uint2", "uint3", "uint4", "uint5", "uint6", "uint7", "int1", "int2",
        "int3", "int4", "int5", "int6", "int7", "float8_e8m0fnu", "float4_e2m1fn_x2",
    };
    constexpr int64_t count = sizeof(NAMES) / sizeof(NAMES[0]);
    if (code >= 0 && code < count) return std::string("torch.") + NAMES[code];
    return "torch element type " + std::to_string(code);
}

// Whether the NPU computes data of torch's element type `code` as torch computes it.
inline bool npu_floating_type(int64_t code) { return code == 5 || code == 6 || code == 7; }

// The floating types the NPU computes, as the refusals name them.
inline const char* npu_floating_types() { return "torch.float16, torch.float32 or torch.float64"; }

}  // namespace npu::torch_ops
