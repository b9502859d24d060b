// Lowering reads a constant's values and never writes them, by the types alone: from the
// lowering's headers the key of a value write is an incomplete type (no key can be made),
// the value field is private and read through a const reference, and the writes of the
// value ask for the key. A weight layout's values go to a field of their own, written with
// a key of the weight store's own (its source file alone holds it), and the release of a
// value asks for the key of the steps that end a value's life: neither builds here.
//
// This file includes no header of the value writes, as no lowering file does: each check
// below fails to build once a lowering header brings the key in or the field opens up.
#include <type_traits>
#include <utility>
#include <vector>

#include "lowering/stream_keys.hpp"
#include "lowering/weight_request.hpp"
#include "test_support.hpp"

using namespace npu;

namespace {

template <class T, class = void>
struct is_complete : std::false_type {};
template <class T>
struct is_complete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

// Whether `s.value = slot` builds (a public value field).
template <class S, class = void>
struct value_field_assignable : std::false_type {};
template <class S>
struct value_field_assignable<S, std::void_t<decltype(std::declval<S&>().value = std::declval<ir::ValueSlot>())>>
    : std::true_type {};

// Whether `s.value() = slot` builds (a writable read).
template <class S, class = void>
struct value_read_assignable : std::false_type {};
template <class S>
struct value_read_assignable<S, std::void_t<decltype(std::declval<S&>().value() = std::declval<ir::ValueSlot>())>>
    : std::true_type {};

// Whether a value write builds without a key.
template <class S, class = void>
struct writable_without_key : std::false_type {};
template <class S>
struct writable_without_key<S, std::void_t<decltype(std::declval<S&>().set_value(std::declval<ir::ValueSlot>()))>>
    : std::true_type {};

// Whether a layout's values are written, or a value released, without a key.
template <class S, class = void>
struct lays_out_without_key : std::false_type {};
template <class S>
struct lays_out_without_key<S, std::void_t<decltype(std::declval<S&>().lay_out(std::declval<ir::ValueSlot>()))>>
    : std::true_type {};
template <class S, class = void>
struct releases_without_key : std::false_type {};
template <class S>
struct releases_without_key<S, std::void_t<decltype(std::declval<S&>().release_value())>> : std::true_type {};

static_assert(!is_complete<ir::ValueWriteKey>::value, "the lowering's headers bring in the key of a value write");
static_assert(!is_complete<ir::LayoutWriteKey>::value, "the lowering's headers bring in the key of a layout");
static_assert(!is_complete<ir::ValueReleaseKey>::value, "the lowering's headers bring in the key of a release");
static_assert(!lays_out_without_key<ir::ValueState>::value, "a layout's values are written without a key");
static_assert(!releases_without_key<ir::ValueState>::value, "a value is released without a key");
static_assert(!value_field_assignable<ir::ValueState>::value, "a constant's value field is public");
static_assert(!value_read_assignable<ir::ValueState>::value, "a constant's value reads as writable");
static_assert(std::is_same_v<decltype(std::declval<ir::ValueState&>().value()), const ir::ValueSlot&>);
static_assert(!writable_without_key<ir::ValueState>::value, "a value write takes no key");

}  // namespace

TEST_CASE("the checks above see a field they can assign: their detection is not blind") {
    // The same detection over a state whose value is a public field finds it writable.
    struct OpenState {
        ir::ValueSlot value;
        void set_value(ir::ValueSlot v) { value = std::move(v); }
        void lay_out(ir::ValueSlot v) { value = std::move(v); }
        void release_value() { value.reset(); }
    };
    struct OpenRead {
        ir::ValueSlot held;
        ir::ValueSlot& value() { return held; }
    };
    static_assert(value_field_assignable<OpenState>::value && writable_without_key<OpenState>::value);
    static_assert(lays_out_without_key<OpenState>::value && releases_without_key<OpenState>::value);
    static_assert(value_read_assignable<OpenRead>::value);
    CHECK(is_complete<ir::ValueSlot>::value);
}

TEST_CASE("a weight's stream leaves the model's values as they were: the layout's values stand in a field of their own") {
    struct Case {
        bool codes_only;
    };
    for (const Case& c : {Case{false}, Case{true}}) {
        CAPTURE(c.codes_only);
        ir::Operator w("w");
        ir::ValueState& s = w.value_state;
        REQUIRE(s.value().is_none());
        // the values a front end gave the constant, as a reader that kept them sees them
        s.unlaid() = ir::ValueSlot(ir::Bulk(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
        const ir::ValueSlot model = std::as_const(s).unlaid();
        lower::ValueWeights store;
        lower::WeightStream stream;
        stream.values = {4.0f, 3.0f, 2.0f, 1.0f, 0.0f, 0.0f};
        stream.codes = std::vector<uint16_t>(6, 0x3c00);
        store.take_stream(w, stream, c.codes_only);
        CHECK(model->doubles() == std::vector<double>{1, 2, 3, 4});
        CHECK(s.value().same(s.laid()));
        if (c.codes_only) {
            CHECK((s.value().is_none() && w.released_count_ == 6));
        } else {
            CHECK(w.value_slot()->doubles() == std::vector<double>{4, 3, 2, 1, 0, 0});
        }
        CHECK(w.size() == 12);
    }
}
