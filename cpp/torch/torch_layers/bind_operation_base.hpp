// The PyTorch operator's host base: the IR operator (ir/operator.hpp) with the fields the
// host shares by identity and the layout tag of the data-format pass (layout_tags.hpp).
//
// torch_layers registers `Operation` (deriving from the IR's host class) and its family
// classes; the data-format manager (layout_permute) includes this header and reaches an
// operator's fields through the members below after `operation_of(handle)` has taken the
// C++ object from the host object. Every method here is inline or virtual, so no module
// links another.
//
// The plain fields (uid, name, type, sizes, addresses, reference mode, io type) and the
// reference forwarding and the links are the IR operator's. The fields the host shares by
// identity (the attribute map, the input names, the command lists) stay host objects here;
// the value fields are the IR's typed ones (value_state), converted at this edge.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/instr_gen/traffic.hpp"
#include "host/ir_host.hpp"
#include "host/python_host.hpp"
#include "host/layout_release_host.hpp"
#include "host/value_slot_host.hpp"
#include "common/shape_math.hpp"
#include "ir/operator.hpp"
#include "memory/reference_tracker/bind_reference_interface.hpp"
#include "torch/torch_layers/held_layout.hpp"
#include "torch/torch_layers/layout_tags.hpp"
#include "torch/torch_layers/op_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops {

using ir::F16_BYTES;
using ir::RefMode;
using ir::Shape;

// What every operator is built from: its type string, the name of the value it produces,
// the names of its input values, its attribute map and the compile's reference tracker.
struct OpArgs {
    std::string op_type;
    py::object name, input_names, attrs, reference_tracker;
};

// A type string given by the host.
inline std::string type_string(py::handle op_type) {
    if (!PyUnicode_Check(op_type.ptr())) fail_type("op_type must be a string, not '" + type_name(op_type) + "'");
    return op_type.cast<std::string>();
}

// A value field as PyTorch's tensor() reads the host object: a list, a tuple or a Python
// float holds 32-bit floats (an array, a numpy scalar or one of our buffers keeps its own
// element type).
inline ir::ValueSlot torch_value_slot(py::handle v) {
    ir::ValueSlot slot = slot_from_host(v);
    const ir::Bulk* b = slot.get();
    const bool host_numbers = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyFloat_CheckExact(v.ptr());
    if (!b || !host_numbers || b->element_type() != ir::ElementType::Float64) return slot;
    const ir::Values<double>& wide = *b->as<double>();
    slot.set(ir::Bulk(std::vector<float>(wide.begin(), wide.end()), b->dims()), slot.view());
    return slot;
}

class Operation;
Operation& operation_of(py::handle obj);

class Operation : public HostOperator, public HeldLayout {
public:
    explicit Operation(const OpArgs& args)
        : input_names_(args.input_names), attrs_(args.attrs), reference_tracker_(args.reference_tracker) {
        if (!PyUnicode_Check(args.name.ptr()))
            fail_type("operator name must be a string, not '" + type_name(args.name) + "'");
        name_ = args.name.cast<std::string>();
        type_ = args.op_type;
        value_state.hard.set(ir::Bulk(std::vector<uint16_t>{}), view_of(py::list()));  // an empty form, shown as []
    }
    // Operation(op_type, name, input_names, attrs, reference_tracker), as the host builds it.
    Operation(py::object op_type, py::object name, py::object input_names, py::object attrs, py::object tracker)
        : Operation(OpArgs{type_string(op_type), std::move(name), std::move(input_names), std::move(attrs),
                           std::move(tracker)}) {}
    ~Operation() override = default;

    // ---- typed fields that some families add, for the data-format pass ----
    // The bias flag of the convolutions and of Linear; none for every other operator.
    virtual const bool* bias_flag() const { return nullptr; }
    // The operand positions of the arithmetic operators (the large and the small one); none
    // for every other operator.
    virtual std::optional<OperandPositions> operand_positions() const { return std::nullopt; }

    // ---- the held layout (held_layout.hpp): typed, and mirrored into the attribute map as
    // `transpose_dim` (a new list, or None), which the host reads
    void record_layout(LayoutAxes axes) override {
        attrs_["transpose_dim"] = axes ? py::object(to_list(*axes)) : py::none();
        HeldLayout::record_layout(std::move(axes));
    }
    // The layout as the host's attribute map holds it: the object itself, which a layout
    // permute passes on unchanged.
    py::object layout_entry() const { return item(attrs_, "transpose_dim"); }

    // ---- reference-aware fields: the IR walks the alias targets, all PyTorch operators ----
    Operation& value_owner() { return static_cast<Operation&>(ir::Operator::value_owner()); }
    Operation& shape_holder() { return static_cast<Operation&>(ir::Operator::shape_owner()); }

    // ---- the shape: the IR's, one output's dimensions or each output's (a multi-output
    // node); the host reads and sets it as a list of integers or a list of such lists
    // ([] while the operator has none)
    py::object shape_list() { return host_shape(shape_holder()); }
    void set_shape_list(py::handle v) { shape_holder().set_host_shape(v); }
    void set_host_shape(py::handle v) {
        if (is_str_like(v) || !py::isinstance<py::iterable>(v))
            fail_type("an operator's shape must be a list of integers or of shapes, not '" + type_name(v) + "'");
        py::list items(py::reinterpret_borrow<py::iterable>(v));
        bool nested = items.size() > 0;
        for (py::handle d : items)
            if (is_str_like(d) || !py::isinstance<py::iterable>(d)) nested = false;
        if (!nested) {
            set_own_shape(to_int_vector(items, "shape dimension"));
            return;
        }
        std::vector<Shape> shapes;
        for (py::handle d : items) shapes.push_back(to_int_vector(d, "shape dimension"));
        set_output_shapes(std::move(shapes));
    }
    static py::object host_shape(const ir::Operator& op) {
        if (!op.output_shapes_.empty()) {
            py::list out;
            for (const Shape& s : op.output_shapes_) out.append(to_list(s));
            return std::move(out);
        }
        return op.shape_ ? to_list(*op.shape_) : py::list();
    }
    using ir::Operator::set_own_shape;
    // The dimensions of the one output: the own shape, or the shape holder's (the alias
    // target's for an operator that shares its shape); none yet reads as no dimension.
    // A multi-output node has no one output's dimensions.
    Shape own_dims() const { return own_dims_of(*this); }
    Shape held_dims() { return dims_of(*this); }

    // ---- the value fields: the IR's typed fields (value_state), shown to the host as the
    // objects it assigned or as read-only numpy arrays over our buffers made at the first
    // read (host_array_view)
    py::object value() override { return host_array_view(value_slot()); }
    py::object hard_value() override { return host_array_view(hard_slot()); }
    // value: the fp16 form and the size follow it (the codes are made at their first read).
    // A value that holds no numbers is refused.
    void set_value(py::object v) {
        const ir::ValueSlot slot = torch_value_slot(v);
        if (!slot.is_none() && !slot.get())
            fail_type("an operator's value must be numbers, not '" + type_name(v) + "'");
        ir::write_value(*this, slot.bulk_copy(), slot.view());
    }
    // hard_value: the size follows unless the new form is empty or none.
    void set_hard_value(py::object v) {
        const ir::ValueSlot slot = slot_from_host(v);
        value_owner().set_own_hard(slot.bulk_copy(), slot.view());
        hard_form_sized(slot.is_none() ? std::nullopt : std::optional<int64_t>(slot_count(slot)));
    }
    // The raw fields, as a host sets them: nothing follows.
    void set_own_value(py::handle v) { ir::write_value_field(value_state, torch_value_slot(v)); }
    void set_own_hard_value(py::handle v) {
        const ir::ValueSlot slot = slot_from_host(v);
        set_own_hard(slot.bulk_copy(), slot.view());
    }

    // Prepared at compile time: a resident constant with its own value from now on.
    void update_prepared_info() { mark_prepared(*this); }

    // ---- links: the IR's own (the host's `input_ops`/`output_ops` are live views of them) ----
    std::vector<Operation*> inputs() const { return operations_in(input_links()); }
    std::vector<Operation*> outputs() const { return operations_in(output_links()); }
    Operation& input(size_t index) const { return operation_at(input_at(*this, index)); }

    // ---- fields, in the order the constructor sets them ----
    // The commands are the IR operator's; `cmd_type` reads "" until kinds are first given
    // (cmd_kinds_listed).
    std::string layout_type;
    py::object input_names_, attrs_, reference_tracker_;
    std::string data_format;
    // The bytes per space the commands it lowered itself move (the bandwidth report adds them).
    instr::traffic::Traffic command_traffic_;

    // ---- the shared host objects as every later stage reads them
    py::object ro_hard_value_field() override { return host_array_view(value_state.ro_hard_value()); }
    py::object attrs_field() override { return attrs_; }
    py::object input_names_field() override { return input_names_; }
    void set_input_names_field(py::object names) override { input_names_ = std::move(names); }
    void drop_unlaid_values() override {
        if (!std::as_const(value_state).unlaid().is_none()) value_state.unlaid().reset();
    }
    void drop_layout_values(bool laid_too) override {
        release_layout_values(*this, laid_too);
        // a constant's values came from its attribute "value" (the record's array, a view of
        // the module's tensor), which goes with them
        if (!weights_stream_.empty() && value_state.value().is_none() && attrs_.contains("value"))
            attrs_[py::str("value")] = py::none();
    }
    const instr::traffic::Traffic* command_traffic() const override { return &command_traffic_; }
    instr::traffic::Traffic* command_traffic_slot() override { return &command_traffic_; }
    // The chains of its views are kept by the graph of the reference tracker it was given.
    ir::CompileGraph* chain_graph() const override { return &reference::tracker_graph(reference_tracker_); }

    template <class F>
    void for_each_host_field(F f) {
        for (py::object* field : {&input_names_, &attrs_, &reference_tracker_})
            f(*field);
        for_each_family_field(f);
    }

protected:
    // Host objects a family adds (the weights' compression record, an arithmetic operator's positions).
    virtual void for_each_family_field(const std::function<void(py::object&)>&) {}

private:
    static Operation& operation_at(ir::Operator& op) {
        auto* own = dynamic_cast<Operation*>(&op);
        if (!own) fail_type("a PyTorch operator is expected, not " + op.name_);
        return *own;
    }
    // The PyTorch operators behind links (a link to another front end's operator is a fault).
    static std::vector<Operation*> operations_in(const std::vector<ir::OpRef>& links) {
        std::vector<Operation*> out;
        for (const ir::OpRef& link : links) {
            auto* op = dynamic_cast<Operation*>(link.get());
            if (!op) fail_type("a PyTorch operator is expected, not " + link->name_);
            out.push_back(op);
        }
        return out;
    }
};

inline Operation* as_operation(py::handle obj) { return host_cast<Operation>(obj); }

inline Operation& operation_of(py::handle obj) {
    if (Operation* op = as_operation(obj)) return *op;
    fail_type("a PyTorch operator is expected, not '" + type_name(obj) + "'");
}

// The output takes the data input's layout permutation, which must be `required` (the
// channels-last families' one check, check_layout); any other is refused with `message`.
inline void keep_input_layout(Operation& op, const std::string& message, const Shape& required) {
    LayoutAxes layout = op.input(0).layout_axes();
    check_layout(message, layout, required);
    op.record_layout(std::move(layout));
}

}  // namespace npu::torch_ops
