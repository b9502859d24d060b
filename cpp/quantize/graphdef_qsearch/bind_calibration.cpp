// Host edge of the layer-output calibration: TensorFlow runs the model over the samples,
// group by group; the core reduces each fetched tensor (extremes, histograms, KL search).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bind_qsearch.hpp"
#include "common/port_names.hpp"
#include "host/file_host.hpp"
#include "host/tf_host.hpp"
#include "bind_values.hpp"
#include "kl_calibrator.hpp"
#include "q_rules.hpp"

namespace npu::qsearch {

namespace {

// Up to this many layer tensors come back from one session run, so the size limits what is held
// per sample, while each further group costs another pass over the samples. 120 layers make three
// groups, starting at 0, 50 and 100.
constexpr size_t LAYERS_GROUP_NUM = 50;

// Takes TensorFlow from the package's Python module, so this code works on the same `tf` object
// that module holds.
py::object tf() { return import("npu_compiler.v120.graphdef_qsearch").attr("tf"); }


// What one calibration call is given, read once.
struct Calibration {
    py::list lines;
    py::object graph_def;
    py::list in_names, out_names, in_shapes;
    std::vector<std::string> layers;
    py::list ids;
    std::vector<py::object> samples;  // parsed at first use, shared by every group and pass

    // Equal counts mean the cache is complete. A parse that throws part way leaves fewer arrays
    // than lines, so the next call clears them and starts again. Without lines both counts are 0,
    // and the empty vector comes back without `in_shapes[0]` being read.
    const std::vector<py::object>& sample_arrays() {
        if (samples.size() == lines.size()) return samples;
        samples.clear();
        py::object shape = in_shapes[0];
        for (py::handle line : lines) {
            const std::vector<double> values = parse_sample_line(str_of(line));
            py::array_t<float> arr(static_cast<py::ssize_t>(values.size()));
            std::copy(values.begin(), values.end(), arr.mutable_data());
            // NumPy refuses the reshape when the value count does not fit the shape. That matters
            // for callers that pass `lines` directly and so have not gone through
            // `checked_sample_lines`.
            samples.push_back(arr.attr("reshape")(shape));
        }
        return samples;
    }
    // Input 0 takes the sample and every later input is a recurrent state. The test for zero keeps
    // the unsigned subtraction from wrapping.
    size_t states_len() const { return in_names.size() == 0 ? 0 : in_names.size() - 1; }
    py::list state_shapes() const {
        py::list out;
        for (size_t k = 1; k < in_shapes.size(); ++k) out.append(in_shapes[k]);
        return out;
    }
};

// One group of layers: the tensor names fetched, then the state outputs.
struct Group {
    size_t start;
    std::vector<std::string> names;
    py::list fetches;
};

// The order of `fetches` is a contract with `run_pass`: first one tensor per entry of `names`,
// then the state outputs. Anything added between them would be taken for a state.
Group make_group(const Calibration& c, size_t start) {
    Group g{start, {}, py::list()};
    // The last group may be short: with 120 layers and a start of 100, the end is 120, not 150.
    const size_t end = std::min(c.layers.size(), start + LAYERS_GROUP_NUM);
    for (size_t k = start; k < end; ++k) {
        g.names.push_back(tensor_of_ref(c.layers[k]));
        g.fetches.append(py::str(g.names.back()));
    }
    // The leading output names are the state outputs, in the order of the state inputs; the second
    // bound stops at the end of a shorter `out_names`.
    for (size_t k = 0; k < c.states_len() && k < c.out_names.size(); ++k) g.fetches.append(c.out_names[k]);
    print_line("Run layers: (" + std::to_string(start) + "-" + std::to_string(start + g.names.size()) + ")/(" +
               std::to_string(c.layers.size()) + ") ...");
    return g;
}

// One pass over every sample; `take(j, tensor)` gets layer j's output of each sample. The
// recurrent state starts from zeros and follows the samples in order.
template <class Take>
void run_pass(Calibration& c, py::object session, const Group& g, Take&& take) {
    // Each pass starts again from zero states, so a second pass over the group feeds the samples
    // under the same starting conditions as the first.
    py::list state_data = init_state(c.state_shapes());
    const std::vector<py::object>& samples = c.sample_arrays();
    for (const py::object& sample : samples) {
        py::dict feed;
        // Input k takes state k - 1, so no more inputs are fed than there are states plus the
        // sample: 3 inputs with 2 states give min(3, 3) = 3.
        const size_t inputs = std::min(c.in_names.size(), state_data.size() + 1);
        for (size_t k = 0; k < inputs; ++k) feed[c.in_names[k]] = k == 0 ? sample : py::object(state_data[k - 1]);
        py::list out_data = py::list(session.attr("run")(g.fetches, feed));
        py::list next_state;
        // Outputs past the layer tensors are the new states. In a group of 50 layers, output 50 is
        // state 0 and is fed to input 1 with the next sample.
        for (size_t k = g.names.size(); k < out_data.size(); ++k) next_state.append(out_data[k]);
        state_data = next_state;
        for (size_t j = 0; j < g.names.size(); ++j) take(j, py::object(out_data[j]));
    }
}

py::dict q_record(const std::string& tensor, int64_t q, py::object max, py::handle id) {
    py::dict r;
    r["name"] = referenced_node(tensor);
    r["Q"] = q;
    r["max"] = std::move(max);
    // Must agree with the width given to `bits_q` by both callers, which is 16 as well.
    r["bits"] = 16;
    r["id"] = id;
    return r;
}

// The model imported into a graph of its own, so that calls never see each other's nodes.
class ImportedGraph {
public:
    explicit ImportedGraph(py::handle graph_def) : graph_(import_into_new_graph(tf(), graph_def)) {}
    // Runs `body(session)` with a session of this graph, closed afterwards.
    template <class Body>
    void with_session(Body&& body) {
        py::object session = tf().attr("Session")(py::arg("graph") = graph_);
        // The session is closed on failure too, and the body's exception then goes on to the
        // caller.
        try {
            body(session);
        } catch (...) {
            session.attr("close")();
            throw;
        }
        session.attr("close")();
    }

private:
    py::object graph_;
};

Calibration read_arguments(py::handle lines, py::handle graph_def, py::handle in_names, py::handle out_names,
                           py::handle in_shapes, py::handle layers, py::handle ids) {
    // A `py::list` made from a host list shares it, while another iterable is copied into a new
    // list. The arguments may thus be tuples, but the host's own lists must not be changed through
    // these members.
    Calibration c{py::list(py::reinterpret_borrow<py::object>(lines)), py::reinterpret_borrow<py::object>(graph_def),
                  py::list(py::reinterpret_borrow<py::object>(in_names)), py::list(py::reinterpret_borrow<py::object>(out_names)),
                  py::list(py::reinterpret_borrow<py::object>(in_shapes)), {}, py::list(py::reinterpret_borrow<py::object>(ids)), {}};
    for (py::handle l : py::reinterpret_borrow<py::iterable>(layers)) c.layers.push_back(str_of(l));
    // Checked before the model runs, since the records index `ids` by layer position only after a
    // whole group has been run. Surplus ids are ignored.
    if (static_cast<size_t>(c.ids.size()) < c.layers.size()) fail_index("list index out of range");
    return c;
}

// The largest magnitude a layer reached over every sample; NaN once any sample held one.
struct AbsRange {
    double abs_max = -1;  // below every magnitude: no sample yet
    bool floating = true;
    py::object dtype;
    void add(py::handle tensor) {
        const HostExtremes e = extremes_of_host(tensor);
        const double m = abs_max_of(e.range);
        // NaN needs its own test because `std::max(3, NaN)` gives 3 and would lose it. Magnitudes
        // 3, NaN, 5 therefore end as NaN, not 5.
        if (std::isnan(m) || std::isnan(abs_max)) abs_max = std::nan("");
        else abs_max = std::max(abs_max, m);
        // The last sample's type stands for the layer.
        floating = e.floating;
        dtype = e.dtype;
    }
};

// One pass per group is enough for a maximum, so a single session serves all groups. Without
// layers no group runs and the list is empty, which is what `get_layerout_Q` gets when no operator
// has absorbed nodes.
py::list q_by_abs_minmax(py::handle lines, py::handle graph_def, py::handle in_names, py::handle out_names,
                         py::handle in_shapes, py::handle layers, py::handle ids) {
    Calibration c = read_arguments(lines, graph_def, in_names, out_names, in_shapes, layers, ids);
    ImportedGraph graph(c.graph_def);
    py::list q_list;
    graph.with_session([&](py::object session) {
        for (size_t i = 0; i < c.layers.size(); i += LAYERS_GROUP_NUM) {
            const Group g = make_group(c, i);
            std::vector<AbsRange> ranges(g.names.size());
            run_pass(c, session, g, [&](size_t j, py::handle tensor) { ranges[j].add(tensor); });
            for (size_t j = 0; j < g.names.size(); ++j) {
                const AbsRange& r = ranges[j];
                // Magnitudes are never negative, so a value below 0 can only be the initial -1:
                // there was no sample. A NaN compares false here and goes on to `bits_q`.
                if (r.abs_max < 0) fail_value("zero-size array to reduction operation maximum which has no identity");
                const int64_t q = bits_q(r.abs_max, 16);
                // The maximum is printed as a scalar of the layer's own dtype, while the record
                // below holds a plain Python number.
                py::print(py::str(c.layers[i + j]), r.dtype.attr("type")(r.abs_max), q);
                q_list.append(q_record(g.names[j], q, plain_number(r.abs_max, r.floating), c.ids[i + j]));
            }
        }
    });
    return q_list;
}

template <class T>
bool record_typed(KlCalibrator& cal, const py::array& arr, int64_t pass) {
    // The flags ask for a contiguous array of T, converting where needed, so that the core can
    // read it as a flat buffer.
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!a) throw py::error_already_set();
    return cal.record(a.data(), static_cast<size_t>(a.size()), pass);
}

// Unlike the extremes, this needs two passes per group. The calibrators outlive both sessions:
// every sample goes through pass 0 before any goes through pass 1, and `calibrate` is called only
// after both.
py::list q_by_kld(py::handle lines, py::handle graph_def, py::handle in_names, py::handle out_names,
                  py::handle in_shapes, py::handle layers, py::handle ids) {
    Calibration c = read_arguments(lines, graph_def, in_names, out_names, in_shapes, layers, ids);
    ImportedGraph graph(c.graph_def);
    py::list q_list;
    for (size_t i = 0; i < c.layers.size(); i += LAYERS_GROUP_NUM) {
        const Group g = make_group(c, i);
        std::vector<KlCalibrator> calibrators(g.names.size(), KlCalibrator(16));
        for (int64_t pass = 0; pass < 2; ++pass)
            graph.with_session([&](py::object session) {
                run_pass(c, session, g, [&](size_t j, py::handle tensor) {
                    py::array arr = py::array::ensure(tensor);
                    if (!arr) throw py::error_already_set();
                    // Float32 data keeps its type; every other type, integers included, is
                    // recorded as double.
                    if (is_float32(arr)) record_typed<float>(calibrators[j], arr, pass);
                    else record_typed<double>(calibrators[j], arr, pass);
                });
            });
        for (size_t j = 0; j < g.names.size(); ++j) {
            const double cal_max = calibrators[j].calibrate();
            // The maximum is a float here for integer layers too, as it comes from the calibrator
            // and not from the data.
            q_list.append(q_record(g.names[j], bits_q(cal_max, 16), py::float_(cal_max), c.ids[i + j]));
        }
    }
    return q_list;
}

// Lowers each fused operator's Q to cover the nodes it absorbed. Its own record is found by
// its uid and the absorbed nodes' records by position: records carry names cut before ":",
// so a per-port name would find no record, or another port's.
void cover_absorbed_nodes(py::list q_dict, const std::vector<py::object>& fused_ops, py::list inner_q) {
    // Runs on across operators and is never reset: if the first absorbed 2 nodes and the second 3,
    // they take records 0-1 and 2-4. `fused_ops` and `inner_q` must therefore be in the same
    // order.
    size_t next = 0;
    for (const py::object& op : fused_ops) {
        const OpView view(op);
        const int64_t uid = view.uid();
        py::object own;
        for (py::handle r : q_dict)
            if (int_item(r, "id") == uid) {
                own = py::reinterpret_borrow<py::object>(r);
                break;
            }
        if (!own) fail_index("[BUG] no calibration record for operator " + view.name());
        int64_t min_q = std::numeric_limits<int64_t>::max();
        const size_t absorbed = static_cast<size_t>(py::len(view.inner_ops()));
        for (size_t k = 0; k < absorbed; ++k, ++next) min_q = std::min(min_q, to_int(item(inner_q[next], "Q"), "Q"));
        // The operator's own Q takes part, so the result can only stay or fall: own 12 with
        // absorbed 10 and 14 gives 10, own 9 stays 9.
        min_q = std::min(min_q, to_int(item(own, "Q"), "Q"));
        own[py::str("Q")] = min_q;
    }
}

// Runs the model over the samples twice, first for the operators' outputs and then for the nodes
// they absorbed, and joins the two lists at the end. The records returned are those of the first
// run.
py::list get_layerout_Q(py::handle fname, py::handle graph_def, py::handle in_names, py::handle out_names,
                        py::handle in_shapes, py::handle ops_arg) {
    const py::list read = host::user_text_lines(fname, "feature file");
    // Lines are checked and blank ones dropped before TensorFlow starts, so a bad feature file
    // fails early.
    const py::list lines = checked_sample_lines(read, in_shapes, str_of(fname)).lines;
    const py::list ops(py::reinterpret_borrow<py::object>(ops_arg));
    py::list layers, ids;
    for (py::handle op : ops) {
        const OpView view(op);
        layers.append(view.name_object());
        ids.append(view.uid_object());
    }
    py::list q_dict = q_by_abs_minmax(lines, graph_def, in_names, out_names, in_shapes, layers, ids);
    std::vector<py::object> fused_ops;
    py::list inner_layers, fake_ids;
    for (py::handle op : ops) {
        py::object inner = OpView(op).inner_ops();
        // Operators with nothing absorbed are left out of `fused_ops` and add no inner layer,
        // which keeps the positions in step.
        if (!PyObject_IsTrue(inner.ptr())) continue;
        fused_ops.push_back(py::reinterpret_borrow<py::object>(op));
        for (py::handle name : py::reinterpret_borrow<py::iterable>(inner)) {
            inner_layers.append(name);
            // The id only satisfies the length check in `read_arguments`; these records are found
            // by position, never by id.
            fake_ids.append(0);
        }
    }
    py::list inner_q = q_by_abs_minmax(lines, graph_def, in_names, out_names, in_shapes, inner_layers, fake_ids);
    cover_absorbed_nodes(q_dict, fused_ops, inner_q);
    return q_dict;
}

}  // namespace

void bind_calibration(py::module_& m) {
    m.def("_get_Q_by_abs_minmax", &q_by_abs_minmax, py::arg("lines"), py::arg("graph_def"), py::arg("in_names"),
          py::arg("out_names"), py::arg("in_shapes"), py::arg("layers"), py::arg("ids"));
    m.def("_get_Q_by_kld", &q_by_kld, py::arg("lines"), py::arg("graph_def"), py::arg("in_names"),
          py::arg("out_names"), py::arg("in_shapes"), py::arg("layers"), py::arg("ids"));
    m.def("get_layerout_Q", &get_layerout_Q, py::arg("fname"), py::arg("graph_def"), py::arg("in_names"),
          py::arg("out_names"), py::arg("in_shapes"), py::arg("ops"));
}

}  // namespace npu::qsearch
