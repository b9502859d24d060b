// One compile: its settings, read once at the entry, and the driver's fields and service
// objects that the passes work on. The fields stay the driver's (the host reads them);
// a pass that replaces one publishes the new value on the driver at once, so an error
// leaves the driver as the failing step left it.
#pragma once

#include <string>

#include "host/python_host.hpp"
#include "compile_settings.hpp"
#include "bind_loader.hpp"
#include "pipeline/driver_passes/stage_clock.hpp"
#include "pipeline/driver_passes/bind_compile_frame.hpp"

namespace npu::graphdef_driver {

using namespace driver::frame;

// The settings that go unchanged to host functions (the Q search, the parcel head),
// read at the entry with the others; the loader's own are LoadSettings (loader.hpp).
struct HostSettings {
    py::object config_dir;         // CONFIG_DIR
    py::object model_file;         // MODEL_FILE
    py::object input_ops;          // INPUT_OPS: input name -> shape
    py::object output_ops;         // OUTPUT_OPS
    py::object in_feats_file;      // IN_FEATS_FILE
    py::object debug_info_enable;  // DEBUG_INFO_ENABLE
    py::object npu_unit;           // NPU_UNIT
};

// The operator list, the service objects and the settings are the shared frame's.
class Compile : public driver::CompileFrame<CompileSettings, HostSettings> {
public:
    // Reads every setting of the compile.
    explicit Compile(py::object driver);

    const LoadSettings& load_settings() const { return load_; }
    std::string model_path() const;  // CONFIG_DIR joined with MODEL_FILE

    // The graph the host loaded for this compile (a LoadedGraph), None when the compile
    // loads the model file itself.
    py::handle given_graph() const { return given_graph_; }
    void give_graph(py::object loaded) { given_graph_ = std::move(loaded); }
    // The entry's map of placeholder shapes, ahead of INPUT_OPS.
    py::handle input_data() const { return input_data_; }
    void give_input_data(py::object input_data) { input_data_ = std::move(input_data); }

    // ---- the driver's own fields
    py::object graph_def() const;
    py::object sorted_input_names() const;
    // Publishes a loaded graph as the driver's graph_def, sorted_input_name, _interface
    // (the model's interface, which this compile and the driver's later entries compile
    // by) and, when `with_md5`, _pb_md5.
    void publish(const LoadedGraph& loaded, bool with_md5);
    // Replaces the driver's graph_def.
    void hold_graph(py::object graph_def);

    // A new, empty compile graph with its trackers, and a planner: every compile starts from them.
    void renew_services();

    // ---- the seconds of each stage, from the entry's start
    StageClock& clock() { return clock_; }

private:
    // The model's interface (a host ModelInterface) in place of Config's INPUT_OPS and
    // OUTPUT_OPS; None leaves them.
    void use_interface(py::handle interface);

    LoadSettings load_;
    py::object given_graph_ = py::none();
    py::object input_data_ = py::none();
    StageClock clock_;
};

// A driver's compile graph, its two trackers and its planner, new and empty.
void make_services(py::handle driver);

}  // namespace npu::graphdef_driver
