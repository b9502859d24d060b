#include "copy_cmd.hpp"

#include <algorithm>

#include "command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "mcu_time_cmd.hpp"
#include "op_request.hpp"
#include "op_tiler.hpp"
#include "tables_data_move.hpp"
#include "traffic.hpp"

namespace npu::instr::copy {

std::optional<OpFormat> op_format(const std::string& name) {
    if (name == "fp16") return OpFormat{0, 2};
    if (name == "int8") return OpFormat{1, 1};
    if (name == "int16") return OpFormat{2, 2};
    return std::nullopt;
}

CopyGeometry copy_geometry(const CopyRequest& r) {
    const auto& shape = r.shape;
    if (shape.empty()) fail_index("list index out of range: the copy shape has no dimension");
    CopyGeometry g;
    g.channel = shape.back();
    // A region with a zero dimension holds nothing: no command copies it.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) {
        g.channel = 0;
        return g;
    }
    if (r.data_width_bias_width == 1 && r.out_width_bias_width == 1) {
        // Contiguous rows: the pixels split into rows of a length chosen here.
        const std::vector<int64_t> pixels(shape.begin(), shape.end() - 1);
        const auto hw = tiling::require_height_width(shape_count(pixels), tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
        g.height = hw.first;
        g.width = hw.second;
        g.data_width_bias_width = g.width;
        g.out_width_bias_width = g.width;
        return g;
    }
    if (shape.size() < 2) fail_index("list index out of range: a strided copy needs a shape of two dimensions or more");
    g.height = shape_count(std::vector<int64_t>(shape.begin(), shape.end() - 2));
    g.width = shape[shape.size() - 2];
    g.data_width_bias_width = r.data_width_bias_width;
    g.out_width_bias_width = r.out_width_bias_width;
    if (g.width > tiling::UNIT_WIDTH || g.height > tiling::UNIT_HEIGHT)
        fail("[ERROR] width " + std::to_string(g.width) + " or height " + std::to_string(g.height) + " not supported");
    return g;
}

void append_copy_cmds(CommandStream& out, const CopyRequest& r, const CopyGeometry& g, const CopyParams& p) {
    using tables::COPY;
    static constexpr const Field& op_type = field_of(COPY, "op_type");
    static constexpr const Field& next_addr_mode = field_of(COPY, "next_addr_mode");
    static constexpr const Field& addr_mode = field_of(COPY, "addr_mode");
    static constexpr const Field& clr_cache = field_of(COPY, "clr_cache");
    static constexpr const Field& next_cmd_addr = field_of(COPY, "next_cmd_addr");
    static constexpr const Field& data_addr = field_of(COPY, "data_addr");
    static constexpr const Field& out_addr = field_of(COPY, "out_addr");
    static constexpr const Field& in_format = field_of(COPY, "in_format");
    static constexpr const Field& out_format = field_of(COPY, "out_format");
    static constexpr const Field& proc_type = field_of(COPY, "proc_type");
    static constexpr const Field& height = field_of(COPY, "height");
    static constexpr const Field& width = field_of(COPY, "width");
    static constexpr const Field& channel = field_of(COPY, "channel");
    static constexpr const Field& in_wc_stride = field_of(COPY, "in_wc_stride");
    static constexpr const Field& in_c_stride = field_of(COPY, "in_c_stride");
    static constexpr const Field& out_wc_stride = field_of(COPY, "out_wc_stride");
    static constexpr const Field& out_c_stride = field_of(COPY, "out_c_stride");
    static constexpr const Field& in_scale = field_of(COPY, "in_scale");
    static constexpr const Field& out_scale = field_of(COPY, "out_scale");

    tiling::check_plane(g.height, g.width, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (tiling::channel_group_count(g.channel, p.unit_channel) <= 0) return;
    const auto in_fmt = op_format(r.data_format);
    if (!in_fmt) fail("[BUG] data_format " + r.data_format + " not supported");
    const auto out_fmt = op_format(r.out_format);
    if (!out_fmt) fail("[BUG] out_format " + r.out_format + " not supported");

    const CommandKind& kind = require_kind_by_id(OP_TYPE_ID);
    const int64_t in_wc = checked_mul(g.data_width_bias_width, r.data_channel_bias_width);
    const int64_t out_wc = checked_mul(g.out_width_bias_width, r.out_channel_bias_width);
    auto fill = [&](uint32_t* w, const tiling::Block& b) {
        pack(w, op_type, OP_TYPE_ID);
        pack(w, next_addr_mode, 0);
        pack(w, addr_mode, 0);
        pack(w, clr_cache, b.index == 0 ? 1 : 0);
        pack(w, next_cmd_addr, checked_add(r.cmd_addr, checked_mul(kind.ins_num * UINT_SIZE, b.index + 1)));
        pack(w, data_addr, checked_add(r.data_addr, checked_mul(b.offset, in_fmt->size)));
        pack(w, out_addr, checked_add(r.out_addr, checked_mul(b.offset, out_fmt->size)));
        pack(w, in_format, in_fmt->code);
        pack(w, out_format, out_fmt->code);
        pack(w, proc_type, 2);
        pack(w, height, b.height);
        pack(w, width, b.width);
        pack(w, channel, b.cur_channel);
        pack(w, in_wc_stride, in_wc);
        pack(w, in_c_stride, r.data_channel_bias_width);
        pack(w, out_wc_stride, out_wc);
        pack(w, out_c_stride, r.out_channel_bias_width);
        pack(w, in_scale, p.data_scale_bits);
        pack(w, out_scale, p.out_scale_bits);
    };
    // The last command has the largest addresses: if any field of the run overflows, the
    // first or the last command shows it, so both are checked before the run is built.
    {
        uint32_t probe[17] = {};
        fill(probe, tiling::Block{0, 0, g.height, g.width, g.channel, std::min(g.channel, p.unit_channel)});
        fill(probe, tiling::last_channel_block(g.height, g.width, g.channel, p.unit_channel));
    }
    const auto blocks = tiling::channel_blocks(g.height, g.width, g.channel, p.unit_channel, tiling::UNIT_WIDTH,
                                               tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    std::vector<uint32_t> words(blocks.size() * static_cast<size_t>(kind.ins_num), 0u);
    for (const tiling::Block& b : blocks)
        fill(words.data() + static_cast<size_t>(b.index) * static_cast<size_t>(kind.ins_num), b);
    for (size_t i = 0; i < blocks.size(); ++i)
        std::copy_n(words.data() + i * static_cast<size_t>(kind.ins_num), kind.ins_num, out.add(kind));
}

// ---- Host edge ------------------------------------------------------------------

constexpr int64_t MAX_OP_UNIT_CHANNEL = 128;  // get_op_unit_channel's cap

int64_t copy_unit_channel(const std::string& data_format, const std::string& out_format) {
    if (data_format == out_format) {
        py::object unit = import("npu_compiler.d180.numeric_support").attr("get_op_unit_channel")(data_format, out_format);
        return to_int(unit, "op unit channel");
    }
    // A conversion cuts by the fp16 unit, capped like every op unit so it fits the channel field.
    return std::min<int64_t>(MAX_OP_UNIT_CHANNEL,
                             to_int(config_attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL"));
}

uint32_t scale_bits(py::handle scale) { return op::scale_word(to_double(scale, "scale")); }

namespace {

std::string format_arg(py::handle value) { return name_of(value); }

}  // namespace

py::tuple gen_copy(py::handle attrs) {
    CopyRequest r;
    r.cmd_addr = to_int(item(attrs, "cmd_addr"), "cmd_addr");
    r.data_addr = to_int(item(attrs, "data_addr"), "data_addr");
    r.out_addr = to_int(item(attrs, "out_addr"), "out_addr");
    r.out_format = format_arg(item(attrs, "out_format"));
    r.data_format = format_arg(item(attrs, "data_format"));
    py::object out_scale = item(attrs, "out_scale");
    py::object data_scale = item(attrs, "data_scale");
    r.shape = to_int_vector(item(attrs, "shape"), "shape");
    r.data_channel_bias_width = to_int(item(attrs, "data_channel_bias_width"), "data_channel_bias_width");
    r.out_channel_bias_width = to_int(item(attrs, "out_channel_bias_width"), "out_channel_bias_width");
    r.data_width_bias_width = to_int(item(attrs, "data_width_bias_width"), "data_width_bias_width");
    r.out_width_bias_width = to_int(item(attrs, "out_width_bias_width"), "out_width_bias_width");

    const CopyGeometry g = copy_geometry(r);
    CopyParams p;
    p.unit_channel = copy_unit_channel(r.data_format, r.out_format);
    CommandStream out;
    if (g.channel > 0) {
        // The formats are checked before the scales are packed, as in the first command.
        if (!op_format(r.data_format)) fail("[BUG] data_format " + r.data_format + " not supported");
        if (!op_format(r.out_format)) fail("[BUG] out_format " + r.out_format + " not supported");
        p.out_scale_bits = scale_bits(out_scale);
        p.data_scale_bits = scale_bits(data_scale);
    }
    append_copy_cmds(out, r, g, p);
    return out.to_host();
}

namespace {

// A copy reads its region at the input and writes it at the output.
traffic::Traffic copy_traffic_of(py::handle attrs) {
    traffic::Traffic t;
    const int64_t n = shape_count(to_int_vector(item(attrs, "shape"), "shape"));
    const auto in_fmt = op_format(name_of(item(attrs, "data_format")));
    const auto out_fmt = op_format(name_of(item(attrs, "out_format")));
    t.add_read(to_int(item(attrs, "data_addr"), "data_addr"), n * (in_fmt ? in_fmt->size : 2));
    t.add_write(to_int(item(attrs, "out_addr"), "out_addr"), n * (out_fmt ? out_fmt->size : 2));
    return t;
}

traffic::Traffic count_copy_traffic(py::handle attrs, py::handle) {
    return traffic::counted_or_nothing([&] { return copy_traffic_of(attrs); });
}

void bind_copy(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        py::tuple result = gen_copy(attrs);
        self.attr("cmd") = result[1];
        return result;
    }, py::arg("attrs"));
}

CommandDescriptor copy_descriptor() {
    CommandDescriptor d = op_kind(13, "Copy", "CopyCmd", "COPY_INS_NUM", tables::COPY, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_copy;
    d.traffic = &count_copy_traffic;
    return d;
}
const KindRegistration copy_kind(copy_descriptor());

}  // namespace
}  // namespace npu::instr::copy
