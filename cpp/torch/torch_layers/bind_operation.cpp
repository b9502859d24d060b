// Operation on the host: the fields of the operator under the names the host reads, the
// reference-aware properties, the empty pipeline hooks and the content-preparation steps;
// and the module function get_op_by_name.
#include "bind_operation.hpp"

#include <string>

#include "bind_op_class.hpp"
#include "host/command_views_host.hpp"
#include "host/ir_host.hpp"
#include "host/operator_list_host.hpp"

namespace npu::torch_ops {
namespace {

py::object ref_mode_member(RefMode mode) {
    return import("npu_compiler.v120.reference_tracker").attr("RefMode")(static_cast<int>(mode));
}

// "(Name: n, OP: t, Input: ['a', 'b'], Shape: [1, 3])", lists in the host's text form.
std::string text_form(Operation& op) {
    return "(Name: " + op.name_ + ", OP: " + op.type_ + ", Input: " + repr_of(op.input_names_) +
           ", Shape: " + repr_of(op.shape_list()) + ")";
}

bool every_prepared(py::handle input_ops) {
    for (py::handle op : input_ops)
        if (!operation_of(op).is_content_prepared()) return false;
    return true;
}

// `Q`, the fixed-point fraction length a calibration attaches to the operator: absent until
// then (reading it fails as a missing member does), None or `del` take it away again.
template <class Class>
void def_fraction_length(Class& cls) {
    py::cpp_function get([](py::handle self) -> int64_t {
        const Operation& op = operation_of(self);
        if (!op.q_) fail_attribute("'" + type_name(self) + "' object has no attribute 'Q'");
        return *op.q_;
    });
    py::cpp_function set([](py::handle self, py::handle v) {
        operation_of(self).q_ = v.is_none() ? std::nullopt : std::optional<int64_t>(to_int(v, "Q"));
    });
    py::cpp_function remove([](py::handle self) { operation_of(self).q_ = std::nullopt; });
    py::setattr(cls, "Q", import("builtins").attr("property")(get, set, remove));
}

}  // namespace

void bind_operation(py::module_& m) {
    import_module("reference_tracker");  // registers the IR operator, Operation's base
    py::class_<Operation, ir::Operator, HostHooks<Operation>> cls(
        m, "Operation", py::dynamic_attr(), py::custom_type_setup(collect_host_fields<Operation>));
    keep_own_members(cls);
    def_operator_counter(cls);

    // ---- members, in class order
    cls.def("_gen_id", [](Operation&) { return operator_counter()++; });
    def_base_constructor(cls);
    cls.def("__repr__", [](py::object self) -> std::string {
        // an instance whose constructor refused its arguments has no operator to show
        if (!py::detail::is_holder_constructed(self.ptr())) return "<" + type_name(self) + " not constructed>";
        return text_form(operation_of(self));
    });
    cls.def_property_readonly("is_content_prepared", &Operation::is_content_prepared);
    cls.def_property_readonly("is_resident", &Operation::is_resident);
    cls.def_property("hard_value", &Operation::hard_value, &Operation::set_hard_value);
    cls.def_property("value", &Operation::value, &Operation::set_value);
    cls.def_property("size", &Operation::size, &Operation::set_size);
    cls.def_property("shape", &Operation::shape_list, &Operation::set_shape_list);
    cls.def_property("io_type", &Operation::io_type,
                     [](Operation& op, std::string v) { op.role_owner().io_type_ = std::move(v); });
    def_hooks(cls, {"set_ref_info", "update_weights", "write_op_cmd", "acquire_tmp_size", "prepare_content"});
    cls.def("_update_prepared_info", &Operation::update_prepared_info);
    cls.def("input_content_prepared", [](Operation&, py::object input_ops) { return every_prepared(input_ops); },
            py::arg("input_ops"));

    // ---- the fields, under the names the host reads and sets
    cls.def_readwrite("uid", &Operation::uid);
    def_link_view(cls, "input_ops", ir::LinkSide::Inputs);
    def_link_view(cls, "output_ops", ir::LinkSide::Outputs);
    cls.def_property("_shape", [](Operation& op) { return Operation::host_shape(op); },
                     [](Operation& op, py::handle v) { op.set_host_shape(v); });
    cls.def_readwrite("_size", &Operation::size_);
    cls.def_property("_io_type", [](Operation& op) { return op.io_type_.text(); },
                     [](Operation& op, std::string v) { op.io_type_ = std::move(v); });
    def_flag(cls, "_is_resident", &Operation::is_resident_);
    // the raw fields: nothing follows a write of them
    cls.def_property("_value", [](Operation& op) { return host_array_view(op.value_state.value()); },
                     &Operation::set_own_value);
    cls.def_property("_hard_value", [](Operation& op) { return host_array_view(op.own_hard_slot()); },
                     &Operation::set_own_hard_value);
    def_command_views(cls);
    cls.def_property(
        "cmd_type",
        [](py::object self) -> py::object {
            Operation& op = operation_of(self);
            if (!op.cmd_kinds_listed && op.cmd_kinds.empty()) return py::str("");
            return command_kinds_view(self, op);
        },
        [](py::object self, py::handle kinds) {
            Operation& op = operation_of(self);
            const bool unset = PyUnicode_Check(kinds.ptr()) && PyUnicode_GetLength(kinds.ptr()) == 0;
            if (unset) op.cmd_kinds.clear();
            else set_commands_from<KindSlot>(op, kinds);
            op.cmd_kinds_listed = !unset;
        });
    cls.def_readwrite("cmd_addr", &Operation::cmd_addr);
    cls.def_readwrite("data_addr", &Operation::data_addr);
    cls.def_readwrite("tmp_addr", &Operation::tmp_addr);
    cls.def_readwrite("tmp_size", &Operation::tmp_size);
    cls.def_readwrite("layout_type", &Operation::layout_type);
    cls.def_readwrite("op_type", &Operation::type_);
    cls.def_readwrite("name", &Operation::name_);
    cls.def_readwrite("input_names", &Operation::input_names_);
    cls.def_readwrite("attrs", &Operation::attrs_);
    cls.def_readwrite("_reference_tracker", &Operation::reference_tracker_);
    cls.def_property("ref_mode", [](Operation& op) { return ref_mode_member(op.ref_mode); },
                     [](Operation& op, py::object mode) { op.ref_mode = ref_mode_of(mode); });
    cls.def_readwrite("data_format", &Operation::data_format);
    def_flag(cls, "_is_content_prepared", &Operation::is_content_prepared_);
    cls.def_readwrite("ro_type", &Operation::ro_type);
    cls.def_readwrite("ro_addr", &Operation::ro_addr);
    cls.def_readwrite("ro_size", &Operation::ro_size);
    cls.def_property("ro_value", [](Operation& op) { return host_array_view(op.value_state.ro_value()); },
                     [](Operation& op, py::handle v) { op.value_state.ro_value() = slot_from_host(v); });
    cls.def_property("ro_hard_value", [](Operation& op) { return host_array_view(op.value_state.ro_hard_value()); },
                     [](Operation& op, py::handle v) { op.value_state.ro_hard_value() = slot_from_host(v); });
    cls.def_readwrite("ref_addr_offset", &Operation::ref_addr_offset);
    // What the shared back end and the packers read besides: the output tensor's element
    // format ("fp16") and width (16 bits).
    cls.def_readwrite("format", &Operation::format);
    cls.def_readwrite("bits", &Operation::bits);
    def_fraction_length(cls);
}

void bind_get_op_by_name(py::module_& m) {
    m.def("get_op_by_name", [](py::list model_ops, std::string name) -> py::object {
        for (py::handle op : model_ops)
            if (operation_of(op).name_ == name) return py::reinterpret_borrow<py::object>(op);
        fail("[ERROR] OP " + name + " cann't be find in npu graph!");
    }, py::arg("model_ops"), py::arg("name"));
}

}  // namespace npu::torch_ops
