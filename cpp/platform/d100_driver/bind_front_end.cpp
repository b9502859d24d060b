// The first-generation driver's front end: settings and model checks, the compile's
// process-wide state reset, the operator list from the graph builder, the rewrite rules,
// the shape passes, merged patterns, expansion and pruning.
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bind_compile.hpp"
#include "common/pointer_map.hpp"
#include "common/process_directories.hpp"
#include "host/ir_host.hpp"
#include "host/operator_release_host.hpp"
#include "host/value_slot_host.hpp"
#include "common/native_status.hpp"
#include "compile_checks.hpp"
#include "expand_and_prune.hpp"
#include "list_operators.hpp"
#include "own_forms.hpp"
#include "rewrite_graph.hpp"
#include "pattern_stages.hpp"
#include "firstgen/address_manager/bind_address_manager.hpp"
#include "firstgen/firmware_loader/bind_private_firmware.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "firstgen/native_cmdlib/cmd_para_settings.hpp"
#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "firstgen/ops/bind_frame_table.hpp"
#include "firstgen/ops/bind_operator_order.hpp"
#include "firstgen/rewrite_rules/bind_fused_operators.hpp"
#include "firstgen/rewrite_rules/rule_engine.hpp"
#include "ir/compile_graph.hpp"
#include "pipeline/driver_passes/bind_driver_passes.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::d100 {

namespace {

// The data given for the input `name` while compiling: none for None, else its numbers.
std::optional<ir::Bulk> fed_values(py::handle data, const std::string& name) {
    if (data.is_none()) return std::nullopt;
    const ir::ValueSlot slot = slot_from_host(data);
    if (!slot.get()) fail_type(name + " compile-time value holds no numbers: " + repr_of(data));
    return *slot.get();
}

std::vector<ir::Operator*> listed(DriverState& s) { return s.compile_graph().order(); }

// The loaded graph's nodes (the host's GraphDef), which the type check and the graph
// builder read; the operators themselves are the compile graph's.
py::object graph_nodes(const DriverState& s) { return s.graph.attr("graph_def").attr("node"); }

}  // namespace

const native::NativeWriter& DriverCompile::writer() { return native::native_writer(); }

const firstgen::CompileSettings& DriverCompile::settings() {
    if (entry && *entry) return **entry;
    read_ = firstgen::step_settings();
    return read_;
}

DriverCompile::DriverCompile(std::string firmware_dir, std::vector<std::string> private_types)
    : placement_(graph.area_ledger(), native::native_writer(), std::move(firmware_dir)) {
    graph.attach(this);
    firmware.set_private_types(std::move(private_types));
}

// As FirmwareLoader.write_priv_firmware(op) places it: need_append 0.
void DriverCompile::write_private_firmware(const firmware::FirmwareRequest& request) {
    firmware::write_private_firmware(placement_, firmware, request, 0);
}

void DriverCompile::write_public_firmware() { firmware::write_public_firmware(placement_, firmware); }

namespace {

// The operators of `compile` (listed or reached through their links), as the compile lets
// them go: what no one else holds goes at once, not at the next full cycle collection,
// which in a process that compiles again would come during the next compile.
std::vector<ir::Operator*> compile_operators(DriverCompile& compile) {
    std::vector<ir::Operator*> out;
    for (firstgen::Operator* op : listed_operators(compile.graph)) out.push_back(op);
    return out;
}

}  // namespace

void DriverState::let_go_of_compile() {
    if (!compile) return;
    const host::OperatorRelease release(compile_operators(*compile));
    firstgen::compile_graph_slot().leave(&compile->graph);
    firstgen::ledger_slot().leave(&compile->graph.area_ledger());
    compile.reset();
}

DriverState::~DriverState() {
    // what else of the driver may reach an operator: the parcel's operator lists, the
    // output marks, the loaded graph the compile kept
    head = py::none();
    outputs = OutputMarks();
    graph = input_data = py::none();
    let_go_of_compile();
}

firstgen::FirstGenCompile& DriverState::compile_graph() {
    if (!compile) fail("[BUG] the d100 compile has no graph before its reset");
    return compile->graph;
}

void DriverState::start_compile_graph() {
    // the firmware records start empty; the types with private firmware are the loader's now
    auto fresh = std::make_unique<DriverCompile>(str_of(import_module("native_cmdlib").attr("fw_path")),
                                                 firmware::firmware_records().private_types());
    fresh->entry = &entry_settings;
    fresh->merge_patterns = firstgen::new_merge_patterns();
    firstgen::compile_graph_slot().make_current(&fresh->graph);
    firstgen::ledger_slot().make_current(&fresh->graph.area_ledger());
    let_go_of_compile();  // the previous compile's graph, current no more, goes
    compile = std::move(fresh);
}

std::vector<firstgen::Operator*> listed_operators(DriverState& s) {
    return s.compile ? listed_operators(s.compile->graph) : std::vector<firstgen::Operator*>();
}

Compile::Compile(py::object driver) : driver_(std::move(driver)), state_(driver_.cast<DriverState&>()) {
    py::object config = config_attr_root();
    static_cast<passes::Settings&>(settings_) = driver::read_settings(config);
    settings_.firstgen = firstgen::settings_from_config();
    settings_.debug_info_enable = config.attr("DEBUG_INFO_ENABLE");
    settings_.npu_unit = config.attr("NPU_UNIT");
    if (!state_.graph.is_none()) take_interface();
}

CompileRecord Compile::record() {
    firstgen::FirstGenCompile& graph = state_.compile_graph();  // "[BUG] " before the reset made one
    return {graph, settings_, settings_.firstgen, state_.outputs, state_.keep_graph, sequenced_,
            state_.compile->merge_patterns.table};
}

void Compile::take_interface() { interface_ = driver::use_interface(py::getattr(state_.graph, "interface", py::none()), settings_); }

void check_config(py::handle config) {
    // the pair first: its refusal names both settings, which the d100 target fixes together
    check_element_type(repr_of(config.attr("FLOAT_SIZE")), str_of(config.attr("CTYPES_FLOAT").attr("__name__")));
    passes::check_element_size(driver::read_settings(config));
    if (!PyBool_Check(config.attr("ACT_FUNC_USE_NPU").ptr())) fail("[ERROR] Config.ACT_FUNC_USE_NPU must be true or false");
    refuse_fp32_inputs(driver::texts(config.attr("FP32_IN_OPS")), driver::texts(config.attr("INPUT_OPS")));
    // a count or a choice outside its row's range in the settings table (a settings file's
    // is refused as it is read; a host may have set Config itself; the switches are read
    // by their truth, as the d100 readers read them), then a setting of the native library
    // this target cannot carry out (secure mode, data other than fp16), as the table says
    const py::module_ table = import("npu_compiler.platform.config");
    py::object refused = table.attr("setting_faults")(config, py::make_tuple("count", "choice"));
    if (refused.is_none()) refused = table.attr("refused_setting_line")("d100", config);
    if (!refused.is_none()) fail(str_of(refused));
}

void check_settings(Compile& c) { check_config(c.config()); }

py::object operation_types(bool loading) {
    py::module_ ops = import("npu_compiler.d100.ops");
    py::object factory = ops.attr("OpsFactory");
    const bool folds_batch_norms = loading && driver::truthy(npu::config().attr("FUSE_BN"));
    py::cpp_function get([factory, folds_batch_norms](py::object type) -> py::object {
        // a batch norm has no operator here: the load folds it when FUSE_BN asks, and the
        // type is answered by its name (no operator is ever made of it)
        if (folds_batch_norms && is_folded_batch_norm(str_of(type))) return type;
        return factory.attr("get_op_by_type")(type);
    });
    return import("types").attr("SimpleNamespace")(py::arg("get_op_by_type") = get);
}

void load_model(Compile& c) {
    DriverState& s = c.state();
    if (s.graph.is_none()) {
        py::object config = c.config();
        py::object path = import("os.path").attr("join")(config.attr("CONFIG_DIR"), config.attr("MODEL_FILE"));
        s.graph = import("npu_compiler.v120.graphdef_driver")
                      .attr("load_frozen_graph")(path, config, py::arg("factory") = operation_types(true),
                                                 py::arg("target") = "d100");
    }
    // a host's GraphDef message is taken by its bytes
    py::setattr(s.graph, "graph_def",
                import("npu_compiler.platform.graphdef_support").attr("graph_records")(s.graph.attr("graph_def")));
    s.input_order = driver::texts(s.graph.attr("input_order"));
    c.take_interface();
}

void check_model(Compile& c) {
    if (!driver::check_operation_types(graph_nodes(c.state()), operation_types(false)))
        driver::fail_with_type_error("Some op types are not supported!");
    driver::require_computed_types(graph_nodes(c.state()));
    // every Exit, NextIteration, loop Merge and loop Switch in a well-formed loop frame, and
    // no output inside one; the builder lays the graph out by the same analysis
    c.state().frames_checked =
        import("npu_compiler.d100.graph_builder").attr("check_loop_frames")(graph_nodes(c.state()), c.output_ops());
}

std::vector<std::string> image_paths(const DriverState& s) {
    const std::string directory = str_of(s.image_dir.attr("name"));
    std::vector<std::string> paths;
    for (py::handle file : import("npu_compiler.platform.native_image").attr("FILE_NAMES"))
        paths.push_back(directory + "/" + str_of(file));
    if (paths.size() != 3) fail("[BUG] the native image names " + std::to_string(paths.size()) + " files, not 3");
    return paths;
}

void reset_compile_state(Compile& c) {
    DriverState& s = c.state();
    s.start_compile_graph();

    py::object tempfile = import("tempfile");
    remove_stale_process_dirs(str_of(tempfile.attr("gettempdir")()), "d100");
    s.image_dir = tempfile.attr("TemporaryDirectory")(py::arg("prefix") = process_dir_prefix("d100"));
    const std::vector<std::string> paths = image_paths(s);
    native::native_writer().init(paths[0], paths[1], paths[2], native::cmd_config_of(c.settings().firstgen.cmd_para.get()));
}

void build_operator_list(Compile& c) {
    DriverState& s = c.state();
    // the builder registers the loops' frames in this compile's
    py::object checked = std::exchange(s.frames_checked, py::none());
    py::object graph = import("npu_compiler.d100.graph_builder")
                           .attr("VXOpsGraph")(graph_nodes(s), c.output_ops(),
                                               py::arg("frames") = firstgen::frames_view(s.compile_graph().frames()),
                                               py::arg("frames_checked") = checked);
    std::vector<firstgen::Operator*> built;
    for (py::handle op : graph.attr("ops")) built.push_back(&firstgen::operator_of(op));
    py::dict inputs = c.input_ops();
    py::object fed = s.input_data.is_none() ? py::dict() : s.input_data;
    ModelInterface io;
    io.input_shape = [&inputs](const std::string& name) -> std::optional<ir::Shape> {
        if (!inputs.contains(name)) return std::nullopt;
        return to_int_vector(inputs[py::str(name)], "input dimension");
    };
    io.outputs = c.settings().output_names;
    io.fed = [&fed](const std::string& name) { return fed_values(fed.attr("get")(name), name); };
    s.outputs = list_operators(s.compile_graph(), built, io);
}

namespace {

// Moves the attribute records of `op` onto the lighter graph's node where its node changed:
// the lighter graph changes a Const's "value" alone, so records without that attribute stand
// where they are. The compiler's own records move in C++, a host message's map through the
// host.
void move_onto_lighter(firstgen::Operator& op, const driver::LighterGraph& lighter) {
    const graphdef::AttrMapView& attrs = firstgen::node_attrs(op);
    if (!attrs.has("value")) return;
    if (lighter.records) {
        if (std::shared_ptr<const std::string> moved = lighter.records->moved_from(attrs.owner.get()))
            firstgen::set_attr_records(op, graphdef::AttrMapView::of_node(std::move(moved)));
        return;
    }
    if (py::object moved = lighter.rebased(firstgen::host_attrs(op))) firstgen::set_host_attrs(op, std::move(moved));
}

}  // namespace

// The operators hold their constants' values (decoded when they were made): the graph they
// were built from goes, and a copy without the packed contents takes its place, their
// attribute maps moved onto it (only a Const's "value" changes: the host is asked for the
// maps that hold one).
void hold_graph_without_contents(Compile& c) {
    DriverState& s = c.state();
    if (s.keep_graph) return;
    py::object full = s.graph.attr("graph_def");
    const driver::LighterGraph lighter = driver::graph_without_contents(full);
    for (firstgen::Operator* op : listed_operators(s)) move_onto_lighter(*op, lighter);
    full = py::object();
    // the full graph goes now: nothing of the builder's holds it in a reference cycle, so
    // no collection needs to run for it
    py::setattr(s.graph, "graph_def", lighter.graph);
    driver::give_back_free_memory();
}

// The built-in rewrite rules on the list (rewrite_graph.cpp), the fused operators made by
// the operator module's host classes.
void rewrite_graph(Compile& c) {
    CompileRecord r = c.record();
    firstgen::rewrite::HostFusedOperators maker;
    rewrite_graph(r, maker);
}

// Passes of gen_shape, is_ready and prepare_content over the operators in order until
// every operator answers (the shared sweeps, the execution state as their readiness); a
// pass that settles nothing more names the rest. A refusal there names, beside itself,
// every operator whose own form is refused (the operators after a refused one get no
// shape, so the sweeps never reach them): each printed, the last raised.
void settle_operators(Compile& c) {
    firstgen::FirstGenCompile& g = c.state().compile_graph();
    try {
        settle_listed(g, c.settings());
    } catch (const Error& e) {
        if (message_kind(e.what()) != MessageKind::refusal) throw;
        const RefusalEnd end = refusal_end(own_form_refusals(g), e.what());
        if (end.printed.empty()) throw;
        for (const std::string& line : end.printed) print_line(line);
        throw Error(e.kind(), end.raised);
    }
}

void merge_patterns(Compile& c) {
    size_t merged = 0;
    {
        CompileRecord r = c.record();
        Placements placing(r);
        if (!merge_rules().empty()) merged = apply_rules(merge_rules(), listed(c.state()));
        merged += merge_idioms(r);
        merged += merge_adds(r);
        placing.placed();
    }
    if (merged) settle_operators(c);
}

void expand_and_prune(Compile& c) {
    CompileRecord r = c.record();
    refuse_log_of_softmax_without_rules(r);
    expand_and_prune(r);
}

}  // namespace npu::d100
