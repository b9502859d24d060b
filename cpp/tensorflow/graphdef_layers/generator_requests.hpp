// A request to the command generator's host entry and what it gives back: the command
// kinds, the words and the bytes the commands move, which the operator keeps (the
// bandwidth report adds up a compile's operators).
#pragma once

#include "commands/instr_gen/bind_traffic.hpp"
#include "lowering/lowering.hpp"
#include "tensorflow/graphdef_layers/module_names.hpp"
#include "tensorflow/graphdef_layers/operator.hpp"

namespace npu::ops {

struct Commands {
    py::list kinds, words;
    instr::traffic::Traffic traffic;
    void append(const Commands& more) {
        for (py::handle k : more.kinds) kinds.append(k);
        for (py::handle w : more.words) words.append(w);
        lower::add_traffic(traffic, more.traffic);
    }
    size_t word_count() const { return words.size(); }
};

// The commands of one request (`kind`, the request dict), counted as they are generated.
inline Commands gen_op_cmd(const char* kind, py::handle request) {
    py::dict counted = instr::traffic::record_of({});
    py::object result = module_name("instr_gen").attr("gen_op_cmd")(kind, request, py::arg("traffic") = counted);
    py::tuple pair = py::reinterpret_borrow<py::tuple>(py::tuple(result));
    if (pair.size() != 2) fail("[BUG] gen_op_cmd must return (command kinds, words)");
    return {py::list(pair[0]), py::list(pair[1]), instr::traffic::traffic_of(counted)};
}

// The commands become the operator's: its lists and its traffic.
inline void store_commands(Operator& op, const Commands& c) {
    op.cmd_type = c.kinds;
    op.cmd = c.words;
    op.command_traffic_ = c.traffic;
}

// The commands follow those the operator holds; their traffic adds to the operator's.
inline void append_commands(Operator& op, const Commands& c) {
    py::list kinds, words;
    for (py::handle k : op.cmd_type) kinds.append(k);
    for (py::handle w : op.cmd) words.append(w);
    Commands all{kinds, words, op.command_traffic_};
    all.append(c);
    store_commands(op, all);
}

}  // namespace npu::ops
