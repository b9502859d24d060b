// get_cmd_para: the native configuration record, from the settings of the compile running
// now, or from Config as it stands when a host calls it outside a compile.
#include "bind_cmd_para.hpp"

#include "bind_cmd_para_settings.hpp"
#include "bind_records.hpp"
#include "bind_compile_settings.hpp"

namespace npu::native {

namespace {

py::object cmd_para_record(const CmdParaSettings& s) {
    const HostTypes& types = host_types();
    const UnitSizes& u = s.unit;
    py::object unit_size = types.record("CmdNpuUnitSize")(u.col, u.row, u.maclaurin, u.second_axi_sram);
    return types.record("CmdConfig")(unit_size, s.secure_enable, s.compress_quant_bits, s.compress_type,
                                     s.quant_block_size, s.float16_exp_bits, s.fix_cache, s.space_optimize);
}

// The settings of the compile running now, if any (this module owns their slot).
const firstgen::CompileSettings* running_compile() { return firstgen::compile_settings_slot().current(); }

}  // namespace

py::object get_cmd_para() {
    const firstgen::CompileSettings* compile = running_compile();
    return cmd_para_record(compile ? compile->cmd_para.get() : cmd_para_settings_from_config());
}

}  // namespace npu::native
