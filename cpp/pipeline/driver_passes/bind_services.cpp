#include "bind_services.hpp"

#include "common/identity_list.hpp"

namespace npu::driver {
namespace {

// The object as the C++ type `T` another module registered, or null when it is none.
template <class T>
T* typed(const py::object& host) {
    py::detail::make_caster<T> caster;
    if (!caster.load(host, false)) return nullptr;
    return py::detail::cast_op<T*>(caster);
}

}  // namespace

// ---- planner --------------------------------------------------------------------------

Planner::Planner(py::object host) : host_(std::move(host)), typed_(typed<memory::PlannerInterface>(host_)) {}

int64_t Planner::space_size(const char* space) const {
    if (typed_) return typed_->space_size(space);
    return to_int(host_.attr("get_addr")(space), space);
}

int64_t Planner::place(int64_t id, const char* space, int64_t size, int64_t dep_cnt, bool resident) {
    if (typed_) return typed_->place(id, space, size, dep_cnt, resident);
    return to_int(host_.attr("alloc_data_mem")(id, space, size, dep_cnt, resident), "address");
}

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

void Planner::place_commands(int64_t size) {
    if (typed_) return typed_->place_commands(size);
    host_.attr("alloc_cmd_mem")(size);
}

int64_t Planner::place_mcu_struct(int64_t size) {
    return to_int(host_.attr("alloc_mcu_struct_mem")(size), "MCU structure address");
}

void Planner::reset() {
    if (typed_) return typed_->reset();
    host_.attr("clean")();
}

// ---- trackers -------------------------------------------------------------------------

Dependencies::Dependencies(py::object host)
    : host_(std::move(host)), typed_(typed<dependency::DependencyInterface>(host_)) {}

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
int64_t Dependencies::reader_count(const Op& op) {
    if (typed_) return typed_->reader_count(host_, op.host());
    return static_cast<int64_t>(py::len(host_.attr("get_inv_dep_ops")(op.host())));
}
void Dependencies::drop_reader(const Op& op, const Op& reader) {
    if (typed_) return typed_->drop_reader(host_, op.host(), reader.host());
    py::object list = host_.attr("get_inv_dep_ops")(op.host());
    if (!PyList_Check(list.ptr())) fail("[BUG] the reader list of " + op::name(op) + " is no list");
    remove_first_identical(py::reinterpret_borrow<py::list>(list), reader.host());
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

}  // namespace npu::driver
