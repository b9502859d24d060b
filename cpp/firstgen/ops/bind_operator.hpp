// The first-generation operator: the IR operator (ir/operator.hpp) with the fields of its
// own model that the host shares by identity (alias lists, the native tail cell and
// vacancy records, the extra dictionaries), its address record as a C struct the host sees
// in place; its value and hardware form are the IR's value fields (value_forms.hpp).
//
// Host edge. `ops` registers `Operator` as OpsBase, deriving from the IR's host class; the
// first generation's other modules include this header and reach an operator's fields
// through the members and accessors below, after `operator_of(handle)` took the C++ object
// from the host object. Every method here is inline or virtual (no key function), so no
// module links another: a hook runs the code of `ops`, which registered the class.
// The identity, type, device, I/O role, shape, size, prepared and resident flags are
// the IR operator's fields; the alias target (`ref_op`) is the IR's alias link, and the
// operators it reads and that read it are the IR's typed links (`input_links()`,
// `output_links()`), which the host sees as live lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/casts_host.hpp"
#include "host/ir_host.hpp"
#include "common/native_status.hpp"
#include "firstgen/address_manager/area_ends.hpp"
#include "firstgen/firmware_loader/firmware_records.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "host/python_host.hpp"
#include "ir/operator.hpp"
#include "bind_value_fields.hpp"
#include "extra_attrs.hpp"

namespace npu::firstgen {

class Operator;
Operator& operator_of(py::handle obj);

// Where an operator is placed in the order relative to another.
enum class Position { After, Before };
// The host's position ("AFTER" or "BEFORE"); "[BUG] " for anything else.
Position position_of(py::handle position);
const char* position_text(Position position);
// gen_op_id with the host's arguments (an operator or None, a position).
void place_from_host(Operator& op, py::handle relative_op, py::handle position);
Operator* as_operator(py::handle obj);

// The host types of the native records an operator hands out as views of its members
// (the tail cell, the vacancy records), taken once when the module loads.
struct OperatorKinds {
    py::object vacancy_info, vacancy_data, tail_cell;
};
OperatorKinds& operator_kinds();

class Operator : public HostOperator, public firmware::FirmwareClient {
public:
    Operator(py::object name, py::object attrs) : attrs_(std::move(attrs)) {
        if (!PyUnicode_Check(name.ptr())) fail_type("operator name must be a string, not '" + type_name(name) + "'");
        name_ = name.cast<std::string>();
        is_resident_ = true;
    }

    // ---- hooks beyond the IR's; the base answers without raising ----
    virtual bool can_be_merged() { return false; }
    // After can_be_merged answered true: the merged operator made in the place of this one
    // and the operator it merges into, and that pair; none by the base rule.
    virtual std::pair<Operator*, std::vector<Operator*>> merge() { return {nullptr, {}}; }
    virtual bool is_in_type() { return false; }
    virtual void zt_expand_ops() {}
    // The operators this one takes out of the compile (none, by the base rule).
    virtual std::vector<Operator*> remove_unused_ops() { return {}; }
    virtual void calc_common_addr(bool /*need_append*/) {}
    virtual void calc_prepared_addr() { write_prepared_data(); }
    virtual void write_info_record() { write_record(); }
    virtual bool set_exe_info() { return exe_info_from_inputs(); }
    virtual void insert(const std::vector<Operator*>& input_ops, const std::vector<Operator*>& output_ops) {
        splice(input_ops, output_ops);
    }
    // Places the operator in the order: at its end without `relative_op`, else next to it.
    virtual void gen_op_id(Operator* relative_op, Position position) { place_in_order(relative_op, position); }
    // The extra attribute `name` (None when there is none).
    virtual ExtraValue extra_attr(const std::string& name) { return own_extra_attr(name); }
    virtual void do_extra_func(py::object func_name, py::object arg) { call_extra_func(func_name, arg); }
    virtual void set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) {
        link_next_command(next_op, next_addr);
    }
    // The compile driver's steps, which it runs through these hooks in its own order.
    // A model input's shape (and its data when the compile is given some); others refuse.
    virtual bool feed_input(py::object /*shape*/, py::object /*data*/) {
        fail("[BUG] " + name_ + " is no model input: no shape is fed to it");
    }
    virtual void confirm_cpu_addr_type() { confirm_address_type(); }
    virtual void analyze_cmd_level() { find_cmd_level(); }
    virtual void write_op_data() { write_data_step(); }
    virtual void write_op_cmd(bool need_append) { write_cmd_step(need_append); }
    virtual void write_op_info() { write_info_step(); }
    virtual void fill_vacancy_data(bool need_fill) { fill_vacancies(need_fill); }

    // ---- the base rules of those hooks (`ops` defines them; another module reaches them
    // through the hooks, which dispatch to `ops`'s code)
    void write_prepared_data();
    void write_record();
    bool exe_info_from_inputs();
    void splice(const std::vector<Operator*>& inputs, const std::vector<Operator*>& outputs);
    void place_in_order(Operator* relative_op, Position position);
    // Links the last command to the next one (the address `next_addr`, else the NPU offset
    // of `next_op`, else -1) through the native library and keeps the offset; nothing while
    // no command is written.
    void link_next_command(const Operator* next_op, std::optional<int64_t> next_addr);
    // The address record's area type from the I/O role.
    void confirm_address_type();
    // The command level from the content and the readers' contents.
    void find_cmd_level();
    // The prepared data (calc_prepared_addr), the commands (calc_common_addr, then the
    // private firmware under NRE) and the record (write_info_record) of an operator that runs.
    void write_data_step();
    void write_cmd_step(bool need_append);
    void write_info_step();
    // The record's input slots (and, with `need_fill`, its attribute words) filled.
    void fill_vacancies(bool need_fill);

    // ---- the base rules of the hooks other modules call; inline, so they run the same
    // code wherever the call is resolved
    // The entry of `_extra_attr` under `name`, or None.
    ExtraValue own_extra_attr(const std::string& name) const {
        const ExtraValue* found = extra_attr_.find(name);
        return found ? *found : ExtraValue{};
    }
    // Calls the function of `_extra_func` under `func_name` with the list `arg`.
    void call_extra_func(py::handle func_name, py::handle arg) const {
        if (!PyList_Check(arg.ptr())) fail("[BUG] do_extra_func type of second argument must be list");
        py::object func = extra_func_[func_name];
        func(arg);
    }
    Operator* ref_op() const { return static_cast<Operator*>(alias_target()); }
    // The operators that registered as aliases of this one, in registration order (one may
    // be listed twice); the host sees the live list `ops_ref_self`.
    std::vector<Operator*> aliases() const { return firstgen_operators(ops_ref_self_); }
    // The first-generation operators behind the links, in order.
    std::vector<Operator*> inputs() const { return firstgen_operators(input_links()); }
    std::vector<Operator*> outputs() const { return firstgen_operators(output_links()); }

    // What the private firmware placement reads of the operator.
    firmware::FirmwareRequest firmware_request() const override { return {type_, type_id_, need_fw_, uid}; }

    py::object attrs_field() override { return attrs_; }
    void set_attrs_field(py::object attrs) override { attrs_ = std::move(attrs); }

    // The offset the native library wrote into the tail cell: -1 until a command is written.
    int64_t tail_cmd_offset() const { return tail_cmd_offset_; }
    bool writes_commands() const { return tail_cmd_offset() != -1; }

    static py::list list_field(const py::object& v, const char* what) {
        if (!PyList_Check(v.ptr())) fail_type(std::string(what) + " must be a list, not '" + type_name(v) + "'");
        return py::reinterpret_borrow<py::list>(v);
    }
    static py::dict dict_field(const py::object& v, const char* what) {
        if (!PyDict_Check(v.ptr())) fail_type(std::string(what) + " must be a dict, not '" + type_name(v) + "'");
        return py::reinterpret_borrow<py::dict>(v);
    }
    static std::vector<Operator*> firstgen_operators(const std::vector<ir::OpRef>& links);

    // ---- fields of the first generation's model, in the order the constructor sets them ----
    py::object attrs_;
    int64_t type_id_ = -1;
    std::vector<int64_t> priv_attr_;  // the record's attribute words
    std::vector<ir::OpRef> ops_ref_self_;
    bool use_ref_ = false;
    ir::OpRef real_output_op_;
    bool need_expand_ = false;
    py::object vx_expand_factory_ = py::str("");
    std::string cmd_level_;
    AddrPara addr_para_;  // the host sees it in place (`addr_para`)
    int32_t tail_cmd_offset_ = -1;  // the native cell the command functions write
    int64_t next_cmd_offset_ = -1, patch_cmd_offset_ = -1, patch_cmd_size_ = -1;
    std::string exe_info_ = "unknown";
    native::VacancyInfo vacancy_info_{};  // what the library reported of the record's vacant slots
    native::VacancyData vacancy_data_{};  // the fill of those slots
    ExtraAttrs extra_attr_;
    py::object extra_func_ = py::dict();

    template <class F>
    void for_each_host_field(F f) {
        for (py::object* field : {&attrs_, &vx_expand_factory_, &extra_func_}) f(*field);
    }
    template <class F>
    void for_each_held_link(F f) {
        f(ops_ref_self_);
        f(real_output_op_);
    }

};

// The operator's position in OpsBase.OPS_SEQUENCE (its `op_id`); "[BUG] " when it is not
// there. Another module reads the order itself (bind_operator_order.hpp).
int64_t index_in_order(const Operator& op);

// The OpsBase subobject of a host operator in one step: every operator class registers its
// cast (OpsBase is a virtual base of the classes under a class with two bases).
template <class T>
void register_operator_cast() {
    register_host_cast<Operator, T>();
    register_host_cast<ir::Operator, T>();
}

}  // namespace npu::firstgen

template <>
class pybind11::detail::type_caster<npu::firstgen::Operator> : public npu::RegisteredCaster<npu::firstgen::Operator> {};

namespace npu::firstgen {

inline Operator* as_operator(py::handle obj) { return host_cast<Operator>(obj); }

// The first-generation operator behind an IR operator; a TypeError for another front end's.
inline Operator& firstgen_operator(ir::Operator& op) {
    if (auto* mine = dynamic_cast<Operator*>(&op)) return *mine;
    fail_type("a first-generation operator is expected, not the operator " + op.name_);
}

inline std::vector<Operator*> Operator::firstgen_operators(const std::vector<ir::OpRef>& links) {
    std::vector<Operator*> out;
    out.reserve(links.size());
    for (const ir::OpRef& link : links) out.push_back(&firstgen_operator(*link));
    return out;
}

inline Operator& operator_of(py::handle obj) {
    if (Operator* op = as_operator(obj)) return *op;
    fail_type("a first-generation operator is expected, not '" + type_name(obj) + "'");
}

}  // namespace npu::firstgen

