#include "op_tiler.hpp"

#include "common/shape_math.hpp"



namespace npu::instr::tiling {

std::vector<Block> flat_blocks(int64_t length, int64_t unit_channel, int64_t unit_width, int64_t unit_height) {
    if (unit_channel <= 0) fail("[BUG] op tiling unit_channel " + std::to_string(unit_channel) + " is not positive");
    if (length < 0) fail("[BUG] op tiling length " + std::to_string(length) + " is negative");
    int64_t row = 0, bound = 0;
    const bool too_wide = __builtin_mul_overflow(unit_width, unit_channel, &row) ||
                          __builtin_mul_overflow(row, unit_height, &bound);
    if (!too_wide && length > bound) fail("");

    std::vector<Block> blocks;
    int64_t offset = 0;
    auto emit = [&](int64_t height, int64_t width, int64_t channel) {
        blocks.push_back({static_cast<int64_t>(blocks.size()), offset, height, width, channel, channel});
        offset += height * width * channel;
        length -= height * width * channel;
    };
    if (row > 0 && length >= row) emit(length / row, unit_width, unit_channel);
    if (length >= unit_channel) emit(1, length / unit_channel, unit_channel);
    if (length % unit_channel != 0) emit(1, 1, length);
    return blocks;
}

std::vector<Block> channel_blocks(int64_t height, int64_t width, int64_t channel, int64_t unit_channel,
                                  int64_t unit_width, int64_t unit_height) {
    check_plane(height, width, unit_width, unit_height);
    const int64_t groups = channel_group_count(channel, unit_channel);
    if (groups > MAX_RUN_COMMANDS)
        fail("[ERROR] op tiling of " + std::to_string(channel) + " channels in groups of " +
             std::to_string(unit_channel) + " needs " + std::to_string(groups) + " commands, more than one run chains (" +
             std::to_string(MAX_RUN_COMMANDS) + ")");
    const int64_t last_channel = channel - (groups - 1) * unit_channel;
    std::vector<Block> blocks;
    if (groups > 0) blocks.reserve(static_cast<size_t>(groups));
    for (int64_t i = 0; i < groups; ++i)
        blocks.push_back({i, i * unit_channel, height, width, channel, i < groups - 1 ? unit_channel : last_channel});
    return blocks;
}

void check_plane(int64_t height, int64_t width, int64_t unit_width, int64_t unit_height) {
    if (height > unit_height) fail("");
    if (width > unit_width) fail("");
}

int64_t channel_group_count(int64_t channel, int64_t unit_channel) {
    if (unit_channel == 0) fail_zero_division("float division by zero");
    // A partial group counts as one (the quotient rounded up).
    int64_t groups = channel / unit_channel;
    if (channel % unit_channel != 0 && ((channel > 0) == (unit_channel > 0))) ++groups;
    return groups;
}

Block last_channel_block(int64_t height, int64_t width, int64_t channel, int64_t unit_channel) {
    const int64_t groups = channel_group_count(channel, unit_channel);
    const int64_t i = groups - 1;
    return {i, checked_mul(i, unit_channel), height, width, channel, channel - checked_mul(i, unit_channel)};
}

std::optional<std::pair<int64_t, int64_t>> height_width(int64_t num, int64_t unit_width, int64_t unit_height) {
    if (num < unit_width) return std::make_pair(int64_t{1}, num);
    for (int64_t i = unit_width; i >= 2; --i)
        if (num % i == 0 && num / i < unit_height) return std::make_pair(num / i, i);
    return std::nullopt;
}

std::pair<int64_t, int64_t> require_height_width(int64_t num, int64_t unit_width, int64_t unit_height) {
    auto hw = height_width(num, unit_width, unit_height);
    if (!hw)
        fail("[ERROR] op tensor of " + std::to_string(num) + " pixels can't be split into height x width "
             "with height below " + std::to_string(unit_height) + " and width at most " + std::to_string(unit_width));
    return *hw;
}

namespace {

int64_t class_int(py::handle cls, const char* name) { return to_int(cls.attr(name), name); }

// Calls the host's per-block builder for every block and collects (names, words).
py::tuple run_builder(const std::vector<Block>& blocks, py::handle build, bool with_cur_channel) {
    py::list names;
    py::list words;
    const py::str op_name("op");
    for (const Block& b : blocks) {
        py::object one = with_cur_channel ? build(b.index, b.offset, b.height, b.width, b.channel, b.cur_channel)
                                          : build(b.index, b.offset, b.height, b.width, b.channel);
        // cmd += one: the builder's words are appended as they come.
        PyObject* grown = PySequence_InPlaceConcat(words.ptr(), one.ptr());
        if (!grown) throw py::error_already_set();
        Py_DECREF(grown);
        names.append(op_name);
    }
    return py::make_tuple(names, words);
}

}  // namespace

py::object create_op_cmd(py::module_& m) {
    py::dict ns;
    ns["OP_INS_NUM"] = OP_INS_NUM;
    ns["UNIT_CHANNEL"] = UNIT_CHANNEL;
    ns["UNIT_WIDTH"] = UNIT_WIDTH;
    ns["UNIT_HEIGHT"] = UNIT_HEIGHT;
    ns["F32_UNIT_CHANNEL"] = F32_UNIT_CHANNEL;
    py::object cls = make_class(m, "OPCmd", py::handle(), ns, py::none());

    def_classmethod(cls, "_gen_flat_cmd", [](py::object cls, py::object length, py::object gen_one_cmd_func,
                                             py::object unit_channel) {
        const auto blocks = flat_blocks(to_int(length, "length"), to_int(unit_channel, "unit_channel"),
                                        class_int(cls, "UNIT_WIDTH"), class_int(cls, "UNIT_HEIGHT"));
        return run_builder(blocks, gen_one_cmd_func, false);
    }, py::arg("length"), py::arg("gen_one_cmd_func"), py::arg("unit_channel"));
    def_classmethod(cls, "gen_op_f32_flat_cmd", [](py::object cls, py::object length, py::object gen_one_cmd_func) {
        return cls.attr("_gen_flat_cmd")(length, gen_one_cmd_func, cls.attr("F32_UNIT_CHANNEL"));
    }, py::arg("length"), py::arg("gen_one_cmd_func"));
    def_classmethod(cls, "gen_op_flat_cmd", [](py::object cls, py::object length, py::object gen_one_cmd_func) {
        return cls.attr("_gen_flat_cmd")(length, gen_one_cmd_func, cls.attr("UNIT_CHANNEL"));
    }, py::arg("length"), py::arg("gen_one_cmd_func"));
    def_classmethod(cls, "gen_op_bias_cmd", [](py::object cls, py::object height, py::object width, py::object channel,
                                               py::object gen_one_cmd_func, py::object unit_channel) {
        const auto blocks = channel_blocks(to_int(height, "height"), to_int(width, "width"), to_int(channel, "channel"),
                                           to_int(unit_channel, "unit_channel"), class_int(cls, "UNIT_WIDTH"),
                                           class_int(cls, "UNIT_HEIGHT"));
        return run_builder(blocks, gen_one_cmd_func, true);
    }, py::arg("height"), py::arg("width"), py::arg("channel"), py::arg("gen_one_cmd_func"), py::arg("unit_channel"));
    py::object get_shape_num = m.attr("get_shape_num");
    def_classmethod(cls, "get_bias_height_width", [get_shape_num](py::object cls, py::object shape) {
        const int64_t num = to_int(get_shape_num(shape), "element count");
        const auto hw = require_height_width(num, class_int(cls, "UNIT_WIDTH"), class_int(cls, "UNIT_HEIGHT"));
        py::list out(2);
        out[0] = py::int_(hw.first);
        out[1] = py::int_(hw.second);
        return out;
    }, py::arg("shape"));
    return cls;
}

}  // namespace npu::instr::tiling
