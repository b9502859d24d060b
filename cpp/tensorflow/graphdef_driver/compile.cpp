/*
 * Gives the passes a C++ surface over state that lives on the Python driver object. Compile reads
 * the host's Config once, when built, and fetches the operator list, graph and services from the
 * driver's attributes at each call, so the passes share their results through the driver. Planner,
 * Dependencies and References each wrap one service object and call its C++ interface when it has
 * one, else its Python methods. The services must be set on the driver, as make_services does,
 * before they are fetched.
 */
#include "compile.hpp"

#include "host_names.hpp"

namespace npu::graphdef_driver {
namespace {

// None gives an empty list. Iterating a mapping yields its keys, so a name-to-shape map gives just
// the names, in the map's order.
std::vector<std::string> texts(py::handle names) {
    std::vector<std::string> out;
    if (names.is_none()) return out;
    for (py::handle n : names) out.push_back(str_of(n));
    return out;
}

}  // namespace

namespace {

// The object as the C++ type `T` another module registered, or null when it is none.
template <class T>
T* typed(const py::object& host) {
    // Loading without conversion accepts only an instance of the registered type; None or a plain
    // Python object gives null, which sends the wrappers down their host branch. The pointer is
    // borrowed from the Python object, so a wrapper has to hold that object for as long as it uses
    // the pointer.
    py::detail::make_caster<T> caster;
    if (!caster.load(host, false)) return nullptr;
    return py::detail::cast_op<T*>(caster);
}

}  // namespace

// ---- planner --------------------------------------------------------------------------

Planner::Planner(py::object host) : host_(std::move(host)), typed_(typed<memory::PlannerInterface>(host_)) {}

// A host planner is asked for the space's current address, which serves as the size used so far.
int64_t Planner::space_size(const char* space) const {
    if (typed_) return typed_->space_size(space);
    return to_int(host_.attr("get_addr")(space), space);
}

int64_t Planner::place(int64_t id, const char* space, int64_t size, int64_t dep_cnt, bool resident) {
    if (typed_) return typed_->place(id, space, size, dep_cnt, resident);
    return to_int(host_.attr("alloc_data_mem")(id, space, size, dep_cnt, resident), "address");
}

// Returning the void call ends the method there, so the host's method does not free the same id a
// second time. The other void methods below do likewise.
void Planner::release(int64_t id, const char* space) {
    if (typed_) return typed_->release(id, space);
    host_.attr("free_data_mem")(id, space);
}

int64_t Planner::place_scratch(int64_t size) {
    if (typed_) return typed_->place_scratch(size);
    return to_int(host_.attr("alloc_tmp_mem")(size), "address");
}

void Planner::release_scratch() {
    if (typed_) return typed_->release_scratch();
    host_.attr("free_tmp_mem")();
}

// No address comes back from here; a caller that needs the commands' start has to read the size of
// CMD before placing them.
void Planner::place_commands(int64_t size) {
    if (typed_) return typed_->place_commands(size);
    host_.attr("alloc_cmd_mem")(size);
}

void Planner::reset() {
    if (typed_) return typed_->reset();
    host_.attr("clean")();
}

// ---- trackers -------------------------------------------------------------------------

Dependencies::Dependencies(py::object host)
    : host_(std::move(host)), typed_(typed<dependency::DependencyInterface>(host_)) {}

// The typed tracker also receives its own Python object, ahead of the operators.
void Dependencies::add(const Op& op, const Op& input_op) {
    if (typed_) return typed_->add_op(host_, op.host(), input_op.host());
    host_.attr("add_op")(op.host(), input_op.host());
}

void Dependencies::merge(const Op& target, const Op& alias) {
    if (typed_) return typed_->merge_op(host_, target.host(), alias.host());
    host_.attr("merge_op")(target.host(), alias.host());
}

OpList Dependencies::producers(const Op& op) {
    return op_list(typed_ ? typed_->get_dep_ops(host_, op.host()) : host_.attr("get_dep_ops")(op.host()));
}

// The length of the tracker's reader list, so an operator that nothing reads gives 0.
int64_t Dependencies::reader_count(const Op& op) {
    return static_cast<int64_t>(py::len(typed_ ? typed_->get_inv_dep_ops(host_, op.host()) : host_.attr("get_inv_dep_ops")(op.host())));
}

References::References(py::object host)
    : host_(std::move(host)), typed_(typed<reference::ReferenceInterface>(host_)) {}

Op References::target(const Op& op) {
    return Op(typed_ ? typed_->get_target_op(host_, op.host()) : host_.attr("get_target_op")(op.host()));
}

Op References::addr_target(const Op& op) {
    return Op(typed_ ? typed_->get_target_addr_op(host_, op.host()) : host_.attr("get_target_addr_op")(op.host()));
}

void References::replace(const Op& fused, const Op& matched) {
    if (typed_) return typed_->replace_op(host_, fused.host(), matched.host());
    host_.attr("replace_op")(fused.host(), matched.host());
}

// ---- the compile ----------------------------------------------------------------------

Compile::Compile(py::object driver) : driver_(std::move(driver)) {
    // A snapshot: reassigning a Config attribute later does not reach this compile, and a missing
    // attribute raises here. `host_` keeps the Python objects themselves, while `settings_` holds
    // plain copies for passes that do not touch Python.
    py::object config = name("Config");
    auto setting = [&](const char* n) { return config.attr(n); };
    host_.config_dir = setting("CONFIG_DIR");
    host_.model_file = setting("MODEL_FILE");
    host_.input_ops = setting("INPUT_OPS");
    host_.output_ops = setting("OUTPUT_OPS");
    host_.max_cache_size = setting("MAX_CACHE_SIZE");
    host_.split_cmd = setting("SPLIT_CMD");
    host_.exclude_fuse_bn = setting("EXCLUDE_FUSE_BN_OPS");
    host_.in_feats_file = setting("IN_FEATS_FILE");
    host_.debug_info_enable = setting("DEBUG_INFO_ENABLE");
    host_.npu_unit = setting("NPU_UNIT");
    settings_.input_names = texts(host_.input_ops);
    settings_.output_names = texts(host_.output_ops);
    settings_.compress = truthy(setting("COMPRESS"));
    settings_.fuse_bn = truthy(setting("FUSE_BN"));
    settings_.legacy_space_method = truthy(setting("LEGACY_SPACE_METHOD"));
    settings_.verbose = truthy(setting("VERBOSE"));
    settings_.meminfo = truthy(setting("MEMINFO"));
    py::object model_info = setting("MODEL_INFO");
    // Testing for truth first turns None into an empty string; converting it directly would give
    // the text "None".
    settings_.model_info = truthy(model_info) ? str_of(model_info) : std::string();
}

// Builds a new dict from the clock's present readings and replaces the last one, so stages timed
// after this call stay out until it is called again.
void Compile::publish_stage_seconds() const {
    py::dict out;
    for (const auto& [stage, seconds] : clock_.seconds()) out[py::str(stage)] = seconds;
    py::setattr(driver_, "stage_seconds", out);
}

// Python's join rules apply: an absolute model file discards the directory, so "/cfg" with
// "/m/a.pb" gives "/m/a.pb".
std::string Compile::model_path() const {
    return str_of(name("os").attr("path").attr("join")(host_.config_dir, host_.model_file));
}

// When the attribute is a list, this is the driver's own object and not a copy, so what a pass
// appends to it shows on the driver.
py::list Compile::ops() const { return driver_.attr("_ops"); }
// Wraps the operators present now; later appends or removals need a fresh call. The namespace is
// spelled out because this member hides the free function of the same name.
OpList Compile::op_list() const { return graphdef_driver::op_list(driver_.attr("_ops")); }
void Compile::set_ops(py::list ops) { py::setattr(driver_, "_ops", ops); }

// Removes the operators of `gone` from the driver's list, in place (the host may hold it).
void Compile::remove_ops(const OpSet& gone) {
    py::list list = ops();
    py::list kept;
    for (const Op& o : graphdef_driver::op_list(list))
        if (!gone.has(o)) kept.append(o.host());
    // Replaces the whole content but keeps the list object: with [a, b, c] and b gone, slots 0 to
    // 3 become [a, c]. The kept list is complete before this step, so a failure while building it
    // leaves the driver's list unchanged.
    if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), kept.ptr()) != 0) throw py::error_already_set();
}

py::object Compile::graph_def() const { return driver_.attr("graph_def"); }
void Compile::set_graph_def(py::object graph_def) { py::setattr(driver_, "graph_def", graph_def); }
void Compile::set_md5(py::object digest) { py::setattr(driver_, "_pb_md5", digest); }
py::object Compile::sorted_input_names() const { return driver_.attr("sorted_input_name"); }
void Compile::set_sorted_input_names(py::list names) { py::setattr(driver_, "sorted_input_name", names); }

// Wrappers made at separate calls share one planner, since its state is in the driver's object.
// One taken before renew_services still points at the old planner, so fetch it again afterwards.
Planner Compile::planner() const { return Planner(driver_.attr("_memory_planner")); }
void Compile::set_planner(py::object planner) { py::setattr(driver_, "_memory_planner", planner); }
Dependencies Compile::dependencies() const { return Dependencies(driver_.attr("_dependency_tracker")); }
References Compile::references() const { return References(driver_.attr("_reference_tracker")); }
void Compile::renew_services() { make_services(driver_); }

// Replaces all three together, so addresses and operator links recorded by an earlier run are not
// carried into the next one.
void make_services(py::handle driver) {
    py::setattr(driver, "_dependency_tracker", name("DependencyTracker")());
    py::setattr(driver, "_reference_tracker", name("ReferenceTracker")());
    py::setattr(driver, "_memory_planner", name("MemoryPlanner")("NORMAL"));
}

}  // namespace npu::graphdef_driver
