// get_cmd_para: the native configuration record from Config, read afresh at each call.
#include "bind_cmd_para.hpp"

#include "bind_records.hpp"

namespace npu::native {

namespace {

struct UnitSizes {
    const char* name;
    uint32_t col, row, maclaurin, second_axi_sram;
};

constexpr UnitSizes UNIT_SIZES[] = {
    {"NPU16", 16, 16, 16, 0},
    {"NPU32", 32, 32, 64, 0},
    {"NPU64", 64, 64, 64, 32768},
};

constexpr const char* COMPRESS_TYPES[] = {"LINEAR", "TRIANGLE", "GAUSSIAN"};  // by their codes

bool truth(const py::object& value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

py::object get_cmd_para() {
    const HostTypes& types = host_types();
    py::object cfg = config();
    const py::object unit = cfg.attr("NPU_UNIT");
    const UnitSizes* sizes = nullptr;
    for (const UnitSizes& u : UNIT_SIZES)
        if (unit.equal(py::str(u.name))) {
            sizes = &u;
            break;
        }
    if (!sizes) fail("[ERROR] The options for the NPU_UNIT parameter in the Config file are [NPU16, NPU32, NPU64].");
    py::object unit_size = types.record("CmdNpuUnitSize")(sizes->col, sizes->row, sizes->maclaurin, sizes->second_axi_sram);

    const int secure_enable = truth(cfg.attr("SECURE_ENABLE")) ? 1 : 0;
    py::object compress_quant_bits = truth(cfg.attr("COMPRESS_ENABLE")) ? cfg.attr("COMPRESS_QUANT_BITS") : py::int_(0);
    py::object float16_exp_bits = truth(cfg.attr("FLOAT16_ENABLE")) ? cfg.attr("FLOAT16_EXP_BITS") : py::int_(0);
    // Equality tests, as the library's variants need: only True/1 asks for a fixed cache,
    // and only the MPW variant (NRE False/0) gets one.
    const int fix_cache =
        py::object(cfg.attr("FIX_CACHE")).equal(py::bool_(true)) && py::object(cfg.attr("NRE")).equal(py::bool_(false))
            ? 1
            : 0;
    const py::object type_name = cfg.attr("COMPRESS_TYPE");
    int compress_type = LINEAR;
    for (int code = 0; code < 3; ++code)
        if (type_name.equal(py::str(COMPRESS_TYPES[code]))) {
            compress_type = code;
            break;
        }
    py::object quant_block_size = cfg.attr("QUANT_BLOCK_SIZE");
    py::object space_optimize = cfg.attr("SPACE_OPTIMIZATION");
    return types.record("CmdConfig")(unit_size, secure_enable, compress_quant_bits, compress_type, quant_block_size,
                                     float16_exp_bits, fix_cache, space_optimize);
}

}  // namespace npu::native
