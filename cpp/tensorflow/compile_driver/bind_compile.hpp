// One entry of the d180 driver: its settings, read once, and the driver's fields and
// service objects that the passes work on. The fields stay the driver's (the host reads
// them); a pass that replaces one publishes it on the driver at once.
#pragma once

#include <string>

#include "host/python_host.hpp"
#include "compile_settings.hpp"
#include "pipeline/driver_passes/bind_compile_frame.hpp"

namespace npu::compile_driver {

using namespace driver::frame;

// The settings handed unchanged to host functions and the parcel head.
struct HostSettings {
    py::object input_ops;          // INPUT_OPS: input name -> shape
    py::object output_ops;         // OUTPUT_OPS
    py::object pb_md5;             // PB_MD5
    py::object compress_enable;    // COMPRESS_ENABLE
    py::object debug_info_enable;  // DEBUG_INFO_ENABLE
    py::object npu_unit;           // NPU_UNIT
    py::object in_feats_file;      // IN_FEATS_FILE
    py::object graph_def;          // GRAPH_DEF
};

// The operator list, the service objects and the settings are the shared frame's.
class Compile : public driver::CompileFrame<CompileSettings, HostSettings> {
public:
    explicit Compile(py::object driver);  // reads every setting of the entry

    py::object firmware_registry() const;
    py::object timeline() const;

    // The node list the entry compiles.
    py::handle nodes() const { return nodes_; }
    void give_nodes(py::object nodes) { nodes_ = std::move(nodes); }

    // Holds `graph_def` as the driver's loaded graph and compiles its nodes from now on.
    void hold_graph(py::object graph_def);

private:
    py::object nodes_ = py::none();
};

}  // namespace npu::compile_driver
