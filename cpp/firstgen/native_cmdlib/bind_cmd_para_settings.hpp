// CmdParaSettings from Config as it stands. A compile driver reads them once at its entry
// (into the first generation's CompileSettings), get_cmd_para when a host calls it outside
// a compile. Host edge, header-only: every module that reads them compiles this.
#pragma once

#include "cmd_para_settings.hpp"
#include "host/python_host.hpp"
#include "lowering/bind_context.hpp"

namespace npu::native {

namespace cmd_para_host {

// A value as a 32-bit field of a ctypes record takes it: its integer (an int, or any object
// with __index__), its low 32 bits kept; a TypeError for anything else.
inline int32_t field_int32(const py::object& value) {
    const unsigned long bits = PyLong_AsUnsignedLongMask(value.ptr());
    if (bits == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

}  // namespace cmd_para_host

// Every setting is read first, in the order below (a companion setting only when its switch
// is on, NRE only for a fixed cache), then the numbers are converted in the record's field
// order, so that a refusal is the one the record itself would raise.
inline CmdParaSettings cmd_para_settings_from_config() {
    using lower::context_host::truth;
    const py::object cfg = config();
    CmdParaSettings s;
    const py::object unit = cfg.attr("NPU_UNIT");
    const UnitSizes* sizes = nullptr;
    for (const UnitSizes& u : UNIT_SIZES)
        if (unit.equal(py::str(u.name))) {
            sizes = &u;
            break;
        }
    if (!sizes) fail("[ERROR] The options for the NPU_UNIT parameter in the Config file are [NPU16, NPU32, NPU64].");
    s.unit = *sizes;
    s.secure_enable = truth(cfg.attr("SECURE_ENABLE")) ? 1 : 0;
    const py::object compress_quant_bits = truth(cfg.attr("COMPRESS_ENABLE")) ? cfg.attr("COMPRESS_QUANT_BITS") : py::int_(0);
    const py::object float16_exp_bits = truth(cfg.attr("FLOAT16_ENABLE")) ? cfg.attr("FLOAT16_EXP_BITS") : py::int_(0);
    // Equality tests, as the library's variants need: only True/1 asks for a fixed cache,
    // and only the MPW variant (NRE False/0) gets one.
    s.fix_cache =
        py::object(cfg.attr("FIX_CACHE")).equal(py::bool_(true)) && py::object(cfg.attr("NRE")).equal(py::bool_(false))
            ? 1
            : 0;
    const py::object type_name = cfg.attr("COMPRESS_TYPE");
    for (int32_t code = 0; code < 3; ++code)
        if (type_name.equal(py::str(COMPRESS_TYPES[code]))) {
            s.compress_type = code;
            break;
        }
    const py::object quant_block_size = cfg.attr("QUANT_BLOCK_SIZE");
    const py::object space_optimize = cfg.attr("SPACE_OPTIMIZATION");
    s.compress_quant_bits = cmd_para_host::field_int32(compress_quant_bits);
    s.quant_block_size = cmd_para_host::field_int32(quant_block_size);
    s.float16_exp_bits = cmd_para_host::field_int32(float16_exp_bits);
    s.space_optimize = cmd_para_host::field_int32(space_optimize);
    return s;
}

}  // namespace npu::native
