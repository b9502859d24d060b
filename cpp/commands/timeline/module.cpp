// npu_compiler.v150.timeline: Timeline, begin and end TIME cursors around an
// operator's command words, and the table of cursor ids.
#include <algorithm>
#include <utility>
#include <vector>

#include "host/python_host.hpp"
#include "time_cursor_interface.hpp"
#include "time_cursors.hpp"

using namespace npu;
namespace tl = npu::timeline;

namespace {

// The word list of one TIME command from the command generator.
py::list time_words(py::handle instr_gen, const py::dict& attrs) {
    py::object made = instr_gen.attr("gen_op_cmd")("TIME", attrs);
    py::object words = made[py::int_(1)];
    if (!PyList_Check(words.ptr())) fail("[BUG] gen_op_cmd(\"TIME\") gave no word list");
    return py::reinterpret_borrow<py::list>(words);
}

// One per compile driver: the ids handed out so far and the next one.
struct Timeline : tl::TimeCursorInterface {
    explicit Timeline(py::object generator) : instr_gen(std::move(generator)) {}
    py::object instr_gen;
    py::dict time_ops;  // cursor id -> the name given with that pair
    int64_t next_id = tl::FIRST_CURSOR_ID;

    void register_op(py::object name) {
        time_ops[py::int_(next_id)] = std::move(name);
        next_id += 1;
    }

    // The begin and end cursors' word lists of the next pair, not registered yet.
    std::pair<py::list, py::list> cursor_lists() const {
        const tl::CursorValues values = tl::cursor_values(next_id);
        py::dict attrs;
        attrs["cmd_addr"] = 0;
        attrs["time_id"] = values.begin;
        py::list begin = time_words(instr_gen, attrs);
        attrs["time_id"] = values.end;
        return {begin, time_words(instr_gen, attrs)};
    }

    tl::CursorWords next_cursor_pair(const std::string& name) override {
        auto [begin, end] = cursor_lists();
        auto words = [](const py::list& l) {
            std::vector<uint32_t> out;
            out.reserve(l.size());
            for (py::handle w : l) {
                const int64_t v = to_int(w, "TIME command word");
                if (v < 0 || v > 0xFFFFFFFFLL) fail("[BUG] TIME command word " + std::to_string(v) + " does not fit in 32 bits");
                out.push_back(static_cast<uint32_t>(v));
            }
            return out;
        };
        tl::CursorWords out{words(begin), words(end)};
        register_op(py::str(name));
        return out;
    }
};

void append_all(py::list& out, const py::list& words) {
    for (py::handle word : words) out.append(word);
}

// The begin cursor, the words of `cmd`, the end cursor, as a new list. The pair is
// registered only once both cursors are made, so a failed call changes nothing.
py::list insert_time_cursor(Timeline& self, py::object cmd, py::object name) {
    if (!PyList_Check(cmd.ptr())) fail_type("cmd must be a list of command words, not '" + type_name(cmd) + "'");
    auto [begin, end] = self.cursor_lists();
    py::list out;
    append_all(out, begin);
    append_all(out, py::reinterpret_borrow<py::list>(cmd));
    append_all(out, end);
    self.register_op(std::move(name));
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

    py::class_<tl::TimeCursorInterface>(m, "TimeCursorInterface",
                                        "The time cursors as compile drivers reach them in C++.");
    py::class_<Timeline, tl::TimeCursorInterface>(m, "Timeline", py::dynamic_attr(),
                         R"(Frames operators' command words with begin and end TIME cursors.

Pair n carries time_id BEGIN_CURSOR_BASE + n in its begin cursor and
END_CURSOR_BASE + n in its end cursor; ids run 1, 2, 3, ... for the life of the
object, and dump_ops prints which name each id was given for.)")
        .def(py::init([instr_gen] { return new Timeline(instr_gen); }))
        .def("insert_time_cursor", &insert_time_cursor, py::arg("cmd"), py::arg("name"))
        .def("dump_ops", &dump_ops)
        .def("_register_op", &Timeline::register_op, py::arg("name"))
        .def_property_readonly("_time_ops", [](const Timeline& self) { return self.time_ops; })
        .def_property("_id", [](const Timeline& self) { return self.next_id; },
                      [](Timeline& self, py::handle id) { self.next_id = to_int(id, "_id"); })
        .attr("BEGIN_CURSOR_BASE") = tl::BEGIN_CURSOR_BASE;
    m.attr("Timeline").attr("END_CURSOR_BASE") = tl::END_CURSOR_BASE;
}
