/*
 * Fills in the element formats and scales a Python request leaves out, so that later code finds
 * every key its kind reads. complete_request looks the kind up in a fixed table, collects defaults
 * for the keys that are missing, None or hold a layout tag, and merges them into a new dict. The
 * caller's attributes are not modified, and they are returned as they are when the kind is not
 * listed or nothing needs filling.
 */
#include "request_completion.hpp"

#include <string_view>
#include <vector>

namespace npu::instr {
namespace {

// Chooses the default element format, int16 or fp16, and whether a bias scale is considered.
enum class Family { MacArray, Op };

// The name is a view and the keys are bare pointers, so entries must be built from string literals
// or other text that outlives the table.
struct RequestKeys {
    std::string_view op_name;
    Family family;
    std::vector<const char*> formats;
    std::vector<const char*> scales;
};

// These shared lists are copied into the table when request_keys first runs, so that call must
// come after the globals of this file are initialized.
const std::vector<const char*> MAC_FORMATS = {"data_format", "weight_format", "out_format"};
const std::vector<const char*> MAC_SCALES = {"data_scale", "weight_scale", "out_scale"};
const std::vector<const char*> ONE_IN_FORMATS = {"data_format", "out_format"};
const std::vector<const char*> ONE_IN_SCALES = {"data_scale", "out_scale"};
const std::vector<const char*> TWO_IN_FORMATS = {"data0_format", "data1_format", "out_format"};
const std::vector<const char*> TWO_IN_SCALES = {"data0_scale", "data1_scale", "out_scale"};

// The format and scale keys each request kind reads. Kinds that read none (MCU, TIME,
// Fp16ToFp32) are not listed.
const std::vector<RequestKeys>& request_keys() {
    // Built once, on the first call, and kept for the life of the program, so pointers to its
    // entries stay valid. An empty list means that no default of that sort is filled in.
    static const std::vector<RequestKeys> keys = {
        {"MatMul", Family::MacArray, MAC_FORMATS, MAC_SCALES},
        {"Conv2D", Family::MacArray, MAC_FORMATS, MAC_SCALES},
        {"DepthwiseConv2d", Family::MacArray, MAC_FORMATS, MAC_SCALES},
        {"DeConv", Family::MacArray, MAC_FORMATS, MAC_SCALES},
        {"Transpose", Family::MacArray, {"data_format"}, {}},
        {"ElementWise", Family::Op, TWO_IN_FORMATS, TWO_IN_SCALES},
        {"TensorVector", Family::Op, TWO_IN_FORMATS, TWO_IN_SCALES},
        {"SquaredDifference", Family::Op, TWO_IN_FORMATS, TWO_IN_SCALES},
        {"TensorScalar", Family::Op, ONE_IN_FORMATS, ONE_IN_SCALES},
        {"TensorRScalar", Family::Op, ONE_IN_FORMATS, ONE_IN_SCALES},
        {"Active", Family::Op, ONE_IN_FORMATS, ONE_IN_SCALES},  // "PRelu": the two-input keys
        {"Pool", Family::Op, ONE_IN_FORMATS, ONE_IN_SCALES},
        {"Copy", Family::Op, ONE_IN_FORMATS, ONE_IN_SCALES},
        {"Reduce", Family::Op, ONE_IN_FORMATS, ONE_IN_SCALES},
        {"BN", Family::Op, {"data0_format", "data1_format", "data2_format", "out_format"},
         {"data0_scale", "data1_scale", "data2_scale", "out_scale"}},
        {"FILL", Family::Op, {"out_format"}, {}},
        {"Fp32ToInt16", Family::Op, {}, ONE_IN_SCALES},
        {"Fp32ToInt8", Family::Op, {}, ONE_IN_SCALES},
        {"Int16ToFp32", Family::Op, {}, ONE_IN_SCALES},
        {"Int8ToFp32", Family::Op, {}, ONE_IN_SCALES},
        {"Fp16ToInt16", Family::Op, {}, ONE_IN_SCALES},
        {"Fp16ToInt8", Family::Op, {}, ONE_IN_SCALES},
        {"Int16ToFp16", Family::Op, {}, ONE_IN_SCALES},
        {"Int8ToFp16", Family::Op, {}, ONE_IN_SCALES},
    };
    return keys;
}

// attrs[key], or None when the key is missing.
py::object get_or_none(py::handle attrs, const char* key) {
    // Callers treat a missing key and an explicit None alike, which is why absence is turned into
    // None here instead of a KeyError.
    py::str k(key);
    if (!PySequence_Contains(attrs.ptr(), k.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return item(attrs, key);
}

}  // namespace

// Weight layout tags that some families put where an element format belongs.
bool is_layout_tag(py::handle value) {
    // Only a str can be a tag; testing the type first keeps the cast below from throwing on other
    // values. The comparison is exact, including case.
    if (!PyUnicode_Check(value.ptr())) return false;
    const std::string tag = value.cast<std::string>();
    for (const char* t : {"HWIO", "HWCM", "IO", "OI", "OIHW", "CMHW"})
        if (tag == t) return true;
    return false;
}

py::object complete_request(const std::string& op_name, py::object attrs) {
    const RequestKeys* keys = nullptr;
    for (const RequestKeys& k : request_keys())
        if (k.op_name == op_name) keys = &k;
    // Kinds outside the table pass through unchanged, so a new kind that needs defaults must be
    // added there.
    if (!keys) return attrs;

    // Copies, because the PRelu case below swaps the lists for one request while the shared table
    // has to stay as it is.
    std::vector<const char*> formats = keys->formats;
    std::vector<const char*> scales = keys->scales;
    if (op_name == "Active" && get_or_none(attrs, "calc_type").equal(py::str("PRelu"))) {
        formats = TWO_IN_FORMATS;
        scales = TWO_IN_SCALES;
    }
    const char* default_format = keys->family == Family::MacArray ? "int16" : "fp16";

    py::dict filled;
    for (const char* key : formats) {
        py::object value = get_or_none(attrs, key);
        // A layout tag is replaced as if no format had been given: a MatMul with weight_format
        // "IO" ends up with "int16".
        if (value.is_none() || is_layout_tag(value)) filled[key] = default_format;
    }
    // Only None or a missing key is replaced, so an explicit scale of 0 is kept.
    for (const char* key : scales)
        if (get_or_none(attrs, key).is_none()) filled[key] = 1.0;
    // A MAC-array command with a bias also reads the bias scale.
    if (keys->family == Family::MacArray && !get_or_none(attrs, "bias_value").is_none() &&
        get_or_none(attrs, "bias_scale").is_none())
        filled["bias_scale"] = 1.0;
    if (filled.empty()) return attrs;

    // Works through items(), so the attributes may be any mapping that offers it. The defaults go
    // in last because they must replace the None values and layout tags copied just before.
    py::dict completed;
    for (auto entry : py::reinterpret_borrow<py::iterable>(attrs.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
        completed[kv[0]] = kv[1];
    }
    for (auto entry : filled) completed[entry.first] = entry.second;
    return std::move(completed);
}

}  // namespace npu::instr
