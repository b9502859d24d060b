/*
 * Reads the compile's settings from the host's Config and keeps a loaded graph's results as
 * attributes of the driver object. An interface held by the driver takes precedence over the
 * configured input and output operators, both at construction and when publish stores a new load.
 * The graph accessors read the driver each time, so they follow whatever was stored last.
 */
#include "bind_compile.hpp"

#include "bind_module_names.hpp"

namespace npu::graphdef_driver {
// ---- the compile ----------------------------------------------------------------------

Compile::Compile(py::object driver) : CompileFrame(std::move(driver)) {
    py::object config = name("Config");
    auto setting = [&](const char* n) { return config.attr(n); };
    host_.config_dir = setting("CONFIG_DIR");
    host_.model_file = setting("MODEL_FILE");
    host_.input_ops = setting("INPUT_OPS");
    host_.output_ops = setting("OUTPUT_OPS");
    host_.in_feats_file = setting("IN_FEATS_FILE");
    host_.debug_info_enable = setting("DEBUG_INFO_ENABLE");
    host_.npu_unit = setting("NPU_UNIT");
    load_ = LoadSettings::read(config);
    settings_ = driver::read_settings(config);
    // Runs last because it needs settings_ and overwrites the operator names just read from
    // Config.
    use_interface(py::getattr(driver_, "_interface", py::none()));
}

void Compile::use_interface(py::handle interface) {
    // Without a resulting interface, the names already in host_ stay.
    if (std::optional<driver::HostInterface> io = driver::use_interface(interface, settings_)) {
        host_.input_ops = io->inputs;
        host_.output_ops = io->outputs;
    }
}

std::string Compile::model_path() const {
    return str_of(name("os").attr("path").attr("join")(host_.config_dir, host_.model_file));
}

py::object Compile::graph_def() const { return driver_.attr("graph_def"); }
py::object Compile::sorted_input_names() const { return driver_.attr("sorted_input_name"); }

void Compile::publish(const LoadedGraph& loaded, bool with_md5) {
    py::setattr(driver_, "graph_def", loaded.graph_def);
    py::setattr(driver_, "sorted_input_name", loaded.input_order);
    // When with_md5 is false, any _pb_md5 already on the driver is left as it was.
    if (with_md5) py::setattr(driver_, "_pb_md5", loaded.md5);
    // the rest of the compile, and every later entry of the driver, compiles by the
    // interface the load found
    py::setattr(driver_, "_interface", loaded.interface);
    use_interface(loaded.interface);
}

// Replaces the graph alone; the input order and interface from the last publish remain.
void Compile::hold_graph(py::object graph_def) { py::setattr(driver_, "graph_def", std::move(graph_def)); }

void Compile::renew_services() {
    make_services(driver_);
    fill_compile_context(name("Config"), "v120");
}

void make_services(py::handle driver) {
    driver::renew_services(driver, name("ReferenceTracker"), name("DependencyTracker"), name("MemoryPlanner"));
}

}  // namespace npu::graphdef_driver
