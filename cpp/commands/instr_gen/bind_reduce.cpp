// ReduceCmd at the host edge: requests read into typed ones, the tiling class methods,
// the temporary size, traffic, the kind's descriptor.
#include <optional>

#include "bind_command_classes.hpp"
#include "reduce_cmd.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_data_move.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"

namespace npu::instr {
namespace {

using tables::REDUCE;

// Shared by gen_cmd and the three per-kind generators. Shape and axis are not read here, because
// those generators get their sizes as arguments.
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
    // The mean is flagged beside the mode, so the chain builders can tell it apart without the
    // type's text.
    r.mean = type == "Mean";
    return r;
}

int64_t configured_unit() { return to_int(config_attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL"); }

// The format that get_tmp_size left on the object; a missing attribute and None both count as no
// format.
std::optional<std::string> format_of(py::handle self) {
    py::object f = py::getattr(self, "format", py::none());
    if (f.is_none()) return std::nullopt;
    return name_of(f);
}

// Appends the chain to the object's word list and returns (names, that list).
py::tuple hand_back(py::handle self, const CommandStream& chain) {
    // Unlike op::finish, which replaces the list, this grows the one already on the object, so it
    // must exist beforehand and other holders of it see the new words. With 16 words present and a
    // chain of 32, the returned list has 48, while the names cover only this chain. The
    // concatenation returns a new reference, which is released because `words` already holds the
    // list.
    py::tuple pair = to_host(chain);
    py::object words = op::words_of(self);
    PyObject* grown = PySequence_InPlaceConcat(words.ptr(), pair[1].ptr());
    if (!grown) throw py::error_already_set();
    Py_DECREF(grown);
    return py::make_tuple(pair[0], words);
}

// Turns shape and axis into the reduction's name and its h, w, c sizes, which decide the generator
// and its arguments.
DimType classify(py::handle attrs) {
    const std::vector<int64_t> shape = op::get_shape(attrs, "shape");
    const int64_t axis = op::get_int(attrs, "axis");
    return dim_type(shape, axis);
}

// Classification comes first, so a bad shape or axis is reported before the other keys are read.
// The channel form takes no height and the all form only c; every name other than those two goes
// to the width form.
py::tuple gen_cmd(py::handle self, py::handle attrs) {
    const DimType t = classify(attrs);
    const ReduceRequest r = read_reduce_request(attrs);
    if (t.name == "reduce_all") return hand_back(self, reduce_all(r, t.c, configured_unit()));
    if (t.name == "reduce_channel") return hand_back(self, reduce_channel(r, t.w, t.c, configured_unit()));
    return hand_back(self, reduce_width(r, t.h, t.w, t.c, configured_unit()));
}

// Bytes each command reads and writes: its whole input block, and one value per
// position (across the values) or per row and value (across the positions).
traffic::Traffic reduce_traffic(py::handle, py::handle result) {
    // Counted from the emitted words rather than from the request, so result must be the (names,
    // words) pair that hand_back returns.
    std::vector<uint32_t> words;
    for (py::handle v : py::reinterpret_borrow<py::iterable>(py::reinterpret_borrow<py::tuple>(result)[1]))
        words.push_back(static_cast<uint32_t>(to_int(v, "command word")));
    return traffic::of_reduce(words);
}

// The underscore methods expose single steps of gen_cmd and get_tmp_size. The generators among
// them skip classification and trust the caller's sizes, and each appends to the object's word
// list just as gen_cmd does.
void bind_reduce(py::object cls) {
    def_method(cls, "_get_reduce_all_tmp_size", [](py::object self, int64_t c) {
        return all_tmp_size(c, format_of(self));
    }, py::arg("c"));
    def_method(cls, "_get_reduce_channel_tmp_size", [](py::object self, int64_t w, int64_t c) {
        return channel_tmp_size(w, c, format_of(self));
    }, py::arg("w"), py::arg("c"));
    // The channel count is accepted to match the call's signature but does not affect the size,
    // which follows from h and w.
    def_method(cls, "_get_reduce_width_tmp_size", [](py::object, int64_t h, int64_t w, py::object) {
        return width_tmp_size(h, w);
    }, py::arg("h"), py::arg("w"), py::arg("c"));
    // Hands the classification to the host as (name, [h, w, c]).
    def_method(cls, "_get_reduce_dim_type", [](py::object, py::object shape, int64_t axis) {
        const DimType t = dim_type(to_int_vector(shape, "shape"), axis);
        return py::make_tuple(t.name, to_list(std::vector<int64_t>{t.h, t.w, t.c}));
    }, py::arg("shape"), py::arg("axis"));
    def_method(cls, "_get_reduce_mode", [](py::object, py::object type_) { return reduce_mode(name_of(type_)); },
               py::arg("type_"));
    // The format must be stored before sizing, since format_of reads it back from the object. It
    // stays there, so later direct calls of the all and channel size methods use the format of the
    // latest request.
    def_method(cls, "get_tmp_size", [](py::object self, py::object attrs) {
        const std::vector<int64_t> shape = op::get_shape(attrs, "shape");
        const int64_t axis = op::get_int(attrs, "axis");
        self.attr("format") = item(attrs, "out_format");
        return tmp_size(dim_type(shape, axis), format_of(self));
    }, py::arg("attrs"));
    def_method(cls, "_gen_reduce_all_cmd", [](py::object self, py::object attrs, int64_t channel) {
        return hand_back(self, reduce_all(read_reduce_request(attrs), channel, configured_unit()));
    }, py::arg("attrs"), py::arg("channel"));
    def_method(cls, "_gen_reduce_channel_cmd", [](py::object self, py::object attrs, int64_t width, int64_t channel) {
        return hand_back(self, reduce_channel(read_reduce_request(attrs), width, channel, configured_unit()));
    }, py::arg("attrs"), py::arg("width"), py::arg("channel"));
    def_method(cls, "_gen_reduce_width_cmd",
               [](py::object self, py::object attrs, int64_t height, int64_t width, int64_t channel) {
                   return hand_back(self, reduce_width(read_reduce_request(attrs), height, width, channel, configured_unit()));
               },
               py::arg("attrs"), py::arg("height"), py::arg("width"), py::arg("channel"));
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) { return gen_cmd(self, attrs); }, py::arg("attrs"));
}

// Beyond the usual op kind, this one names a base class and declares that it answers temporary
// size requests, which get_tmp_size above serves.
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
