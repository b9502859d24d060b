// The operator of the compile IR: what every front end's operator is built on. Plain C++.
//
// An operator has its identity (uid, name, type, device), its I/O role, the element
// format and shape of its output tensor, the aliasing of another operator's tensor (the
// reference mode and the alias target, held here as a counted link), the typed links to
// the operators it reads and that read it, the addresses and sizes the memory plan gives
// it, and the hooks a family overrides (shape, content, commands, weights, sizes, counts).
//
// Ownership. An operator that a host object stands for belongs to that host object; a
// link to it (`OpRef`) keeps the host object alive through `retain`/`release`, which the
// front end's host edge implements, and the host edge shows the links to the host's
// cycle collector. An operator built in C++ alone has no host object: `retain` and
// `release` do nothing, and the `CompileGraph` that adopted it owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "ir/request_record.hpp"
#include "ir/stream_key.hpp"
#include "ir/value_state.hpp"

namespace npu::instr::traffic {
struct Traffic;
}

namespace npu::ir {

// How an operator aliases the tensor of another operator.
//   ShapeValueRef: shape, value, address and size are the target's (Identity).
//   ValueRef: value, address and size are the target's, the shape its own (Reshape).
//   OptiValueRef: everything its own; realised as a view of the target where it can be.
enum class RefMode : int { NoRef = 0, ShapeValueRef = 1, ValueRef = 2, OptiValueRef = 3 };

// The I/O role of an operator's output: which space holds it and how the plan treats it.
enum class IoRole : int { None, In, Out, SeparateIn, SeparateOut, Const, ConstCache, Other };

// The role as the host names it ("", "in", "out", "separate_in", "separate_out", "const",
// "const_cache"); a name outside the table is kept as given, with the role Other.
class IoType {
public:
    IoType() = default;
    IoType(std::string text) { assign(std::move(text)); }  // NOLINT: the host's text converts implicitly
    IoType(const char* text) { assign(text); }             // NOLINT
    IoType& operator=(std::string text) { return assign(std::move(text)); }
    IoType& operator=(const char* text) { return assign(text); }
    IoType& operator=(IoRole role) {
        role_ = role;
        text_ = text_of(role);
        return *this;
    }

    IoRole role() const { return role_; }
    const std::string& text() const { return text_; }
    operator const std::string&() const { return text_; }  // NOLINT: read where a text is expected
    bool operator==(IoRole role) const { return role_ == role; }
    bool operator!=(IoRole role) const { return role_ != role; }

    static const char* text_of(IoRole role) {
        switch (role) {
            case IoRole::In: return "in";
            case IoRole::Out: return "out";
            case IoRole::SeparateIn: return "separate_in";
            case IoRole::SeparateOut: return "separate_out";
            case IoRole::Const: return "const";
            case IoRole::ConstCache: return "const_cache";
            case IoRole::None:
            case IoRole::Other: break;
        }
        return "";
    }
    static IoRole role_of(const std::string& text) {
        for (IoRole r : {IoRole::None, IoRole::In, IoRole::Out, IoRole::SeparateIn, IoRole::SeparateOut,
                         IoRole::Const, IoRole::ConstCache})
            if (text == text_of(r)) return r;
        return IoRole::Other;
    }

private:
    IoType& assign(std::string text) {
        role_ = role_of(text);
        text_ = std::move(text);
        return *this;
    }
    IoRole role_ = IoRole::None;
    std::string text_;
};

constexpr int64_t F16_BYTES = 2;  // an operator holds its tensor in fp16
using Shape = std::vector<int64_t>;

class Operator;
class CompileGraph;

// What one compile decides by (the lowering's settings, the weights' settings, the element
// sizes: lower::CompileContext), as the IR carries it without reading it: the compile graph
// holds it and hands it to every operator of its order, whose hooks read it.
struct GraphContext {
    virtual ~GraphContext() = default;
};

// The geometry of a convolution operator: padding mode, strides and dilations as the node
// gives them (NHWC order), and the zero rows and columns its shape pass derived.
struct ConvFields {
    std::string padding;
    Shape strides, dilations;
    int64_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
};

// The record of one weight compression: the bytes of its mask and of its kept values, and
// the fp16 codes of the scale and bias its values were quantised with.
struct CompressionRecord {
    int64_t mask_len = 0, compress_len = 0, scale_f16 = 0, bias_f16 = 0;
};

// A counted link to an operator: while it lives, the operator (and its host object, when
// it has one) stays alive. Copies count; a moved-from link is empty.
class OpRef {
public:
    OpRef() = default;
    explicit OpRef(Operator* op);
    OpRef(const OpRef& o) : OpRef(o.op_) {}
    OpRef(OpRef&& o) noexcept : op_(std::exchange(o.op_, nullptr)) {}
    OpRef& operator=(OpRef o) noexcept {
        std::swap(op_, o.op_);
        return *this;
    }
    ~OpRef() { reset(); }
    void reset();

    Operator* get() const { return op_; }
    Operator* operator->() const { return op_; }
    Operator& operator*() const { return *op_; }
    explicit operator bool() const { return op_ != nullptr; }
    bool operator==(const Operator* op) const { return op_ == op; }
    bool operator!=(const Operator* op) const { return op_ != op; }

private:
    Operator* op_ = nullptr;
};

// The reference mode as an operator's field: a write reaches the operator it belongs to,
// which then drops the field owners it found earlier (Operator::forget_owners), so no write
// of a mode can leave a stale answer behind. Reads convert to the mode.
class RefModeField {
public:
    explicit RefModeField(Operator& op) : op_(op) {}
    RefModeField(const RefModeField&) = delete;
    RefModeField& operator=(const RefModeField& other) { return *this = other.get(); }
    inline RefModeField& operator=(RefMode mode);
    RefMode get() const { return mode_; }
    operator RefMode() const { return mode_; }  // NOLINT: read where a mode is expected

private:
    Operator& op_;
    RefMode mode_ = RefMode::NoRef;
};

class Operator {
public:
    Operator() = default;
    explicit Operator(std::string name) : name_(std::move(name)) {}
    virtual ~Operator() { leave_aliasing(); }
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

    // The name of the front end whose operator model this operator belongs to (null for the
    // IR's own): a front end finds its operators behind IR operators by it, without a cast
    // across the class hierarchy (each module holds its own copy of a class's type records,
    // so a cast compares the classes' names; this compares one short name).
    virtual const char* front_end_tag() const { return nullptr; }

    // ---- lifetime: a host edge keeps the operator's host object alive while links name it
    virtual void retain() {}
    virtual void release() {}
    // Calls `f` on each link the operator keeps in members of its own, beside its input,
    // output and alias links (a merge's partner, a loop exit's Enter, a Maximum's scalar
    // operand): the host's cycle collector visits and clears them through it, whatever the
    // class it was bound as. A class that holds more calls its base's first.
    virtual void visit_held_links(const std::function<void(OpRef&)>& f) { (void)f; }
    // Drops those links. An owner that frees operators calls it on each of them while all
    // still live, since a link releases the operator it names when it goes.
    void drop_held_links() {
        visit_held_links([](OpRef& held) { held = OpRef(); });
    }
    // The host object that stands for this operator, as an opaque handle for the host edge
    // (null for an operator built in C++ alone). The host edge's operator base alone gives
    // one: the edge takes an operator that has one for that base.
    void* host_object() const { return host_; }

protected:
    // Set once by the host edge's operator base. The first field, beside the vtable
    // pointer: every link read and every visit of the host's cycle collector asks for it,
    // and finds it in the object's first cache line.
    void* host_ = nullptr;

public:

    // ---- hooks: family classes override them
    virtual bool gen_shape() { return true; }
    // A model input's shape step, given the shape the compile feeds it (none: none declared).
    virtual bool feed_shape(const std::optional<Shape>&) {
        fail("[BUG] " + name_ + " is no model input: no shape is fed to it");
    }
    virtual void prepare_content() {}
    // An aliasing operator registers its reference chain (front ends that register it in
    // their shape step keep this empty).
    virtual void set_ref_info() {}
    virtual void write_op_cmd() {}
    virtual void update_weights() {}
    // What a compile that keeps no values for its host lets go of once weights are laid out:
    // a reader, right after its own update_weights, its request's copy of the weight's
    // values (no command reads it); a weight laid out into a stream, once every reader has
    // laid it out, its values before the layout and, with `laid_too`, the laid-out values
    // as well (their codes are the hardware form; front ends that keep none have nothing
    // to do, the host's bases share release_layout_values).
    virtual void drop_request_values() { request_record.erase("weight_value"); }
    virtual void drop_layout_values(bool /*laid_too*/) {}
    virtual void acquire_tmp_size() {}
    // An operator class that counts no weights or FLOPs of its own: reaching these is the
    // compiler's fault, named by the operator's type (its class) and node.
    virtual int64_t get_weights_num() { fail_not_implemented(no_count_of("get_weights_num")); }
    virtual int64_t get_flops() { fail_not_implemented(no_count_of("get_flops")); }
    virtual void acquire_cache_size() { cache_size = 0; }
    // The MCU parameter structure the operator's MCU command runs on: its bytes (empty: the
    // operator runs no MCU routine) and the routine's type.
    struct McuStructure {
        std::string content, type;
    };
    virtual McuStructure mcu_structure() { return {}; }
    // A convolution's geometry; none for every other operator.
    virtual const ConvFields* conv_fields() const { return nullptr; }
    ConvFields* conv_fields() { return const_cast<ConvFields*>(std::as_const(*this).conv_fields()); }

    // ---- the compile-time value, read as doubles (the value owner's typed value:
    // value_state below; a front end that keeps it in a form of its own overrides them).
    // Written only by the code that creates it, with the key of ir/value_writes.hpp.
    virtual bool has_value() { return !value_slot().is_none(); }
    virtual std::vector<double> values() {
        const ValueSlot& slot = value_slot();
        if (slot.is_none()) return {};
        if (!slot.get()) fail_type("[ERROR] the value of " + name_ + " holds no numbers");
        return slot.get()->doubles();
    }
    virtual void set_values(const ValueWriteKey& key, std::vector<double> v) { assign_value(key, Bulk(std::move(v))); }

    // ---- aliasing: the target this operator's reference mode forwards to
    Operator* alias_target() const { return alias_target_.get(); }
    void set_alias_target(Operator* target) {
        if (alias_target_ == target) return;
        forget_owners();
        leave_target();
        alias_target_ = OpRef(target);
        join_target();
    }
    void clear_alias_target() { set_alias_target(nullptr); }
    // The first of the operators whose alias target this one is; each names the next
    // (the list the targets keep, so a change here reaches everything forwarding through it).
    Operator* first_alias() const { return first_alias_; }
    Operator* next_alias() const { return next_alias_; }

    // ---- reference forwarding: whose field a read or write reaches ----
    // Each follows the alias targets until an operator keeps the field itself (the target
    // may alias in turn), all in C++. The operator found is kept, for the kind of field,
    // on every operator the walk passed, so a later question from any of them (or from an
    // operator whose walk reaches one of them) stops there: a chain of N views costs N
    // hops in all, not N per view. A change of a reference mode or an alias target drops
    // what was kept on the operator changed and on every operator whose answer came
    // through it (forget_owners); an answer is never kept past such a change.
    // value, hard value and size: own in NoRef and OptiValueRef.
    bool owns_value() const { return ref_mode == RefMode::NoRef || ref_mode == RefMode::OptiValueRef; }
    Operator& value_owner() { return follow<Owned::Value>([](const Operator& op) { return op.owns_value(); }, "value"); }
    Operator& size_owner() { return follow<Owned::Value>([](const Operator& op) { return op.owns_value(); }, "size"); }
    // Whether this operator is the one way to its value owner's values: it owns them, or
    // each operator it forwards through (its alias target, that one's target, up to the
    // owner) is read by the one before alone and is the alias target of nothing else. Such
    // a weight may let the owner's values go as its own once its readers have laid it out:
    // nothing else reaches them.
    bool sole_way_to_value() {
        Operator& owner = value_owner();
        for (Operator* op = this; op != &owner; op = op->alias_target()) {
            Operator* target = op->alias_target();
            if (target->first_alias_ != op || op->next_alias_) return false;
            for (Operator* reader : target->output_operators())
                if (reader != op) return false;
        }
        return true;
    }
    // shape: the target's only in ShapeValueRef.
    Operator& shape_owner() {
        return follow<Owned::Shape>([](const Operator& op) { return op.ref_mode != RefMode::ShapeValueRef; }, "shape");
    }
    // io role, content prepared, resident: the chain's root in every aliasing mode.
    Operator& role_owner() {
        return follow<Owned::Role>([](const Operator& op) { return op.ref_mode == RefMode::NoRef; }, "role");
    }
    // Drops the owners kept on this operator and on every operator whose kept owner was
    // found through it (those alias it, directly or through others that do). An operator
    // that keeps none has nobody's answer behind it, so a change there costs nothing more.
    void forget_owners() {
        if (!keeps_owners()) return;
        std::vector<Operator*> pending{this};
        while (!pending.empty()) {
            Operator* op = pending.back();
            pending.pop_back();
            for (Operator*& owner : op->owners_) owner = nullptr;
            for (Operator* alias = op->first_alias_; alias; alias = alias->next_alias_)
                if (alias->keeps_owners()) pending.push_back(alias);
        }
    }

    // ---- the value rules, the same for every front end's value fields: each sizes the
    // value owner's tensor (held in fp16) by the element count of the form it was given.
    // A new value: the size follows it.
    void value_sized(int64_t count) { value_owner().size_ = checked_mul(count, F16_BYTES); }
    // A new hardware form (`count`: its element count; none: None): the size follows
    // unless the new form is empty or None.
    void hard_form_sized(std::optional<int64_t> count) {
        if (count && *count != 0) value_owner().size_ = checked_mul(*count, F16_BYTES);
    }

    // ---- the typed value fields (value_state) under the value rules; each reaches the
    // value owner. The compile-time value, None or a buffer:
    const ValueSlot& value_slot() { return value_owner().value_state.value(); }
    // A new value of this operator's own (none: None): its hardware form is its fp16
    // codes, made at their first read, and the size follows its element count (a None
    // value sizes nothing). `view`: the host object it came as, shown again at the next
    // reads. A view of another operator's values has none of its own to write: the values
    // are its root's, which its other readers read too.
    void assign_value(const ValueWriteKey& key, std::optional<Bulk> v, ValueSlot::View view = nullptr) {
        if (!owns_value())
            fail("[BUG] " + name_ + " is a view of " + value_owner().name_ +
                 "'s values: a write of its values would change that constant for every reader");
        const std::optional<int64_t> count = v ? std::optional<int64_t>(v->count()) : std::nullopt;
        value_state.hard.reset();
        value_state.set_value(key, ValueSlot(std::move(v), std::move(view)));
        value_state.hard_source = value_state.value();
        if (count) value_sized(*count);
    }
    // The hardware form; the fp16 codes a new value left for their first reader are made now.
    const ValueSlot& hard_slot() { return value_owner().own_hard_slot(); }
    const ValueSlot& own_hard_slot() {
        ValueState& s = value_state;
        if (const Bulk* source = s.hard_source.get()) {
            s.hard.set(source->fp16_codes());
            s.hard_source.reset();
        }
        return s.hard;
    }
    // A new hardware form (none: None): the size follows unless it is empty or None.
    void assign_hard_value(std::optional<Bulk> v, ValueSlot::View view = nullptr) {
        const std::optional<int64_t> count = v ? std::optional<int64_t>(v->count()) : std::nullopt;
        value_owner().set_own_hard(std::move(v), std::move(view));
        hard_form_sized(count);
    }
    // This operator's own hardware form, as it is given: no size follows, no codes wait.
    void set_own_hard(std::optional<Bulk> v, ValueSlot::View view = nullptr) {
        value_state.hard_source.reset();
        value_state.hard.set(std::move(v), std::move(view));
    }

    const std::optional<Shape>& shape() { return shape_owner().shape_; }
    const std::vector<Shape>& output_shapes() { return shape_owner().output_shapes_; }
    // One output's shape, or every output's: each replaces the other.
    void set_own_shape(Shape dims) {
        shape_ = std::move(dims);
        output_shapes_.clear();
    }
    void set_output_shapes(std::vector<Shape> shapes) {
        shape_.reset();
        output_shapes_ = std::move(shapes);
    }
    int64_t size() { return size_owner().size_; }
    void set_size(int64_t v) { size_owner().size_ = v; }
    const std::string& io_type() { return role_owner().io_type_; }
    IoRole io_role() { return role_owner().io_type_.role(); }
    bool is_content_prepared() { return role_owner().is_content_prepared_; }
    bool is_resident() { return role_owner().is_resident_; }

    // The element count of the shape: 1 without a shape, 1 for an empty or zero product.
    // Checked: a negative dimension is refused, a product beyond 64 bits fails.
    int64_t element_count() {
        const std::optional<Shape>& dims = shape();
        if (!dims) return 1;
        for (int64_t d : *dims)
            if (d < 0) fail_value("[ERROR] " + name_ + " has a negative dimension in its shape");
        return count_at_least_one(*dims);
    }

    // ---- the settings of the compile whose graph holds this operator in its order; none
    // outside a compile (a hook then reads its settings at its entry)
    const GraphContext* graph_context() const { return context_.get(); }
    const std::shared_ptr<const GraphContext>& shared_graph_context() const { return context_; }
    void set_graph_context(const std::shared_ptr<const GraphContext>& context) {
        if (context_ != context) context_ = context;
    }

    // ---- the compile graph that keeps this operator's reference chain once it becomes a
    // view of another operator's tensor (make_view, compile_graph.hpp): the one set here (a
    // graph that adopts an operator built in C++ sets itself), or the one a front end's host
    // edge names in a form of its own; none: the operator cannot become a view
    virtual CompileGraph* chain_graph() const { return chain_graph_; }
    void set_chain_graph(CompileGraph* graph) { chain_graph_ = graph; }

    // ---- the operators this one reads and that read it, in order: the typed links below,
    // or the links a front end keeps in a form of its own
    virtual std::vector<Operator*> input_operators() const;
    virtual std::vector<Operator*> output_operators() const;
    virtual void set_input_operators(const std::vector<Operator*>& ops);
    virtual void set_output_operators(const std::vector<Operator*>& ops);

    // ---- typed links, for operators whose links the IR holds (operators built in C++)
    const std::vector<OpRef>& input_links() const { return inputs_; }
    const std::vector<OpRef>& output_links() const { return outputs_; }
    std::vector<OpRef>& input_links() { return inputs_; }
    std::vector<OpRef>& output_links() { return outputs_; }

    // The "[BUG] " line of a count this operator's class does not define.
    std::string no_count_of(const char* count) const {
        return "[BUG] the " + (type_.empty() ? std::string("untyped") : type_) + " operator class defines no " +
               count + " (node " + name_ + ")";
    }

    // ---- fields, in the order a front end's constructor sets them ----
    int64_t uid = 0;
    std::string name_;
    std::string type_, device_;
    IoType io_type_;
    std::string extra_info_;
    RefModeField ref_mode{*this};
    std::string cmd_op;
    std::optional<Shape> shape_;
    // The shapes of a node's outputs, one per output, where it has more than one (then
    // `shape_` is none); empty for an operator of one output.
    std::vector<Shape> output_shapes_;
    int64_t input_num_ = 0;
    bool is_content_prepared_ = false;
    int64_t group_id_ = -1;
    int64_t size_ = 0;
    bool is_resident_ = false, need_fw_ = false, weights_processed_ = false;
    int64_t cmd_addr = -1, data_addr = -1, tmp_addr = -1, tmp_size = 0, ref_addr_offset = 0;
    std::string ro_type;
    int64_t ro_addr = -1, ro_size = 0;
    int64_t mcu_struct_addr = -1, mcu_type_id = -1;
    std::string format = "fp16";  // data format of the output tensor
    int64_t bits = 16;            // data width when quantised: 8 or 16
    int64_t cache_size = 0, act_table_size = 0;
    int64_t act_table_addr = -1;
    // Set by a compile that lets a weight's laid-out float values go once every reader has
    // laid it out (lay_out_weights): its layout may then write the codes alone.
    bool codes_only_layout = false;
    // A weight constant laid out into a stream: what the stream holds (lower::stream_key;
    // empty: none), and the element count of its laid-out values once they were let go
    // (-1: they were not).
    std::string weights_stream_;
    int64_t released_count_ = -1;
    // The weight and constant streams this operator reads (lower::stream_keys.hpp): the key
    // it asked for of each constant (by the constant's root and the role it reads it in), the reads its commands make
    // (each at its address, with the key asked), and the streams of its own in its read-only
    // data, each with its key and place there (a reader may hold several). The pack step
    // checks every read against the stream at its address.
    struct StreamAsk {
        const Operator* holder = nullptr;
        OperandRole role = OperandRole::Operand;
        StreamKey key;
    };
    struct StreamRead {
        int64_t addr = 0, bytes = 0;
        StreamKey key;
    };
    struct OwnStream {
        StreamKey key;
        int64_t offset = 0, bytes = 0;  // in the read-only data
    };
    std::vector<StreamAsk> stream_asks_;
    std::vector<StreamRead> stream_reads_;
    std::vector<OwnStream> own_streams_;
    // A constant whose own stream a reader of its values as they lie claimed: a layout of
    // another key is then a copy of the reader's own, and a bias laid into a filter's
    // stream keeps its values.
    bool values_claimed_ = false;
    // A weight constant whose stream was compressed: the record of it (none: not compressed).
    std::optional<CompressionRecord> weights_compression_;
    // The fixed-point fraction length of the output, once calibrated (none: not calibrated).
    std::optional<int64_t> q_;
    // The commands the operator runs: their 32-bit words one after another, and the kind
    // of each command ("conv2d", "op", "time", ...) in the same order. The command passes
    // lay them out in CMD and edit them in place; the parcel copies the words as they are.
    std::vector<uint32_t> cmd_words;
    std::vector<std::string> cmd_kinds;
    // The request its commands were last written from, as the lowering recorded it (what
    // the host reads as `_cmd_attrs`): a writer adds its entries, a key written again keeps
    // its place.
    RequestRecord request_record;
    // Whether the operator's commands were given (by the lowering, or by a host that set
    // its kinds), even none: a front end that shows "" for an operator no one gave
    // commands tells the two apart.
    bool cmd_kinds_listed = false;
    // Where the front end keeps the bytes the commands the lowering wrote for it move, per
    // space (the bandwidth report adds them up); null for a front end that keeps none.
    virtual instr::traffic::Traffic* command_traffic_slot() { return nullptr; }

    static constexpr size_t MAX_ALIAS_HOPS = 1u << 20;

private:
    // The kinds of field whose owner is kept: each has its own rule of who keeps it.
    enum class Owned : size_t { Value, Shape, Role, Kinds };

    bool keeps_owners() const {
        for (const Operator* owner : owners_)
            if (owner) return true;
        return false;
    }

    // The walk: to the first operator that keeps the field or whose owner is kept, then the
    // owner kept on every operator passed (the invariant forget_owners relies on: an
    // operator that keeps an owner has it kept on each operator from itself to the owner).
    template <Owned Kind, class Keeps>
    Operator& follow(Keeps keeps, const char* what) {
        constexpr size_t Field = static_cast<size_t>(Kind);
        if (Operator* known = owners_[Field]) return *known;
        Operator* op = this;
        Operator* owner = nullptr;
        for (size_t hops = 0;; ++hops) {
            if ((owner = op->owners_[Field])) break;
            if (keeps(*op)) {
                owner = op;
                break;
            }
            if (hops > MAX_ALIAS_HOPS) fail("[BUG] the reference chain of " + name_ + " does not end");
            Operator* next = op->alias_target();
            if (!next)
                fail_attribute("[BUG] " + op->name_ + " aliases another operator's " + std::string(what) +
                               ", but the reference tracker names no target for it");
            op = next;
        }
        for (Operator* at = this; at != op; at = at->alias_target()) at->owners_[Field] = owner;
        op->owners_[Field] = owner;
        return *owner;
    }

    // The target's list of its aliases: this operator joins it at the front, or leaves it.
    void join_target() {
        Operator* target = alias_target_.get();
        if (!target) return;
        prev_alias_ = nullptr;
        next_alias_ = target->first_alias_;
        if (next_alias_) next_alias_->prev_alias_ = this;
        target->first_alias_ = this;
    }
    void leave_target() {
        if (prev_alias_) prev_alias_->next_alias_ = next_alias_;
        else if (Operator* target = alias_target_.get()) target->first_alias_ = next_alias_;
        if (next_alias_) next_alias_->prev_alias_ = prev_alias_;
        prev_alias_ = next_alias_ = nullptr;
    }
    // An operator that goes leaves its target's list, and its own aliases' list goes with
    // it (an alias holds its target alive, so the list is empty but where a compile graph
    // lets the operators it owns go together).
    void leave_aliasing() {
        leave_target();
        for (Operator* alias = std::exchange(first_alias_, nullptr); alias;) {
            Operator* next = std::exchange(alias->next_alias_, nullptr);
            alias->prev_alias_ = nullptr;
            alias = next;
        }
    }

public:
    // The value, its hardware form and the other value fields (value_state.hpp); read and
    // written through the value rules above where they reach the value owner. Beside the
    // links: the host's cycle collector reads both at every visit of the operator.
    ValueState value_state;

private:
    OpRef alias_target_;
    Operator* owners_[static_cast<size_t>(Owned::Kinds)] = {};
    Operator* first_alias_ = nullptr;
    Operator* prev_alias_ = nullptr;
    Operator* next_alias_ = nullptr;
    std::vector<OpRef> inputs_, outputs_;
    std::shared_ptr<const GraphContext> context_;
    CompileGraph* chain_graph_ = nullptr;  // not owned: the graph outlives the views it keeps
};

inline RefModeField& RefModeField::operator=(RefMode mode) {
    if (mode != mode_) {
        op_.forget_owners();
        mode_ = mode;
    }
    return *this;
}

inline OpRef::OpRef(Operator* op) : op_(op) {
    if (op_) op_->retain();
}
inline void OpRef::reset() {
    if (Operator* op = std::exchange(op_, nullptr)) op->release();
}

// The operators behind links, in order.
inline std::vector<Operator*> operators_of(const std::vector<OpRef>& links) {
    std::vector<Operator*> out;
    out.reserve(links.size());
    for (const OpRef& link : links) out.push_back(link.get());
    return out;
}

// Links to the operators, in order.
inline std::vector<OpRef> links_to(const std::vector<Operator*>& ops) {
    std::vector<OpRef> out;
    out.reserve(ops.size());
    for (Operator* op : ops) out.emplace_back(op);
    return out;
}

inline std::vector<Operator*> Operator::input_operators() const { return operators_of(inputs_); }
inline std::vector<Operator*> Operator::output_operators() const { return operators_of(outputs_); }
inline void Operator::set_input_operators(const std::vector<Operator*>& ops) { inputs_ = links_to(ops); }
inline void Operator::set_output_operators(const std::vector<Operator*>& ops) { outputs_ = links_to(ops); }

// Edits of one side of an operator's links, through the accessors above (so they reach a
// front end that keeps its links in a form of its own).
enum class LinkSide { Inputs, Outputs };
inline std::vector<Operator*> linked(const Operator& op, LinkSide side) {
    return side == LinkSide::Inputs ? op.input_operators() : op.output_operators();
}
inline void set_linked(Operator& op, LinkSide side, const std::vector<Operator*>& ops) {
    if (side == LinkSide::Inputs) op.set_input_operators(ops);
    else op.set_output_operators(ops);
}
// Replaces the first link to `from` with one to `to`; false when `op` has none to `from`.
inline bool replace_first_link(Operator& op, LinkSide side, const Operator* from, Operator* to) {
    std::vector<Operator*> ops = linked(op, side);
    for (Operator*& o : ops) {
        if (o == from) {
            o = to;
            set_linked(op, side, ops);
            return true;
        }
    }
    return false;
}
// Removes the first link to `gone`; false when `op` has none.
inline bool remove_first_link(Operator& op, LinkSide side, const Operator* gone) {
    std::vector<Operator*> ops = linked(op, side);
    for (auto it = ops.begin(); it != ops.end(); ++it) {
        if (*it == gone) {
            ops.erase(it);
            set_linked(op, side, ops);
            return true;
        }
    }
    return false;
}

}  // namespace npu::ir
