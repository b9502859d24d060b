// OpsBase on the host: the class state (UID, OPS_SEQUENCE, FRAMES), the fields under
// their own names and the properties, the operator order and graph splicing, aliases,
// execution states and command levels, the writing protocol and the text form.
#include "bind_ops_base.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "bind_native_writes.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "bind_op_class.hpp"
#include "bind_operator.hpp"
#include "bind_extra_attrs.hpp"
#include "host/mapping_view_host.hpp"
#include "host/operator_list_host.hpp"
#include "ir/value_writes.hpp"
#include "exec_state.hpp"
#include "op_protocol.hpp"
#include "bind_operator_order.hpp"
#include "bind_shared_core.hpp"
#include "firstgen/native_cmdlib/bind_compile_settings.hpp"
#include "bind_catalogue.hpp"
#include "bind_frame_table.hpp"
#include "bind_catalogue_makers.hpp"
#include "firstgen/address_manager/bind_address_manager.hpp"
#include "op_services.hpp"
#include "firstgen/firmware_loader/bind_private_firmware.hpp"

namespace npu::firstgen {

// Kept for the whole process (never destroyed: the host may be gone by then).
OperatorKinds& operator_kinds() {
    static OperatorKinds* kinds = new OperatorKinds();
    return *kinds;
}

namespace {

py::object& base_class() {
    static py::object* cls = new py::object();
    return *cls;
}

// The slot of the compile graph the steps work on, which this module owns and hands out
// (kept for the whole process), and the current graph's order and frames.
FirstGenCompileSlot& owned_graphs() {
    static FirstGenCompileSlot* slot = new FirstGenCompileSlot();
    return *slot;
}
OperatorOrder& owned_order() { return owned_graphs().get().running_order(); }


void bind_frame_view(py::module_& m) {
    py::class_<FrameView> cls(m, "LoopFrames", "The loop frames (OpsBase.FRAMES): frame name to its Enter operator.");
    def_mapping_view(cls);
    py::class_<ExtraAttrView> extra(m, "ExtraAttributes", "An operator's extra attributes (_extra_attr): name to value.");
    def_mapping_view(extra);
}

// A new list of the elements of any sequence (a list given is copied, never shared).
py::list new_list(py::handle items) {
    PyObject* out = PySequence_List(items.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

// The operators of any sequence of first-generation operators, in order.
std::vector<Operator*> firstgen_operators_in(py::handle items) {
    std::vector<Operator*> out;
    for (py::handle op : new_list(items)) out.push_back(&operator_of(op));
    return out;
}

// The text form of a host value without numbers: the host's own, a list of more than five
// items cut after five.
std::string held_value_text(const ir::ValueSlot& field) {
    py::object value = field_view(field);
    if (PyList_Check(value.ptr()) && py::len(value) > 5) {
        py::list shown;
        for (size_t i = 0; i < 5; ++i) shown.append(value[py::int_(i)]);
        shown.append(py::str("..."));
        return str_of(shown);
    }
    return str_of(value);
}

// The services of the process (op_services.hpp): the current compile graph's order and log
// of placements (an operator in no compile writes into the process's own graph),
// the shared native writer, area ledger, settings and firmware placement, and the host's
// forms of a host value (numeric support's `float32_to_floattype` for its hardware form).
class HostOpServices final : public OpServices {
public:
    const native::NativeWriter& writer() override { return native::native_writer(); }
    OperatorOrder& order() override { return owned_order(); }
    AddressBook& ledger() override { return area_ledger(); }
    PlacementLog& placements() override { return owned_graphs().get().placements(); }
    const CompileSettings& settings() override {
        read_ = step_settings();
        return read_;
    }
    void write_private_firmware(const firmware::FirmwareRequest& request) override {
        firmware::write_private_firmware(request);
    }
    ir::ValueSlot host_hardware_form(const ir::ValueSlot& value, HardwareFloat) override {
        return field_from_host(import_module("numeric_support").attr("float32_to_floattype")(field_view(value)));
    }
    bool host_value_empty(const ir::ValueSlot& value) override { return !py::bool_(field_view(value)); }
    ir::Bulk host_numbers_in(const ir::ValueSlot& value, const std::string& node) override {
        return numbers_in(value, node);
    }
    std::string host_type_name(const ir::ValueSlot& value) override { return type_name(field_view(value)); }
    std::string host_value_text(const ir::ValueSlot& value) override { return held_value_text(value); }
    // An operator of the catalogue class `cls` with the attributes of `like`: made in C++ from
    // its records where `like` holds a node's map, else by the class's call with `like`'s map.
    ir::OpRef new_operator(const std::string& cls, Operator& like) override {
        py::object host_class = catalogue_class(cls);
        const HostPart& part = host_part_of(like);
        const bool node_map = part.shown_later || host_cast<graphdef::AttrMapView>(part.attrs);
        if (const CatalogueMakers::Make* make = node_map ? catalogue_makers().of(host_class) : nullptr)
            return ir::OpRef(&operator_of((*make)(like.name_, node_attrs(like))));
        py::object made = host_class(py::str(like.name_), host_attrs(like));
        return ir::OpRef(&operator_of(made));
    }
    ir::OpRef make_softmax_step(const std::string& cls, const std::string& name, int64_t axis) override {
        py::list attrs;
        attrs.append(axis);
        return ir::OpRef(&operator_of(catalogue_class(cls)(py::str(name), attrs)));
    }

private:
    CompileSettings read_;  // the settings the latest step read
};

}  // namespace

Position position_of(py::handle position) {
    if (PyUnicode_Check(position.ptr())) {
        const std::string text = position.cast<std::string>();
        if (text == "AFTER") return Position::After;
        if (text == "BEFORE") return Position::Before;
    }
    fail("[BUG] gen_op_id error, position must be AFTER or BEFORE");
}


void place_from_host(Operator& op, py::handle relative_op, py::handle position) {
    if (relative_op.is_none()) return op.place_in_order(nullptr, Position::After);
    const Position where = position_of(position);
    op.place_in_order(&operator_of(relative_op), where);
}




namespace {

using OpsBaseClass = OpClass<Operator, ir::Operator>;

// A field under its own name, read and written as the host value it is.
template <class M, class C>
void def_field(OpsBaseClass& cls, const char* name, M C::*member) {
    cls.def_property(
        name, [member](Operator& self) { return self.*member; },
        [member](Operator& self, M v) { self.*member = std::move(v); });
}

// A field of the host part under its own name, read and written as the host value it is.
void def_host_field(OpsBaseClass& cls, const char* name, py::object HostPart::*member) {
    cls.def_property(
        name, [member](Operator& self) { return host_part_of(self).*member; },
        [member](Operator& self, py::object v) { host_part_of(self).*member = std::move(v); });
}

// A read-only property over a field.
template <class M, class C>
void def_property(OpsBaseClass& cls, const char* name, M C::*member) {
    cls.def_property_readonly(name, [member](Operator& self) { return self.*member; });
}

py::object shape_value(const std::optional<ir::Shape>& shape) { return shape ? py::cast(*shape) : py::object(py::none()); }

std::optional<ir::Shape> shape_of(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return to_int_vector(v, "shape dimension");
}

// A value field under its own name: the host reads the buffer as an array and assigns
// a list or array into a buffer.
void def_value_field(OpsBaseClass& cls, const char* name, ir::ValueSlot ir::ValueState::*member) {
    cls.def_property(
        name, [member](Operator& self) { return field_view(self.value_state.*member); },
        [member](Operator& self, py::object v) { self.value_state.*member = field_from_host(v); });
}
// The value field, the same way: the host's assignment is its write of the operator's value.
void def_own_value(OpsBaseClass& cls, const char* name) {
    cls.def_property(
        name, [](Operator& self) { return field_view(self.value_state.value()); },
        [](Operator& self, py::object v) { ir::write_value_field(self.value_state, field_from_host(v)); });
}

// The memory of an operator's native record, handed to ctypes as a writable buffer: a
// record type's `from_buffer` of it is a view in place, which keeps the operator alive.
struct RecordMemory {
    py::object owner;
    void* data;
    size_t size;
};

void bind_record_memory(py::module_& m) {
    py::class_<RecordMemory>(m, "_RecordMemory", py::buffer_protocol())
        .def_buffer([](RecordMemory& r) {
            return py::buffer_info(r.data, 1, py::format_descriptor<uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(r.size)}, {1});
        });
}

// The host record of type `type` (a ctypes type of `sizeof(Record)` bytes) over `record`,
// a member of `op`.
template <class Record>
py::object record_view(Operator& op, const py::object& type, Record& record) {
    return type.attr("from_buffer")(RecordMemory{host_of(op), &record, sizeof(Record)});
}

// Copies the host record `v` (a ctypes record of the same layout) into `record`; the
// tail cell also takes a number.
template <class Record>
void assign_record(Record& record, py::handle v, const char* what) {
    if constexpr (std::is_same_v<Record, int32_t>) {
        if (PyLong_Check(v.ptr())) {
            const int64_t value = to_int(v, what);
            if (value < INT32_MIN || value > INT32_MAX) fail_value(std::string(what) + " " + std::to_string(value) + " is beyond 32 bits");
            record = static_cast<int32_t>(value);
            return;
        }
    }
    record = native::held_record<Record>(v, what);
}

// A native record member under `name`: read as a view in place, assigned by copying a
// record of the same layout in.
template <class Record>
void def_record_field(OpsBaseClass& cls, const char* name, Record Operator::*member, py::object OperatorKinds::*type,
                      bool writable) {
    auto get = [member, type](Operator& self) { return record_view(self, operator_kinds().*type, self.*member); };
    if (!writable) {
        cls.def_property_readonly(name, get);
        return;
    }
    cls.def_property(name, get, [member, name](Operator& self, py::object v) { assign_record(self.*member, v, name); });
}




// gen_op_id as the host calls it: without a relative operator at the order's end, whatever
// the position says.
void place(Operator& op, py::object relative_op, py::object position) { place_from_host(op, relative_op, position); }

// init with the host's arguments: without a relative operator the operator goes to the
// order's end, whatever the position says (only "AFTER" takes over the input's aliases).
void init(Operator& op, py::object input_ops, py::object output_ops, py::object relative_op, py::object position) {
    const bool after = PyUnicode_Check(position.ptr()) && position.cast<std::string>() == "AFTER";
    Operator* relative = relative_op.is_none() ? nullptr : &operator_of(relative_op);
    const Position where = relative ? position_of(position) : (after ? Position::After : Position::Before);
    init_in_graph(op, firstgen_operators_in(input_ops), firstgen_operators_in(output_ops), relative, where);
}

void reference_deregister(Operator& op, py::object target) {
    Operator& t = operator_of(target);
    std::vector<ir::OpRef>& aliases = t.ops_ref_self_;
    auto listed = std::find(aliases.begin(), aliases.end(), &op);
    if (listed == aliases.end()) fail_value("[BUG] " + op.name_ + " is not an alias of " + t.name_);
    aliases.erase(listed);
    op.clear_alias_target();
}

// The alias list as a live list of operators; assigning takes the operators of any sequence.
void def_alias_list(OpsBaseClass& cls, const char* name) {
    cls.def_property(
        name, [](py::object self) { return py::cast(OperatorLinks(self, LinkSlot{&operator_of(self).ops_ref_self_})); },
        [](Operator& o, py::handle ops) {
            std::vector<ir::OpRef> links;
            for (py::handle op : ops) links.emplace_back(&operator_of(op));
            o.ops_ref_self_ = std::move(links);
        });
}

// The operator that took over a model output's place: an operator or None.
void def_real_output(OpsBaseClass& cls, const char* name) {
    cls.def_property(
        name, [](Operator& o) -> py::object { return o.real_output_op_ ? host_of(*o.real_output_op_) : py::none(); },
        [](Operator& o, py::handle v) { o.real_output_op_ = ir::OpRef(v.is_none() ? nullptr : &operator_of(v)); });
}

void bind_fields(OpsBaseClass& cls) {
    cls.def_property(
        "_attrs", [](Operator& self) { return host_attrs(self); },
        [](Operator& self, py::object v) { set_host_attrs(self, std::move(v)); });
    def_field(cls, "_type_id", &Operator::type_id_);
    // the attribute words as a new list at each read; assigning takes any sequence of integers
    cls.def_property(
        "_priv_attr", [](Operator& o) { return py::cast(o.priv_attr_); },
        [](Operator& o, py::object v) { o.priv_attr_ = to_int_vector(v, "attr word"); });
    def_alias_list(cls, "_ops_ref_self");
    def_field(cls, "_use_ref", &Operator::use_ref_);
    def_link_view(cls, "_input_ops", ir::LinkSide::Inputs);
    def_link_view(cls, "_output_ops", ir::LinkSide::Outputs);
    def_own_value(cls, "_value");
    def_value_field(cls, "_hard_value", &ir::ValueState::hard);
    def_real_output(cls, "_real_output_op");
    def_field(cls, "_need_expand", &Operator::need_expand_);
    def_host_field(cls, "_vx_expand_factory", &HostPart::expand_factory);
    def_field(cls, "_cmd_level", &Operator::cmd_level_);
    // the record in place: its view keeps the operator alive; assigning copies a record in
    cls.def_property(
        "_addr_para", [](Operator& self) -> AddrPara& { return self.addr_para_; },
        [](Operator& self, const AddrPara& a) { self.addr_para_ = a; });
    def_record_field(cls, "_tail_cmd_offset", &Operator::tail_cmd_offset_, &OperatorKinds::tail_cell, true);
    def_field(cls, "_next_cmd_offset", &Operator::next_cmd_offset_);
    def_field(cls, "_patch_cmd_offset", &Operator::patch_cmd_offset_);
    def_field(cls, "_patch_cmd_size", &Operator::patch_cmd_size_);
    def_field(cls, "_exe_info", &Operator::exe_info_);
    def_record_field(cls, "_vacancy_info", &Operator::vacancy_info_, &OperatorKinds::vacancy_info, true);
    def_record_field(cls, "_vacancy_data", &Operator::vacancy_data_, &OperatorKinds::vacancy_data, true);
    // the extra attributes as a live mapping; assigning a mapping makes its entries theirs
    cls.def_property(
        "_extra_attr", [](py::object self) { return ExtraAttrView{self, &operator_of(self).extra_attr_}; },
        [](py::object self, py::handle entries) { assign_mapping(ExtraAttrView{self, &operator_of(self).extra_attr_}, entries); });
    def_host_field(cls, "_extra_func", &HostPart::extra_func);
    // the IR operator's fields under the first generation's names
    cls.def_property_readonly("_uid", [](Operator& o) { return o.uid; });
    def_field(cls, "_name", &Operator::name_);
    def_field(cls, "_type", &Operator::type_);
    def_field(cls, "_device", &Operator::device_);
    def_field(cls, "_extra_info", &Operator::extra_info_);
    def_field(cls, "_input_num", &Operator::input_num_);
    def_field(cls, "_content_prepared", &Operator::is_content_prepared_);
    def_field(cls, "_group_id", &Operator::group_id_);
    def_field(cls, "_size", &Operator::size_);
    def_field(cls, "_resident_mem", &Operator::is_resident_);
    def_field(cls, "_need_fw", &Operator::need_fw_);
    cls.def_property(
        "_io_type", [](Operator& o) { return o.io_type_.text(); },
        [](Operator& o, std::string v) { o.io_type_ = std::move(v); });
    cls.def_property(
        "_shape", [](Operator& o) { return shape_value(o.shape_); },
        [](Operator& o, py::object v) { o.shape_ = shape_of(v); });
    cls.def_property(
        "_ref_op", [](Operator& o) -> py::object { return o.ref_op() ? host_of(*o.ref_op()) : py::none(); },
        [](Operator& o, py::object v) {
            if (v.is_none()) o.clear_alias_target();
            else o.set_alias_target(&operator_of(v));
        });
}

void bind_properties(OpsBaseClass& cls) {
    cls.def_property_readonly("ref_op", [](Operator& o) -> py::object {
        return o.ref_op() ? host_of(*o.ref_op()) : py::none();
    });
    def_alias_list(cls, "ops_ref_self");
    cls.def_property_readonly("vx_expand_factory", [](Operator& o) { return host_part_of(o).expand_factory; });
    def_property(cls, "name", &Operator::name_);
    def_property(cls, "need_expand", &Operator::need_expand_);
    cls.def_property_readonly("uid", [](Operator& o) { return o.uid; });
    cls.def_property_readonly("op_id", [](Operator& o) { return index_in_order(o); });
    cls.def_property_readonly("_index", [](Operator& o) { return index_in_order(o); });
    def_property(cls, "device", &Operator::device_);
    def_property(cls, "input_num", &Operator::input_num_);
    cls.def_property_readonly("value", [](Operator& o) { return field_view(o.value_state.value()); });
    cls.def_property(
        "hard_value", [](Operator& o) { return field_view(filled_hard_value(o)); },
        [](Operator& o, py::object value) { o.value_state.hard = field_from_host(value); });
    def_link_view(cls, "input_ops", ir::LinkSide::Inputs);
    def_link_view(cls, "output_ops", ir::LinkSide::Outputs);
    cls.def_property(
        "io_type", [](Operator& o) { return o.io_type_.text(); },
        [](Operator& o, std::string io_type) { o.io_type_ = std::move(io_type); });
    cls.def_property(
        "group_id", [](Operator& o) { return o.group_id_; }, [](Operator& o, int64_t index) { o.group_id_ = index; });
    cls.def_property_readonly("shape", [](Operator& o) { return shape_value(o.shape_); });
    def_property(cls, "size", &Operator::size_);
    def_property(cls, "type", &Operator::type_);
    def_property(cls, "type_id", &Operator::type_id_);
    def_property(cls, "content_prepared", &Operator::is_content_prepared_);
    cls.def_property_readonly("addr_para", [](Operator& self) -> AddrPara& { return self.addr_para_; });
    def_record_field(cls, "tail_cmd_offset", &Operator::tail_cmd_offset_, &OperatorKinds::tail_cell, false);
    def_property(cls, "next_cmd_offset", &Operator::next_cmd_offset_);
    cls.def_property(
        "patch_cmd_offset", [](Operator& o) { return o.patch_cmd_offset_; },
        [](Operator& o, int64_t offset) { o.patch_cmd_offset_ = offset; });
    cls.def_property(
        "patch_cmd_size", [](Operator& o) { return o.patch_cmd_size_; },
        [](Operator& o, int64_t size) { o.patch_cmd_size_ = size; });
    def_record_field(cls, "vacancy_info", &Operator::vacancy_info_, &OperatorKinds::vacancy_info, false);
    cls.def_property(
        "exe_info", [](Operator& o) { return o.exe_info_; },
        [](Operator& o, std::string exe_info) { o.exe_info_ = std::move(exe_info); });
    def_property(cls, "cmd_level", &Operator::cmd_level_);
    def_real_output(cls, "real_output_op");
    def_property(cls, "resident_mem", &Operator::is_resident_);
    def_property(cls, "need_fw", &Operator::need_fw_);
}

void bind_methods(OpsBaseClass& cls) {
    cls.def(
        "replace_ref_target_op", [](Operator& o, py::object old) { replace_ref_target_op(o, operator_of(old)); },
        py::arg("old_target_op"));
    cls.def(
        "reference_register", [](Operator& o, py::object target) { reference_register(o, operator_of(target)); },
        py::arg("target_op"));
    cls.def("reference_deregister", &reference_deregister, py::arg("target_op"));
    cls.def("can_be_merged", &Operator::can_be_merged);
    cls.def(
        "insert",
        [](Operator& o, py::object input_ops, py::object output_ops) {
            o.insert(firstgen_operators_in(input_ops), firstgen_operators_in(output_ops));
        },
        py::arg("input_ops"), py::arg("output_ops"));
    def_extra_members(cls);
    cls.def("init", &init, py::arg("input_ops"), py::arg("output_ops"), py::arg("relative_op"), py::arg("position"));
    cls.def("gen_op_id", &place, py::arg("relative_op") = py::none(), py::arg("position") = "AFTER");
    cls.def("gen_shape", &Operator::gen_shape);
    cls.def("_input_op_no_exe", &input_not_executed);
    cls.def("_input_op_shape_prepared", &inputs_shaped);
    cls.def("prepare_content", &Operator::prepare_content);
    cls.def("_update_prepared_info", [](Operator& o) { o.is_content_prepared_ = true; });
    // the operators the expansion made, in the order it placed them; None when it made none
    cls.def("zt_expand_ops", [](Operator& op) -> py::object {
        const std::vector<Operator*> made = op.expand_made();
        if (made.empty()) return py::none();
        py::list out;
        for (Operator* m : made) out.append(host_of(*m));
        return std::move(out);
    });
    cls.def("analyze_cmd_level", &Operator::analyze_cmd_level);
    cls.def("write_op_data", &Operator::write_op_data);
    cls.def("write_op_cmd", &Operator::write_op_cmd, py::arg("need_append"));
    cls.def("write_op_info", &Operator::write_op_info);
    cls.def("is_in_type", &Operator::is_in_type,
            "是否是输入类型，目前只有Placeholder在其数据编译阶段不确定的情况下是输入类型");
    cls.def("_calc_common_addr", &Operator::calc_common_addr, py::arg("need_append"));
    cls.def("_calc_prepared_addr", &Operator::calc_prepared_addr);
    cls.def("_write_op_info", &Operator::write_info_record);
    cls.def(
        "input_content_prepared",
        [](Operator&, py::object input_ops) {
            for (Operator* op : firstgen_operators_in(input_ops))
                if (!content_prepared_of(*op)) return false;
            return true;
        },
        py::arg("input_ops"));
    cls.def("set_exe_info", &Operator::is_ready);
    cls.def("confirm_cpu_addr_type", &Operator::confirm_cpu_addr_type);
    for (const char* name : {"_get_addr", "get_addr"}) cls.def(name, &get_addr, py::arg("common_size") = 0);
    cls.def("_get_resident_addr", &get_resident_addr, py::arg("common_size") = 0);
    cls.def("_get_variable_addr", &get_variable_addr, py::arg("common_size") = 0);
    for (const char* name : {"_set_addr", "set_addr"})
        cls.def(name, &set_addr, py::arg("cpu_size"), py::arg("common_size"), py::arg("npu_size"),
                py::arg("common_offs") = -1);
    cls.def("_calc_mcu_addr", &calc_mcu_addr, py::arg("need_append"));
    cls.def(
        "set_next_exec_addr",
        [](Operator& o, py::object next_op, py::object next_addr) {
            Operator* next = next_op.is_none() ? nullptr : &operator_of(next_op);
            o.set_next_exec_addr(next, next_addr.is_none() ? std::nullopt
                                                           : std::optional<int64_t>(to_int(next_addr, "next_addr")));
        },
        py::arg("next_op"), py::arg("next_addr") = py::none());
    cls.def("fill_vacancy_data", &Operator::fill_vacancy_data, py::arg("need_fill") = false);
    cls.def("remove_unused_ops", [](Operator& o) {
        py::list out;
        for (Operator* gone : o.remove_unused_ops()) out.append(host_of(*gone));
        return out;
    });
}

}  // namespace



py::object bind_ops_base(py::module_& m) {
    OperatorKinds& kinds = operator_kinds();
    kinds.vacancy_info = m.attr("VacancyInfo");
    kinds.vacancy_data = m.attr("VacancyData");
    kinds.tail_cell = import("ctypes").attr("c_int32");
    bind_record_memory(m);
    static HostOpServices* services = new HostOpServices();  // kept for the whole process
    install_op_services(*services);
    // the modules that link the operators' core install the same services and count on
    // the same counter
    hand_out(m, kOpServices, static_cast<OpServices*>(services));
    hand_out(m, kOperatorCounter, &operator_counter());
    hand_out(m, kCompileGraphSlot, &owned_graphs());
    static FrameBuildSlot* frame_build = new FrameBuildSlot();  // kept for the whole process
    hand_out(m, kFrameBuildSlot, frame_build);
    bind_frame_view(m);
    bind_operator_list_view<OrderView>(m, "OperatorOrder",
                                       "The live list of the operators in running order (OpsBase.OPS_SEQUENCE).");

    OpsBaseClass cls(m, "OpsBase", py::dynamic_attr(), py::custom_type_setup(collect_host_fields<Operator>));
    keep_own_members(cls);
    register_operator_cast<Operator>();
    base_class() = cls;
    def_operator_counter(cls);
    // the order as a live list; assigning a sequence makes it the order
    cls.def_property_static(
        "OPS_SEQUENCE", [](py::object) { return py::cast(OrderView(py::none(), OrderSlot{})); },
        [](py::object, py::handle ops) {
            std::vector<ir::OpRef> links;
            for (py::handle op : ops) links.emplace_back(&operator_of(op));
            owned_order().edit() = std::move(links);
        });
    // the loop frames as a live mapping; assigning a mapping makes it the frames
    cls.def_property_static(
        "FRAMES", [](py::object) { return FrameView{}; },
        [](py::object, py::handle frames) { assign_mapping(FrameView{}, frames); });
    def_constructor(cls);
    cls.def("__str__", [](Operator& op) { return op.dump_text(); });
    bind_fields(cls);
    bind_properties(cls);
    bind_methods(cls);
    return cls;
}

}  // namespace npu::firstgen
