// ReduceCmd: Sum, Mean, Max or Min along one axis. A request is classified by its shape
// and axis as a reduction of all elements, of each position's adjacent values (the
// channel) or across the positions of each row (the width), and becomes a chain of
// reduce op commands; where one command cannot reduce everything, partial results pass
// through a temporary buffer as fp16 values, whose size `get_tmp_size` gives.
//
// The channel groups of the multi-pass reductions are laid out and counted in groups of
// 64 (the temporary sizes and the width offsets depend on it), so those reductions
// refuse a configured channel unit other than 64.
#include <optional>

#include "bind_command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_data_move.hpp"
#include "bind_traffic.hpp"

namespace npu::instr {
namespace {

using tables::REDUCE;

constexpr int64_t REDUCE_PROC = 3;
constexpr int64_t GROUP = tiling::UNIT_CHANNEL;  // values per group: 64
constexpr int64_t PARTIAL_SIZE = op::F16_SIZE;    // a partial result is fp16
constexpr int64_t PARTIAL_CODE = 0;

// ---- Classification and sizes ------------------------------------------------

struct DimType {
    std::string name;  // "reduce_all", "reduce_channel" or "reduce_width"
    int64_t h, w, c;
};

DimType dim_type(const std::vector<int64_t>& shape, int64_t axis) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    if (axis < 0) axis += rank;  // counted from the end
    if (axis < 0 || axis >= rank) fail_index("list index out of range: axis outside the shape");
    const int64_t h = shape_count(std::vector<int64_t>(shape.begin(), shape.begin() + axis));
    const int64_t w = shape[static_cast<size_t>(axis)];
    const int64_t c = shape_count(std::vector<int64_t>(shape.begin() + axis + 1, shape.end()));
    if (c == 1 && h == 1) return {"reduce_all", 1, 1, w};
    if (c == 1) return {"reduce_channel", 1, h, w};
    return {"reduce_width", h, w, c};
}

int64_t reduce_mode(const std::string& type) {
    if (type == "Sum" || type == "Mean") return 0;
    if (type == "Max") return 1;
    if (type == "Min") return 2;
    fail("[BUG] reduce type " + type + " error");
}

// The bytes of one partial result, for a request whose output format is `format`.
int64_t partial_size(const std::optional<std::string>& format) {
    if (!format) fail_attribute("'ReduceCmd' object has no attribute 'format'");
    if (!op::is_format(*format)) fail("[ERROR] out_format " + *format + " not supported");
    return PARTIAL_SIZE;
}

int64_t all_tmp_size(int64_t c, const std::optional<std::string>& format) {
    if (c <= GROUP) return 0;
    const int64_t groups = c / GROUP;
    const int64_t partials = groups + (c % GROUP > 0 ? 1 : 0);
    // The final command reduces the partial results as one position of at most 64.
    if (groups > tiling::UNIT_WIDTH || partials > GROUP)
        fail("[ERROR] Reduce num " + std::to_string(c) + " is not supported");
    return partials * partial_size(format);
}

int64_t channel_tmp_size(int64_t w, int64_t c, const std::optional<std::string>& format) {
    const int64_t groups = (c + GROUP - 1) / GROUP;
    if (groups > GROUP) fail("[ERROR] Reduce channel num " + std::to_string(c) + " is not supported");
    return checked_mul(groups, w) * partial_size(format);
}

int64_t width_tmp_size(int64_t h, int64_t w) {
    // One command covers every row and position: both must fit their 12-bit fields.
    if (h > tiling::UNIT_HEIGHT || w > tiling::UNIT_WIDTH)
        fail("[ERROR] Reduce height num " + std::to_string(h) + " or width num " + std::to_string(w) +
             " is not supported");
    return 0;
}

int64_t tmp_size(const DimType& t, const std::optional<std::string>& format) {
    if (t.name == "reduce_all") return all_tmp_size(t.c, format);
    if (t.name == "reduce_channel") return channel_tmp_size(t.w, t.c, format);
    return width_tmp_size(t.h, t.w);
}

// ---- Commands ------------------------------------------------------------------

struct ReduceRequest {
    int64_t cmd_addr, data_addr, out_addr, tmp_addr;
    std::string out_format, data_format;
    double out_scale, data_scale;
    int64_t mode;
    bool mean;
};

ReduceRequest read_reduce_request(py::handle attrs) {
    ReduceRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    r.tmp_addr = op::get_int(attrs, "tmp_addr");
    r.out_format = op::get_text(attrs, "out_format");
    r.data_format = op::get_text(attrs, "data_format");
    r.out_scale = op::get_number(attrs, "out_scale");
    r.data_scale = op::get_number(attrs, "data_scale");
    const std::string type = op::get_text(attrs, "reduce_type");
    r.mode = reduce_mode(type);
    r.mean = type == "Mean";
    return r;
}

int64_t configured_unit() { return to_int(config_attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL"); }

void require_group_unit(int64_t unit) {
    if (unit != GROUP)
        fail("[ERROR] Reduce splits channels into groups of " + std::to_string(GROUP) +
             ": Config.OP_FP16_UNIT_CHANNEL must be " + std::to_string(GROUP) + ", not " + std::to_string(unit));
}

// Builds one chain: a working command holds the shared fields, every command packs its
// own over it and is appended as a copy.
class Chain {
public:
    Chain(const ReduceRequest& r, int64_t reduce_axis) : r_(r) {
        pack(work_, NPU_FIELD(tables::REDUCE, "op_type"), op::TYPE_ID);
        pack(work_, NPU_FIELD(tables::REDUCE, "next_addr_mode"), 0);
        pack(work_, NPU_FIELD(tables::REDUCE, "addr_mode"), 0);
        pack(work_, NPU_FIELD(tables::REDUCE, "clr_cache"), 1);
        pack(work_, NPU_FIELD(tables::REDUCE, "reduce_axis"), reduce_axis);
        pack(work_, NPU_FIELD(tables::REDUCE, "reduce_mode"), r.mode);
        pack(work_, NPU_FIELD(tables::REDUCE, "proc_type"), REDUCE_PROC);
        out_scale_ = op::scale_word(r.out_scale);
        in_scale_ = op::scale_word(r.data_scale);
    }

    struct Cmd {
        int64_t height, width, channel;
        int64_t data_addr, in_format, out_addr, out_format;
        int64_t in_wc_stride, in_c_stride, out_wc_stride, out_c_stride;
        double divisor;
    };

    void add(const Cmd& c) {
        const int64_t index = static_cast<int64_t>(out_.size());
        pack(work_, NPU_FIELD(tables::REDUCE, "next_cmd_addr"), op::next_address(r_.cmd_addr, index));
        pack(work_, NPU_FIELD(tables::REDUCE, "clr_cache"), index == 0 ? 1 : 0);
        pack(work_, NPU_FIELD(tables::REDUCE, "height"), c.height);
        pack(work_, NPU_FIELD(tables::REDUCE, "width"), c.width);
        pack(work_, NPU_FIELD(tables::REDUCE, "channel"), c.channel);
        pack(work_, NPU_FIELD(tables::REDUCE, "data_addr"), c.data_addr);
        pack(work_, NPU_FIELD(tables::REDUCE, "in_format"), c.in_format);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_addr"), c.out_addr);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_format"), c.out_format);
        pack(work_, NPU_FIELD(tables::REDUCE, "in_wc_stride"), c.in_wc_stride);
        pack(work_, NPU_FIELD(tables::REDUCE, "in_c_stride"), c.in_c_stride);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_wc_stride"), c.out_wc_stride);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_c_stride"), c.out_c_stride);
        pack(work_, NPU_FIELD(tables::REDUCE, "para"), op::half_word(c.divisor));
        pack(work_, NPU_FIELD(tables::REDUCE, "in_scale"), in_scale_);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_scale"), out_scale_);
        std::copy(work_, work_ + op::INS_NUM, op::add_op(out_));
    }

    const CommandStream& stream() const { return out_; }

private:
    const ReduceRequest& r_;
    uint32_t work_[op::INS_NUM] = {};
    uint32_t out_scale_ = 0, in_scale_ = 0;
    CommandStream out_;
};

// Every value of the tensor to one value: one command over at most 64 values, else the
// groups of 64 (and the rest) into partial results and one command over those.
CommandStream reduce_all(const ReduceRequest& r, int64_t channel) {
    const op::Format in = op::require_format(r.data_format, "in_format");
    const op::Format out = op::require_format(r.out_format, "out_format");
    const double divisor = r.mean ? static_cast<double>(channel) : 1.0;
    Chain chain(r, 0);
    if (channel <= GROUP) {
        chain.add({1, 1, channel, r.data_addr, in.code, r.out_addr, out.code, channel, channel, 1, 1, divisor});
        return chain.stream();
    }
    require_group_unit(configured_unit());
    const int64_t groups = channel / GROUP;
    const int64_t rest = channel % GROUP;
    chain.add({1, groups, GROUP, r.data_addr, in.code, r.tmp_addr, PARTIAL_CODE, groups * GROUP, GROUP, groups, 1, 1.0});
    int64_t partials = groups;
    if (rest > 0) {
        chain.add({1, 1, rest, op::element_address(r.data_addr, groups * GROUP, in.size), in.code,
                   op::element_address(r.tmp_addr, groups, PARTIAL_SIZE), PARTIAL_CODE, groups, groups, 1, 1, 1.0});
        ++partials;
    }
    chain.add({1, 1, partials, r.tmp_addr, PARTIAL_CODE, r.out_addr, out.code, partials, partials, 1, 1, divisor});
    return chain.stream();
}

// Each of `width` positions reduces its `channel` adjacent values: one command when they
// fit one group, else one command per group into partial results (position-major) and
// a final command over each position's partial results.
CommandStream reduce_channel(const ReduceRequest& r, int64_t width, int64_t channel) {
    const int64_t unit = configured_unit();
    if (unit == 0) fail_zero_division("float division by zero");
    const int64_t groups = (channel + unit - 1) / unit;
    const op::Format in = op::require_format(r.data_format, "in_format");
    const double divisor = r.mean ? static_cast<double>(channel) : 1.0;
    Chain chain(r, 0);
    if (groups == 1) {
        const op::Format out = op::require_format(r.out_format, "out_format");
        chain.add({1, width, channel, r.data_addr, in.code, r.out_addr, out.code, width * channel, channel, width, 1,
                   divisor});
        return chain.stream();
    }
    require_group_unit(unit);
    for (int64_t i = 0; i < groups; ++i) {
        const int64_t c = i == groups - 1 ? channel - (groups - 1) * unit : unit;
        chain.add({1, width, c, op::element_address(r.data_addr, i * unit, in.size), in.code,
                   op::element_address(r.tmp_addr, i, PARTIAL_SIZE), PARTIAL_CODE, width * channel, channel,
                   width * groups, groups, 1.0});
    }
    if (!op::is_format(r.out_format)) fail("[ERROR] out_format " + r.out_format + " not supported");
    const op::Format out = op::require_format(r.out_format, "out_format");
    chain.add({1, width, groups, r.tmp_addr, PARTIAL_CODE, r.out_addr, out.code, width * groups, groups, 1, 1, divisor});
    return chain.stream();
}

// `height` rows of `width` positions of `channel` values: every channel of a row is
// reduced across the row's positions, one command per group of 64 channels.
CommandStream reduce_width(const ReduceRequest& r, int64_t height, int64_t width, int64_t channel) {
    const int64_t unit = configured_unit();
    require_group_unit(unit);
    const int64_t groups = (channel + GROUP - 1) / GROUP;
    Chain chain(r, 1);
    if (groups <= 0) return chain.stream();
    const op::Format in = op::require_format(r.data_format, "in_format");
    const op::Format out = op::require_format(r.out_format, "out_format");
    const double divisor = r.mean ? static_cast<double>(width) : 1.0;
    for (int64_t i = 0; i < groups; ++i) {
        const int64_t c = i == groups - 1 ? channel - (groups - 1) * GROUP : GROUP;
        chain.add({height, width, c, op::element_address(r.data_addr, i * GROUP, in.size), in.code,
                   op::element_address(r.out_addr, i * GROUP, out.size), out.code, width * channel, channel, channel,
                   channel, divisor});
    }
    return chain.stream();
}

// ---- Host side ---------------------------------------------------------------------

std::optional<std::string> format_of(py::handle self) {
    py::object f = py::getattr(self, "format", py::none());
    if (f.is_none()) return std::nullopt;
    return name_of(f);
}

// Appends the chain to the object's word list and returns (names, that list).
py::tuple hand_back(py::handle self, const CommandStream& chain) {
    py::tuple pair = to_host(chain);
    py::object words = self.attr("cmd");
    PyObject* grown = PySequence_InPlaceConcat(words.ptr(), pair[1].ptr());
    if (!grown) throw py::error_already_set();
    Py_DECREF(grown);
    return py::make_tuple(pair[0], words);
}

DimType classify(py::handle attrs) {
    const std::vector<int64_t> shape = op::get_shape(attrs, "shape");
    const int64_t axis = op::get_int(attrs, "axis");
    return dim_type(shape, axis);
}

py::tuple gen_cmd(py::handle self, py::handle attrs) {
    const DimType t = classify(attrs);
    const ReduceRequest r = read_reduce_request(attrs);
    if (t.name == "reduce_all") return hand_back(self, reduce_all(r, t.c));
    if (t.name == "reduce_channel") return hand_back(self, reduce_channel(r, t.w, t.c));
    return hand_back(self, reduce_width(r, t.h, t.w, t.c));
}

// Bytes each command reads and writes: its whole input block, and one value per
// position (across the values) or per row and value (across the positions).
traffic::Traffic reduce_traffic(py::handle, py::handle result) {
    static constexpr int64_t SIZE_OF_CODE[] = {op::F16_SIZE, op::INT8_SIZE, op::INT16_SIZE, op::INT16_SIZE};
    auto get = [](const std::vector<uint32_t>& w, size_t at, const Field& f) -> int64_t {
        return (w[at + static_cast<size_t>(f.word)] & f.mask()) >> f.begin;
    };
    std::vector<uint32_t> words;
    for (py::handle v : py::reinterpret_borrow<py::iterable>(py::reinterpret_borrow<py::tuple>(result)[1]))
        words.push_back(static_cast<uint32_t>(to_int(v, "command word")));
    traffic::Traffic t;
    for (size_t at = 0; at + op::INS_NUM <= words.size(); at += op::INS_NUM) {
        const int64_t h = get(words, at, NPU_FIELD(tables::REDUCE, "height"));
        const int64_t w = get(words, at, NPU_FIELD(tables::REDUCE, "width"));
        const int64_t c = get(words, at, NPU_FIELD(tables::REDUCE, "channel"));
        const int64_t results = get(words, at, NPU_FIELD(tables::REDUCE, "reduce_axis")) == 0 ? h * w : h * c;
        const int64_t in_size = SIZE_OF_CODE[get(words, at, NPU_FIELD(tables::REDUCE, "in_format"))];
        t.add_read(get(words, at, NPU_FIELD(tables::REDUCE, "data_addr")), h * w * c * in_size);
        t.add_write(get(words, at, NPU_FIELD(tables::REDUCE, "out_addr")), results * SIZE_OF_CODE[get(words, at, NPU_FIELD(tables::REDUCE, "out_format"))]);
    }
    return t;
}

void bind_reduce(py::object cls) {
    def_method(cls, "_get_reduce_all_tmp_size", [](py::object self, int64_t c) {
        return all_tmp_size(c, format_of(self));
    }, py::arg("c"));
    def_method(cls, "_get_reduce_channel_tmp_size", [](py::object self, int64_t w, int64_t c) {
        return channel_tmp_size(w, c, format_of(self));
    }, py::arg("w"), py::arg("c"));
    def_method(cls, "_get_reduce_width_tmp_size", [](py::object, int64_t h, int64_t w, py::object) {
        return width_tmp_size(h, w);
    }, py::arg("h"), py::arg("w"), py::arg("c"));
    def_method(cls, "_get_reduce_dim_type", [](py::object, py::object shape, int64_t axis) {
        const DimType t = dim_type(to_int_vector(shape, "shape"), axis);
        return py::make_tuple(t.name, to_list(std::vector<int64_t>{t.h, t.w, t.c}));
    }, py::arg("shape"), py::arg("axis"));
    def_method(cls, "_get_reduce_mode", [](py::object, py::object type_) { return reduce_mode(name_of(type_)); },
               py::arg("type_"));
    def_method(cls, "get_tmp_size", [](py::object self, py::object attrs) {
        const std::vector<int64_t> shape = op::get_shape(attrs, "shape");
        const int64_t axis = op::get_int(attrs, "axis");
        self.attr("format") = item(attrs, "out_format");
        return tmp_size(dim_type(shape, axis), format_of(self));
    }, py::arg("attrs"));
    def_method(cls, "_gen_reduce_all_cmd", [](py::object self, py::object attrs, int64_t channel) {
        return hand_back(self, reduce_all(read_reduce_request(attrs), channel));
    }, py::arg("attrs"), py::arg("channel"));
    def_method(cls, "_gen_reduce_channel_cmd", [](py::object self, py::object attrs, int64_t width, int64_t channel) {
        return hand_back(self, reduce_channel(read_reduce_request(attrs), width, channel));
    }, py::arg("attrs"), py::arg("width"), py::arg("channel"));
    def_method(cls, "_gen_reduce_width_cmd",
               [](py::object self, py::object attrs, int64_t height, int64_t width, int64_t channel) {
                   return hand_back(self, reduce_width(read_reduce_request(attrs), height, width, channel));
               },
               py::arg("attrs"), py::arg("height"), py::arg("width"), py::arg("channel"));
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) { return gen_cmd(self, attrs); }, py::arg("attrs"));
}

CommandDescriptor reduce_descriptor() {
    CommandDescriptor d = op_kind(15, "Reduce", "ReduceCmd", "REDUCE_INS_NUM", tables::REDUCE, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.base = "OPCmd";
    d.serves_tmp_size = true;
    d.bind = &bind_reduce;
    d.traffic = &op::guarded<&reduce_traffic>;
    return d;
}
const KindRegistration reduce_kind(reduce_descriptor());

}  // namespace
}  // namespace npu::instr
