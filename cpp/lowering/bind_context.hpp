// A compile context read from the host's settings: Config and the command generator's
// copy of the MAC-array and transpose geometry (its module constants, set from Config when
// it was loaded). A driver reads one at a compile's entry and gives it to its compile
// graph; a module installs `read_compile_context` as the reader of its hooks called
// outside a compile. Host edge, header-only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/python_host.hpp"
#include "ir/compile_graph.hpp"
#include "lowering/compile_context.hpp"

namespace npu::lower {

namespace context_host {

// `read()`'s value, or the refusal it met, kept for where the setting is read.
template <class F>
auto checked(F read) -> Checked<decltype(read())> {
    using T = decltype(read());
    try {
        return Checked<T>(read());
    } catch (...) {
        return Checked<T>::refused(std::current_exception());
    }
}

inline bool truth(const py::object& v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// The texts a name list holds (None: none).
inline std::vector<std::string> texts(const py::object& names) {
    std::vector<std::string> out;
    if (names.is_none()) return out;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(names))
        if (PyUnicode_Check(item.ptr())) out.push_back(item.cast<std::string>());
    return out;
}

// table.get(key, fallback) of a per-weight table; None is an empty table.
inline py::object entry_or(const py::object& table, const std::string& key, py::object fallback) {
    if (table.is_none()) return fallback;
    return table.attr("get")(key, std::move(fallback));
}

// A pruning share is a percentage: above 100 (or infinite) it would zero the whole
// weight, below 0 or NaN it means nothing. A whole number too large for a double is
// judged without conversion; what is no number is left to the conversion, which refuses it.
inline void check_prune_share(const std::string& weight_name, const py::object& share) {
    PyObject* r = share.ptr();
    bool inside = true;
    if (PyLong_Check(r)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(r, &overflow);
        inside = overflow == 0 && v >= 0 && v <= 100;
    } else if (PyNumber_Check(r)) {
        const double v = PyFloat_AsDouble(r);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
        inside = v >= 0.0 && v <= 100.0;
    }
    if (!inside)
        fail("[ERROR] PRUNE_OPS_RATIO gives weight '" + weight_name + "' the share " +
             py::str(share).cast<std::string>() + ", not a percentage from 0 to 100");
}

// A weight's range entry ([] or None: none) as compression reads it.
inline std::optional<std::array<double, 2>> weight_range(const py::object& min_max) {
    if (min_max.is_none() || py::len(min_max) == 0) return std::nullopt;
    if (py::len(min_max) != 2) fail("[ERROR] weight range " + repr_of(min_max) + " must be [min, max]");
    std::array<double, 2> range{to_double(min_max[py::int_(0)], "weight range minimum"),
                                to_double(min_max[py::int_(1)], "weight range maximum")};
    if (range[0] > range[1]) fail("[ERROR] weight range " + repr_of(min_max) + " has its minimum above its maximum");
    return range;
}

inline WeightPolicy policy(const py::object& prune_table, const py::object& range_table, const std::string& name) {
    WeightPolicy p;
    const py::object share = entry_or(prune_table, name, py::int_(0));
    check_prune_share(name, share);
    // A plain number 0 prunes nothing; anything else is converted, which judges it.
    const PyObject* r = share.ptr();
    p.prunes = !(PyLong_CheckExact(r) || PyFloat_CheckExact(r)) || to_double(share, "prune_ratio") != 0.0;
    if (p.prunes) p.prune_share = to_double(share, "prune_ratio");
    p.range = checked([&] { return weight_range(entry_or(range_table, name, py::list())); });
    return p;
}

}  // namespace context_host

// The context of the settings as they stand now.
inline std::shared_ptr<CompileContext> read_compile_context(const py::object& config) {
    using context_host::checked;
    using context_host::truth;
    auto c = std::make_shared<CompileContext>();
    c->lowering = checked([&] {
        py::module_ g = import("npu_compiler.d180.instr_gen");
        auto constant = [&](const char* name) { return to_int(g.attr(name), name); };
        Settings s;
        s.mac = {constant("ROW_UNIT"), constant("COL_UNIT_16BIT"), constant("COL_UNIT_8BIT")};
        s.transpose = {constant("TRANS_ROW_UNIT_16BIT"), constant("TRANS_ROW_UNIT_8BIT"), constant("TRANS_COL_UNIT")};
        s.mac_num = constant("MAC_NUM");
        s.data_compress = truth(config.attr("DATA_COMPRESS_ENABLE"));
        s.op_unit_channel = to_int(config.attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL");
        s.int16_unit_channel = to_int(config.attr("OP_INT16_UNIT_CHANNEL"), "Config.OP_INT16_UNIT_CHANNEL");
        return s;
    });
    WeightSettings& w = c->weights;
    w.compress_matmul = checked([&] { return truth(config.attr("COMPRESS_ENABLE")); });
    w.compress_conv2d = checked([&] { return truth(config.attr("CONV2D_COMPRESS_ENABLE")); });
    w.excluded = checked([&] { return context_host::texts(config.attr("EXCLUDE_COMPRESS_OPS")); });
    w.conv2d_excluded = checked([&] { return context_host::texts(config.attr("EXCLUDE_CONV2D_COMPRESS_OPS")); });
    w.mac_unit = checked([&] { return to_int(config.attr("MAC_UNIT"), "Config.MAC_UNIT"); });
    w.compress_limit =
        checked([&] { return to_int(config.attr("COMPRESS_MAX_WEIGHT_NUMS"), "Config.COMPRESS_MAX_WEIGHT_NUMS"); });
    w.print_weights = checked([&] { return truth(config.attr("PRINT_WEIGHTS")); });
    w.save_hist = checked([&] { return truth(config.attr("SAVE_HIST")); });
    // The tables and the drawing stay host objects, held by the functions that read them.
    auto tables = std::make_shared<std::vector<py::object>>();
    const auto table = [&](const char* name) -> py::object {
        try {
            return config.attr(name);
        } catch (py::error_already_set&) {
            return py::object(py::none());
        }
    };
    *tables = {table("PRUNE_OPS_RATIO"), table("WEIGHT_MIN_MAX"), table("SAVE_HIST_DIR")};
    w.policy = [tables](const std::string& name) {
        py::gil_scoped_acquire gil;
        return context_host::policy((*tables)[0], (*tables)[1], name);
    };
    w.draw = [tables](const std::string& name, const float* values, size_t n) {
        py::gil_scoped_acquire gil;
        py::array_t<float> shown(static_cast<py::ssize_t>(n), values);
        import("npu_compiler.d180.numeric_support")
            .attr("save_histgram")(shown, name, context_host::entry_or((*tables)[1], name, py::list()), (*tables)[2]);
    };
    c->sizes.float_size = checked([&] { return to_int(config.attr("FLOAT_SIZE"), "FLOAT_SIZE"); });
    c->sizes.float32_size = checked([&] { return to_int(config.attr("FLOAT32_SIZE"), "FLOAT32_SIZE"); });
    return c;
}

// The driver's part: the context of this compile, read once at its entry, given to its
// graph, with the settings of weight names the compile reads (`named`).
inline void fill_compile_context(ir::CompileGraph& graph, const py::object& config,
                                 std::vector<NamedWeights> named = {}) {
    std::shared_ptr<CompileContext> c = read_compile_context(config);
    c->weights.named = std::move(named);
    graph.set_context(std::move(c));
}

}  // namespace npu::lower
