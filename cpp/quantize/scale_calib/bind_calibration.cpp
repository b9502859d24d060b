// Host edge of the layer-output calibration: pandas reads the feature file, TensorFlow runs
// the model over the samples group by group, and the core reduces every fetched tensor to
// its range and replays the block operators' MAC-array accumulation over their operands.
#include <algorithm>
#include <chrono>

#include "bind_scale_calib.hpp"
#include "host/file_host.hpp"
#include "host/tf_host.hpp"
#include "quantize/sample_lines.hpp"

namespace npu::scale_calib {

namespace {

constexpr size_t PLAIN_GROUP = 50;
constexpr size_t BLOCK_GROUP = 20;

py::object tf() { return this_module().attr("tf"); }

// An operator to measure: the name its record is filed under, its tensor and its id.
struct Layer {
    std::string name;    // the operator's name as given
    std::string tensor;  // the tensor it is measured at
    py::object id;
    py::handle op;       // the operator (none for an absorbed node known only by name)
};

Layer layer_of(py::handle op) {
    const OpView v(op);
    const std::string name = v.name();
    return Layer{name, tensor_of_ref(name), v.uid_object(), op};
}

// What one calibration run is given, read once.
struct Run {
    std::vector<py::object> samples;  // views of the feature array along its first axis
    py::object graph_def;
    py::list in_names, out_names, in_shapes;
    RunSettings settings;

    size_t state_inputs() const { return in_names.size() == 0 ? 0 : in_names.size() - 1; }
    py::list state_names() const {
        py::list out;
        for (size_t k = 0; k + 1 < out_names.size(); ++k) out.append(out_names[k]);
        return out;
    }
    py::list state_shapes() const {
        py::list out;
        for (size_t k = 1; k < in_shapes.size(); ++k) out.append(in_shapes[k]);
        return out;
    }
    // The feed of one sample: the sample, then the state values, as far as both lists go.
    py::dict feed(const py::object& sample, const py::list& state) const {
        py::dict f;
        const size_t n = std::min(in_names.size(), state.size() + 1);
        for (size_t k = 0; k < n; ++k) f[in_names[k]] = k == 0 ? sample : py::object(state[k - 1]);
        return f;
    }
};

Run read_run(py::handle features, py::handle graph_def, py::handle in_names, py::handle out_names, py::handle in_shapes,
             const RunSettings& settings) {
    Run r;
    for (py::handle s : py::reinterpret_borrow<py::iterable>(features)) r.samples.push_back(py::reinterpret_borrow<py::object>(s));
    r.graph_def = py::reinterpret_borrow<py::object>(graph_def);
    r.in_names = py::list(py::reinterpret_borrow<py::object>(in_names));
    r.out_names = py::list(py::reinterpret_borrow<py::object>(out_names));
    r.in_shapes = py::list(py::reinterpret_borrow<py::object>(in_shapes));
    r.settings = settings;
    return r;
}

// The model imported into a graph of its own, and one session of it, closed at the end.
class Session {
public:
    explicit Session(py::handle graph_def)
        : graph_(import_into_new_graph(tf(), graph_def)), session_(tf().attr("Session")(py::arg("graph") = graph_)) {}
    ~Session() {
        try {
            session_.attr("close")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing a calibration session");
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    py::list run(const py::list& fetches, const py::dict& feed) { return py::list(session_.attr("run")(fetches, feed)); }
    py::list run(const py::list& fetches) { return py::list(session_.attr("run")(fetches)); }

private:
    py::object graph_, session_;
};

void announce(size_t start, size_t count, size_t total) {
    print_line("Run layers: (" + std::to_string(start) + "-" + std::to_string(start + count) + ")/(" +
               std::to_string(total) + ") ...");
}

// A progress line every `seconds` of a long pass over the samples.
class Progress {
public:
    Progress(size_t rows, double seconds) : rows_(rows), seconds_(seconds), last_(std::chrono::steady_clock::now()) {}
    void done(size_t row) {
        if (row >= rows_) return;
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_).count() < seconds_) return;
        last_ = now;
        print_line("  calibrated " + std::to_string(row) + "/" + std::to_string(rows_) + " samples ...");
    }

private:
    size_t rows_;
    double seconds_;
    std::chrono::steady_clock::time_point last_;
};

// One pass over every sample with the state starting from zeros; `take(values)` gets the
// fetched values of the group (the fetches before the state outputs) of each sample.
template <class Take>
void run_pass(const Run& r, Session& session, py::list fetches, size_t group_fetches, Take&& take) {
    const py::list state_names = r.state_names();
    for (py::handle n : state_names) fetches.append(n);
    py::list state = init_state(r.state_shapes());
    Progress progress(r.samples.size(), r.settings.progress_seconds);
    for (size_t row = 0; row < r.samples.size(); ++row) {
        py::list out = session.run(fetches, r.feed(r.samples[row], state));
        py::list next;
        for (size_t k = group_fetches; k < out.size(); ++k) next.append(out[k]);
        state = next;
        take(out);
        progress.done(row + 1);
    }
}

std::string number_text(double v) { return str_of(py::float_(v)); }

// The record of a layer from its measured range; its line shows `shown` (the operator's name
// in the plain run, the tensor in the block run).
py::dict layer_record(const Layer& l, const Range& range, bool floating, const RunSettings& s, const std::string& shown) {
    const double abs_max = checked_abs_max(range, "the output of " + l.name);
    const double scale = scale_of(abs_max, s.format);
    print_line(shown + " " + number_text(abs_max) + " " + number_text(scale));
    return scale_record(py::str(referenced_node(l.tensor)), scale, plain_number(abs_max, floating), s.format, l.id);
}

// The plain run: each layer's output range over every sample, 50 layers per pass.
std::vector<py::dict> plain_records(const Run& r, const std::vector<Layer>& layers) {
    std::vector<py::dict> out;
    Session session(r.graph_def);
    for (size_t i = 0; i < layers.size(); i += PLAIN_GROUP) {
        const size_t n = std::min(PLAIN_GROUP, layers.size() - i);
        py::list fetches;
        for (size_t j = 0; j < n; ++j) fetches.append(py::str(layers[i + j].tensor));
        announce(i, n, layers.size());
        std::vector<Range> ranges(n);
        std::vector<bool> floating(n, true);
        run_pass(r, session, fetches, n, [&](const py::list& values) {
            for (size_t j = 0; j < n; ++j) {
                bool f = true;
                ranges[j].add(range_of_host(values[j], &f));
                floating[j] = f;
            }
        });
        for (size_t j = 0; j < n; ++j) out.push_back(layer_record(layers[i + j], ranges[j], floating[j], r.settings, layers[i + j].name));
    }
    return out;
}

// The block run of matrix multiplies and convolutions: each layer's output range widened
// by the range of its MAC-array partial sums on every sample, 20 layers per pass, the
// weights fetched once per pass.
std::vector<py::dict> block_records(const Run& r, const std::vector<Layer>& layers) {
    std::vector<py::dict> out;
    Session session(r.graph_def);
    for (size_t i = 0; i < layers.size(); i += BLOCK_GROUP) {
        const size_t n = std::min(BLOCK_GROUP, layers.size() - i);
        std::vector<BlockOp> ops;
        py::list fetches, weight_names;
        for (size_t j = 0; j < n; ++j) {
            const OpView v(layers[i + j].op);
            bool has_bias = false;
            const BlockKind kind = block_kind(v.type(), &has_bias);
            ops.push_back(read_block_op(v, kind, has_bias));
            fetches.append(py::str(tensor_of_ref(OpView(input_of(v, 0)).name())));
            weight_names.append(py::str(OpView(input_of(v, 1)).name() + ":0"));
        }
        for (size_t j = 0; j < n; ++j) fetches.append(py::str(layers[i + j].tensor));
        const py::list weights = session.run(weight_names);
        announce(i, n, layers.size());
        std::vector<Range> ranges(n);
        run_pass(r, session, fetches, 2 * n, [&](const py::list& values) {
            for (size_t j = 0; j < n; ++j) {
                ranges[j].add(block_range(ops[j], values[j], weights[j], r.settings.units));
                ranges[j].add(range_of_host(values[n + j]));
            }
        });
        for (size_t j = 0; j < n; ++j) out.push_back(layer_record(layers[i + j], ranges[j], true, r.settings, layers[i + j].tensor));
    }
    return out;
}

// The chosen run over `layers`, records in the order of `layers`. The block run measures
// the block operators block-wise and the others plainly, and puts each record back at
// its operator's position (never by name: a per-port name such as "split:1" is filed
// under "split", the name of every port of that node).
std::vector<py::dict> calibrate(const Run& r, const std::vector<Layer>& layers) {
    if (!r.settings.block) return plain_records(r, layers);
    std::vector<Layer> block, plain;
    std::vector<bool> is_block;
    for (const Layer& l : layers) {
        const bool b = l.op && block_kind(OpView(l.op).type()) != BlockKind::None;
        is_block.push_back(b);
        (b ? block : plain).push_back(l);
    }
    std::vector<py::dict> block_out, plain_out;
    if (!block.empty()) {
        py::object clock = this_module().attr("time").attr("time");
        const double start = to_double(clock(), "time");
        block_out = block_records(r, block);
        print_line("The code took " + number_text(to_double(clock(), "time") - start) + " seconds to run.");
    }
    if (!plain.empty()) plain_out = plain_records(r, plain);
    std::vector<py::dict> out;
    size_t bk = 0, pk = 0;
    for (bool b : is_block) out.push_back(b ? block_out[bk++] : plain_out[pk++]);
    return out;
}

std::vector<Layer> layers_of(py::handle ops) {
    std::vector<Layer> out;
    for (py::handle op : py::reinterpret_borrow<py::iterable>(ops)) out.push_back(layer_of(op));
    return out;
}

py::list to_host(const std::vector<py::dict>& records) {
    py::list out;
    for (const auto& r : records) out.append(r);
    return out;
}

py::list run_entry(bool block, py::handle features, py::handle graph_def, py::handle in_names, py::handle out_names,
                   py::handle in_shapes, py::handle ops) {
    RunSettings s = read_settings();
    s.block = block;
    return to_host(calibrate(read_run(features, graph_def, in_names, out_names, in_shapes, s), layers_of(ops)));
}

// ---- the feature file ----

// The samples of a feature file: comma-separated numbers without a header row, the last
// field of every row dropped, the rest cut into samples shaped like the first input. The
// lines are read and checked as the fixed-point calibration reads them (sample_lines.hpp);
// nothing in the file is evaluated.
py::object read_features(py::handle fname, py::handle in_shapes) {
    const std::string file = str_of(fname);
    std::vector<std::string> lines;
    for (py::handle line : host::user_text_lines(fname, "feature file")) lines.push_back(str_of(line));
    const std::vector<double> read = sample_lines::checked_values(lines, file);
    py::array_t<double> flat(static_cast<py::ssize_t>(read.size()));
    std::copy(read.begin(), read.end(), flat.mutable_data());
    py::list shapes(py::reinterpret_borrow<py::object>(in_shapes));
    if (shapes.size() == 0) fail_index("[ERROR] the model has no input for the samples of " + file);
    const std::vector<int64_t> sample_shape = to_int_vector(shapes[0], "input shape");
    int64_t sample_size = 1;
    for (int64_t d : sample_shape) sample_size = d < 0 ? -1 : sample_size * d;
    if (sample_size < 0) fail_value("[ERROR] the first model input has no complete shape to cut " + file + " into samples");
    const size_t count = sample_count(static_cast<size_t>(flat.size()), static_cast<size_t>(sample_size), file);
    py::list shape;
    shape.append(count);
    for (int64_t d : sample_shape) shape.append(d);
    return flat.attr("reshape")(py::tuple(shape));
}

py::list get_layerout_scale(py::handle fname, py::handle graph_def, py::handle in_names, py::handle out_names,
                            py::handle in_shapes, py::handle ops_arg) {
    const RunSettings s = read_settings();
    const Run r = read_run(read_features(fname, in_shapes), graph_def, in_names, out_names, in_shapes, s);
    const std::vector<Layer> layers = layers_of(ops_arg);
    std::vector<py::dict> records = calibrate(r, layers);
    // The fused operators and the operators (or node names) they absorbed, in order.
    std::vector<size_t> fused;
    std::vector<size_t> absorbed_count;
    std::vector<Layer> inner;
    for (size_t k = 0; k < layers.size(); ++k) {
        py::object absorbed = OpView(layers[k].op).inner_ops();
        if (!PyObject_IsTrue(absorbed.ptr())) continue;
        fused.push_back(k);
        size_t count = 0;
        for (py::handle a : py::reinterpret_borrow<py::iterable>(absorbed)) {
            if (PyUnicode_Check(a.ptr())) {
                const std::string name = a.cast<std::string>();
                inner.push_back(Layer{name, tensor_of_ref(name), layers[k].id, py::handle()});
            } else {
                inner.push_back(layer_of(a));
            }
            ++count;
        }
        absorbed_count.push_back(count);
    }
    // The absorbed outputs' records, in order; each fused operator's scale is raised to
    // cover them. Records are paired by position, never by name.
    const std::vector<py::dict> inner_records = calibrate(r, inner);
    size_t next = 0;
    for (size_t f = 0; f < fused.size(); ++f) {
        py::dict own = records[fused[f]];
        double max_scale = to_double(item(own, "scale"), "scale");
        for (size_t k = 0; k < absorbed_count[f]; ++k, ++next)
            max_scale = std::max(max_scale, to_double(item(inner_records[next], "scale"), "scale"));
        own["scale"] = py::float_(max_scale);
    }
    return to_host(records);
}

py::object get_scale_info(py::iterable scale_list, py::handle layer_name) {
    for (py::handle r : scale_list) {
        const int eq = PyObject_RichCompareBool(item(r, "name").ptr(), layer_name.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return py::reinterpret_borrow<py::object>(r);
    }
    fail_index("[ERROR] no scale record is named " + str_of(layer_name));
}

}  // namespace

void bind_calibration(py::module_& m) {
    m.def("_get_scale_by_abs_minmax",
          [](py::object f, py::object g, py::object i, py::object o, py::object s, py::object ops) {
              return run_entry(false, f, g, i, o, s, ops);
          },
          py::arg("features"), py::arg("graph_def"), py::arg("in_names"), py::arg("out_names"), py::arg("in_shapes"),
          py::arg("ops"), "The plain run: each operator's output range over every sample, as scale records.");
    m.def("_get_scale_by_abs_minmax_block",
          [](py::object f, py::object g, py::object i, py::object o, py::object s, py::object ops) {
              return run_entry(true, f, g, i, o, s, ops);
          },
          py::arg("features"), py::arg("graph_def"), py::arg("in_names"), py::arg("out_names"), py::arg("in_shapes"),
          py::arg("ops"), "The block run: matrix multiplies and convolutions widened by their MAC-array partial sums.");
    m.def("_get_block_ops_scale_by_abs_minmax",
          [](py::object f, py::object g, py::object i, py::object o, py::object s, py::object ops) {
              RunSettings st = read_settings();
              const Run r = read_run(f, g, i, o, s, st);
              return to_host(block_records(r, layers_of(ops)));
          },
          py::arg("features"), py::arg("graph_def"), py::arg("in_names"), py::arg("out_names"), py::arg("in_shapes"),
          py::arg("ops"));
    m.def("_get_scale_info", &get_scale_info, py::arg("scale_list"), py::arg("layer_name"));
    m.def("_read_features", &read_features, py::arg("fname"), py::arg("in_shapes"),
          "The samples of feature file `fname` as get_layerout_scale reads them: [samples, *first input shape].");
    m.def("get_layerout_scale", &get_layerout_scale, py::arg("fname"), py::arg("graph_def"), py::arg("in_names"),
          py::arg("out_names"), py::arg("in_shapes"), py::arg("ops"),
          "Scale records of the layer outputs, calibrated over the samples of feature file `fname`.");
}

}  // namespace npu::scale_calib
