// npu_compiler.v150.timeline: Timeline, begin and end TIME cursors around an
// operator's command words, and the table of cursor ids.
#include <algorithm>
#include <utility>
#include <vector>

#include "common/pyhost.hpp"
#include "time_cursors.hpp"

using namespace npu;
namespace tl = npu::timeline;

namespace {

// One per compile driver: the ids handed out so far and the next one.
struct Timeline {
    py::dict time_ops;  // cursor id -> the name given with that pair
    int64_t next_id = tl::FIRST_CURSOR_ID;
};

// The word list of one TIME command from the command generator.
py::list time_words(py::handle instr_gen, const py::dict& attrs) {
    py::object made = instr_gen.attr("gen_op_cmd")("TIME", attrs);
    py::object words = made[py::int_(1)];
    if (!PyList_Check(words.ptr())) fail("[BUG] gen_op_cmd(\"TIME\") gave no word list");
    return py::reinterpret_borrow<py::list>(words);
}

void append_all(py::list& out, const py::list& words) {
    for (py::handle word : words) out.append(word);
}

void register_op(Timeline& self, py::object name) {
    self.time_ops[py::int_(self.next_id)] = std::move(name);
    self.next_id += 1;
}

// The begin cursor, the words of `cmd`, the end cursor, as a new list. The pair is
// registered only once both cursors are made, so a failed call changes nothing.
py::list insert_time_cursor(Timeline& self, py::handle instr_gen, py::object cmd, py::object name) {
    if (!PyList_Check(cmd.ptr())) fail_type("cmd must be a list of command words, not '" + type_name(cmd) + "'");
    const tl::CursorValues values = tl::cursor_values(self.next_id);

    py::dict attrs;
    attrs["cmd_addr"] = 0;
    attrs["time_id"] = values.begin;
    py::list begin = time_words(instr_gen, attrs);
    attrs["time_id"] = values.end;
    py::list end = time_words(instr_gen, attrs);

    py::list out;
    append_all(out, begin);
    append_all(out, py::reinterpret_borrow<py::list>(cmd));
    append_all(out, end);
    register_op(self, std::move(name));
    return out;
}

void dump_ops(const Timeline& self) {
    std::vector<std::pair<int64_t, std::string>> rows;
    for (auto entry : self.time_ops) rows.emplace_back(to_int(entry.first, "time cursor id"), str_of(entry.second));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    print_line(tl::DUMP_HEADER);
    for (const auto& [id, name] : rows) print_line(tl::dump_line(id, name));
}

}  // namespace

NPU_MODULE(timeline, m) {
    m.doc() = "Time cursors: TIME commands that bracket an operator's command words, and their id table.";
    py::module_ instr_gen = import("npu_compiler.v150.instr_gen");
    m.attr("instr_gen") = instr_gen;

    py::class_<Timeline>(m, "Timeline", py::dynamic_attr(),
                         R"(Frames operators' command words with begin and end TIME cursors.

Pair n carries time_id BEGIN_CURSOR_BASE + n in its begin cursor and
END_CURSOR_BASE + n in its end cursor; ids run 1, 2, 3, ... for the life of the
object, and dump_ops prints which name each id was given for.)")
        .def(py::init<>())
        .def("insert_time_cursor",
             [instr_gen](Timeline& self, py::object cmd, py::object name) {
                 return insert_time_cursor(self, instr_gen, std::move(cmd), std::move(name));
             },
             py::arg("cmd"), py::arg("name"))
        .def("dump_ops", &dump_ops)
        .def("_register_op", &register_op, py::arg("name"))
        .def_property_readonly("_time_ops", [](const Timeline& self) { return self.time_ops; })
        .def_property("_id", [](const Timeline& self) { return self.next_id; },
                      [](Timeline& self, py::handle id) { self.next_id = to_int(id, "_id"); })
        .attr("BEGIN_CURSOR_BASE") = tl::BEGIN_CURSOR_BASE;
    m.attr("Timeline").attr("END_CURSOR_BASE") = tl::END_CURSOR_BASE;
}
