/*
 * Carries the passes' calls to the compile's memory planner and trackers by one of two routes.
 * Each constructor asks once whether the host object is of the registered C++ type and keeps the
 * pointer it gets; a method then calls through that pointer, or, when it is null, calls the host's
 * Python method. The pointers own nothing: the host object held beside them is what keeps their
 * target alive.
 */
#include "bind_services.hpp"

#include "host/identity_list_host.hpp"

namespace npu::driver {
// ---- planner --------------------------------------------------------------------------

Planner::Planner(py::object host) : host_(std::move(host)), typed_(registered_as<memory::PlannerInterface>(host_)) {}

int64_t Planner::space_size(const std::string& space) const {
    if (typed_) return typed_->space_size(space);
    return to_int(host_.attr("get_addr")(space), space.c_str());
}

int64_t Planner::place(int64_t id, const std::string& space, int64_t size, int64_t dep_cnt, bool resident) {
    if (typed_) return typed_->place(id, space, size, dep_cnt, resident);
    return to_int(host_.attr("alloc_data_mem")(id, space, size, dep_cnt, resident), "address");
}

// The return of a void call matters: it ends the method, so the host's method does not release the
// same space a second time.
void Planner::release(int64_t id, const std::string& space) {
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

void Planner::place_commands(int64_t size) {
    if (typed_) return typed_->place_commands(size);
    host_.attr("alloc_cmd_mem")(size);
}

int64_t Planner::place_mcu_struct(int64_t size) {
    if (typed_) return typed_->place_mcu_struct(size);
    return to_int(host_.attr("alloc_mcu_struct_mem")(size), "MCU structure address");
}

void Planner::reset() {
    if (typed_) return typed_->reset();
    host_.attr("clean")();
}

// ---- trackers -------------------------------------------------------------------------

Dependencies::Dependencies(py::object host) : host_(std::move(host)) {
    // Takes the address of the tracker's own graph, so edges added here are the ones the tracker
    // sees. Any other host leaves the pointer null.
    if (auto* tracker = registered_as<dependency::DependencyInterface>(host_)) graph_ = &tracker->dependency_graph();
}

void Dependencies::add(ir::Operator& op, ir::Operator& input) {
    if (graph_) return graph_->add_dependency(op, input);
    host_.attr("add_op")(host_of(op), host_of(input));
}

void Dependencies::merge(ir::Operator& target, ir::Operator& alias) {
    if (graph_) return graph_->merge(target, alias);
    host_.attr("merge_op")(host_of(target), host_of(alias));
}

// The base version is called by its qualified name, since a plain call would come back to this
// override without end.
void Dependencies::merge_all(const std::vector<std::pair<ir::Operator*, ir::Operator*>>& merges) {
    if (graph_) return graph_->merge_all(merges);
    memory::DependencyMaps::merge_all(merges);
}

// The pointers returned do not keep their operators alive; the host must still hold them while the
// caller uses the list.
std::vector<ir::Operator*> Dependencies::producers(const ir::Operator& op) {
    if (graph_) return graph_->producers(op);
    std::vector<ir::Operator*> out;
    for (py::handle p : host_.attr("get_dep_ops")(host_of(op))) out.push_back(&ir_operator(p));
    return out;
}

size_t Dependencies::reader_count(const ir::Operator& op) {
    if (graph_) return graph_->reader_count(op);
    return py::len(host_.attr("get_inv_dep_ops")(host_of(op)));
}

// On the Python route the reader is removed in place from the list the host returns, one entry by
// identity. A later reader_count sees the drop only because it reads that same list, so a tuple or
// other sequence is refused.
void Dependencies::drop_reader(const ir::Operator& op, const ir::Operator& reader) {
    if (graph_) return graph_->drop_reader(op, reader);
    py::object list = host_.attr("get_inv_dep_ops")(host_of(op));
    if (!PyList_Check(list.ptr())) fail("[BUG] the reader list of " + op.name_ + " is no list");
    remove_first_identical(py::reinterpret_borrow<py::list>(list), host_of(reader));
}

References::References(py::object host)
    : host_(std::move(host)), typed_(registered_as<reference::ReferenceInterface>(host_)) {}

void References::replace(const Op& fused, const Op& matched) {
    if (typed_) return typed_->replace_op(host_, fused.host(), matched.host());
    host_.attr("replace_op")(fused.host(), matched.host());
}

}  // namespace npu::driver
