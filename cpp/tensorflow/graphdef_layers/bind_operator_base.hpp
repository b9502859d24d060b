// The TensorFlow operator on the host: the IR operator (ir/operator.hpp) with the fields
// the host shares by identity, OpsBase's registration, the bulk-value buffers and
// CompressInfo on the host. Host edge.
//
// graphdef_layers registers `Operator` (host name OpsBase, deriving from the IR's host
// class) and its family classes; the graph builder and the compile driver include this
// header and reach an operator's fields through the members and accessors below, after
// `operator_of(handle)` has taken the C++ object from the host object. Every method
// here is inline or virtual, so no module links another: virtual hooks run the code
// of the module that registered the class.
//
// The plain fields, the hooks and the reference forwarding are the IR operator's, and the
// TensorFlow operator's plain rules are operator.hpp's. Fields that the host shares by
// identity (the dictionaries that rewrites attach, the node's attribute map) stay host
// objects here; the links, the commands and the last request are the IR operator's
// (`_input_ops`, `cmd`, `cmd_type` and `_cmd_attrs` are live views of them). A link that names this operator (an alias target) keeps its
// host object alive.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "commands/instr_gen/traffic.hpp"
#include "host/bulk_values_host.hpp"
#include "host/ir_host.hpp"
#include "host/lazy_list_host.hpp"
#include "host/operator_list_host.hpp"
#include "host/python_host.hpp"
#include "host/request_record_host.hpp"
#include "host/layout_release_host.hpp"
#include "host/value_slot_host.hpp"
#include "ir/node_attr_view.hpp"
#include "ir/operator.hpp"
#include "memory/reference_tracker/bind_reference_interface.hpp"
#include "tensorflow/graphdef_layers/attr_parsers.hpp"
#include "tensorflow/graphdef_layers/bulk_values.hpp"
#include "tensorflow/graphdef_layers/hook_support.hpp"
#include "tensorflow/graphdef_layers/operator.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {

class Operator;

// What every operator is built from: the node's name and attribute map, and the
// compile's reference tracker.
struct OpArgs {
    py::object name, attrs, reference_tracker;
};

Operator& operator_of(py::handle obj);
Operator* as_operator(py::handle obj);

class Operator : public HostOperator, public NodeAttrs {
public:
    explicit Operator(const OpArgs& args) : attrs_(args.attrs), reference_tracker_(args.reference_tracker) {
        if (!PyUnicode_Check(args.name.ptr()))
            fail_type("operator name must be a string, not '" + type_name(args.name) + "'");
        name_ = args.name.cast<std::string>();
    }
    ~Operator() override = default;

    // ---- reference forwarding: the IR walks the alias targets; they are all TensorFlow operators
    Operator& value_owner() { return static_cast<Operator&>(ir::Operator::value_owner()); }
    Operator& size_owner() { return static_cast<Operator&>(ir::Operator::size_owner()); }
    Operator& shape_owner() { return static_cast<Operator&>(ir::Operator::shape_owner()); }
    Operator& role_owner() { return static_cast<Operator&>(ir::Operator::role_owner()); }

    // ---- the value fields: the IR's typed fields (value_state), shown to the host as
    // the objects it assigned or as our buffers made at the first read (host_view)
    py::object value() override { return host_view(value_slot()); }
    py::object hard_value() override { return host_view(hard_slot()); }
    // This operator's own hardware form; fp16 codes left for their first reader are made now.
    py::object own_hard_value() { return host_view(own_hard_slot()); }
    void set_own_hard_value(py::object v) { set_own_hard_slot(slot_from_host(v)); }
    void set_own_hard_slot(const ir::ValueSlot& slot) { set_own_hard(slot.bulk_copy(), slot.view()); }
    void drop_hard_value() override { set_own_hard(std::nullopt); }

    // value: the hardware form and the size follow it (the fp16 codes wait for their first
    // reader: a weight that a family lays out gets codes of the layout's order instead and
    // never needs these). A value that holds no numbers is refused.
    void set_value(py::object v) {
        const ir::ValueSlot slot = slot_from_host(v);
        if (!slot.is_none() && !slot.get())
            fail_type("a value holds numbers, not '" + type_name(v) + "'");
        ir::write_value(*this, slot.bulk_copy(), slot.view());
    }
    // hard_value: the size follows unless the new form is empty or None.
    void set_hard_value(py::object v) {
        const ir::ValueSlot slot = slot_from_host(v);
        value_owner().set_own_hard_slot(slot);
        hard_form_sized(slot.is_none() ? std::nullopt : std::optional<int64_t>(slot_count(slot)));
    }

    // ---- links: the IR's typed links (the host sees live views of them) ----
    // New host lists of the linked operators.
    py::list input_list() const { return host_list_of(input_operators()); }
    py::list output_list() const { return host_list_of(output_operators()); }
    size_t input_count() const { return input_links().size(); }
    Operator& input(size_t index) const {
        const size_t n = input_links().size();
        if (index >= n)
            fail_index("[ERROR] " + name_ + " has " + std::to_string(n) + " inputs, input " + std::to_string(index) +
                       " is missing");
        return of_link(input_links()[index]);
    }
    std::vector<Operator*> inputs() const { return operators_in(input_links()); }
    std::vector<Operator*> outputs() const { return operators_in(output_links()); }

    // ---- the shared host objects as every later stage reads them
    py::object ro_hard_value_field() override { return host_view(value_state.ro_hard_value()); }
    py::object act_table_field() override { return act_table.read(); }
    py::object attrs_field() override { return attrs_; }
    void set_attrs_field(py::object attrs) override { attrs_ = std::move(attrs); }
    // The values kept for a second layout, and the command request's "weight_value" and
    // "bias_value" (the values as they were when the request was made).
    void drop_unlaid_values() override {
        value_state.unlaid().reset();
        for (const char* key : {"weight_value", "bias_value"}) request_record.erase(key);
    }
    void drop_layout_values(bool laid_too) override { release_layout_values(*this, laid_too); }
    py::object inner_ops_field() override { return inner_ops.read(); }
    // The chains of its views are kept by the graph of the reference tracker it was given.
    ir::CompileGraph* chain_graph() const override { return &reference::tracker_graph(reference_tracker_); }
    void set_inner_ops_field(py::object v) override { inner_ops.set(std::move(v)); }
    const instr::traffic::Traffic* command_traffic() const override { return &command_traffic_; }
    instr::traffic::Traffic* command_traffic_slot() override { return &command_traffic_; }

    // ---- the node's attribute map, entry by entry, for the attribute readers
    // (attr_parsers.hpp); the map is only read, never extended. The graph records' map is
    // read through its C++ type (no host call per value); another map, a protobuf
    // message's, through the host.
    bool has_attr(const char* key) const override {
        if (const graphdef::AttrMapView* r = attr_record()) return r->has(key);
        const int found = PySequence_Contains(attrs_.ptr(), py::str(key).ptr());
        if (found < 0) throw py::error_already_set();
        return found == 1;
    }
    std::string attr_s(const char* key) const override {
        if (const graphdef::AttrMapView* r = attr_record()) return std::string(r->value(key).text(graphdef::ATTR_S));
        py::object s = attr_entry(key).attr("s");
        return PyBytes_Check(s.ptr()) ? std::string(py::bytes(s)) : str_of(s);
    }
    int64_t attr_i(const char* key) const override {
        if (const graphdef::AttrMapView* r = attr_record())
            return static_cast<int64_t>(r->value(key).scalar(graphdef::ATTR_I));
        return to_int(attr_entry(key).attr("i"), key);
    }
    bool attr_b(const char* key) const override {
        if (const graphdef::AttrMapView* r = attr_record()) return r->value(key).scalar(graphdef::ATTR_B) != 0;
        return py::bool_(attr_entry(key).attr("b"));
    }
    double attr_f(const char* key) const override {
        if (const graphdef::AttrMapView* r = attr_record()) return r->value(key).number();
        return to_double(attr_entry(key).attr("f"), key);
    }
    std::vector<int64_t> attr_list_i(const char* key) const override {
        if (const graphdef::AttrMapView* r = attr_record()) return r->value(key).list_ints();
        py::object list = attr_entry(key).attr("list");  // kept alive while its values are read
        return to_int_vector(list.attr("i"), key);
    }
    // The graph records' attribute map that attrs_ holds, or null for another map.
    const graphdef::AttrMapView* attr_record() const { return host_cast<graphdef::AttrMapView>(attrs_); }

    // ---- fields the host shares by identity, in the order the constructor sets them ----
    py::object attrs_;
    LazyList priv_attr_;  // a list of integers, shown by the text form
    py::object reference_tracker_;
    py::object extra_attr_ = py::dict();
    py::object extra_func_ = py::dict();
    // The bytes the commands written through the lowering move, per space (the bandwidth
    // report adds them up over a compile's operators); replaced at each write.
    instr::traffic::Traffic command_traffic_;
    LazyList inner_ops;  // what a fusion pattern absorbed into this operator
    LazyList act_table;

    // Every host object the operator holds, for the host's cycle collector.
    template <class F>
    void for_each_host_field(F f) {
        for (py::object* field : {&attrs_, &priv_attr_.slot(), &reference_tracker_,
                                  &extra_attr_, &extra_func_, &inner_ops.slot(),
                                  &act_table.slot()})
            f(*field);
    }

private:
    py::object attr_entry(const char* key) const { return attrs_[py::str(key)]; }
    // The TensorFlow operator a link names (a TypeError for an operator of another front end).
    static Operator& of_link(const ir::OpRef& link);
    static std::vector<Operator*> operators_in(const std::vector<ir::OpRef>& links) {
        std::vector<Operator*> out;
        out.reserve(links.size());
        for (const ir::OpRef& link : links) out.push_back(&of_link(link));
        return out;
    }
};

// The operator behind a host object; a TypeError naming the object when it is none.
inline Operator* as_operator(py::handle obj) { return host_cast<Operator>(obj); }

inline Operator& operator_of(py::handle obj) {
    if (Operator* op = as_operator(obj)) return *op;
    fail_type("an operator is expected, not '" + type_name(obj) + "'");
}

inline Operator& Operator::of_link(const ir::OpRef& link) {
    if (auto* op = dynamic_cast<Operator*>(link.get())) return *op;
    return operator_of(host_of(*link));
}

// The RefMode member of the host for a mode, and the mode of a host RefMode member or number.
inline py::object ref_mode_member(RefMode mode) {
    return import("npu_compiler.v120.reference_tracker").attr("RefMode")(static_cast<int>(mode));
}
using npu::ref_mode_of;

}  // namespace npu::ops

namespace npu::ops {

NPU_INIT void bind_bulk_values(py::module_& m);
NPU_INIT void bind_operator_base(py::module_& m);

// True when every operator of `ops` has its value at compile time.
bool every_prepared(py::handle ops);

}  // namespace npu::ops
