// The TensorFlow operator: the IR operator (ir/operator.hpp) with the fields the host
// shares by identity.
//
// graphdef_layers registers `Operator` (host name OpsBase, deriving from the IR's host
// class) and its family classes; the graph builder and the compile driver include this
// header and reach an operator's fields through the members and accessors below, after
// `operator_of(handle)` has taken the C++ object from the host object. Every method
// here is inline or virtual, so no module links another: virtual hooks run the code
// of the module that registered the class.
//
// The plain fields, the hooks and the reference forwarding are the IR operator's. Fields
// that the host shares by identity (the link lists, the dictionaries that rewrites
// attach, the node's attribute map) stay host objects here; the commands are the IR
// operator's (`cmd` and `cmd_type` are live views of them). A link that names this
// operator (an alias target) keeps its host object alive.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "host/ir_host.hpp"
#include "host/lazy_list_host.hpp"
#include "host/operator_list_host.hpp"
#include "host/python_host.hpp"
#include "common/shape_math.hpp"
#include "commands/instr_gen/traffic.hpp"
#include "ir/operator.hpp"
#include "tensorflow/graphdef_layers/bulk_values.hpp"

namespace npu::ops {

using ir::F16_BYTES;
using ir::IoRole;
using ir::RefMode;
using ir::Shape;

class Operator;

// What every operator is built from: the node's name and attribute map, and the
// compile's reference tracker.
struct OpArgs {
    py::object name, attrs, reference_tracker;
};

Operator& operator_of(py::handle obj);
Operator* as_operator(py::handle obj);

using ir::ConvFields;

class Operator : public HostOperator {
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

    py::object value() override { return value_owner().value_; }
    py::object hard_value() override { return value_owner().own_hard_value(); }

    // This operator's own hardware form; fp16 codes left for their first reader are made now.
    py::object own_hard_value() {
        if (!hard_value_source_.is_none()) {
            hard_value_ = fp16_form(hard_value_source_);
            hard_value_source_ = py::none();
        }
        return hard_value_;
    }
    void set_own_hard_value(py::object v) {
        hard_value_source_ = py::none();
        hard_value_ = std::move(v);
    }
    void drop_hard_value() override { set_own_hard_value(py::none()); }

    // value: the hardware form and the size follow it. The fp16 codes of one of our
    // buffers (immutable) wait for their first reader: a weight that a family lays out
    // gets codes of the layout's order instead and never needs these.
    void set_value(py::object v) {
        Operator& owner = value_owner();
        owner.value_ = v;
        int64_t count = 0;
        if (visit_buffer(v, [&](const auto& b) { count = static_cast<int64_t>(b.size()); })) {
            owner.hard_value_ = py::none();
            owner.hard_value_source_ = v;
            value_sized(count);
            return;
        }
        owner.set_own_hard_value(fp16_form(v));
        value_sized(bulk_count(owner.hard_value_));
    }
    void set_values(std::vector<double> v) override { set_value(float_values(std::move(v))); }
    // hard_value: the size follows unless the new form is empty or None.
    void set_hard_value(py::object v) {
        value_owner().set_own_hard_value(v);
        hard_form_sized(v.is_none() ? std::nullopt : std::optional<int64_t>(bulk_count(v)));
    }
    bool has_value() override { return !value().is_none(); }
    std::vector<double> values() override {
        py::object v = value();
        return v.is_none() ? std::vector<double>{} : doubles_of(v, "value");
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
    py::object ro_hard_value_field() override { return ro_hard_value; }
    py::object act_table_field() override { return act_table.read(); }
    py::object attrs_field() override { return attrs_; }
    void set_attrs_field(py::object attrs) override { attrs_ = std::move(attrs); }
    // The values kept for a second layout, and the command request's "weight_value" and
    // "bias_value" (the values as they were when the request was made).
    void drop_unlaid_values() override {
        unlaid_value_ = py::none();
        if (!PyDict_Check(cmd_attrs_.ptr())) return;
        for (const char* key : {"weight_value", "bias_value"})
            if (PyDict_DelItemString(cmd_attrs_.ptr(), key) != 0) PyErr_Clear();
    }
    void drop_request_values() override {
        if (PyDict_Check(cmd_attrs_.ptr()) && PyDict_DelItemString(cmd_attrs_.ptr(), "weight_value") != 0) PyErr_Clear();
    }
    // Only a weight laid out into a stream lets its values go (a bias keeps the values its
    // readers' commands read); the laid-out values only where they are its own (not an
    // alias's), their count kept for the commands.
    void drop_layout_values(bool laid_too) override {
        if (weights_stream_.empty()) return;
        unlaid_value_ = py::none();
        if (!laid_too || &value_owner() != this || value_.is_none()) return;
        released_count_ = bulk_count(value_);
        value_ = py::none();
    }
    // The element count of the value, or of the laid-out value let go.
    int64_t value_count() {
        Operator& owner = value_owner();
        if (owner.value_.is_none() && owner.released_count_ >= 0) return owner.released_count_;
        return bulk_count(owner.value_);
    }
    py::object inner_ops_field() override { return inner_ops.read(); }
    void set_inner_ops_field(py::object v) override { inner_ops.set(std::move(v)); }
    const instr::traffic::Traffic* command_traffic() const override { return &command_traffic_; }
    instr::traffic::Traffic* command_traffic_slot() override { return &command_traffic_; }

    // ---- fields the host shares by identity, in the order the constructor sets them ----
    py::object attrs_;
    LazyList priv_attr_;  // a list of integers, shown by the text form
    py::object cmd_attrs_ = py::dict();
    py::object reference_tracker_;
    py::object value_ = py::none();       // None, a host list or array, FloatValues or Float32Values
    py::object hard_value_ = py::none();  // None, a host list, Word16Values (fp16 codes) or WordValues
    py::object hard_value_source_ = py::none();  // the buffer whose fp16 codes hard_value_ is to take, or None
    py::object extra_attr_ = py::dict();
    py::object extra_func_ = py::dict();
    // A weight constant laid out into a stream (its key is the IR's weights_stream_): the
    // values before the layout, for a reader whose stream differs; a bias laid into a
    // stream keeps its values here.
    py::object unlaid_value_ = py::none();
    // The bytes the commands written through the lowering move, per space (the bandwidth
    // report adds them up over a compile's operators); replaced at each write.
    instr::traffic::Traffic command_traffic_;
    py::object ro_value = py::none(), ro_hard_value = py::none();
    LazyList inner_ops;  // what a fusion pattern absorbed into this operator
    LazyList act_table;

    // Every host object the operator holds, for the host's cycle collector.
    template <class F>
    void for_each_host_field(F f) {
        for (py::object* field : {&attrs_, &priv_attr_.slot(), &cmd_attrs_, &reference_tracker_,
                                  &value_, &hard_value_, &hard_value_source_, &extra_attr_, &extra_func_, &unlaid_value_,
                                  &ro_value, &ro_hard_value, &inner_ops.slot(),
                                  &act_table.slot()})
            f(*field);
    }

private:
    // The TensorFlow operator a link names (a TypeError for an operator of another front end).
    static Operator& of_link(const ir::OpRef& link);
    static std::vector<Operator*> operators_in(const std::vector<ir::OpRef>& links) {
        std::vector<Operator*> out;
        out.reserve(links.size());
        for (const ir::OpRef& link : links) out.push_back(&of_link(link));
        return out;
    }
    // fp16 codes of a value: in C++ for our buffers and numpy arrays, else through the
    // host's float32_to_float16 (a nested list keeps its nesting).
    static py::object fp16_form(const py::object& v);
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

// The fp16 patterns of n float32 values, in bulk.
inline void fp16_codes(const float* in, uint16_t* out, size_t n) {
    fp16::encode(reinterpret_cast<const uint32_t*>(in), out, n);
}
// The fp16 patterns of n values through their float32 rounding, narrowed in cached chunks.
template <class T>
inline void fp16_codes(const T* in, uint16_t* out, size_t n) {
    constexpr size_t CHUNK = 512;
    float narrow[CHUNK];
    for (size_t i = 0; i < n; i += CHUNK) {
        const size_t k = n - i < CHUNK ? n - i : CHUNK;
        for (size_t j = 0; j < k; ++j) narrow[j] = static_cast<float>(in[i + j]);
        fp16_codes(narrow, out + i, k);
    }
}

inline py::object Operator::fp16_form(const py::object& v) {
    std::vector<uint16_t> codes;
    const bool ours = visit_buffer(v, [&](const auto& b) {
        codes.resize(b.size());
        fp16_codes(b.data(), codes.data(), b.size());
    });
    if (!ours) {
        if (v.is_none() || !py::isinstance<py::array>(v))
            return import("npu_compiler.v150.graphdef_layers").attr("float32_to_float16")(v);
        const std::vector<double> values = doubles_of(v, "value");
        codes.resize(values.size());
        fp16_codes(values.data(), codes.data(), values.size());
    }
    return word16_values(std::move(codes));
}

}  // namespace npu::ops
