// Loading the frozen graph: read, parse, check the configured names, record the input
// order, transform and rewrite in a fixed order, decide the weight cache, take the MD5.
#include "bind_graph_validation.hpp"
#include "driver_names.hpp"
#include "methods.hpp"

namespace npu::graphdef_driver {
namespace {

bool graph_has_node(py::handle graph_def, py::handle node_name) {
    for (py::handle node : graph_def.attr("node"))
        if (py::object(node.attr("name")).equal(py::reinterpret_borrow<py::object>(node_name))) return true;
    return false;
}

void check_config_names(py::handle self, py::handle names, const char* what) {
    py::object graph_def = self.attr("graph_def");
    for (py::handle n : names)
        if (!graph_has_node(graph_def, n))
            exit_with(std::string("[ERROR] config ") + what + " error, no " + (what[0] == 'I' ? "input" : "output") +
                      " op called \"" + text(n) + "\"");
}

py::list sorted_input_ops(py::handle graph_def) {
    py::object inputs = config_value("INPUT_OPS");
    py::list out;
    for (py::handle node : graph_def.attr("node")) {
        py::object n = node.attr("name");
        if (PySequence_Contains(inputs.ptr(), n.ptr()) == 1) out.append(n);
    }
    return out;
}

py::object transform(py::handle graph_def) {
    py::list transforms;
    transforms.append("strip_unused_nodes");
    transforms.append("fold_constants");
    py::list input_names;
    for (py::handle k : config_value("INPUT_OPS")) input_names.append(k);
    return name("TransformGraph")(graph_def, input_names, config_value("OUTPUT_OPS"), transforms);
}

// Steps 2 to 18, on the bytes already read.
void load_and_rewrite(py::handle self, py::bytes buf, bool cal_md5, const std::string& path) {
    py::object graph_def = self.attr("graph_def");
    load_graph_def(graph_def, buf, path);
    call(self, "check_input_config", config_value("INPUT_OPS"));
    call(self, "check_output_config", config_value("OUTPUT_OPS"));
    py::setattr(self, "sorted_input_name", sorted_input_ops(self.attr("graph_def")));
    auto set_graph = [&](py::object g) { py::setattr(self, "graph_def", g); };
    set_graph(transform(self.attr("graph_def")));
    set_graph(name("remove_training_nodes")(self.attr("graph_def"), config_value("OUTPUT_OPS")));
    if (!truthy(config_value("COMPRESS"))) set_graph(name("matmul_to_conv2d")(self.attr("graph_def")));
    set_graph(transform(self.attr("graph_def")));
    py::object sizes = name("get_weight_max_min_size")(self.attr("graph_def"), config_value("INPUT_OPS"));
    std::vector<py::object> pair = items(sizes);
    if (pair.size() != 2)
        fail_value(pair.size() < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")"
                                   : "too many values to unpack (expected 2)");
    set_config_value("USE_WEIGHT_CACHE", name("conv2d_use_cache")(pair[0], pair[1], config_value("MAX_CACHE_SIZE")));
    if (truthy(config_value("FUSE_BN")))
        set_graph(name("fold_batch_norms")(self.attr("graph_def"), config_value("EXCLUDE_FUSE_BN_OPS")));
    if (cal_md5) py::setattr(self, "_pb_md5", name("md5")(buf).attr("hexdigest")());
    for (const char* split : {"split_conv2d_biasadd_relu", "split_conv2d_biasadd", "split_conv2d", "split_matmul"})
        set_graph(name(split)(self.attr("graph_def"), config_value("INPUT_OPS"), config_value("OUTPUT_OPS"),
                              config_value("MAX_CACHE_SIZE"), config_value("SPLIT_CMD")));
    set_graph(name("split_selu")(self.attr("graph_def"), config_value("INPUT_OPS")));
}

void parse_pb(py::object self, py::object pb_file, py::object cal_md5) {
    try {
        py::object f = py::module_::import("builtins").attr("open")(pb_file, "rb");
        try {
            py::bytes buf = f.attr("read")();
            load_and_rewrite(self, buf, truthy(cal_md5), text(pb_file));
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        e.restore();
        PyErr_Clear();
        exit_with("[ERROR] PB_FILE can't be found: " + text(pb_file));
    }
}

}  // namespace

void bind_loading(py::handle cls) {
    def_method(cls, "check_input_config", [](py::object self, py::object input_ops) {
        check_config_names(self, input_ops, "INPUT_OPS");
    }, py::arg("input_ops"));
    def_method(cls, "check_output_config", [](py::object self, py::object output_ops) {
        check_config_names(self, output_ops, "OUTPUT_OPS");
    }, py::arg("output_ops"));
    def_method(cls, "parse_pb", &parse_pb, py::arg("pb_file"), py::arg("cal_md5") = true);
}

}  // namespace npu::graphdef_driver
