#include "bind_chain.hpp"

#include "command_kinds.hpp"

namespace npu::instr::chain {

std::vector<int64_t> remove_next_addr(const std::vector<int64_t>& cmd) {
    std::vector<int64_t> packed;
    packed.reserve(cmd.size());
    size_t pos = 0;
    do {
        if (pos >= cmd.size()) fail_index("list index out of range");
        const size_t n = static_cast<size_t>(require_kind_by_id(cmd[pos] & 0xFF).ins_num);
        const size_t stop = std::min(cmd.size(), pos + n);
        if (stop - pos < 2) fail_index("list assignment index out of range");
        packed.push_back(cmd[pos] | NEXT_ADDR_MODE_BIT);
        packed.insert(packed.end(), cmd.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                      cmd.begin() + static_cast<std::ptrdiff_t>(stop));
        pos = stop;
    } while (pos < cmd.size());
    return packed;
}

namespace {

std::vector<int64_t> words_of(py::handle cmd) {
    std::vector<int64_t> words;
    if (PyList_Check(cmd.ptr())) {
        const py::ssize_t n = PyList_GET_SIZE(cmd.ptr());
        words.reserve(static_cast<size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) words.push_back(to_int(PyList_GET_ITEM(cmd.ptr(), i), "command word"));
        return words;
    }
    return to_int_vector(cmd, "command word");
}

py::object set_last_cmd(py::object cmd_type, py::object cmd, py::object has_next_addr) {
    py::object last = cmd_type[py::int_(-1)];
    const CommandKind* kind = PyUnicode_Check(last.ptr()) ? kind_by_name(last.cast<std::string>()) : nullptr;
    if (!kind) fail_index("list index out of range: no command kind is named " + repr_of(last));
    int64_t cmd_num = kind->ins_num;
    const int64_t size = static_cast<int64_t>(py::len(cmd));
    if (PyObject_IsTrue(has_next_addr.ptr())) {
        if (cmd_num - 1 > size || cmd_num - 1 < 1) fail_index("list assignment index out of range");
        cmd[py::int_(size - (cmd_num - 1))] = py::int_(END_MARKER);
        return cmd;
    }
    cmd_num -= 1;  // the packed length of the last command
    if (cmd_num > size || cmd_num < 1) fail_index("list index out of range");
    const int64_t at = size - cmd_num;
    const int64_t word0 = to_int(cmd[py::int_(at)], "command word");
    cmd[py::int_(at)] = py::int_(word0 & ~NEXT_ADDR_MODE_BIT);
    cmd.attr("insert")(at + 1, END_MARKER);
    return cmd;
}

}  // namespace

void bind(py::module_& m) {
    m.def("remove_next_addr", [](py::object cmd) { return to_list(remove_next_addr(words_of(cmd))); }, py::arg("cmd"));
    m.def("set_last_cmd", &set_last_cmd, py::arg("cmd_type"), py::arg("cmd"), py::arg("has_next_addr"));
}

}  // namespace npu::instr::chain
