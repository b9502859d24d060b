// The parcel: the head (the contents and sizes every driver without MCU content gives,
// driver_passes/bind_parcel_head.cpp) and the Parcel.
#include "common/parcel_keys.hpp"
#include "bind_module_names.hpp"
#include "pipeline/driver_passes/bind_parcel_head.hpp"
#include "bind_passes.hpp"

namespace npu::graphdef_driver {

py::object build_parcel(Compile& c) {
    py::dict leading;
    leading[parcel::VERSION] = name("VERSION");
    leading[parcel::PB_MD5] = c.driver().attr("_pb_md5");
    leading[parcel::DEBUG_INFO_ENABLE] = c.host_settings().debug_info_enable;
    Planner planner = c.planner();
    // a compile that keeps no graph for its host lets each constant's codes go once written
    py::dict info = driver::parcel_head(leading, c.op_list(), planner, c.settings().model_info,
                                        c.host_settings().npu_unit, !c.keeps_graph());
    return name("Parcel")(info, to_host_list(input_operators(c)), to_host_list(output_operators(c)));
}

}  // namespace npu::graphdef_driver
