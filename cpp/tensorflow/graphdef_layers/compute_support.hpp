// What the compute families (convolution, matrix multiply, pooling, reduction, batch
// norm) share: addresses of requests, one call of the command generator, shapes as text.
#pragma once

#include <string>
#include <utility>

#include "tensorflow/graphdef_layers/family_support.hpp"

namespace npu::ops {

// The relative address of `offset` in the space of the role `io_type`.
inline py::object role_addr(const std::string& io_type, int64_t offset) {
    return module_name("get_relative_addr")(module_name("get_addr_type")(io_type), offset);
}
// The relative address of `offset` in the named space ("DATA", "CMD", ...).
inline py::object space_addr(const char* space, int64_t offset) {
    return module_name("get_relative_addr")(space, offset);
}

// A command request to the generator: (command kinds, words).
struct Commands {
    py::list kinds, words;
    void append(const Commands& more) {
        for (py::handle k : more.kinds) kinds.append(k);
        for (py::handle w : more.words) words.append(w);
    }
    size_t word_count() const { return words.size(); }
};

inline Commands gen_op_cmd(const char* kind, py::handle request) {
    py::object result = module_name("instr_gen").attr("gen_op_cmd")(kind, request);
    py::tuple pair = py::reinterpret_borrow<py::tuple>(py::tuple(result));
    if (pair.size() != 2) fail("[BUG] gen_op_cmd must return (command kinds, words)");
    return {py::list(pair[0]), py::list(pair[1])};
}

// Stores a command pair on the operator as cmd_type and cmd.
inline void store_commands(Operator& op, const Commands& c) {
    op.cmd_type = c.kinds;
    op.cmd = c.words;
}

// "[1, 2, 2, 1]": a list of integers as the host prints it.
inline std::string ints_text(const Shape& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// The shape of input `index`; a missing shape is an internal error (shape inference ran).
inline const Shape& shape_of(Operator& op, size_t index) {
    const auto& s = op.input(index).shape();
    if (!s) fail("[BUG] " + op.name_ + " input " + std::to_string(index) + " has no shape");
    return *s;
}

// A setting of Config, read at call time.
inline py::object setting(const char* name) { return module_name("Config").attr(name); }

}  // namespace npu::ops
