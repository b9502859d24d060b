// OPCmd: the tilers of the op commands as the host's class methods.
#include "bind_op_cmd.hpp"

#include "host/python_host.hpp"
#include "op_tiler.hpp"

namespace npu::instr::tiling {

namespace {

// Reads the limit from the class at each call, so a subclass or a reassigned UNIT_WIDTH changes
// the tiling; the C++ constants are just the starting values.
int64_t class_int(py::handle cls, const char* name) { return to_int(cls.attr(name), name); }

// Calls the host's per-block builder for every block and collects (names, words).
py::tuple run_builder(const std::vector<Block>& blocks, py::handle build, bool with_cur_channel) {
    // The two lists grow at different rates: one name per block, but as many words as the builder
    // returns. Two blocks of 9 words each give 2 names and 18 words; no blocks give two empty
    // lists.
    py::list names;
    py::list words;
    const py::str op_name("op");
    for (const Block& b : blocks) {
        py::object one = with_cur_channel ? build(b.index, b.offset, b.height, b.width, b.channel, b.cur_channel)
                                          : build(b.index, b.offset, b.height, b.width, b.channel);
        // cmd += one: the builder's words are appended as they come.
        PyObject* grown = PySequence_InPlaceConcat(words.ptr(), one.ptr());
        // A null result means Python has raised an error. Otherwise the list has grown in place
        // and the call returns a new reference to that same list, which must be released or the
        // list would never be freed.
        if (!grown) throw py::error_already_set();
        Py_DECREF(grown);
        names.append(op_name);
    }
    return py::make_tuple(names, words);
}

}  // namespace

// The tiling limits become class attributes, so Python code can read or override them, and the
// methods below take them from the class they are called on.
py::object create_op_cmd(py::module_& m) {
    py::dict ns;
    ns["OP_INS_NUM"] = OP_INS_NUM;
    ns["UNIT_CHANNEL"] = UNIT_CHANNEL;
    ns["UNIT_WIDTH"] = UNIT_WIDTH;
    ns["UNIT_HEIGHT"] = UNIT_HEIGHT;
    ns["F32_UNIT_CHANNEL"] = F32_UNIT_CHANNEL;
    py::object cls = make_class(m, "OPCmd", py::handle(), ns, py::none());

    // The base of the two flat variants below. The last argument to run_builder is false, so the
    // host's builder is called with five values: index, offset, height, width and channel.
    def_classmethod(cls, "_gen_flat_cmd", [](py::object cls, py::object length, py::object gen_one_cmd_func,
                                             py::object unit_channel) {
        const auto blocks = flat_blocks(to_int(length, "length"), to_int(unit_channel, "unit_channel"),
                                        class_int(cls, "UNIT_WIDTH"), class_int(cls, "UNIT_HEIGHT"));
        return run_builder(blocks, gen_one_cmd_func, false);
    }, py::arg("length"), py::arg("gen_one_cmd_func"), py::arg("unit_channel"));
    // Goes through the class attribute and not directly to C++, so a subclass that overrides
    // _gen_flat_cmd or F32_UNIT_CHANNEL is respected.
    def_classmethod(cls, "gen_op_f32_flat_cmd", [](py::object cls, py::object length, py::object gen_one_cmd_func) {
        return cls.attr("_gen_flat_cmd")(length, gen_one_cmd_func, cls.attr("F32_UNIT_CHANNEL"));
    }, py::arg("length"), py::arg("gen_one_cmd_func"));
    def_classmethod(cls, "gen_op_flat_cmd", [](py::object cls, py::object length, py::object gen_one_cmd_func) {
        return cls.attr("_gen_flat_cmd")(length, gen_one_cmd_func, cls.attr("UNIT_CHANNEL"));
    }, py::arg("length"), py::arg("gen_one_cmd_func"));
    // Tiles a region by its height, width and channel instead of a flat length. The builder here
    // must accept a sixth value, cur_channel, and the caller supplies the channel unit itself.
    def_classmethod(cls, "gen_op_bias_cmd", [](py::object cls, py::object height, py::object width, py::object channel,
                                               py::object gen_one_cmd_func, py::object unit_channel) {
        const auto blocks = channel_blocks(to_int(height, "height"), to_int(width, "width"), to_int(channel, "channel"),
                                           to_int(unit_channel, "unit_channel"), class_int(cls, "UNIT_WIDTH"),
                                           class_int(cls, "UNIT_HEIGHT"));
        return run_builder(blocks, gen_one_cmd_func, true);
    }, py::arg("height"), py::arg("width"), py::arg("channel"), py::arg("gen_one_cmd_func"), py::arg("unit_channel"));
    // Taken from the module once, when the class is created, so bind_imports must have run by
    // then; replacing get_shape_num on the module later doesn't affect this method.
    py::object get_shape_num = m.attr("get_shape_num");
    def_classmethod(cls, "get_bias_height_width", [get_shape_num](py::object cls, py::object shape) {
        // The shape is reduced to its element count, so shapes with equal counts get the same
        // height and width under the same class limits.
        const int64_t num = to_int(get_shape_num(shape), "element count");
        const auto hw = require_height_width(num, class_int(cls, "UNIT_WIDTH"), class_int(cls, "UNIT_HEIGHT"));
        // Returned as a two-element list with the height first.
        py::list out(2);
        out[0] = py::int_(hw.first);
        out[1] = py::int_(hw.second);
        return out;
    }, py::arg("shape"));
    return cls;
}

}  // namespace npu::instr::tiling
