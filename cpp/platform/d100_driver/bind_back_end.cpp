// The first-generation driver's back end: the public firmware and every operator written
// as its command level says, the execution sequence (the sequencer's core) and vacancy
// fills, the groups (the device-following planner's core), the image flushed from the
// native library, and the parcel.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bind_compile.hpp"
#include "host/ir_host.hpp"
#include "common/native_status.hpp"
#include "common/parcel_keys.hpp"
#include "compile_checks.hpp"
#include "firstgen/address_manager/bind_address_manager.hpp"
#include "firstgen/exec_sequencer/exec_sequence.hpp"
#include "firstgen/firmware_loader/bind_private_firmware.hpp"
#include "firstgen/group/bind_group.hpp"
#include "firstgen/group_planner/device_planner.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "firstgen/ops/bind_operator_order.hpp"
#include "common/pointer_map.hpp"
#include "back_end.hpp"
#include "interface_places.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/driver_passes/bind_host_support.hpp"
#include "pipeline/driver_passes/bind_parcel_head.hpp"

namespace npu::d100 {

namespace {

// The file's content, read straight into one bytes object of its size.
py::bytes file_bytes(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!in) fail("[BUG] the native library wrote no " + path);
    struct stat status;
    if (fstat(fileno(in.get()), &status) != 0 || !S_ISREG(status.st_mode)) fail("[BUG] cannot read " + path);
    const auto size = static_cast<size_t>(status.st_size);
    py::bytes out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size)));
    if (!out) throw py::error_already_set();
    if (std::fread(PyBytes_AS_STRING(out.ptr()), 1, size, in.get()) != size || std::fgetc(in.get()) != EOF)
        fail("[BUG] " + path + " changed while it was read");
    return out;
}

// The model's input operators, in the loaded graph's input order (interface_inputs).
py::list input_records(Compile& c) {
    py::list out;
    for (firstgen::Operator* op : interface_inputs(listed_operators(c.state()), c.state().input_order))
        out.append(py::reinterpret_borrow<py::object>(static_cast<PyObject*>(op->host_object())));
    return out;
}

// The model's output operators, in OUTPUT_OPS order: the operator that carries each
// output's mark.
py::list output_records(Compile& c) {
    std::vector<firstgen::Operator*> ops;
    for (ir::Operator* op : c.state().outputs.holders())
        if (op) ops.push_back(static_cast<firstgen::Operator*>(op));
    py::list out;
    for (firstgen::Operator* op : ops) out.append(host_of(*op));
    return out;
}

}  // namespace

bool writes_commands(const firstgen::Operator& op) { return op.writes_commands(); }

void place_interface(Compile& c) {
    CompileRecord r = c.record();
    place_interface(r, interface_inputs(listed_operators(c.state()), c.state().input_order), r.graph.area_ledger());
}

void write_operators(Compile& c) {
    CompileRecord r = c.record();
    write_operators(r, [&c] { c.state().compile->write_public_firmware(); });
}

// Nothing after the writing reads a value: the constants' values and their hardware form
// (the largest things a compile holds) go before the image is flushed and read back, freed
// where they are let go (no collection runs: the compile leaves nothing in reference cycles
// that holds one).
void drop_values(Compile& c) {
    if (c.state().keep_graph) return;
    CompileRecord r = c.record();
    release_values(r);
    driver::give_back_free_memory();
}

void sequence_operators(Compile& c) {
    CompileRecord r = c.record();
    sequence_operators(r, {c.state().compile->firmware, native::native_writer()});
}

void plan_groups(Compile& c) {
    // groups numbered by the process's Group.INDEX, across compiles
    firstgen::DevicePlanner planner(firstgen::group_numbers());
    CompileRecord r = c.record();
    plan_groups(r, planner);
    if (c.settings().verbose)
        for (const std::string& text : group_lines(planner, c.settings().firstgen.nre)) print_text(py::str(text), false);
}

void flush_image(Compile& c) {
    DriverState& s = c.state();
    const native::NativeWriter& native = native::native_writer();
    native.flush(str_of(s.image_dir.attr("name")));
    native.exit();
    const std::vector<std::string> paths = image_paths(s);
    s.cmd = file_bytes(paths[0]);
    s.records = file_bytes(paths[1]);
    s.data = file_bytes(paths[2]);
    s.image_dir.attr("cleanup")();
    s.image_dir = py::none();
}

py::object build_parcel(Compile& c) {
    DriverState& s = c.state();
    if (s.graph.is_none()) fail("[BUG] pack_into_parcel before process_ops");
    ImageSizes sizes;
    sizes.cmd = static_cast<int64_t>(py::len(s.cmd));
    sizes.mcu = static_cast<int64_t>(py::len(s.records));
    sizes.weight = static_cast<int64_t>(py::len(s.data));
    const firstgen::AreaEnds ends = s.compile_graph().area_ledger().ends();
    sizes.data = ends.cpu_common;
    sizes.data_in = ends.cpu_in;
    sizes.data_out = ends.cpu_out;
    const std::string& model_info = c.settings().model_info;
    const std::string clock = driver::packing_clock();

    py::dict head;
    head[parcel::VERSION] = import("npu_compiler.platform.version").attr("VERSION");
    head[parcel::PB_MD5] = s.graph.attr("md5");
    head[parcel::DEBUG_INFO_ENABLE] = c.settings().debug_info_enable;
    head[parcel::NPU_UNIT] = c.settings().npu_unit;
    head[parcel::MCU_CONTENT] = s.records;
    head[parcel::MCU_CONTENT_LEN] = sizes.mcu;
    head[parcel::CMD_CONTENT] = s.cmd;
    head[parcel::CMD_CONTENT_LEN] = sizes.cmd;
    head[parcel::WEIGHT_CONTENT] = s.data;
    head[parcel::WEIGHT_CONTENT_LEN] = sizes.weight;
    head[parcel::DATA_CONTENT_LEN] = sizes.data;
    head[parcel::DATA_IN_LEN] = sizes.data_in;
    head[parcel::DATA_OUT_LEN] = sizes.data_out;
    head[parcel::TMP_CONTENT_LEN] = 0;
    head[parcel::NPU_SIZE] = sizes.npu_size();
    head[parcel::TOTAL_SIZE] = sizes.total_size();
    head[parcel::MCU_TYPES] = py::list();
    head[parcel::MODEL_INFO] = py::str(model_info.empty() ? clock : model_info + " " + clock);
    s.head = head;
    // the records' name, shape and element format (the first generation's fp16, the IR's
    // default) are what the packers read
    return import("npu_compiler.d180.pack").attr("Parcel")(head, input_records(c), output_records(c));
}

}  // namespace npu::d100
