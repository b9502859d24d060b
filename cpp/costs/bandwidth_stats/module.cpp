// npu_compiler.v122.bandwidth_stats: bytes each NPU command reads from and writes
// to each address space, and the recorder BW that keeps them per command.
#include <string>

#include "common/address_spaces.hpp"
#include "common/data_formats.hpp"
#include "host/instance_state_host.hpp"
#include "host/python_host.hpp"
#include "common/shape_math.hpp"
#include "traffic.hpp"

using namespace npu;
using namespace npu::bandwidth;

namespace {

// ---- traffic records (host dicts) ---------------------------------------------

py::dict init_bw_info() {
    // Both directions start as empty tables. A space gets an entry only once it is charged, so
    // readers such as statics() must test for a space before they index it.
    py::dict info;
    info["read"] = py::dict();
    info["write"] = py::dict();
    return info;
}

// Adds `bw` to the entry for `addr_type`, counting an absent one as 0: charging 64 and then 32 to
// one space leaves 96. The dict check has to come first because reinterpret_borrow below does not
// verify the type. The sum is made on Python integers, so an accumulated total cannot overflow
// int64.
void set_bw(py::handle bw_rw_info, py::handle addr_type, py::handle bw) {
    if (!PyDict_Check(bw_rw_info.ptr()))
        fail_type("set_bw: bw_rw_info must be a direction table (dict), not '" + type_name(bw_rw_info) + "'");
    py::object current = py::reinterpret_borrow<py::dict>(bw_rw_info).contains(addr_type)
                             ? py::object(bw_rw_info[addr_type]) : py::object(py::int_(0));
    PyObject* sum = PyNumber_Add(current.ptr(), bw.ptr());
    // PyNumber_Add returns null with the Python error already set, or else a new reference, which
    // reinterpret_steal takes over without a second count.
    if (!sum) throw py::error_already_set();
    bw_rw_info[addr_type] = py::reinterpret_steal<py::object>(sum);
}

// `space` is an index into SPACE_NAMES, as space_at() returns it. Charges add up, so two operands
// in the same space end as one figure in the record.
void charge(py::dict& info, const char* direction, size_t space, int64_t bytes) {
    set_bw(info[direction], py::str(SPACE_NAMES[space]), py::int_(bytes));
}

// ---- reading a command's attributes -----------------------------------------

size_t space_at(py::handle attrs, const char* key) { return space_of(to_int(item(attrs, key), key)); }
int64_t int_at(py::handle attrs, const char* key) { return to_int(item(attrs, key), key); }
// The index goes through Python's own indexing, so -1 means the last dimension.
int64_t dim(py::handle shape, py::ssize_t i) { return to_int(shape[py::int_(i)], "shape dimension"); }
// Each element is charged at S16_SIZE, and the product goes through checked_mul.
int64_t bytes_of_shape(py::handle shape) { return checked_mul(count_at_least_one(to_int_vector(shape, "shape dimension")), S16_SIZE); }

// A list of integers written as "[1, 8, 8, 16]".
std::string text_of(py::handle shape) {
    std::string out = "[";
    bool first = true;
    for (int64_t d : to_int_vector(shape, "shape dimension")) {
        if (!first) out += ", ";
        out += std::to_string(d);
        first = false;
    }
    return out + "]";
}

// The flag converted to an integer: "1" for True, "0" for False.
std::string flag_text(py::handle flag) {
    // PyNumber_Long takes plain integers as well as bools, so a flag given as 1 also reads "1". A
    // value it cannot convert raises the Python error it set.
    PyObject* value = PyNumber_Long(flag.ptr());
    if (!value) throw py::error_already_set();
    return str_of(py::reinterpret_steal<py::object>(value));
}

// ---- formulas -----------------------------------------------------------------

py::dict bw_unitary(py::object attrs) {
    // The traffic of a command that reads its input once and writes an output of the same shape,
    // so both directions get the same count.
    const size_t data_space = space_at(attrs, "data_addr"), out_space = space_at(attrs, "out_addr");
    const int64_t bw = bytes_of_shape(item(attrs, "shape"));
    py::dict info = init_bw_info();
    charge(info, "read", data_space, bw);
    charge(info, "write", out_space, bw);
    return info;
}

// The operand form decides what the second operand costs. For shape [1, 8, 8, 16], "tensor" reads
// data1 at the full size and "vector" reads 16 elements, the last dimension. Any other form is
// taken as scalar, and data1_addr is then not looked up, so it may be absent.
py::dict bw_binary(py::object attrs) {
    py::dict info = init_bw_info();
    py::object shape = item(attrs, "shape");
    const int64_t bw = bytes_of_shape(shape);
    py::object form = item(attrs, "tensor_vector_scalar");
    const bool tensor = form.equal(py::str("tensor")), vector = !tensor && form.equal(py::str("vector"));
    if (tensor || vector) {
        const int64_t bw1 = vector ? checked_mul(dim(shape, -1), S16_SIZE) : bw;
        const size_t data0_space = space_at(attrs, "data0_addr"), data1_space = space_at(attrs, "data1_addr");
        charge(info, "read", data0_space, bw);
        charge(info, "read", data1_space, bw1);
    } else {
        charge(info, "read", space_at(attrs, "data0_addr"), bw);  // a scalar operand costs nothing
    }
    charge(info, "write", space_at(attrs, "out_addr"), bw);
    return info;
}

// Wraps a formula shared by several commands, given as a template argument, and pairs its traffic
// with a description: prefix "mul: " and shape [1, 8, 8, 16] give "mul: [1, 8, 8, 16]". record()
// relies on this two-element result.
template <py::dict (*Shared)(py::object)>
py::tuple described(const char* prefix, py::object attrs) {
    std::string op_info = prefix + text_of(item(attrs, "shape"));
    return py::make_tuple(Shared(attrs), op_info);
}

py::tuple bw_activate(py::object attrs) {
    const size_t data_space = space_at(attrs, "data_addr"), out_space = space_at(attrs, "out_addr");
    py::object shape = item(attrs, "shape");
    const int64_t bw = bytes_of_shape(shape);
    // The table has an address of its own. When it lies in the same space as the data, the two
    // reads are summed under that space.
    const size_t table_space = space_at(attrs, "act_table_addr");
    // A flat charge per command that does not grow with the shape.
    constexpr int64_t ACT_TABLE_BW = 256;
    py::dict info = init_bw_info();
    charge(info, "read", data_space, bw);
    charge(info, "read", table_space, ACT_TABLE_BW);
    charge(info, "write", out_space, bw);
    return py::make_tuple(info, "activate: " + text_of(shape));
}

// The lengths are charged as they stand, with no S16_SIZE factor. The mask and the compressed data
// are both read from data_addr: a mask of 32 and a compressed length of 100 make a read of 132.
py::tuple bw_copy_decompress(py::object attrs) {
    const int64_t read = checked_add(int_at(attrs, "mask_length"), int_at(attrs, "compress_length"));
    const int64_t written = int_at(attrs, "decompress_length");
    const std::string op_info = "copy_decompress: " + std::to_string(read) + ", " + std::to_string(written);
    const size_t data_space = space_at(attrs, "data_addr"), out_space = space_at(attrs, "out_addr");
    py::dict info = init_bw_info();
    charge(info, "read", data_space, read);
    charge(info, "write", out_space, written);
    return py::make_tuple(info, op_info);
}

// The operands' spaces as indices into SPACE_NAMES, ready for charge().
struct Spaces {
    size_t data, weight, out;
};
Spaces spaces_of(py::handle attrs) {
    const size_t data = space_at(attrs, "data_addr"), weight = space_at(attrs, "weight_addr");
    return {data, weight, space_at(attrs, "out_addr")};
}

// Builds the record shared by matmul, conv1x1 and dsconv from byte counts the caller has worked
// out. `with_bias_step` is tested before bias_en is fetched, so a command that passes false, as
// bw_matmul does, needs no bias_en attribute.
py::dict conv_record(py::handle attrs, const Spaces& s, int64_t data_bw, int64_t weight_bw, int64_t out_bw,
                     bool with_bias_step) {
    py::dict info = init_bw_info();
    charge(info, "read", s.data, data_bw);
    charge(info, "read", s.weight, weight_bw);
    charge(info, "write", s.out, out_bw);
    // The bias is charged to the output's space at the output's size.
    if (with_bias_step && py::bool_(item(attrs, "bias_en"))) charge(info, "read", space_at(attrs, "out_addr"), out_bw);
    return info;
}

std::string shapes_text(py::handle attrs) {
    return text_of(item(attrs, "data_shape")) + ", " + text_of(item(attrs, "weight_shape")) + ", " +
           text_of(item(attrs, "out_shape"));
}

// The data shape is read as [m, k] and n is the weight's second dimension: data [4, 8] with weight
// [8, 16] gives m = 4, k = 8, n = 16. The output's bytes come from out_shape, not from m and n.
// DISPATCH sends "trans_matmul" here too, so its attributes are read along the same axes.
py::tuple bw_matmul(py::object attrs) {
    const Spaces s = spaces_of(attrs);
    py::object data_shape = item(attrs, "data_shape");
    const int64_t k = dim(data_shape, 1), m = dim(data_shape, 0);
    const int64_t n = dim(item(attrs, "weight_shape"), 1);
    const int64_t out_bw = bytes_of_shape(item(attrs, "out_shape"));
    const MatmulTraffic t = matmul(m, k, n);
    py::dict info = conv_record(attrs, s, t.data_bw, t.weight_bw, out_bw, false);
    return py::make_tuple(info, "matmul: " + shapes_text(attrs));
}

// Height, width and input channels are axes 1, 2 and 3 of data_shape, and the output channels are
// axis 3 of out_shape. The operand reads come from conv1x1(), while the write is the whole of
// out_shape.
py::tuple bw_conv1x1(py::object attrs) {
    const Spaces s = spaces_of(attrs);
    py::object data_shape = item(attrs, "data_shape"), out_shape = item(attrs, "out_shape");
    const int64_t height = dim(data_shape, 1), width = dim(data_shape, 2), in_channel = dim(data_shape, 3);
    const int64_t out_channel = dim(out_shape, 3);
    const int64_t out_bw = bytes_of_shape(out_shape);
    const ConvTraffic t = conv1x1(height, width, in_channel, out_channel);
    py::dict info = conv_record(attrs, s, t.data_bw, t.weight_bw, out_bw, true);
    return py::make_tuple(info, "conv1x1: " + shapes_text(attrs) + ", bias:" + flag_text(item(attrs, "bias_en")));
}

// Collects the geometry dsconv() needs. The weight's axes are read as height, width, channel and
// multi_channel, whereas the data and output shapes have height and width at axes 1 and 2.
py::tuple bw_dsconv(py::object attrs) {
    const Spaces s = spaces_of(attrs);
    py::object data_shape = item(attrs, "data_shape"), out_shape = item(attrs, "out_shape");
    py::object weight_shape = item(attrs, "weight_shape");
    DsConvGeometry g{};
    g.data_height = dim(data_shape, 1);
    g.data_width = dim(data_shape, 2);
    g.out_height = dim(out_shape, 1);
    g.out_width = dim(out_shape, 2);
    g.weight_height = dim(weight_shape, 0);
    g.weight_width = dim(weight_shape, 1);
    g.channel = dim(weight_shape, 2);
    g.multi_channel = dim(weight_shape, 3);
    g.stride_x = int_at(attrs, "stride_x");
    g.stride_y = int_at(attrs, "stride_y");
    g.pad_top = int_at(attrs, "pad_top");
    item(attrs, "pad_bottom");  // must be present, enters no count
    g.pad_left = int_at(attrs, "pad_left");
    item(attrs, "pad_right");
    const int64_t out_bw = bytes_of_shape(out_shape);
    const ConvTraffic t = dsconv(g);
    py::dict info = conv_record(attrs, s, t.data_bw, t.weight_bw, out_bw, true);
    return py::make_tuple(info, "dsconv: " + shapes_text(attrs) + ", bias: " + flag_text(item(attrs, "bias_en")));
}

// ---- the recorder ---------------------------------------------------------------

// Command name -> formula name, in dispatch-table order.
constexpr std::pair<const char*, const char*> DISPATCH[] = {
    {"matmul", "bw_matmul"}, {"trans_matmul", "bw_matmul"}, {"mul", "bw_mul"},
    {"add", "bw_add"},       {"sub", "bw_sub"},             {"rsub", "bw_rsub"},
    {"relu", "bw_relu"},     {"copy", "bw_copy"},           {"transpose", "bw_transpose"},
    {"ds_conv", "bw_dsconv"}, {"conv1x1", "bw_conv1x1"},   {"activate", "bw_activate"},
    {"selu", "bw_activate"}, {"copy_decompress", "bw_copy_decompress"},
};

// Formulas are looked up by name on the Python module when an instance is created, so each
// DISPATCH entry must match a function registered below, or construction fails. Each instance then
// holds its own bw_funcs table, and changing that table affects this instance alone.
void init_recorder(py::object self) {
    py::module_ module = import_module("bandwidth_stats");
    py::dict funcs;
    for (const auto& [command, formula] : DISPATCH) funcs[command] = module.attr(formula);
    self.attr("bw_record") = py::dict();
    self.attr("op_info_record") = py::dict();
    self.attr("bw_funcs") = funcs;
    self.attr("index") = 0;
}

// Runs the command's formula and files its two results under one key. Everything that can be
// refused is checked before the first store, so a failing formula leaves the index and both
// records as they were. A repeated name replaces the earlier entry, and statics() then counts only
// the later one.
void record(py::object self, py::object op_type, py::object attrs) {
    py::dict funcs = self.attr("bw_funcs");
    if (!funcs.contains(op_type)) fail("[BUG] BW cmd name " + str_of(op_type) + " error");
    py::object result = funcs[op_type](attrs);
    // The conversion accepts any iterable, so a formula placed in bw_funcs may return a list. The
    // size is checked before either element is used.
    py::tuple pair = py::tuple(result);
    if (pair.size() != 2)
        fail_value("bandwidth formula must return (traffic record, description), got " + std::to_string(pair.size()) +
                   " values");
    py::object name = PySequence_Contains(attrs.ptr(), py::str("name").ptr()) == 1 ? py::object(item(attrs, "name"))
                                                                                  : py::object(self.attr("index"));
    // PySequence_Contains returns -1 with an error set when the test itself fails. The choice
    // above treats that as "no name", so the error has to be raised here.
    if (PyErr_Occurred()) throw py::error_already_set();
    // The index advances for named commands too, so it counts commands rather than unnamed ones:
    // after a first command named "a", an unnamed second one is filed under 1.
    PyObject* next = PyNumber_Add(py::object(self.attr("index")).ptr(), py::int_(1).ptr());
    if (!next) throw py::error_already_set();
    self.attr("index") = py::reinterpret_steal<py::object>(next);
    self.attr("bw_record")[name] = pair[0];
    self.attr("op_info_record")[name] = pair[1];
}

// Sums the records afresh on each call and leaves them unchanged. Every space is preset to 0 in
// both directions, so the result has the same keys even when nothing was recorded.
py::dict statics(py::object self) {
    py::dict totals;
    for (const char* direction : {"read", "write"}) {
        py::dict table;
        for (const char* space : SPACE_NAMES) table[space] = 0;
        totals[direction] = table;
    }
    for (auto entry : py::reinterpret_borrow<py::dict>(self.attr("bw_record"))) {
        for (const char* direction : {"read", "write"}) {
            py::dict recorded = entry.second[direction];
            py::dict total = totals[direction];
            // Records hold only the spaces they touched, hence the test. A key that is not in
            // SPACE_NAMES is left out of the totals.
            for (const char* space : SPACE_NAMES)
                if (recorded.contains(space)) set_bw(total, py::str(space), recorded[space]);
        }
    }
    return totals;
}

struct BW {};  // the records live in the instance's attributes

}  // namespace

NPU_MODULE(bandwidth_stats, m) {
    m.doc() = "Memory traffic of NPU commands per address space, and its recorder BW.";

    m.attr("math") = import("math");
    py::module_ numeric = import_module("numeric_support");
    for (const char* name : {"get_shape_num", "S8_SIZE", "S16_SIZE"}) m.attr(name) = numeric.attr(name);
    for (const char* space : SPACE_NAMES) {
        // The result is dereferenced directly, so every name in SPACE_NAMES must be one that
        // find_space() knows.
        const AddressSpace* s = find_space(space);
        m.attr(s->base_constant) = s->base;
    }

    m.def("get_addr_type_by_addr", [](py::object addr) {
        return SPACE_NAMES[space_of(to_int(addr, "addr"))];
    }, py::arg("addr"));
    m.def("init_bw_info", &init_bw_info);
    m.def("set_bw", &set_bw, py::arg("bw_rw_info"), py::arg("addr_type"), py::arg("bw"));

    m.def("bw_unitary", &bw_unitary, py::arg("attrs"));
    m.def("bw_binary", &bw_binary, py::arg("attrs"));
    const std::pair<const char*, const char*> binary[] = {
        {"bw_mul", "mul: "}, {"bw_add", "add: "}, {"bw_sub", "sub: "}, {"bw_rsub", "rsub: "}};
    // Each function keeps its own std::string copy of the prefix. The init-capture is needed
    // because a C++17 lambda cannot capture a structured binding by name.
    for (const auto& [name, prefix] : binary)
        m.def(name, [prefix = std::string(prefix)](py::object attrs) {
            return described<bw_binary>(prefix.c_str(), attrs);
        }, py::arg("attrs"));
    const std::pair<const char*, const char*> unitary[] = {
        {"bw_relu", "relu: "}, {"bw_copy", "copy: "}, {"bw_transpose", "transpose: "}};
    for (const auto& [name, prefix] : unitary)
        m.def(name, [prefix = std::string(prefix)](py::object attrs) {
            return described<bw_unitary>(prefix.c_str(), attrs);
        }, py::arg("attrs"));
    m.def("bw_activate", &bw_activate, py::arg("attrs"));
    m.def("bw_copy_decompress", &bw_copy_decompress, py::arg("attrs"));
    m.def("bw_matmul", &bw_matmul, py::arg("attrs"));
    m.def("bw_conv1x1", &bw_conv1x1, py::arg("attrs"));
    m.def("bw_dsconv", &bw_dsconv, py::arg("attrs"));

    // dynamic_attr gives instances a __dict__. Without it init_recorder() could not set bw_record,
    // op_info_record, bw_funcs and index on them, as BW itself has no fields.
    py::class_<BW> cls(m, "BW", py::dynamic_attr(), "Records the memory traffic of each command and sums it per space.");
    cls.def(py::init<>())
        .def("record", &record, py::arg("op_type"), py::arg("attrs"))
        .def("statics", &statics);
    init_attributes(cls, &init_recorder);
}
