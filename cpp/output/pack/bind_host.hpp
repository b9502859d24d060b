// The pack module's view of the host: the names it binds when it loads, looked up on
// the module at call time (so a name the host replaces is the one used).
#pragma once

#include <string>
#include <vector>

#include "host/python_host.hpp"
#include "ir/operator.hpp"

namespace npu::pack {

// Binds struct, re, b, Config, xxd and the numeric helpers on the module.
void bind_imports(py::module_& m);
// The names bound at first use (the YAML writer of the scale file); given last.
void serve_late_imports(py::module_& m);

py::object module_name(const char* name);
py::object config_value(const char* name);
// Where a packer writes: the path it is given, else OUTPUT_FILE.
py::object output_path(py::handle path);

// head[key], failing with KeyError(key) when the head lacks it.
py::object head_item(py::handle head, const char* key);

// A byte string (bytes or bytearray) as C++ bytes.
std::string bytes_of(py::handle value, const char* what);
// The size of a byte string (bytes or bytearray) that goes to a file as it stands.
int64_t byte_length(py::handle value, const char* what);
// The text form of a value encoded as Latin-1 (the host's encoding error for other text).
std::string latin1_text_of(py::handle value);
// int(value), as the host converts it.
int64_t int_of(py::handle value, const char* what);

// The output tensor of a parcel's input or output operator: its name, shape and element
// format, read through the IR operator (anything else is refused with a TypeError).
struct PackedTensor {
    std::string name;
    ir::Shape dims;
    std::string format;
};
PackedTensor packed_tensor(py::handle op);

// What the image header declares of the model's outputs: `output_size`, the float32
// outputs a runtime hands its caller (4 bytes per element), and `states_size`, the state
// outputs named in Config.FP16_OUT_OPS (16-bit, 2 bytes per element), with their count.
struct OutputSizes {
    int64_t output_size = 0, states_size = 0, state_outputs = 0;
};
OutputSizes output_sizes(py::handle output_ops);

// Writes `data` to `path` in binary mode, replacing its content, in one write.
void write_file(const std::string& path, const std::string& data);
void write_file(py::handle path, const std::string& data);
// Writes `parts` (byte strings) one after the other, without joining them first.
void write_file(py::handle path, const std::vector<py::object>& parts);

}  // namespace npu::pack
