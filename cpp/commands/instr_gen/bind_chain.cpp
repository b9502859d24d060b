/*
 * Copies the host's command into C++ words, lets the chain code edit that copy, and hands the
 * result back either as a new list or inside the caller's own sequence.
 */
#include "bind_chain.hpp"

#include "command_chain.hpp"

namespace npu::instr::chain {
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

// Ends the chain in the host's own list (or any mutable sequence), which it returns.
py::object set_last_cmd(py::object cmd_type, py::object cmd, py::object has_next_addr) {
    // Only the last kind name matters, since it tells which command ends the stream.
    py::object last = cmd_type[py::int_(-1)];
    if (!PyUnicode_Check(last.ptr())) fail_index("list index out of range: no command kind is named " + repr_of(last));
    std::vector<int64_t> words = words_of(cmd);
    set_last_command(last.cast<std::string>(), words, PyObject_IsTrue(has_next_addr.ptr()) == 1);
    // The slice covers the whole sequence, so the edited words may differ in number from the old
    // ones, and other references to cmd see the change.
    if (PySequence_SetSlice(cmd.ptr(), 0, PY_SSIZE_T_MAX, to_list(words).ptr()) != 0) throw py::error_already_set();
    return cmd;
}

}  // namespace

void bind(py::module_& m) {
    m.def("remove_next_addr", [](py::object cmd) { return to_list(remove_next_addr(words_of(cmd))); }, py::arg("cmd"));
    m.def("set_last_cmd", &set_last_cmd, py::arg("cmd_type"), py::arg("cmd"), py::arg("has_next_addr"));
}

}  // namespace npu::instr::chain
