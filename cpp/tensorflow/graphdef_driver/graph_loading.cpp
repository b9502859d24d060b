// Loading: read and parse the frozen graph, check the configured names against it,
// record the input order, then transform and rewrite it in a fixed order, decide the
// weight cache and take the file's MD5.
#include <unordered_set>

#include "bind_graph_validation.hpp"
#include "compile_exit.hpp"
#include "graph_validation.hpp"
#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

std::unordered_set<std::string> node_names(py::handle graph_def) {
    std::unordered_set<std::string> out;
    for (py::handle node : graph_def.attr("node")) out.insert(str_of(node.attr("name")));
    return out;
}

// The configured input names in the order their nodes stand in the graph.
py::list inputs_in_file_order(const Compile& c, py::handle graph_def) {
    const std::vector<std::string>& inputs = c.settings().input_names;
    const std::unordered_set<std::string> configured(inputs.begin(), inputs.end());
    py::list out;
    for (py::handle node : graph_def.attr("node")) {
        py::object n = node.attr("name");
        if (configured.count(str_of(n))) out.append(n);
    }
    return out;
}

// The graph-transform tool with the two transforms the compile needs.
py::object transform(const Compile& c, py::handle graph_def) {
    py::list transforms;
    transforms.append("strip_unused_nodes");
    transforms.append("fold_constants");
    py::list input_names;
    for (const std::string& n : c.settings().input_names) input_names.append(n);
    return name("TransformGraph")(graph_def, input_names, c.host_settings().output_ops, transforms);
}

// The file's bytes; a file that cannot be read ends the compile.
py::bytes read_model_file(py::handle path) {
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
        throw CompileExit("[ERROR] PB_FILE can't be found: " + str_of(path));
    }
}

void rewrite(Compile& c, py::bytes buf, bool record_md5) {
    const HostSettings& host = c.host_settings();
    auto set_graph = [&](py::object g) { c.set_graph_def(std::move(g)); };
    set_graph(transform(c, c.graph_def()));
    set_graph(name("remove_training_nodes")(c.graph_def(), host.output_ops));
    if (!c.settings().compress) set_graph(name("matmul_to_conv2d")(c.graph_def()));
    set_graph(transform(c, c.graph_def()));
    // Dilated convolutions written with space-to-batch become one dilated convolution,
    // before the depthwise padding sees them; filters are constants by now.
    set_graph(dilate_space_to_batch(c.graph_def()));
    // The depthwise operators run unpadded windows only.
    set_graph(explicit_depthwise_padding(c, c.graph_def()));
    std::vector<py::object> pair = host_items(name("get_weight_max_min_size")(c.graph_def(), host.input_ops));
    if (pair.size() != 2)
        fail_value(pair.size() < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")"
                                   : "too many values to unpack (expected 2)");
    // A process-wide setting by its definition: the operators read it while compiling.
    py::setattr(name("Config"), "USE_WEIGHT_CACHE", name("conv2d_use_cache")(pair[0], pair[1], host.max_cache_size));
    if (c.settings().fuse_bn) set_graph(name("fold_batch_norms")(c.graph_def(), host.exclude_fuse_bn));
    if (record_md5) c.set_md5(name("md5")(buf).attr("hexdigest")());
    for (const char* split : {"split_conv2d_biasadd_relu", "split_conv2d_biasadd", "split_conv2d", "split_matmul"})
        set_graph(name(split)(c.graph_def(), host.input_ops, host.output_ops, host.max_cache_size, host.split_cmd));
    set_graph(name("split_selu")(c.graph_def(), host.input_ops));
}

}  // namespace

void check_configured_names(Compile& c, py::handle names, NameRole role) {
    const std::unordered_set<std::string> nodes = node_names(c.graph_def());
    const char* setting = role == NameRole::Input ? "INPUT_OPS" : "OUTPUT_OPS";
    const char* what = role == NameRole::Input ? "input" : "output";
    for (py::handle n : names)
        if (!nodes.count(str_of(n)))
            throw CompileExit(std::string("[ERROR] config ") + setting + " error, no " + what + " op called \"" +
                              validation::escaped(str_of(n), '"') + "\"");
}

void load_graph(Compile& c, py::handle path, bool record_md5) {
    py::bytes buf = read_model_file(path);
    // Parsed and validated before any transform or TensorFlow call sees the graph.
    load_graph_def(c.graph_def(), buf, str_of(path));
    check_configured_names(c, c.host_settings().input_ops, NameRole::Input);
    check_configured_names(c, c.host_settings().output_ops, NameRole::Output);
    c.set_sorted_input_names(inputs_in_file_order(c, c.graph_def()));
    c.clock().mark("load");
    rewrite(c, buf, record_md5);
    c.clock().mark("rewrites");
}

}  // namespace npu::graphdef_driver
