/*
 * Gives C++ code typed access to Python operator objects by attribute and method name. The
 * accessors fetch the field from the object on each call and convert it, so they see what Python
 * code or a setter here wrote last. Actions such as prepare_content run the object's own method,
 * and a Python exception comes out as a pybind11 exception. As all of this touches Python objects,
 * the caller must hold the GIL.
 */
#include "operator_access.hpp"

#include "host_names.hpp"

namespace npu::graphdef_driver {
namespace {

// The field name serves twice, as the attribute to fetch and as the label handed to to_int.
int64_t int_field(const Op& op, const char* field) { return to_int(op.attr(field), field); }

void set_int_field(const Op& op, const char* field, int64_t v) { py::setattr(op, field, py::int_(v)); }

// Integers of a list (fast path) or any other iterable; none gives nothing.
std::vector<int64_t> ints_of(py::handle values, const char* what) {
    std::vector<int64_t> out;
    // None is handled first because iterating over it would raise a TypeError.
    if (values.is_none()) return out;
    if (PyList_Check(values.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
        out.reserve(static_cast<size_t>(n));
        // PyList_GET_ITEM checks no bounds and returns a borrowed reference, so i must stay below
        // n and the item must not be released here.
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_int(PyList_GET_ITEM(values.ptr(), i), what));
        return out;
    }
    for (py::handle v : values) out.push_back(to_int(v, what));
    return out;
}

}  // namespace

namespace op {

std::string name(const Op& op) { return str_of(op.attr("name")); }
// Hands out the Python object itself, without the conversion to a C++ string that name makes.
py::object name_object(const Op& op) { return op.attr("name"); }
std::string type(const Op& op) { return str_of(op.attr("type")); }
std::string io_type(const Op& op) { return str_of(op.attr("io_type")); }
void set_io_type(const Op& op, const char* role) { py::setattr(op, "io_type", py::str(role)); }

RefKind ref_kind(const Op& op) {
    py::object mode = op.attr("ref_mode");
    const RefModes& modes = ref_modes();
    // The identity test comes first since it needs no Python comparison; equality then covers an
    // equal value that is another object.
    if (mode.is(modes.no_ref) || mode.equal(modes.no_ref)) return RefKind::NoRef;
    if (mode.equal(modes.opti_value_ref)) return RefKind::OptiValueRef;
    if (mode.equal(modes.value_ref)) return RefKind::ValueRef;
    // This is the fallback: a mode equal to none of the three above is reported as ShapeValueRef,
    // so a new mode needs its own test before this line.
    return RefKind::ShapeValueRef;
}

bool content_prepared(const Op& op) { return truthy(op.attr("is_content_prepared")); }
std::string text(const Op& op) { return str_of(op); }

// The result is a new vector that shares the operators but not the list, so adding to it does not
// change the operator's inputs.
OpList input_ops(const Op& op) { return op_list(op.attr("input_ops")); }
OpList output_ops(const Op& op) { return op_list(op.attr("output_ops")); }

py::object shape(const Op& op) { return op.attr("shape"); }
int64_t uid(const Op& op) { return int_field(op, "uid"); }
int64_t size(const Op& op) { return int_field(op, "size"); }
int64_t tmp_size(const Op& op) { return int_field(op, "tmp_size"); }
int64_t cache_size(const Op& op) { return int_field(op, "cache_size"); }
int64_t act_table_size(const Op& op) { return int_field(op, "act_table_size"); }
bool is_resident(const Op& op) { return truthy(op.attr("is_resident")); }
int bits(const Op& op) { return static_cast<int>(int_field(op, "bits")); }

int64_t data_addr(const Op& op) { return int_field(op, "data_addr"); }
int64_t tmp_addr(const Op& op) { return int_field(op, "tmp_addr"); }
int64_t act_table_addr(const Op& op) { return int_field(op, "act_table_addr"); }
int64_t ref_addr_offset(const Op& op) { return int_field(op, "ref_addr_offset"); }
void set_data_addr(const Op& op, int64_t addr) { set_int_field(op, "data_addr", addr); }
void set_tmp_addr(const Op& op, int64_t addr) { set_int_field(op, "tmp_addr", addr); }
void set_act_table_addr(const Op& op, int64_t addr) { set_int_field(op, "act_table_addr", addr); }
void set_cmd_addr(const Op& op, int64_t addr) { set_int_field(op, "cmd_addr", addr); }

// Takes the length without converting the words, which is cheaper than command_words. A None field
// raises here, whereas command_words returns an empty vector for it.
size_t command_count(const Op& op) { return py::len(op.attr("cmd")); }
std::vector<int64_t> command_words(const Op& op) { return ints_of(op.attr("cmd"), "command word"); }
// Returns the operator's own object, so a change made through it is seen by the operator, unlike
// with the copy from command_words.
py::object commands(const Op& op) { return op.attr("cmd"); }
py::object command_kinds(const Op& op) { return op.attr("cmd_type"); }
int64_t cmd_addr(const Op& op) { return int_field(op, "cmd_addr"); }
std::vector<int64_t> constant_values(const Op& op) { return ints_of(op.attr("hard_value"), "hard_value element"); }
std::vector<int64_t> activation_table(const Op& op) { return ints_of(op.attr("act_table"), "act_table element"); }

// The attribute is a method: attr fetches it and the second pair of parentheses calls it.
bool gen_shape(const Op& op) { return truthy(op.attr("gen_shape")()); }
bool gen_shape(const Op& op, py::handle fed_shape) { return truthy(op.attr("gen_shape")(fed_shape)); }
void prepare_content(const Op& op) { op.attr("prepare_content")(); }
void update_weights(const Op& op) { op.attr("update_weights")(); }
void acquire_tmp_size(const Op& op) { op.attr("acquire_tmp_size")(); }
void acquire_cache_size(const Op& op) { op.attr("acquire_cache_size")(); }
void update_bits(const Op& op) { op.attr("update_bits")(); }
void write_commands(const Op& op) { op.attr("write_op_cmd")(); }
int64_t flops(const Op& op) { return to_int(op.attr("profiler")(), "flops"); }

}  // namespace op

OpList op_list(py::handle ops) {
    OpList out;
    if (PyList_Check(ops.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(ops.ptr());
        out.reserve(static_cast<size_t>(n));
        // The list owns its items, so borrow takes an additional reference for the vector;
        // stealing would release one the list still counts on. Unlike ints_of, op_list has no case
        // for None, which raises a TypeError in the loop below.
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ops.ptr(), i)));
        return out;
    }
    for (py::handle x : ops) out.push_back(py::reinterpret_borrow<py::object>(x));
    return out;
}

py::list to_host_list(const OpList& ops) {
    // The list is created at full length with unset slots, so the loop has to fill each one before
    // Python code sees it.
    py::list out(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) out[i] = ops[i];
    return out;
}

}  // namespace npu::graphdef_driver
