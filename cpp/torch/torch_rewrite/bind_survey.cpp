// The convolution weight-size survey, the weight-cache decision and the small queries
// of the passes.
#include "bind_passes.hpp"
#include "common/large_blocks.hpp"

namespace npu::torch_rewrite {
namespace {

// A dimension of an output shape, null when it is None.
std::optional<double> dim_or_none(py::handle shape, size_t i) {
    py::object d = shape[py::int_(i)];
    if (d.is_none()) return std::nullopt;
    return to_double(d, "an output dimension");
}

}  // namespace

bool get_op_cache_needed(py::handle out_shape, py::handle shape_format) {
    const std::string format = PyUnicode_Check(shape_format.ptr()) ? str_of(shape_format) : std::string();
    size_t h = 0, w = 0;
    if (format == "NHWC") h = 1, w = 2;
    else if (format == "NCHW") h = 2, w = 3;
    else fail("[ERROR] The shape format " + str_of(shape_format) + " is not supported!");
    const std::optional<double> height = dim_or_none(out_shape, h), width = dim_or_none(out_shape, w);
    return output_needs_cache(height ? &*height : nullptr, width ? &*width : nullptr);
}

bool conv_has_biasadd(py::handle bias) { return !is_none_typed(bias); }

namespace {

// A convolution's output needs the cache unless its spatial extent is one element; a
// one-dimensional output [N, C, L] is read as height 1 and width L.
bool conv_output_needs_cache(const Dims& shape) {
    if (shape.size() < 3) fail_index("a convolution's output of rank " + std::to_string(shape.size()));
    const double one = 1.0, length = double(shape[2]);
    if (shape.size() == 3) return output_needs_cache(&one, &length);
    const double height = double(shape[2]), width = double(shape[3]);
    return output_needs_cache(&height, &width);
}

}  // namespace

py::tuple weight_sizes(py::handle module, py::handle graph, py::handle inputs, GraphUse use,
                       const std::map<std::string, Dims>& known) {
    py::object state = module.attr("state_dict")();
    py::object names = torch_utils().attr("gen_getattr_full_name_dict")(graph, state);
    auto parameter = [&](py::handle value) -> py::object {
        py::str name(debug_name(value));
        if (names.contains(name) && state.contains(names[name])) return state[names[name]];
        return py::none();
    };
    std::vector<py::object> convs;
    std::vector<std::string> wanted;  // the shapes of the activations and computed weights
    auto want = [&](py::handle value) {
        const std::string name = debug_name(value);
        if (!known.count(name)) wanted.push_back(name);
    };
    for (py::handle node : graph.attr("nodes")()) {
        if (kind_of(node) != "aten::_convolution") continue;
        convs.push_back(py::reinterpret_borrow<py::object>(node));
        want(output_of(node));
        want(input_of(node, 0));
        if (parameter(input_of(node, 1)).is_none()) want(input_of(node, 1));
    }
    // one run gives every shape the survey reads and the passes did not make known (none at
    // all when they made every one)
    py::dict values =
        evaluate_in(module, graph, inputs, wanted, std::set<std::string>(wanted.begin(), wanted.end()), use);
    auto dims = [&](py::handle value) {
        const std::string name = debug_name(value);
        auto k = known.find(name);
        return k != known.end() ? k->second : dims_of(shape_in(values, name));
    };
    WeightSurvey survey;
    for (const py::object& node : convs) {
        if (!conv_output_needs_cache(dims(output_of(node)))) continue;
        const Dims data = dims(input_of(node, 0));
        py::object weight = parameter(input_of(node, 1));
        const Dims shape = weight.is_none() ? dims(input_of(node, 1)) : dims_of(weight.attr("size")());
        py::object groups = torch_utils().attr("get_constant")(producer_of(node, 8));
        if (data.size() < 2) fail_index("the data input of " + debug_name(output_of(node)) + " has no channels");
        const ConvClass c = survey_class(shape, data[1], groups.equal(py::int_(1)) ? 1 : 0);
        if (c == ConvClass::none) continue;
        survey.add(c, shape, conv_has_biasadd(input_of(node, 2)));
    }
    return py::make_tuple(survey.min_size(), survey.max_size());
}

py::tuple get_weight_max_min_size(const std::string& path, py::handle given) {
    const py::dict inputs = inputs_dict(given);
    py::object module = load(path);
    return weight_sizes(module, module.attr("graph"), inputs, GraphUse::spent, {});
}

bool use_cache(py::handle min_size, py::handle max_size, py::handle max_cache_size) {
    const double least = to_double(min_size, "min_size");
    if (least == 0) return false;
    const CacheAdvice advice =
        cache_advice(least, to_double(max_size, "max_size"), to_double(max_cache_size, "max_cache_size"));
    // a quiet compile prints the warning alone, marked as one; the advice is the report's
    if (py::bool_(config().attr("QUIET"))) {
        if (!advice.warning.empty()) print_line("[WARN] " + advice.warning);
    } else {
        for (const std::string& line : advice.lines) print_line(line);
    }
    return advice.use;
}

namespace {

// Config.USE_WEIGHT_CACHE from the survey's two sizes and Config.MAX_CACHE_SIZE, read after it.
void set_weight_cache(py::tuple sizes) {
    py::object cfg = config();
    const bool use = use_cache(sizes[0], sizes[1], cfg.attr("MAX_CACHE_SIZE"));
    py::setattr(cfg, "USE_WEIGHT_CACHE", py::bool_(use));
}

py::dict configured_inputs(py::handle graph) {
    py::list pairs(config_attr("INPUT_OPS").attr("items")());
    return torch_utils().attr("get_input_vars")(graph, pairs);
}

}  // namespace

void update_weight_cache(py::handle module, py::handle graph) {
    set_weight_cache(weight_sizes(module, graph, configured_inputs(graph), GraphUse::kept, {}));
}

namespace {

bool has_convolution(py::handle graph) {
    for (py::handle node : graph.attr("nodes")())
        if (kind_of(node) == "aten::_convolution") return true;
    return false;
}

}  // namespace

// The survey reads the held model as the passes left it (the copy a save and load of it
// would give): a copy of its graph run over the held module, nothing saved or loaded, for
// the shapes the passes did not make known (a product's convolution, its data and kernel,
// need no run). Where it has no convolution no weight is surveyed and nothing runs.
void update_config(Holder& h) {
    if (!has_convolution(h.graph)) return set_weight_cache(py::make_tuple(0, 0));
    py::tuple sizes = weight_sizes(h.script_module, h.graph, configured_inputs(h.graph), GraphUse::kept, h.made_shapes);
    give_back_free_pages();  // the run's copy of the graph and its values are gone
    set_weight_cache(sizes);
}

}  // namespace npu::torch_rewrite
