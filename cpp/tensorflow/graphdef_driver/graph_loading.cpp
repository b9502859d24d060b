// The loader: read and parse the frozen graph (or take the host's parse of it), validate
// it, check the configured names against it, record the input order, then transform and
// rewrite it in a fixed order on one reading of it, written once, decide the weight cache
// and take the file's MD5.
#include <unordered_set>

#include "bind_graph_validation.hpp"
#include "compile_exit.hpp"
#include "graph_validation.hpp"
#include "host_names.hpp"
#include "loader.hpp"
#include "pipeline/driver_passes/bind_driver_passes.hpp"

namespace npu::graphdef_driver {
namespace {

using driver::texts;

std::unordered_set<std::string> node_names(py::handle graph_def) {
    std::unordered_set<std::string> out;
    for (py::handle node : graph_def.attr("node")) out.insert(str_of(node.attr("name")));
    return out;
}

// The configured input names in the order their nodes stand in the graph.
py::list inputs_in_file_order(const LoadSettings& settings, py::handle graph_def) {
    const std::unordered_set<std::string> configured(settings.input_names.begin(), settings.input_names.end());
    py::list out;
    for (py::handle node : graph_def.attr("node")) {
        py::object n = node.attr("name");
        if (configured.count(str_of(n))) out.append(n);
    }
    return out;
}

// The file's bytes; a file that cannot be read ends the compile.
py::bytes read_model_file(const std::string& path) {
    try {
        py::object f = import("builtins").attr("open")(path, "rb");
        py::object data;
        try {
            data = f.attr("read")();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        return data;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        e.restore();
        PyErr_Clear();
        throw CompileExit("[ERROR] PB_FILE can't be found: " + path);
    }
}

// Every load-time rewrite, on one reading of the graph, written once.
py::object rewrite(const LoadSettings& settings, py::object graph_def) {
    py::object typed = name("RewriteGraph")(std::move(graph_def));
    // The graph-transform tool's two transforms the compile needs, training-node removal
    // and the two transforms again.
    py::list input_names;
    for (const std::string& n : settings.input_names) input_names.append(n);
    typed.attr("load_transforms")(input_names, settings.output_ops);
    // Dilated convolutions written with space-to-batch become one dilated convolution,
    // before the depthwise padding sees them; filters are constants by now.
    typed.attr("dilate_space_to_batch")();
    // The depthwise operators run unpadded windows only.
    typed.attr("explicit_depthwise_padding")(settings.input_ops);
    // A one-row MatMul becomes a 1x1 convolution before the weights are surveyed.
    if (!settings.compress) typed.attr("matmul_to_conv2d")();
    std::vector<py::object> pair = host_items(typed.attr("weight_max_min_size")());
    if (pair.size() != 2)
        fail_value(pair.size() < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")"
                                   : "too many values to unpack (expected 2)");
    // A process-wide setting by its definition: the operators read it while compiling.
    py::setattr(name("Config"), "USE_WEIGHT_CACHE",
                name("conv2d_use_cache")(pair[0], pair[1], settings.max_cache_size));
    if (settings.fuse_bn) typed.attr("fold_batch_norms")(settings.exclude_fuse_bn);
    // Convolution + bias-add (+ ReLU) groups split at their convolution, by split_conv2d.
    typed.attr("split_conv2d")(settings.max_cache_size);
    typed.attr("split_matmul")(settings.max_cache_size);
    typed.attr("split_selu")();
    return typed.attr("take_graph_def")();
}

}  // namespace

LoadSettings LoadSettings::read(py::handle settings) {
    auto setting = [&](const char* n) { return py::object(settings.attr(n)); };
    LoadSettings s;
    s.input_ops = setting("INPUT_OPS");
    s.output_ops = setting("OUTPUT_OPS");
    s.exclude_fuse_bn = setting("EXCLUDE_FUSE_BN_OPS");
    s.max_cache_size = setting("MAX_CACHE_SIZE");
    s.split_cmd = setting("SPLIT_CMD");
    s.input_names = texts(s.input_ops);
    s.compress = truthy(setting("COMPRESS"));
    s.fuse_bn = truthy(setting("FUSE_BN"));
    return s;
}

py::object LoadedGraph::to_host() const {
    return name("LoadedGraph")(py::arg("graph_def") = graph_def, py::arg("md5") = md5,
                               py::arg("input_order") = input_order);
}

LoadedGraph LoadedGraph::take(py::handle loaded) {
    LoadedGraph g;
    g.graph_def = loaded.attr("graph_def");
    if (g.graph_def.is_none()) fail_value("the loaded graph was given to a compile before, which took its graph_def");
    py::setattr(loaded, "graph_def", py::none());
    g.md5 = loaded.attr("md5");
    for (py::handle n : loaded.attr("input_order")) g.input_order.append(n);
    return g;
}

py::object parse_graph_def(py::bytes data) {
    py::object graph_def = name("graph_pb2").attr("GraphDef")();
    graph_def.attr("ParseFromString")(data);
    return graph_def;
}

void check_configured_names(py::handle graph_def, py::handle names, NameRole role) {
    const std::unordered_set<std::string> nodes = node_names(graph_def);
    const char* setting = role == NameRole::Input ? "INPUT_OPS" : "OUTPUT_OPS";
    const char* what = role == NameRole::Input ? "input" : "output";
    for (py::handle n : names)
        if (!nodes.count(str_of(n)))
            throw CompileExit(std::string("[ERROR] config ") + setting + " error, no " + what + " op called \"" +
                              validation::escaped(str_of(n), '"') + "\"");
}

LoadedGraph load_frozen_graph(const std::string& path, const LoadSettings& settings, ModelFile file,
                              bool record_md5, StageClock& clock) {
    const bool parsed = !file.graph_def.is_none();
    py::object graph_def;
    LoadedGraph loaded;
    {
        // The file's bytes live only until they are parsed and their digest is taken.
        py::bytes data = parsed ? py::bytes(std::move(file.data)) : read_model_file(path);
        loaded.md5 = record_md5 ? py::object(name("md5")(data).attr("hexdigest")()) : py::object(py::str(""));
        // Parsed and validated before any transform or TensorFlow call sees the graph.
        graph_def = parsed ? std::move(file.graph_def) : parse_model(data, path);
    }
    validate_graph_def(graph_def, file.factory);
    check_configured_names(graph_def, settings.input_ops, NameRole::Input);
    check_configured_names(graph_def, settings.output_ops, NameRole::Output);
    loaded.input_order = inputs_in_file_order(settings, graph_def);
    clock.mark("load");
    // The parse is handed over: the rewrites write their result over it.
    loaded.graph_def = rewrite(settings, std::move(graph_def));
    clock.mark("rewrites");
    return loaded;
}

}  // namespace npu::graphdef_driver
