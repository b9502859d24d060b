// The value state of an operator, typed: its compile-time value, the hardware form of it
// (fp16 codes, or the words a layout wrote), the value whose codes the hardware form takes
// at its first read, the values a weight had before it was laid out, the operator's own
// read-only stream and its codes. Plain C++.
//
// A field holds None or one `Bulk`: a contiguous buffer of one element type (ir::Values)
// with the dimensions a reader sees it in. A buffer never changes once made, so a value
// handed from one operator to another is shared, not copied. A host edge that must show
// the same host object at every read of a field keeps it beside the buffer (`ValueSlot`'s
// view); every assignment of the field drops it, so a view never outlives its buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "ir/bulk_values.hpp"
#include "ir/element_type.hpp"

namespace npu::ir {

// One contiguous buffer of numbers with its dimensions (their product is its element count)
// and the element type its framework sees (element_type.hpp): the buffer's own unless the
// buffer holds a narrower type exactly (bool or int8 numbers as doubles, say).
class Bulk {
public:
    using Dims = std::vector<int64_t>;
    using Data = std::variant<Values<double>, Values<float>, Values<int64_t>, Values<int32_t>, Values<uint16_t>,
                              Values<uint8_t>>;

    Bulk() : Bulk(Values<double>()) {}
    // A flat value of `values`.
    template <class T>
    explicit Bulk(Values<T> values)
        : dims_{static_cast<int64_t>(values.size())}, data_(std::move(values)), type_(natural_element_type<T>()) {}
    // A flat value of `elements`, held once and shared by every copy of the buffer.
    template <class T>
    explicit Bulk(std::vector<T> elements) : Bulk(Values<T>::shared(std::move(elements))) {}
    template <class T>
    Bulk(std::vector<T> elements, Dims dims) : Bulk(Values<T>::shared(std::move(elements)), std::move(dims)) {}
    // `values` seen in `dims`; a product of the dims other than their count is refused.
    template <class T>
    Bulk(Values<T> values, Dims dims)
        : dims_(std::move(dims)), data_(std::move(values)), type_(natural_element_type<T>()) {
        int64_t n = 1;
        for (int64_t d : dims_) {
            if (d < 0) fail_value("[BUG] a value's dimensions are negative");
            n = checked_mul(n, d);
        }
        if (n != static_cast<int64_t>(size())) fail_value("[BUG] a value's dimensions do not give its element count");
    }

    size_t size() const {
        return std::visit([](const auto& v) { return v.size(); }, data_);
    }
    int64_t count() const { return static_cast<int64_t>(size()); }
    bool empty() const { return size() == 0; }
    const Dims& dims() const { return dims_; }
    const Data& data() const { return data_; }
    ElementType element_type() const { return type_; }
    // The same buffer, shared, seen as holding numbers of `type`; a buffer that cannot hold
    // every number of `type` exactly is refused.
    Bulk typed(ElementType type) const {
        const bool exact = std::visit([&](const auto& v) {
            using T = std::decay_t<decltype(*v.data())>;
            return holds_exactly<T>(type);
        }, data_);
        if (!exact) fail_value(std::string("[BUG] a buffer of this kind cannot hold ") + element_type_name(type) + " numbers");
        Bulk b = *this;
        b.type_ = type;
        return b;
    }
    template <class T>
    const Values<T>* as() const {
        return std::get_if<Values<T>>(&data_);
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), data_);
    }

    // Every element as a double.
    std::vector<double> doubles() const {
        return visit([](const auto& v) { return std::vector<double>(v.begin(), v.end()); });
    }
    // The fp16 codes of every element, each rounded to binary32 first; the same dims.
    Bulk fp16_codes() const {
        std::vector<uint16_t> codes(size());
        visit([&](const auto& v) {
            using T = std::decay_t<decltype(v[0])>;
            if constexpr (std::is_same_v<T, float>) {
                fp16::encode(reinterpret_cast<const uint32_t*>(v.data()), codes.data(), v.size());
            } else {
                constexpr size_t CHUNK = 512;
                float narrow[CHUNK];
                for (size_t i = 0; i < v.size(); i += CHUNK) {
                    const size_t k = v.size() - i < CHUNK ? v.size() - i : CHUNK;
                    for (size_t j = 0; j < k; ++j) narrow[j] = static_cast<float>(v[i + j]);
                    fp16::encode(reinterpret_cast<const uint32_t*>(narrow), codes.data() + i, k);
                }
            }
        });
        return Bulk(std::move(codes), dims_);
    }
    // The same buffer, shared, seen in other dims with the same element count.
    Bulk reshaped(Dims dims) const {
        Bulk b = visit([&](const auto& v) { return Bulk(v, std::move(dims)); });
        b.type_ = type_;
        return b;
    }

private:
    Dims dims_;
    Data data_;
    ElementType type_;
};

// One value field: None, a buffer, or a host object that holds no numbers the IR reads
// (kept as the view alone). Beside a buffer, the view is the host edge's object for it (an
// opaque handle it made or was given; null: none kept). A field copied from another shares
// its buffer and view, as one host object held by two fields would be; every assignment
// makes a new one, so a view never outlives the buffer it shows. One pointer wide.
class ValueSlot {
public:
    using View = std::shared_ptr<const void>;

    ValueSlot() = default;
    ValueSlot(std::optional<Bulk> v, View view = nullptr) { set(std::move(v), std::move(view)); }  // NOLINT
    ValueSlot(Bulk v) { set(std::move(v)); }  // NOLINT: a buffer is a field's value

    bool is_none() const { return !held_; }
    // The buffer; null for None and for a host object without numbers.
    const Bulk* get() const { return held_ && held_->bulk ? &*held_->bulk : nullptr; }
    // The buffer, read as numbers: a field without one (None, or a host object a host set
    // that holds no numbers) is refused as a value of the wrong kind, never read.
    const Bulk& operator*() const { return numbers(); }
    const Bulk* operator->() const { return &numbers(); }
    // A copy of the buffer (its elements shared); none without one.
    std::optional<Bulk> bulk_copy() const { return held_ ? held_->bulk : std::nullopt; }
    // The element count; none without a buffer.
    std::optional<int64_t> count() const {
        const Bulk* b = get();
        return b ? std::optional<int64_t>(b->count()) : std::nullopt;
    }

    void set(std::optional<Bulk> v, View view = nullptr) {
        if (!v && !view) held_.reset();
        else held_ = std::make_shared<const Held>(Held{std::move(v), std::move(view)});
    }
    void reset() { held_.reset(); }

    // The host edge's view of the buffer; kept with the buffer until the next assignment.
    const View& view() const {
        static const View none;
        return held_ ? held_->view : none;
    }
    void keep_view(View view) const {
        if (get()) held_->view = std::move(view);
    }
    // Whether two fields hold the same assignment (a copy of one field in another).
    bool same(const ValueSlot& o) const { return held_ == o.held_; }
    // How many fields hold this field's assignment (0 for None): the field itself and every
    // field it was copied to or from, wherever they are. An owner that holds all of them
    // holds the assignment, and the view in it, alone.
    long holders() const { return held_.use_count(); }
    // The field without the host edge's view: its buffer alone (None for a value that was
    // the view alone). Only this field changes: a field that shares the assignment keeps it.
    void drop_view() {
        if (held_ && held_->view) set(held_->bulk);
    }

private:
    const Bulk& numbers() const {
        if (const Bulk* b = get()) return *b;
        fail_type(is_none() ? "a value of None is read as numbers" : "a value that holds no numbers is read as numbers");
    }
    struct Held {
        std::optional<Bulk> bulk;
        mutable View view;
    };
    std::shared_ptr<const Held> held_;
};

class ValueWriteKey;    // ir/value_writes.hpp: held by the code that creates a constant alone
class LayoutWriteKey;   // ir/layout_writes.hpp: held by the weight store alone
class ValueReleaseKey;  // ir/value_releases.hpp: held by the steps that end a value's life alone

// The value fields of an operator. The value and its hardware form are every operator's;
// the fields only weights and their readers fill are made at their first write, so an
// operator that has none carries one pointer for them.
//
// The value is read by everyone and written by the code that creates it alone, through the
// key of ir/value_writes.hpp (a front end's content step, loader or host edge). A weight
// layout never writes it: the values a layout leaves (the stream's values, none for the
// codes alone, a bias emptied into a filter's stream) go to a field of their own, `laid`,
// which stands for the value at every read from then on; the operator lets go of its hold
// on the model's buffer then (a buffer never changes: `unlaid` and every other holder keep
// reading it). A new value of the operator's own drops the laid values.
class ValueState {
public:
    ValueSlot hard;         // its hardware form
    ValueSlot hard_source;  // the value whose fp16 codes `hard` takes at its first read (None: none waits)

    // The compile-time value: the laid-out values once a layout left some, else the value
    // the operator was given.
    const ValueSlot& value() const { return rare_ && !rare_->laid.is_none() ? rare_->laid : value_; }
    // The values a weight layout left (None: none, or the codes alone).
    const ValueSlot& laid() const { return rare().laid; }
    // A new value of the operator's own, as it is given (no hardware form or size follows).
    void set_value(const ValueWriteKey&, ValueSlot v) {
        value_ = std::move(v);
        if (rare_) rare_->laid.reset();
    }
    // The values a weight layout leaves (None: the codes alone), read as the value from now on.
    void lay_out(const LayoutWriteKey&, ValueSlot laid) {
        value_.reset();
        filled().laid = std::move(laid);
    }
    // The value let go (None from now on), once nothing reads it again: never a new value.
    void release_value(const ValueReleaseKey&) {
        value_.reset();
        if (rare_) rare_->laid.reset();
    }

    // A weight's values before its layout, for a reader that lays it out otherwise.
    const ValueSlot& unlaid() const { return rare().unlaid; }
    ValueSlot& unlaid() { return filled().unlaid; }
    // The operator's own read-only stream of values, and its hardware codes.
    const ValueSlot& ro_value() const { return rare().ro_value; }
    ValueSlot& ro_value() { return filled().ro_value; }
    const ValueSlot& ro_hard_value() const { return rare().ro_hard_value; }
    ValueSlot& ro_hard_value() { return filled().ro_hard_value; }

    // Calls f(field) for every value field, the value first; the fields made at their first
    // write only once made. A walk over every field of an operator (the host's cycle
    // collector) goes through here, so a field added to the state is never left out.
    template <class F>
    void for_each_slot(F&& f) const {
        f(value_);
        f(hard);
        f(hard_source);
        if (!rare_) return;
        f(rare_->laid);
        f(rare_->unlaid);
        f(rare_->ro_value);
        f(rare_->ro_hard_value);
    }
    // Every field without the host edge's view (ValueSlot::drop_view): the host's cycle
    // collector breaks a cycle through a value so; the buffers stay.
    void drop_views() {
        for (ValueSlot* field : {&value_, &hard, &hard_source}) field->drop_view();
        if (!rare_) return;
        for (ValueSlot* field : {&rare_->laid, &rare_->unlaid, &rare_->ro_value, &rare_->ro_hard_value})
            field->drop_view();
    }

private:
    ValueSlot value_;  // the value the operator was given

    struct Rare {
        ValueSlot laid, unlaid, ro_value, ro_hard_value;
    };
    const Rare& rare() const {
        static const Rare none;
        return rare_ ? *rare_ : none;
    }
    Rare& filled() {
        if (!rare_) rare_ = std::make_unique<Rare>();
        return *rare_;
    }
    std::unique_ptr<Rare> rare_;
};

}  // namespace npu::ir
