#include "bind_compile.hpp"

#include "bind_module_names.hpp"

namespace npu::compile_driver {

Compile::Compile(py::object driver) : CompileFrame(std::move(driver)) {
    py::object config = name("Config");
    // A setting a host's Config may lack reads as its default.
    auto setting = [&](const char* n, py::object fallback = py::none()) { return py::getattr(config, n, fallback); };
    host_.input_ops = setting("INPUT_OPS", py::dict());
    host_.output_ops = setting("OUTPUT_OPS", py::list());
    host_.pb_md5 = setting("PB_MD5", py::str(""));
    host_.compress_enable = setting("COMPRESS_ENABLE", py::bool_(false));
    host_.debug_info_enable = setting("DEBUG_INFO_ENABLE", py::bool_(false));
    host_.npu_unit = setting("NPU_UNIT");
    host_.in_feats_file = setting("IN_FEATS_FILE");
    host_.graph_def = setting("GRAPH_DEF");
    static_cast<passes::Settings&>(settings_) = driver::read_settings(config);
    settings_.sorted_input_names = driver::texts(setting("SORTED_INPUT_OPS"));
    // A graph the host loaded for this driver gives what PB_MD5, GRAPH_DEF and (unless
    // set) SORTED_INPUT_OPS give otherwise, and the model's interface: the inputs and
    // outputs the compile takes in place of INPUT_OPS and OUTPUT_OPS.
    py::object loaded = py::getattr(driver_, "_loaded_graph", py::none());
    if (!loaded.is_none()) {
        host_.pb_md5 = loaded.attr("md5");
        // a host's GraphDef message is taken by its bytes
        host_.graph_def = import("npu_compiler.platform.graphdef_support").attr("graph_records")(loaded.attr("graph_def"));
        if (settings_.sorted_input_names.empty()) settings_.sorted_input_names = driver::texts(loaded.attr("input_order"));
        if (std::optional<driver::HostInterface> io =
                driver::use_interface(py::getattr(loaded, "interface", py::none()), settings_)) {
            host_.input_ops = io->inputs;
            host_.output_ops = io->outputs;
        }
    }
    settings_.fp32_in = driver::texts(setting("FP32_IN_OPS"));
    settings_.fp16_out = driver::texts(setting("FP16_OUT_OPS"));
    settings_.debug_time_ops = driver::texts(setting("DEBUG_TIME_OPS"));
    settings_.dump_ops_time = truthy(setting("DUMP_OPS_TIME"));
}

void Compile::hold_graph(py::object graph_def) {
    py::setattr(driver_.attr("_loaded_graph"), "graph_def", graph_def);
    nodes_ = graph_def.attr("node");
    host_.graph_def = std::move(graph_def);
}

py::object Compile::firmware_registry() const { return driver_.attr("_firmware_registry"); }
py::object Compile::timeline() const { return driver_.attr("_timeline"); }

}  // namespace npu::compile_driver
