#include "bind_host.hpp"

#include <cstring>

#include "common/data_formats.hpp"
#include "host/file_host.hpp"
#include "host/ir_host.hpp"
#include "host/late_names_host.hpp"
#include "common/shape_math.hpp"

namespace npu::pack {
namespace {
// Held for the life of the process (never released at interpreter exit).
py::handle this_module() {
    static py::handle module = import_module("pack").release();
    return module;
}

// The YAML writer serves only the scale file: an image's compile never imports it; nor six's
// text-to-bytes `b`, which the packing never calls.
const LateName LATE_NAMES[] = {{"yaml", "yaml", nullptr}, {"b", "six", "b"}};
}  // namespace

void serve_late_imports(py::module_& m) { serve_late_names(m, LATE_NAMES); }

void bind_imports(py::module_& m) {
    m.attr("struct") = import("struct");
    m.attr("re") = import("re");
    m.attr("Config") = import_module("config").attr("Config");
    m.attr("xxd") = import_module("hex_tools").attr("xxd");
    py::module_ numeric = import_module("numeric_support");
    for (const char* name : {"get_shape_num", "get_format_size", "F16_SIZE", "F32_SIZE", "align_8B"})
        m.attr(name) = numeric.attr(name);
}

py::object module_name(const char* name) { return this_module().attr(name); }

py::object config_value(const char* name) { return module_name("Config").attr(name); }

py::object output_path(py::handle path) {
    return path.is_none() ? config_value("OUTPUT_FILE") : py::reinterpret_borrow<py::object>(path);
}

py::object head_item(py::handle head, const char* key) { return item(head, key); }

std::string bytes_of(py::handle value, const char* what) {
    if (PyBytes_Check(value.ptr())) return py::reinterpret_borrow<py::bytes>(value).cast<std::string>();
    if (PyByteArray_Check(value.ptr()))
        return std::string(PyByteArray_AsString(value.ptr()), static_cast<size_t>(PyByteArray_Size(value.ptr())));
    fail_type(std::string(what) + " must be a byte string, not '" + type_name(value) + "'");
}

namespace {

// The bytes and length of a bytes or bytearray object; anything else is refused.
std::pair<const char*, size_t> byte_buffer(py::handle value, const char* what) {
    if (PyBytes_Check(value.ptr()))
        return {PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))};
    if (PyByteArray_Check(value.ptr()))
        return {PyByteArray_AsString(value.ptr()), static_cast<size_t>(PyByteArray_Size(value.ptr()))};
    fail_type(std::string(what) + " must be a byte string, not '" + type_name(value) + "'");
}

}  // namespace

int64_t byte_length(py::handle value, const char* what) {
    return static_cast<int64_t>(byte_buffer(value, what).second);
}

std::string latin1_text_of(py::handle value) {
    py::bytes encoded = py::str(value).attr("encode")("latin-1");
    return encoded.cast<std::string>();
}

int64_t int_of(py::handle value, const char* what) {
    PyObject* as_int = PyNumber_Long(value.ptr());
    if (!as_int) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(as_int);
    return to_int(owned, what);
}

void write_file(py::handle path, const std::string& data) { write_file(path, std::vector<py::object>{py::bytes(data)}); }

void write_file(const std::string& path, const std::string& data) { write_file(py::str(path), data); }

void write_file(py::handle path, const std::vector<py::object>& parts) {
    host::with_host_file(path, "wb", [&](py::handle f) {
        for (const py::object& part : parts) f.attr("write")(part);
    });
}

PackedTensor packed_tensor(py::handle handle) {
    ir::Operator& op = ir_operator(handle);
    const std::optional<ir::Shape>& shape = op.shape();
    if (!shape) fail_type("shape of " + op.name_ + " must be a sequence, not 'NoneType'");
    return {op.name_, *shape, op.format};
}

OutputSizes output_sizes(py::handle output_ops) {
    py::object fp16_out = config_value("FP16_OUT_OPS");
    OutputSizes sizes;
    for (py::handle op : output_ops) {
        const PackedTensor tensor = packed_tensor(op);
        const int64_t n = shape_count(tensor.dims);
        const int found = PySequence_Contains(fp16_out.ptr(), py::str(tensor.name).ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) {
            sizes.states_size = checked_add(sizes.states_size, checked_mul(n, F16_SIZE));
            ++sizes.state_outputs;
        } else {
            sizes.output_size = checked_add(sizes.output_size, checked_mul(n, F32_SIZE));
        }
    }
    return sizes;
}

}  // namespace npu::pack
