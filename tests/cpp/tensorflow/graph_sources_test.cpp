// The graph sources' hook bodies (Placeholder, Const, Identity) and the node-attribute
// readers on hand-built operators: the fed and declared shapes and their sizes, a Const
// tensor decoded from packed bytes or a typed list (and the refusals, before anything is
// read), the alias an Identity registers in its compile's chains, and the attribute view.
#include <cstring>
#include <map>
#include <memory>

#include "common/content_store.hpp"
#include "ir/compile_graph.hpp"
#include "ir/tensor_decode.hpp"
#include "tensorflow/graphdef_layers/attr_parsers.hpp"
#include "tensorflow/graphdef_layers/graph_sources.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::ops;
namespace tensor = npu::ir::tensor;

namespace {

// A Const tensor as a test states it, counting what the decoding reads.
struct Tensor : ConstTensor {
    ir::Shape shape;
    int64_t type = tensor::DT_FLOAT;
    std::string bytes;  // the packed content
    size_t offset = 0;  // where the content starts in `bytes` (misaligned when not a multiple of 4)
    std::vector<double> typed;
    std::vector<std::string> warned;
    // Lets a test prove that a refusal came before the content was touched; asking counts even
    // when there is no content.
    int contents_read = 0;

    ir::Shape dims() override { return shape; }
    int64_t dtype() override { return type; }
    contents::Content content() override {
        ++contents_read;
        // With nothing after the offset the tensor has no packed content, which sends the decoding
        // to the typed list.
        if (bytes.size() == offset) return {};
        auto held = std::make_shared<std::string>(bytes);
        // The first member shares ownership of the copied bytes, so the pointer into them outlives
        // this call. Only the bytes after the offset are counted.
        return contents::Content{held, held->data() + offset, held->size() - offset, nullptr};
    }
    // The count asked for is ignored and the list returned whole, so the code under test has to
    // deal with a list that is too short or too long.
    std::vector<double> typed_values(int64_t) override { return typed; }
    void warn(const std::string& line) override { warned.push_back(line); }
};

template <class T>
std::string packed(const std::vector<T>& v, size_t pad = 0) {
    // The zero bytes in front shift the content; a case using them passes the same number as its
    // offset, so decoding starts at the first element.
    std::string out(pad, '\0');
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    return out;
}

}  // namespace

TEST_CASE("a fed Placeholder shape gives the fp16 size; none counts one element") {
    ir::Operator op("x");
    placeholder_feed_shape(op, ir::Shape{1, 4, 4, 3});
    CHECK(op.shape_ == ir::Shape{1, 4, 4, 3});
    // 1 * 4 * 4 * 3 = 48 elements at two bytes each.
    CHECK(op.size_ == 96);
    // The operator still has the shape from the call above, so this also checks that having no
    // shape clears an earlier one.
    placeholder_feed_shape(op, std::nullopt);
    CHECK_FALSE(op.shape_.has_value());
    CHECK(op.size_ == 2);
    CHECK_FAILS_WITH(placeholder_feed_shape(op, ir::Shape{1, -2}), ErrorKind::Value, "negative dimension");
}

TEST_CASE("a Const decodes its tensor by type, from packed bytes or its typed list") {
    struct Case {
        const char* what;
        int64_t type;
        std::string bytes;
        size_t offset;
        std::vector<double> typed;
        ir::Shape shape;
        std::vector<double> values;
    };
    const std::vector<float> floats = {1.5f, -2.25f, 3.0f};
    // The half and bfloat16 rows give raw bit patterns. In half, 0xC080 has the sign set, exponent
    // field 16 and fraction 128/1024, which is -(1 + 0.125) * 2 = -2.25.
    const Case cases[] = {
        {"aligned float32", tensor::DT_FLOAT, packed(floats), 0, {}, {3}, {1.5, -2.25, 3.0}},
        {"misaligned float32", tensor::DT_FLOAT, packed(floats, 1), 1, {}, {3}, {1.5, -2.25, 3.0}},
        {"packed int32", tensor::DT_INT32, packed(std::vector<int32_t>{-1, 7, 65536}), 0, {}, {1, 3}, {-1, 7, 65536}},
        {"packed int64", tensor::DT_INT64, packed(std::vector<int64_t>{-5, 1LL << 40}), 0, {}, {2}, {-5, 1099511627776.0}},
        // 16-bit patterns: half (1.5, -2.25, 65504, 2^-24) and bfloat16 (1.5, 2^100), each exact
        {"packed half", tensor::DT_HALF, packed(std::vector<uint16_t>{0x3E00, 0xC080, 0x7BFF, 0x0001}), 0, {}, {4},
         {1.5, -2.25, 65504.0, 0x1p-24}},
        {"packed bfloat16", tensor::DT_BFLOAT16, packed(std::vector<uint16_t>{0x3FC0, 0x7180}), 0, {}, {2},
         {1.5, 0x1p100}},
        {"packed float64", tensor::DT_DOUBLE, packed(std::vector<double>{0.1, -1e300}), 0, {}, {2}, {0.1, -1e300}},
        {"packed int16", tensor::DT_INT16, packed(std::vector<int16_t>{-32768, 32767}), 0, {}, {2}, {-32768, 32767}},
        // TensorFlow's rule: a typed list shorter than the shape repeats its last value
        {"short typed list", tensor::DT_INT32, "", 0, {3, 5}, {2, 2}, {3, 5, 5, 5}},
        {"float typed list", tensor::DT_FLOAT, "", 0, {0.5}, {3}, {0.5, 0.5, 0.5}},
        {"scalar", tensor::DT_FLOAT, "", 0, {4}, {}, {4}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        ir::Operator op("c");
        // A new tensor and operator for each case keep warnings and values from carrying over.
        Tensor t;
        t.shape = c.shape;
        t.type = c.type;
        t.bytes = c.bytes;
        t.offset = c.offset;
        t.typed = c.typed;
        const_take_tensor(op, t);
        CHECK(op.shape_ == c.shape);
        // The comparison is exact, so the float64 row also shows that the value is not narrowed to
        // float: 0.1 would change and -1e300 would overflow.
        CHECK(op.values() == c.values);
        CHECK(t.warned.empty());
    }
}

TEST_CASE("aligned float32 content becomes the value without a copy") {
    const std::vector<float> floats = {1.0f, 2.0f, 3.0f, 4.0f};
    auto held = std::make_shared<std::vector<float>>(floats);
    struct Held : Tensor {
        std::shared_ptr<std::vector<float>> data;
        // Hands out the test's own buffer instead of a copy, so its address can be recognised in
        // the operator's value.
        contents::Content content() override {
            return contents::Content{data, reinterpret_cast<const char*>(data->data()), data->size() * sizeof(float),
                                     nullptr};
        }
    } t;
    t.data = held;
    t.shape = {2, 2};
    ir::Operator op("w");
    const_take_tensor(op, t);
    const ir::Bulk* value = op.value_slot().get();
    // These two stop the test on null, because the lines after them dereference the pointers.
    REQUIRE(value != nullptr);
    REQUIRE(value->as<float>() != nullptr);
    // Equal contents would not rule out a copy; only the same address does.
    CHECK(value->as<float>()->data() == held->data());
    CHECK(op.values() == std::vector<double>{1, 2, 3, 4});
}

TEST_CASE("a Const refuses what it cannot hold, a huge shape before its content is read") {
    ir::Operator op("c");
    Tensor huge;
    // The element count, 2^62, still fits in int64_t, but at two or more bytes each the byte size
    // does not.
    huge.shape = {1LL << 31, 1LL << 31};
    CHECK_FAILS_WITH(const_take_tensor(op, huge), ErrorKind::Value, "c Const of shape");
    CHECK(huge.contents_read == 0);

    Tensor many;
    many.type = tensor::DT_INT32;
    many.shape = {2};
    // A list longer than the shape is refused, whereas a shorter one is filled up with its last
    // value.
    many.typed = {1, 2, 3};
    CHECK_FAILS_WITH(const_take_tensor(op, many), ErrorKind::Value, "c Const holds 3 values for 2 elements");

    Tensor complex;
    complex.type = 8;  // DT_COMPLEX64
    complex.shape = {1};
    CHECK_FAILS_WITH(const_take_tensor(op, complex), ErrorKind::Value, "c Const dtype is not supportted: its dtype is tf.complex64, where the NPU reads tf.float32, tf.float16, "
                     "tf.bfloat16, tf.float64, tf.int32, tf.int16, tf.int64 and tf.bool constants alone");
}

TEST_CASE("a string Const warns and stands for one value") {
    ir::Operator op("names");
    Tensor t;
    t.type = tensor::DT_STRING;
    t.shape = {3};
    const_take_tensor(op, t);
    CHECK(t.warned == std::vector<std::string>{"names Const dtype is string"});
    // The shape declares three elements, yet the value is a single 1.0.
    CHECK(op.values() == std::vector<double>{1.0});
}

TEST_CASE("a Const's shape step sizes its declared shape, a scalar when it declares none") {
    ir::Operator op("c");
    CHECK(const_gen_shape(op));
    CHECK(op.shape_ == ir::Shape{});
    CHECK(op.size_ == 2);
    op.shape_ = ir::Shape{2, 3};
    CHECK(const_gen_shape(op));
    // The size is recomputed from the new shape: 2 * 3 elements at two bytes give 12, replacing
    // the scalar's 2.
    CHECK(op.size_ == 12);
    const_prepare_content(op);
    CHECK(op.is_content_prepared_);
    CHECK(op.is_resident_);
}

TEST_CASE("an Identity aliases its input in its compile's chains once the input has a shape") {
    ir::Operator input("x"), identity("id"), lone("lone");
    ir::CompileGraph graph;  // its chains name the operators: it goes first
    identity.type_ = "Identity";  // the kind whose row makes it a view
    identity.set_chain_graph(&graph);
    lone.set_chain_graph(&graph);
    // Linking is done by hand in both directions, since the test uses no graph builder.
    identity.set_input_operators({&input});
    input.set_output_operators({&identity});

    // An input without a shape is not an error: the step returns false, registers nothing, and can
    // be called again once the shape is known, as happens below.
    CHECK_FALSE(ref_skip_gen_shape(identity));
    CHECK_FALSE(graph.is_alias(identity));

    input.shape_ = ir::Shape{1, 8};
    input.size_ = 16;
    CHECK(ref_skip_gen_shape(identity));
    CHECK(graph.alias_chain(identity) == std::vector<ir::Operator*>{&input});
    CHECK(identity.ref_mode.get() == ir::RefMode::ShapeValueRef);
    CHECK(identity.ref_addr_offset == 0);
    // The test never gives the Identity a shape of its own; the one it reports comes from its
    // input.
    CHECK(identity.shape() == ir::Shape{1, 8});

    // Having no input at all is an error, unlike having an input whose shape is still unknown.
    CHECK_FAILS_WITH(ref_skip_gen_shape(lone), ErrorKind::Assertion, "lone has no input to alias");

    // Locals are destroyed in reverse order, identity before input, so both links are cleared
    // first and neither operator is left pointing at a destroyed one.
    identity.set_input_operators({});
    input.set_output_operators({});
}

namespace {

// A node's attribute map as a test states it: key -> (s, i, b, f, list.i).
struct Attrs : NodeAttrs {
    // An entry has every field at once, and those a test does not set read as zero, false or
    // empty.
    struct Entry {
        std::string s;
        int64_t i = 0;
        bool b = false;
        double f = 0;
        std::vector<int64_t> list;
    };
    std::map<std::string, Entry> entries;
    // The map's at throws on a missing key without adding it, and its message need not name the
    // key. The named Key errors expected below therefore have to come from the attribute readers.
    const Entry& at(const char* key) const { return entries.at(key); }
    bool has_attr(const char* key) const override { return entries.count(key) != 0; }
    std::string attr_s(const char* key) const override { return at(key).s; }
    int64_t attr_i(const char* key) const override { return at(key).i; }
    bool attr_b(const char* key) const override { return at(key).b; }
    double attr_f(const char* key) const override { return at(key).f; }
    std::vector<int64_t> attr_list_i(const char* key) const override { return at(key).list; }
};

}  // namespace

TEST_CASE("the attribute readers read the entry's field of their kind; a missing key names it") {
    Attrs a;
    a.entries["padding"].s = "SAME";
    a.entries["axis"].i = -1;
    a.entries["keep_dims"].b = true;
    a.entries["epsilon"].f = 0.001;
    a.entries["strides"].list = {1, 2, 2, 1};
    CHECK(has_node_attr(a, "padding"));
    CHECK_FALSE(has_node_attr(a, "ksize"));
    CHECK(attr_bytes(a, "padding") == "SAME");
    CHECK(attr_int(a, "axis") == -1);
    CHECK(attr_bool(a, "keep_dims"));
    // Exact equality holds because the double is passed through without arithmetic.
    CHECK(attr_float(a, "epsilon") == 0.001);
    CHECK(attr_ints(a, "strides") == std::vector<int64_t>{1, 2, 2, 1});
    // One missing key for each of three value kinds: bytes, an integer and a list. The expected
    // text is the key itself, so a general message would not pass.
    CHECK_FAILS_WITH(attr_bytes(a, "data_format"), ErrorKind::Key, "data_format");
    CHECK_FAILS_WITH(attr_int(a, "ksize"), ErrorKind::Key, "ksize");
    CHECK_FAILS_WITH(attr_ints(a, "dilations"), ErrorKind::Key, "dilations");
}

TEST_CASE("a view's port is its name read as TensorFlow reads an input reference") {
    // Without a colon the port is 0. Digits are read as decimal even after leading zeros, so 007
    // is 7, and a slash belongs to the node's name.
    const std::pair<const char*, int64_t> ports[] = {
        {"split", 0}, {"split:0", 0}, {"split:2", 2}, {"split:007", 7}, {"a/split:12", 12},
    };
    for (const auto& [name, port] : ports) {
        CAPTURE(name);
        CHECK(view_port(name) == port);
    }
    // what Python's int() took and TensorFlow does not: blanks, signs, "_" between digits
    for (const char* name : {"split:", "split:x", "split: 3 ", "split:1_0", "split:+4", "split:-1", "split:1:2", "split:1 2"}) {
        CAPTURE(name);
        // A malformed port is refused rather than taken as port 0, even when nothing follows the
        // colon.
        CHECK_FAILS_WITH(view_port(name), ErrorKind::Value, "is no input reference TensorFlow reads");
    }
}
