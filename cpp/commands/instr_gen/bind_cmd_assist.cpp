/*
 * Gives the host a CmdAssist class of static helpers for packing bit fields into command words and
 * looking up command kinds. table_dict turns a C++ field table into the host dict form that
 * set_cmd_domain reads back when it writes one field. The kind lookups scan the C++ table
 * CMD_INFO, while the class also carries a host copy of it.
 */
#include "bind_cmd_assist.hpp"

#include <cmath>

#include "command_kinds.hpp"

#include "bind_prune.hpp"

namespace npu::instr {

namespace {

// A field's name as the host's interned string: the tables share most of their names
// (563 fields, 101 names), and each name is then one string object for all of them.
py::str field_name(std::string_view name) {
    // Interning may swap the pointer for an existing string and moves the reference along with it,
    // so ownership is taken only afterwards.
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!text) throw py::error_already_set();
    PyUnicode_InternInPlace(&text);
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

// Each entry has the form [word, [end, begin]], high bit first; set_cmd_domain relies on that
// order.
py::dict table_dict(const FieldTable& table) {
    py::dict out;
    for (const Field& f : table) {
        py::list bits(2);
        bits[0] = py::int_(f.end);
        bits[1] = py::int_(f.begin);
        py::list entry(2);
        entry[0] = py::int_(f.word);
        entry[1] = bits;
        out[field_name(f.name)] = entry;
    }
    return out;
}

namespace {

// table[name], or None when the table has no such entry (a dict's get).
py::object table_entry(py::handle cmd_list, py::handle domain_name) {
    if (PyDict_Check(cmd_list.ptr())) {
        // The lookup returns a borrowed reference, and null both for a missing key and for a
        // failure such as an unhashable key, so the error state tells them apart.
        PyObject* entry = PyDict_GetItemWithError(cmd_list.ptr(), domain_name.ptr());
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        return entry ? py::reinterpret_borrow<py::object>(entry) : py::none();
    }
    return cmd_list.attr("get")(domain_name);
}

// item i of a field-table entry: a list or any sequence.
py::object part(py::handle seq, py::ssize_t i) {
    // The fast path needs a list that is long enough; a short one falls through to host indexing,
    // which raises the usual IndexError.
    if (PyList_Check(seq.ptr()) && PyList_GET_SIZE(seq.ptr()) > i)
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), i));
    return seq[py::int_(i)];
}

}  // namespace

// Overwrites one field of one word in cmd and keeps the word's other bits. For a field with bits
// [7, 4] and value 5, the width is 4, values below 16 pass and the mask is 0xF0, so an old word of
// 0x123 becomes 0x153.
void set_cmd_domain(py::handle cmd_list, py::handle domain_name, py::handle value, py::handle cmd) {
    py::object domain = table_entry(cmd_list, domain_name);
    if (domain.is_none()) fail("[BUG] doamin " + str_of(domain_name) + " error");
    const int64_t index = to_int(part(domain, 0), "field word index");
    py::object bits = part(domain, 1);
    const int64_t end = to_int(part(bits, 0), "field end bit");
    const int64_t begin = to_int(part(bits, 1), "field begin bit");
    const int64_t width = end + 1 - begin;
    // Both ends are inclusive, so width 1 means end equals begin. Stopping at bit 62 keeps fields
    // off the sign bit of a signed 64-bit word.
    if (begin < 0 || width < 1 || end > 62) fail("[BUG] doamin " + str_of(domain_name) + " error");

    // The value as an integer; a negative value, or one of 2^width or more, is refused.
    PyObject* index_obj = PyNumber_Index(value.ptr());
    // Conversion goes through the host's __index__, so a float is refused even when it is whole.
    if (!index_obj) throw py::error_already_set();
    py::object number = py::reinterpret_steal<py::object>(index_obj);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // Tested before cmd is touched, so a refused value leaves the word as it was. Without the
    // test, excess bits would spill into neighbouring fields.
    if (overflow || v < 0 || v >= (int64_t{1} << width)) {
        // Formatted from the host integer, because v does not hold the value once it has
        // overflowed; 255 prints as ff.
        const std::string hex = py::str(py::module_::import("builtins").attr("format")(number, "x"));
        fail(overflow_message(str_of(domain_name), hex, static_cast<int>(end), static_cast<int>(begin)));
    }
    const uint64_t mask = ((uint64_t{1} << width) - 1) << begin;
    // A negative index or a sequence that is not a list takes the host's own indexing, where -1
    // means the last word.
    const bool is_list = PyList_Check(cmd.ptr()) && index >= 0 && index < PyList_GET_SIZE(cmd.ptr());
    const int64_t old = to_int(is_list ? py::handle(PyList_GET_ITEM(cmd.ptr(), index)) : py::handle(cmd[py::int_(index)]),
                               "command word");
    const uint64_t word = (static_cast<uint64_t>(old) & ~mask) | (static_cast<uint64_t>(v) << begin);
    PyObject* new_word = PyLong_FromLongLong(static_cast<long long>(word));
    if (!new_word) throw py::error_already_set();
    if (is_list) {
        PyList_SetItem(cmd.ptr(), index, new_word);  // steals the reference
    } else {
        py::object w = py::reinterpret_steal<py::object>(new_word);
        cmd[py::int_(index)] = w;
    }
}

namespace {

// Divides as doubles and rounds towards positive infinity: 7 by 2 gives 4, and -7 by 2 gives -3.
// Zero, NaN and infinity are caught first, since they have no integer result.
py::object ceil_div(py::object x, py::object y) {
    const double divisor = to_double(y, "y");
    if (divisor == 0.0) fail_zero_division("float division by zero");
    const double q = std::ceil(to_double(x, "x") / divisor);
    if (std::isnan(q)) fail_value("cannot convert float NaN to integer");
    if (std::isinf(q)) fail_overflow("cannot convert float infinity to integer");
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(q));
}

// The first kind whose key equals the argument, compared as the host compares.
const CommandKind& kind_where_id(py::handle type_id) {
    // Host equality decides, so 12.0 finds the kind with id 12.
    for (const CommandKind& k : CMD_INFO)
        if (py::int_(k.type_id).equal(type_id)) return k;
    fail_index("list index out of range: no command kind has the type id " + repr_of(type_id));
}

const CommandKind& kind_where_name(py::handle name) {
    for (const CommandKind& k : CMD_INFO)
        if (py::str(std::string(k.name)).equal(name)) return k;
    fail_index("list index out of range: no command kind is named " + repr_of(name));
}

}  // namespace

// The lookups read the C++ table, so host changes to the CMD_INFO list built here do not affect
// them.
py::object create_cmd_assist(py::module_& m) {
    py::list cmd_info;
    for (const CommandKind& k : CMD_INFO) {
        py::dict entry;
        entry["name"] = std::string(k.name);
        entry["type_id"] = k.type_id;
        entry["ins_num"] = k.ins_num;
        cmd_info.append(entry);
    }
    py::dict ns;
    ns["CMD_INFO"] = cmd_info;
    py::object cls = make_class(m, "CmdAssist", py::handle(), ns, py::none());

    def_staticmethod(cls, "set_cmd_domain", [](py::object cmd_list, py::object domain_name, py::object value,
                                               py::object cmd) { set_cmd_domain(cmd_list, domain_name, value, cmd); },
                     py::arg("cmd_list"), py::arg("domain_name"), py::arg("value"), py::arg("cmd"));
    def_staticmethod(cls, "ceil_div", &ceil_div, py::arg("x"), py::arg("y"));
    def_staticmethod(cls, "get_cmd_name_by_id", [](py::object type_id) { return std::string(kind_where_id(type_id).name); },
                     py::arg("type_id"));
    def_staticmethod(cls, "get_cmd_length_by_name", [](py::object name) { return kind_where_name(name).ins_num; },
                     py::arg("name"));
    def_staticmethod(cls, "get_cmd_length_by_id", [](py::object type_id) { return kind_where_id(type_id).ins_num; },
                     py::arg("type_id"));
    def_staticmethod(cls, "prune", &prune_host, py::arg("value"), py::arg("prune_ratio"));
    return cls;
}

}  // namespace npu::instr
