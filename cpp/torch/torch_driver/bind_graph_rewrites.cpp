// The graph optimiser's passes of a PyTorch compile at the host's edge: those the settings
// ask for (graph_rewrite_choice.hpp) run on the optimiser's working copy of the module, and
// what they made is checked as the model was.
#include "bind_torch_nodes.hpp"
#include "common/large_blocks.hpp"
#include "graph_rewrite_choice.hpp"

namespace npu::torch_driver {
namespace {

ModelTraffic model_traffic(py::handle rewrite) {
    py::tuple t = rewrite.attr("model_traffic")();
    return {t[0].cast<int64_t>(), t[1].cast<int64_t>()};
}

// Under VERBOSE, how often the compile loaded and saved the model.
void report_traffic(const Compile& c, const ModelTraffic& optimiser) {
    if (c.settings().verbose) print_line(traffic_line(c.file_loads, optimiser));
}

// The node kinds of `graph`'s own nodes.
std::set<std::string> kinds_in(py::handle graph) {
    std::set<std::string> kinds;
    for (py::handle node : graph.attr("nodes")()) kinds.insert(kind_of(node));
    return kinds;
}

}  // namespace

void optimise_graph(Compile& c) {
    if (c.kinds_refused) return;  // its passes and the weight survey run the model
    const Settings& s = c.settings();
    py::object cfg = config();
    py::module_ rewrite = import("npu_compiler.v120.torch_rewrite");
    RewriteChoice choice(s.decompose_gru, s.fuse_bn, s.compress, unbuilt_kinds());
    choice.see(kinds_in(c.field("graph")));
    py::object holder;
    // the module the host gave, which stays the host's: a model no pass rewrote compiles from it
    py::object given = c.module_from_file ? py::object(py::none()) : c.field("script_module");
    const ModelTraffic before = model_traffic(rewrite);
    // The optimiser's working copy, made only for a pass that edits the graph: the module
    // the compile loaded from the file itself (a model file no pass rewrote is loaded
    // again), a copy (a save and a load) of one the host gave. Once the holder has it, the
    // compile lets go of its own: one copy of the weights stays resident.
    auto held = [&]() {
        if (holder) return holder;
        holder = rewrite.attr("optimize_graph")(c.field("script_module"), py::arg("copy") = !c.module_from_file);
        holder.attr("collect_refusals") = true;
        c.set_field("script_module", py::none());
        c.set_field("graph", py::none());
        give_back_free_pages();
        return holder;
    };
    // The nodes the passes refused and left, by their first output's name in the held graph:
    // the walk lists their refusals with the others of the model.
    auto take_refusals = [&]() {
        if (!holder) return;
        for (py::handle r : holder.attr("refusals")) {
            py::tuple refusal = py::reinterpret_borrow<py::tuple>(r);
            const std::vector<std::string> names = debug_names(outputs_of(refusal[0]));
            if (!names.empty()) c.pass_refusals.emplace(names.front(), text(refusal[1]));
        }
    };
    // The model as it was loaded, for a compile that keeps none of the optimiser's copies.
    auto as_loaded = [&]() {
        if (!holder) {
            report_traffic(c, model_traffic(rewrite) - before);
            return check_kinds(c, {});
        }
        holder = py::none();
        if (given.is_none()) ++c.file_loads;
        hold_module(c, given.is_none() ? loaded_module(s.model_path) : given);
        report_traffic(c, model_traffic(rewrite) - before);
        check_kinds(c, {});
    };
    try {
        if (choice.decompose_gru()) held().attr("decompose_gru")();
        if (choice.fuse_bn()) held().attr("fused_conv2d_batch_norms")();
        if (holder) choice.see(kinds_in(holder.attr("graph")));
        if (choice.linear()) {
            held().attr("linear_to_matmul")();
            holder.attr("matmul_to_conv2d")();
        }
        // the survey decides the weight cache (Config.USE_WEIGHT_CACHE), which the splits
        // read; without a working copy it reads the loaded module where it stands
        if (holder) holder.attr("update_config")();
        else rewrite.attr("update_weight_cache")(c.field("script_module"), c.field("graph"));
        if (choice.splits(truthy_setting(cfg.attr("USE_WEIGHT_CACHE")))) {
            held().attr("split_conv2d_relu")(s.max_cache_size, s.split_cmd);
            holder.attr("split_conv2d")(s.max_cache_size, s.split_cmd);
            holder.attr("split_matmul")(s.split_cmd);
        }
    } catch (py::error_already_set& e) {
        // torch cannot run the model (its refusals are RuntimeErrors): the record inference
        // meets the same failure and names its node, so the model goes on as it was loaded.
        // The optimiser's own refusals and every other failure (a fault) end the compile,
        // a refusal placed at the node its pass names.
        // A node of the holder's graph names a refusal only when the compile ends here: the
        // model as loaded replaces that graph, and no later refusal may name a node of it.
        take_refusals();
        if (!e.matches(PyExc_RuntimeError)) {
            if (holder && !holder.attr("failed_node").is_none()) {
                c.failed_node = holder.attr("failed_node");
                c.hierarchies = holder.attr("module_hierarchy");
            }
            throw;
        }
        return as_loaded();
    }
    take_refusals();
    // A model no pass rewrote compiles as it was loaded: the reloaded copy would name its
    // values afresh, and the operators' names come from them. One with a node a pass refused
    // goes on in the held graph, whose names its refusals give.
    if (!holder || (py::len(holder.attr("optimize_logs")) == 0 && c.pass_refusals.empty())) return as_loaded();
    // the passes' edits handed on in the held graph, its dead nodes gone and the constants
    // the compile makes operators of placed as a reload of it would place them (their order
    // is the weights' order in the image)
    holder.attr("finish_edits")();
    // torch reads a file's debug records to write a module out: a rewritten model whose
    // records torch would misread there is refused as its save would have refused it
    if (c.module_from_file) refuse_records_a_save_misreads(c);
    c.set_field("script_module", holder.attr("script_module"));
    c.set_field("graph", holder.attr("graph"));
    c.hierarchies = holder.attr("module_hierarchy");
    report_traffic(c, model_traffic(rewrite) - before);
    // the holder goes (its scratch file with it); the compile keeps the module it holds
    holder = py::none();
    // what the rewrites made is checked as the model was
    check_kinds(c, {});
}

}  // namespace npu::torch_driver
