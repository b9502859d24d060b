// The drivers' parcel bytes: command words, typed weight blocks back to back, the stamp.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ir/graph_records.hpp"
#include "pipeline/driver_passes/attribute_rules.hpp"
#include "pipeline/driver_passes/compression_refusal.hpp"
#include "pipeline/driver_passes/element_types.hpp"
#include "pipeline/driver_passes/exact_outputs.hpp"
#include "pipeline/driver_passes/parcel_bytes.hpp"
#include "pipeline/driver_passes/type_refusals.hpp"
#include "test_support.hpp"

using namespace npu::driver;

namespace {

using I = std::vector<int64_t>;

// The little-endian bytes of `values`, `width` bytes each, computed one byte at a time.
template <class T>
std::string le_bytes(const std::vector<T>& values, int width) {
    std::string s;
    for (T v : values) {
        const uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(v));
        for (int b = 0; b < width; ++b) s.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
    }
    return s;
}

}  // namespace

TEST_CASE("command words are unsigned 32-bit little-endian") {
    std::string out;
    append_words(out, I{0x70000000, 0x20003}, "op");
    CHECK(out == std::string("\x00\x00\x00\x70\x03\x00\x02\x00", 8));
    CHECK_FAILS_WITH(append_words(out, I{-1}, "op"), npu::ErrorKind::Overflow, "[BUG] command word -1 of op");
    CHECK_FAILS_WITH(append_words(out, I{0x100000000LL}, "op"), npu::ErrorKind::Overflow,
                     "[BUG] command word 4294967296 of op does not fit in 32 bits");
    // 32-bit words as a word buffer keeps them: a negative one is no word either
    const std::vector<int32_t> words{7, -5};
    CHECK_FAILS_WITH(append_words(out, words, "op"), npu::ErrorKind::Overflow, "[BUG] command word -5 of op");
}

TEST_CASE("bulk appends of odd lengths after odd-sized contents") {
    for (size_t n : {0, 1, 3, 7, 1001}) {
        CAPTURE(n);
        std::vector<uint16_t> codes(n);
        std::vector<uint32_t> words(n);
        for (size_t i = 0; i < n; ++i) {
            codes[i] = static_cast<uint16_t>(0x8001u + 257u * i);
            words[i] = 0x80000001u + 0x01020304u * static_cast<uint32_t>(i);
        }
        std::string out("\x55", 1);
        append_le16(out, codes.data(), n);
        CHECK(out == "\x55" + le_bytes(codes, 2));
        append_le32(out, words.data(), n);
        CHECK(out == "\x55" + le_bytes(codes, 2) + le_bytes(words, 4));
    }
}

TEST_CASE("every element type of a view gives the same bytes") {
    const std::vector<uint16_t> u16{1, 0x7FFF, 0, 3, 0x1234};
    const std::vector<int16_t> i16(u16.begin(), u16.end());
    const std::vector<int32_t> i32(u16.begin(), u16.end());
    const I i64(u16.begin(), u16.end());
    const std::string expected = le_bytes(u16, 2);
    for (const CodeSpan& view : {CodeSpan(u16), CodeSpan(i16), CodeSpan(i32), CodeSpan(i64)}) {
        CAPTURE(static_cast<int>(view.type));
        for (const char* format : {"fp16", "int16"}) {
            std::string out;
            CHECK(append_block(out, {"w", 0, format, view}, "const"));
            CHECK(out == expected);
        }
        std::string out;
        append_weight(out, {"w", 0, 16, view});
        CHECK(out == expected);
    }
    const std::vector<int8_t> i8{-128, 127, 0};
    const std::vector<int32_t> i8_wide(i8.begin(), i8.end());
    for (const CodeSpan& view : {CodeSpan(i8), CodeSpan(i8_wide)}) {
        std::string block, item;
        CHECK(append_block(block, {"b", 0, "int8", view}, "const"));
        append_weight(item, {"b", 0, 8, view});
        CHECK(block == std::string("\x80\x7f\x00", 3));
        CHECK(item == block);
    }
}

TEST_CASE("values outside their element's range fail, whatever the view's type") {
    const std::vector<uint16_t> high{1, 0x8000};
    const std::vector<int16_t> negative{2, -1};
    const std::vector<int32_t> wide{0x10000};
    std::string out;
    CHECK_FAILS_WITH(append_block(out, {"h", 0, "int16", high}, "const"), npu::ErrorKind::Overflow,
                     "[BUG] h: 32768 does not fit a signed 16-bit element");
    CHECK_FAILS_WITH(append_block(out, {"n", 0, "fp16", negative}, "const"), npu::ErrorKind::Overflow,
                     "[BUG] n: -1 is no fp16 bit pattern");
    CHECK_FAILS_WITH(append_weight(out, {"w", 0, 16, wide}), npu::ErrorKind::Overflow,
                     "[BUG] constant w: 65536 is no fp16 bit pattern");
    CHECK_FAILS_WITH(append_weight(out, {"b", 0, 8, high}), npu::ErrorKind::Overflow,
                     "[BUG] constant b: 32768 does not fit in 8 bits");
    CHECK_FAILS_WITH(append_table(out, 0, I{0, 256}, "act"), npu::ErrorKind::Overflow,
                     "[BUG] activation table of act: 256 is no byte");
    // the first offender is named
    CHECK_FAILS_WITH(append_block(out, {"f", 0, "int8", I{0, -129, 200}}, "const"), npu::ErrorKind::Overflow,
                     "[BUG] f: -129 does not fit a signed 8-bit element");
}

TEST_CASE("weight items and tables go at their addresses, the gap in zeros") {
    std::string out;
    const std::vector<uint16_t> codes{0xABCD, 0x0102, 0xFFFF};
    append_weight(out, {"a", 0, 8, I{-1, 5, 7}});  // 3 bytes
    append_weight(out, {"b", 5, 16, codes});      // two zero bytes up to 5
    CHECK(out == std::string("\xff\x05\x07\x00\x00\xcd\xab\x02\x01\xff\xff", 11));
    append_weight(out, {"c", 13, 32, codes});  // no element form: only the gap
    CHECK(out.size() == 13);
    append_table(out, 14, I{0, 255}, "t");
    CHECK(out.substr(11) == std::string("\x00\x00\x00\x00\xff", 5));
}

TEST_CASE("content written into memory of its final size is the content a string gets") {
    const std::vector<uint16_t> codes{0xABCD, 0x0102, 0xFFFF};
    auto write = [&](auto& out) {
        append_weight(out, {"a", 0, 8, I{-1, 5, 7}});
        append_weight(out, {"b", 5, 16, codes});
        append_weight(out, {"c", 13, 32, codes});
        append_table(out, 14, I{0, 255}, "t");
    };
    std::string grown;
    write(grown);
    std::string memory(grown.size(), 'x');  // stale bytes: the gaps must be zeroed
    FixedBytes fixed(&memory[0], memory.size());
    write(fixed);
    CHECK(fixed.size() == grown.size());
    CHECK(memory == grown);

    std::string small(4, '\0');
    FixedBytes too_small(&small[0], small.size());
    CHECK_FAILS_WITH(append_weight(too_small, {"b", 5, 16, codes}), npu::ErrorKind::Assertion,
                     "[BUG] content sized at 4 bytes grows to 5");
}

TEST_CASE("codes written in pieces: in order, each at most a piece, an empty view one empty piece") {
    const size_t per_piece = PACK_PIECE_BYTES / 2;
    for (size_t n : {size_t(0), size_t(1), per_piece, per_piece + 1, 3 * per_piece - 1}) {
        CAPTURE(n);
        std::vector<uint16_t> codes(n);
        for (size_t i = 0; i < n; ++i) codes[i] = static_cast<uint16_t>(i * 40503u);
        std::string whole, pieces;
        append_weight(whole, {"w", 6, 16, codes});
        size_t calls = 0;
        write_in_pieces(codes, false, [&](CodeSpan piece, bool first) {
            CHECK(first == (calls++ == 0));
            CHECK(piece.size <= per_piece);
            append_weight(pieces, {"w", first ? 6 : static_cast<int64_t>(pieces.size()), 16, piece});
        });
        CHECK(calls == std::max<size_t>(1, (n + per_piece - 1) / per_piece));
        CHECK(pieces == whole);
    }
}

TEST_CASE("codes written in pieces give their whole pages back once written, and nothing else") {
    // Not a multiple of the page size: the block's first and last pages may be shared.
    const size_t n = 3 * PACK_PIECE_BYTES / 2 + 1001;
    std::vector<uint16_t> codes(n);
    for (size_t i = 0; i < n; ++i) codes[i] = static_cast<uint16_t>(1 + i % 65535);
    const std::vector<uint16_t> copy = codes;
    std::string written;
    write_in_pieces(codes, true, [&](CodeSpan piece, bool) {
        // every piece is still whole when it is written
        const auto* p = static_cast<const uint16_t*>(piece.data);
        CHECK(std::equal(p, p + piece.size, copy.begin() + (p - codes.data())));
        append_weight(written, {"w", static_cast<int64_t>(written.size()), 16, piece});
    });
    std::string expected;
    append_weight(expected, {"w", 0, 16, copy});
    CHECK(written == expected);

    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(codes.data()), end = begin + n * 2;
    // the elements on pages wholly inside the codes read as zeros; those on the pages shared
    // with what lies around them are as they were
    size_t zeroed = 0;
    for (size_t i = 0; i < n; ++i) {
        const uintptr_t at = begin + 2 * i;
        if (at / page * page >= begin && (at / page + 1) * page <= end)
            zeroed += codes[i] == 0;
        else
            CHECK(codes[i] == copy[i]);
    }
    CHECK(zeroed == static_cast<size_t>((end / page - (begin + page - 1) / page) * page / 2));
}

TEST_CASE("weight blocks by format, each at the running offset or the next multiple of 4") {
    std::string out;
    CHECK(append_block(out, {"a", 0, "fp16", I{1, 0xFFFF, 3}}, "const"));
    CHECK(out.size() == 6);
    CHECK(append_block(out, {"b", 8, "int8", I{-1, 2, -3}}, "const"));  // two zero bytes of rounding
    CHECK(out == std::string("\x01\x00\xff\xff\x03\x00\x00\x00\xff\x02\xfd", 11));
    CHECK(append_block(out, {"c", 11, "int16", I{-2}}, "ro"));  // at the running offset
    CHECK(out.size() == 13);
    CHECK_FALSE(append_block(out, {"d", 99, "fp32", I{1}}, "const"));  // no element form: skipped
    CHECK_FAILS_WITH(append_block(out, {"e", 12, "fp16", I{1}}, "const"), npu::ErrorKind::Assertion,
                     "[BUG] e const addr error");
    CHECK_FAILS_WITH(append_block(out, {"f", 20, "fp16", I{1}}, "ro"), npu::ErrorKind::Assertion,
                     "[BUG] f ro addr error");
    CHECK_FAILS_WITH(append_block(out, {"g", 16, "int8", I{128}}, "const"), npu::ErrorKind::Overflow,
                     "does not fit a signed 8-bit element");
    CHECK(out.size() == 13);  // a failed block leaves the content as it was, gap included
    // an odd-length 16-bit buffer after them, rounded up to 16, then an odd int8 block at the running offset
    const std::vector<uint16_t> codes{0x3C00, 0xBC00, 0x0001};
    std::string tail = out;
    CHECK(append_block(tail, {"h", 16, "fp16", codes}, "const"));
    CHECK(append_block(tail, {"i", 22, "int8", I{9}}, "ro"));
    CHECK(tail == out + std::string("\x00\x00\x00\x00\x3c\x00\xbc\x01\x00\x09", 10));
}

TEST_CASE("the packing stamp") {
    CHECK(packing_time(2026, 1, 2, 3, 4, 5) == "(20260102030405)");
}

TEST_CASE("the packing stamp that SOURCE_DATE_EPOCH fixes") {
    CHECK(source_date_time(nullptr).empty());
    CHECK(source_date_time("").empty());
    CHECK(source_date_time("0") == "(19700101000000)");
    CHECK(source_date_time("1700000000") == "(20231114221320)");  // `date -u -d @1700000000`
    for (const char* bad : {"-1", "1.5", " 17", "17x", "99999999999999999999999"})
        CHECK_FAILS_WITH(source_date_time(bad), npu::ErrorKind::Assertion,
                         "must be a whole number of seconds since 1970");
    CHECK(source_date_time("253402300799") == "(99991231235959)");  // the last second of the year 9999
    CHECK_FAILS_WITH(source_date_time("253402300800"), npu::ErrorKind::Assertion, "is past the year 9999");
}

TEST_CASE("refused types name up to three of their nodes; a final Softmax names the logits remedy") {
    using L = std::vector<npu::driver::NodeLinks>;
    const L nodes = {{"x", "Placeholder", {}},
                     {"m/a", "IdentityN", {"x"}},
                     {"m/b", "IdentityN", {"m/a:1"}},
                     {"m/c", "IdentityN", {"m/b"}},
                     {"m/d", "IdentityN", {"m/c", "^x"}},
                     {"m/cast", "Cast", {"m/d"}},
                     {"m/soft", "Softmax", {"m/cast"}},
                     {"out", "Identity", {"m/soft"}},
                     {"out2", "Identity", {"out"}}};
    const std::string remedy = "; a Softmax ends the model: build the classifier to end in logits (Keras: "
                               "classifier_activation=None) and apply the softmax to the outputs on the host";
    CHECK(type_refusal_lines(nodes, {"IdentityN", "Cast", "Softmax"}) ==
          std::vector<std::string>{"[ERROR] IdentityN (4 nodes): m/a, m/b, m/c, ...", "[ERROR] Cast (1 node): m/cast",
                                   "[ERROR] Softmax (1 node): m/soft" + remedy});
    // a Softmax that another operation reads, or a cycle through Identity nodes, ends nothing
    L inner = nodes;
    inner.push_back({"more", "Relu", {"out"}});
    CHECK(type_refusal_lines(inner, {"Softmax"}) == std::vector<std::string>{"[ERROR] Softmax (1 node): m/soft"});
    const L cycle = {{"s", "Softmax", {"i2"}}, {"i1", "Identity", {"s"}}, {"i2", "Identity", {"i1"}}};
    CHECK(type_refusal_lines(cycle, {"Softmax"}) == std::vector<std::string>{"[ERROR] Softmax (1 node): s"});
    CHECK(type_refusal_lines({{"s", "Softmax", {}}}, {"Softmax"}) ==
          std::vector<std::string>{"[ERROR] Softmax (1 node): s" + remedy});
    // a target that compiles softmax heads names no remedy of dropping one
    CHECK(type_refusal_lines(nodes, {"Softmax"}, false) == std::vector<std::string>{"[ERROR] Softmax (1 node): m/soft"});
    // a call of a function the freeze did not inline says so and gives the way round
    const std::vector<std::string> calls =
        type_refusal_lines({{"g/StatefulPartitionedCall", "StatefulPartitionedCall", {}}, {"p", "PartitionedCall", {}}},
                           {"StatefulPartitionedCall", "PartitionedCall"}, false);
    REQUIRE(calls.size() == 2);
    const std::string call = ": the graph holds a call of a function the freeze did not inline";
    CHECK(calls[0].rfind("[ERROR] StatefulPartitionedCall (1 node): g/StatefulPartitionedCall" + call, 0) == 0);
    CHECK(calls[1].rfind("[ERROR] PartitionedCall (1 node): p" + call, 0) == 0);
    CHECK(calls[0].find("one Conv2D per group") != std::string::npos);
    // a node a Keras layer made names the layer: its class and its name scope, the innermost one Keras names so
    CHECK(type_refusal_lines({{"sequential/layer_normalization/moments/StopGradient", "StopGradient", {}},
                              {"m/embedding_2/Less", "Less", {}}, {"m/my_block/conv2d_transpose/x/Less", "Less", {}},
                              {"m/embeddings/Less", "Less", {}}, {"embedding/Less", "Less", {}}},
                             {"StopGradient", "Less"}) ==
          std::vector<std::string>{
              "[ERROR] StopGradient (1 node): sequential/layer_normalization/moments/StopGradient (of the Keras "
              "LayerNormalization layer sequential/layer_normalization)",
              "[ERROR] Less (4 nodes): m/embedding_2/Less (of the Keras Embedding layer m/embedding_2), "
              "m/my_block/conv2d_transpose/x/Less (of the Keras Conv2DTranspose layer m/my_block/conv2d_transpose), "
              "m/embeddings/Less, ..."});
    // a scope of the graph's top level is a name the graph's writer chose, not a Keras layer's
    CHECK(type_refusal_lines({{"attention/softmax", "Softmax", {"x"}}, {"y", "Relu", {"attention/softmax"}}},
                             {"Softmax"}) == std::vector<std::string>{"[ERROR] Softmax (1 node): attention/softmax"});
    // a Tile (Keras' UpSampling2D) names the ConcatV2 and Reshape that compile in its place
    const std::vector<std::string> tiles = type_refusal_lines({{"up/Tile", "Tile", {}}}, {"Tile"});
    REQUIRE(tiles.size() == 1);
    CHECK(tiles[0].rfind("[ERROR] Tile (1 node): up/Tile: write the repeats as ConcatV2 and Reshape", 0) == 0);
    CHECK(tiles[0].find("UpSampling2D") != std::string::npos);
}

namespace {

// An AttrValue's bytes: a string (s, field 2), a flag (b, field 5) or a list of integers
// (list, field 1, holding i, field 3, packed).
std::string attr_string(const std::string& v) { return std::string("\x12") + static_cast<char>(v.size()) + v; }
std::string attr_flag(bool b) { return std::string("\x28") + static_cast<char>(b ? 1 : 0); }
std::string attr_ints(const std::vector<uint8_t>& v) {
    std::string packed(v.begin(), v.end());
    std::string list = std::string("\x1a") + static_cast<char>(packed.size()) + packed;
    return std::string("\x0a") + static_cast<char>(list.size()) + list;
}

}  // namespace

TEST_CASE("an attribute value its operator does not compute is refused naming the node, attribute and value") {
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    CHECK(attribute_text(attr_string("NCHW")) == "\"NCHW\"");
    CHECK(attribute_text(attr_flag(true)) == "true");
    CHECK(attribute_text(attr_ints({1, 2, 2, 1})) == "[1, 2, 2, 1]");
    CHECK(!attribute_refusal("c", "Conv2D", Attrs{{"data_format", attr_string("NHWC")}, {"padding", attr_string("SAME")}}));
    CHECK(*attribute_refusal("c", "Conv2D", Attrs{{"data_format", attr_string("NCHW")}}) ==
          "[ERROR] c data format error: its attribute data_format is \"NCHW\", where the NPU computes \"NHWC\" alone");
    CHECK(*attribute_refusal("m", "MatMul", Attrs{{"transpose_a", attr_flag(false)}, {"transpose_b", attr_flag(true)}}) ==
          "[ERROR] m MatMul with transpose_b is not supported: its attribute transpose_b is true, where the NPU "
          "computes false alone");
    CHECK(*attribute_refusal("p", "MaxPool", Attrs{{"padding", attr_string("EXPLICIT")}}) ==
          "[ERROR] p Pool padding not supported: its attribute padding is \"EXPLICIT\", where the NPU computes "
          "\"SAME\" or \"VALID\" alone");
    // the last of an attribute written twice holds; a type without rules takes anything
    CHECK(!attribute_refusal("b", "BiasAdd", Attrs{{"data_format", attr_string("NCHW")}, {"data_format", attr_string("NHWC")}}));
    CHECK(!attribute_refusal("r", "Relu", Attrs{{"data_format", attr_string("NCHW")}}));
    // every restricted attribute is in the account of the attributes, once
    for (const AttributeRule& r : attribute_rules()) {
        int uses = 0;
        for (const AttributeUse& u : attribute_uses())
            uses += std::string(u.type) == r.type && std::string(u.attribute) == r.attribute;
        CHECK_MESSAGE(uses == 1, r.type, " ", r.attribute);
    }
}

TEST_CASE("a window's batch and channel entries are computed at 1 alone; other entries pass") {
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    CHECK(!attribute_refusal("p", "MaxPool", Attrs{{"ksize", attr_ints({1, 3, 2, 1})}, {"strides", attr_ints({1, 3, 2, 1})}}));
    CHECK(*attribute_refusal("p", "MaxPool", Attrs{{"ksize", attr_ints({1, 1, 1, 2})}}) ==
          "[ERROR] p Pool window across the batch or the channels is not supported: its attribute ksize is "
          "[1, 1, 1, 2], where the NPU computes 1 in its batch and channel entries alone");
    CHECK(*attribute_refusal("a", "AvgPool", Attrs{{"strides", attr_ints({2, 1, 1, 1})}}) ==
          "[ERROR] a Pool stride across the batch or the channels is not supported: its attribute strides is "
          "[2, 1, 1, 1], where the NPU computes 1 in its batch and channel entries alone");
    CHECK(attribute_refusal("c", "Conv2D", Attrs{{"dilations", attr_ints({1, 2, 2, 3})}})->find("dilations is [1, 2, 2, 3]") !=
          std::string::npos);
    CHECK(attribute_refusal("d", "DepthwiseConv2dNative", Attrs{{"strides", attr_ints({1, 1, 1, 4})}}));
    // a channels-first format is refused by its own rule first
    CHECK(attribute_refusal("c", "Conv2D", Attrs{{"data_format", attr_string("NCHW")}, {"strides", attr_ints({1, 1, 1, 2})}})
              ->find("data_format") != std::string::npos);
    CHECK(attribute_text(std::string("0", 2)) == "tf.int32");
    for (const EntryRule& r : entry_rules()) {
        int uses = 0;
        for (const AttributeUse& u : attribute_uses())
            uses += std::string(u.type) == r.type && std::string(u.attribute) == r.attribute;
        CHECK_MESSAGE(uses == 1, r.type, " ", r.attribute);
    }
    // the nodes of every type a rule names are read; of the others none
    for (const AttributeRule& r : attribute_rules()) CHECK(restricted_type(r.type));
    for (const EntryRule& r : entry_rules()) CHECK(restricted_type(r.type));
    CHECK(!restricted_type("Relu"));
    CHECK(!restricted_type("Const"));
}

namespace {

std::string attr_type(int dtype) { return std::string("0") + static_cast<char>(dtype); }

// A node of a graph: its inputs held by the list the test keeps beside it.
struct Graph {
    Graph() { inputs.reserve(16); }
    std::vector<npu::NodeInputs> inputs;
    std::vector<TypedNode> nodes;
    Graph& add(const std::string& name, const std::string& op, std::vector<std::string> in, const char* key, int dtype) {
        inputs.emplace_back(std::move(in));
        nodes.push_back({name, op, &inputs.back(), {{key, attr_type(dtype)}}});
        return *this;
    }
    // a further type attribute of the node added last
    Graph& also(const char* key, int dtype) {
        nodes.back().attrs.emplace_back(key, attr_type(dtype));
        return *this;
    }
};

}  // namespace

TEST_CASE("run-time data of an integer type are refused at the first node that computes them") {
    constexpr int F32 = 1, I32 = 3, I64 = 9, HALF = 19;
    Graph div;
    div.add("x", "Placeholder", {}, "dtype", I32).add("id", "Identity", {"x"}, "T", I32);
    div.add("three", "Const", {}, "dtype", I32).add("q", "Div", {"id", "three"}, "T", I32);
    CHECK(*run_time_type_refusal(div.nodes) ==
          "[ERROR] q Div of run-time data: its attribute T is tf.int32, where the NPU computes tf.float32, tf.float16, "
          "tf.bfloat16, tf.float64 or tf.bool data (as fp16) alone");
    // integers computed while compiling pass: the shape of run-time data and its arithmetic
    Graph shape;
    shape.add("x", "Placeholder", {}, "dtype", HALF).add("s", "Shape", {"x"}, "T", HALF);
    shape.add("two", "Const", {}, "dtype", I32).add("h", "Div", {"s", "two"}, "T", I32);
    shape.add("r", "Reshape", {"x", "h"}, "T", HALF);
    CHECK(!run_time_type_refusal(shape.nodes));
    // a Placeholder read by Identity nodes alone is named itself; a control input carries no data
    Graph alone;
    alone.add("x", "Placeholder", {}, "dtype", I64).add("o", "Identity", {"x"}, "T", I64);
    CHECK(*run_time_type_refusal(alone.nodes) ==
          "[ERROR] x Placeholder of run-time data: its dtype is tf.int64, where the NPU computes tf.float32, tf.float16, "
          "tf.bfloat16, tf.float64 or tf.bool data (as fp16) alone; feed the input as tf.float32");
    Graph control;
    control.add("x", "Placeholder", {}, "dtype", F32).add("c", "Const", {}, "dtype", I32);
    control.add("n", "Neg", {"c", "^x"}, "T", I32);
    CHECK(!run_time_type_refusal(control.nodes));
    // out of graph order too
    Graph late;
    late.add("m", "Mul", {"x", "x"}, "T", I32).add("x", "Placeholder", {}, "dtype", I32);
    CHECK(run_time_type_refusal(late.nodes)->rfind("[ERROR] m Mul", 0) == 0);
    CHECK(dtype_name(9) == "tf.int64");
    CHECK(dtype_name(99) == "type 99");
    CHECK((computed_type(F32) && computed_type(HALF) && !computed_type(I32)));
}

TEST_CASE("run-time integers in a loop are refused at its Enter, naming every loop node of such data") {
    constexpr int F32 = 1, I32 = 3, U8 = 4, I8 = 6;
    Graph loop;  // a uint8 loop variable beside a float one and a counter known while compiling
    loop.add("x", "Placeholder", {}, "dtype", U8).add("f", "Placeholder", {}, "dtype", F32);
    loop.add("i0", "Const", {}, "dtype", I32).add("w/Enter", "Enter", {"i0"}, "T", I32);
    loop.add("w/Enter_1", "Enter", {"x"}, "T", U8).add("w/Enter_2", "Enter", {"f"}, "T", F32);
    loop.add("w/Merge_1", "Merge", {"w/Enter_1", "w/NextIteration_1"}, "T", U8);
    loop.add("w/Merge_2", "Merge", {"w/Enter_2", "w/NextIteration_2"}, "T", F32);
    loop.add("w/Switch_1", "Switch", {"w/Merge_1", "w/Less"}, "T", U8);
    loop.add("w/NextIteration_1", "NextIteration", {"w/Switch_1:1"}, "T", U8);
    loop.add("w/Exit_1", "Exit", {"w/Switch_1"}, "T", U8);
    CHECK(*run_time_type_refusal(loop.nodes) ==
          "[ERROR] w/Enter_1 Enter of run-time data: its attribute T is tf.uint8, where the NPU computes tf.float32, "
          "tf.float16, tf.bfloat16, tf.float64 or tf.bool data (as fp16) alone; the loop and conditional nodes of such "
          "data are refused with it: w/Merge_1 Merge (T tf.uint8), w/Switch_1 Switch (T tf.uint8), w/NextIteration_1 "
          "NextIteration (T tf.uint8), w/Exit_1 Exit (T tf.uint8)");
    // a conditional's Switch first: its Merge with it, and nothing more where it is alone
    Graph cond;
    cond.add("x", "Placeholder", {}, "dtype", I8).add("p", "Placeholder", {}, "dtype", 10);
    cond.add("s", "Switch", {"x", "p"}, "T", I8).add("m", "Merge", {"s", "s:1"}, "T", I8);
    CHECK(run_time_type_refusal(cond.nodes)->rfind("[ERROR] s Switch of run-time data: its attribute T is tf.int8",
                                                   0) == 0);
    CHECK(run_time_type_refusal(cond.nodes)->find("refused with it: m Merge (T tf.int8)") != std::string::npos);
    Graph single;
    single.add("x", "Placeholder", {}, "dtype", I8).add("e", "Exit", {"x"}, "T", I8);
    CHECK(run_time_type_refusal(single.nodes)->find("refused with it") == std::string::npos);
}

TEST_CASE("an integer output known while compiling is refused where fp16 does not hold one of its values") {
    constexpr int F32 = 1, I32 = 3, U8 = 4, I64 = 9, HALF = 19;
    // every integer to 2048, and beyond it the multiples of growing powers of two, pass
    CHECK(!inexact_output_refusal("c", "Const", I32, {0, -2048, 2048, 4096, 65504, -6}));
    CHECK(!inexact_output_refusal("c", "Const", F32, {3001.5, 1e9}));  // a real output: fp16 by the NPU's precision
    CHECK(*inexact_output_refusal("c", "Const", I32, {5, 3001, 70001}) ==
          "[ERROR] c Const: an output of tf.int32 values known while compiling, [5, 3001, 70001], which the NPU writes "
          "as fp16 numbers, where 3001 is none (fp16 holds each integer to 2048, and beyond it fewer): its values do "
          "not hang on the model's inputs; take them from the model itself rather than from the image's outputs");
    CHECK(inexact_output_refusal("s", "Shape", I64, {1, 2049})->find("tf.int64 values known while compiling, [1, 2049]") !=
          std::string::npos);
    CHECK(inexact_output_refusal("c", "Const", U8, {65536})->find("where 65536 is none") != std::string::npos);
    const std::vector<double> many = {2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047, 2048, 2049};
    CHECK(inexact_output_refusal("c", "Const", I32, many)->find("2047, ...] (10 values), which") != std::string::npos);
    // the output's type: a source's dtype, a Shape's out_type, a Cast's DstT, else T
    const auto type = [](int t) { return std::string("0") + static_cast<char>(t); };
    CHECK(*output_element_type("Const", {{"dtype", type(I32)}}) == I32);
    CHECK(*output_element_type("Shape", {{"T", type(F32)}, {"out_type", type(I64)}}) == I64);
    CHECK(*output_element_type("Cast", {{"SrcT", type(F32)}, {"DstT", type(I32)}}) == I32);
    CHECK(*output_element_type("Mul", {{"T", type(HALF)}}) == HALF);
    CHECK(!output_element_type("Shape", {{"T", type(F32)}}));
    CHECK((integer_type(I32) && integer_type(U8) && !integer_type(F32) && !integer_type(10)));
}

TEST_CASE("a node could be refused for its element type when it reads data or is an input, and names an integer type") {
    using npu::graphdef::data_type_bit;
    constexpr int F32 = 1, I32 = 3, BOOL = 10, HALF = 19;
    CHECK(type_refusal_candidate("Mul", true, data_type_bit(I32)));
    CHECK(type_refusal_candidate("Placeholder", false, data_type_bit(I32)));
    CHECK(type_refusal_candidate("Cast", true, data_type_bit(F32) | data_type_bit(I32)));
    CHECK(type_refusal_candidate("ListDiff", false, 0));  // whatever its types
    CHECK(type_refusal_candidate("Mul", true, data_type_bit(400)));  // a number TensorFlow may add
    // a source's values are known while compiling; real and truth types are computed
    CHECK(!type_refusal_candidate("Const", false, data_type_bit(I32)));
    CHECK(!type_refusal_candidate("Mul", true, data_type_bit(F32) | data_type_bit(HALF) | data_type_bit(BOOL)));
    CHECK(!type_refusal_candidate("Relu", true, 0));
}

TEST_CASE("a Cast of run-time data is named with both its types where either is one the NPU does not compute") {
    constexpr int F32 = 1, I32 = 3, I64 = 9, BOOL = 10;
    Graph to_int;
    to_int.add("x", "Placeholder", {}, "dtype", F32).add("c", "Cast", {"x"}, "SrcT", F32).also("DstT", I32);
    CHECK(*run_time_type_refusal(to_int.nodes) ==
          "[ERROR] c Cast of run-time data: its attributes SrcT tf.float32 and DstT tf.int32, where the NPU computes "
          "tf.float32, tf.float16, tf.bfloat16, tf.float64 or tf.bool data (as fp16) alone");
    // a model input of integers made float: the input is named, in TensorFlow's spelling,
    // with the way round (through an Identity too)
    constexpr int U8 = 4;
    for (int type : {I64, U8}) {
        Graph from_int;
        from_int.add("x", "Placeholder", {}, "dtype", type).add("i", "Identity", {"x"}, "T", type);
        from_int.add("c", "Cast", {"i"}, "SrcT", type).also("DstT", F32);
        CHECK(*run_time_type_refusal(from_int.nodes) ==
              "[ERROR] x Placeholder of run-time data: its dtype is " + std::string(type == U8 ? "tf.uint8" : "tf.int64") +
                  ", which Cast 'c' converts to tf.float32, where the NPU computes tf.float32, tf.float16, tf.bfloat16, "
                  "tf.float64 or tf.bool data (as fp16) alone; feed the input as tf.float32 and leave the Cast out of "
                  "the model");
    }
    // a handle (a TensorList's variant) is no element type
    constexpr int VARIANT = 21;
    Graph handle;
    handle.add("x", "Placeholder", {}, "dtype", F32).add("e", "Enter", {"x"}, "T", VARIANT);
    CHECK(!run_time_type_refusal(handle.nodes));
    CHECK(!type_refusal_candidate("Enter", true, npu::graphdef::data_type_bit(VARIANT)));
    // ... but a Cast into integers is the Cast's refusal
    Graph int_to_int;
    int_to_int.add("x", "Placeholder", {}, "dtype", I32).add("c", "Cast", {"x"}, "SrcT", I32).also("DstT", I64);
    CHECK(run_time_type_refusal(int_to_int.nodes)->rfind("[ERROR] c Cast of run-time data: its attributes SrcT "
                                                         "tf.int32 and DstT tf.int64,", 0) == 0);
    // between types the NPU computes, and of values known while compiling, the driver lets it pass
    Graph truth;
    truth.add("x", "Placeholder", {}, "dtype", F32).add("l", "Less", {"x", "x"}, "T", F32);
    truth.add("c", "Cast", {"l"}, "SrcT", BOOL).also("DstT", F32);
    CHECK(!run_time_type_refusal(truth.nodes));
    Graph known;
    known.add("x", "Placeholder", {}, "dtype", F32).add("s", "Shape", {"x"}, "T", F32);
    known.add("c", "Cast", {"s"}, "SrcT", I32).also("DstT", F32).add("m", "Mul", {"x", "c"}, "T", F32);
    CHECK(!run_time_type_refusal(known.nodes));
    // a TensorArray's size is known while compiling, whatever was written to the array
    Graph size;
    size.add("x", "Placeholder", {}, "dtype", F32).add("n", "Const", {}, "dtype", I32);
    size.add("a", "TensorArrayV3", {"n"}, "dtype", F32).add("i", "Const", {}, "dtype", I32);
    size.add("w", "TensorArrayScatterV3", {"a", "i", "x", "a:1"}, "T", F32);
    size.add("s", "TensorArraySizeV3", {"a", "w"}, "dtype", F32);
    size.add("c", "Cast", {"s"}, "SrcT", I32).also("DstT", F32);
    CHECK(!run_time_type_refusal(size.nodes));
}

TEST_CASE("a ListDiff of run-time data is refused for the shape its values decide, of any element type") {
    constexpr int F32 = 1, I32 = 3, I64 = 9;
    Graph floats;
    floats.add("x", "Placeholder", {}, "dtype", F32).add("y", "Const", {}, "dtype", F32);
    floats.add("d", "ListDiff", {"x", "y"}, "T", F32).also("out_idx", I64);
    CHECK(*run_time_type_refusal(floats.nodes) ==
          "[ERROR] d ListDiff of run-time data: the length of its outputs hangs on the values it reads when the model "
          "runs, where the NPU computes tensors whose shapes are known while compiling alone (its attributes T "
          "tf.float32 and out_idx tf.int64)");
    // of a shape's numbers it is computed while compiling
    Graph known;
    known.add("x", "Placeholder", {}, "dtype", F32).add("s", "Shape", {"x"}, "T", F32);
    known.add("y", "Const", {}, "dtype", I32).add("d", "ListDiff", {"s", "y"}, "T", I32).also("out_idx", I32);
    CHECK(!run_time_type_refusal(known.nodes));
}

TEST_CASE("run-time data in TensorArrays of an integer type are refused naming each array and operation with its type") {
    constexpr int F32 = 1, I32 = 3;
    // two arrays: one unstacked from the input and read, one written and gathered
    Graph arrays;
    arrays.add("n", "Const", {}, "dtype", I32).add("x", "Placeholder", {}, "dtype", I32);
    arrays.add("rows", "TensorArrayV3", {"n"}, "dtype", I32).add("out", "TensorArrayV3", {"n"}, "dtype", I32);
    arrays.add("i", "Const", {}, "dtype", I32);
    arrays.add("scatter", "TensorArrayScatterV3", {"rows", "i", "x", "rows:1"}, "T", I32);
    arrays.add("read", "TensorArrayReadV3", {"rows", "i", "scatter"}, "dtype", I32);
    arrays.add("write", "TensorArrayWriteV3", {"out", "i", "read", "out:1"}, "T", I32);
    arrays.add("gather", "TensorArrayGatherV3", {"out", "i", "write"}, "dtype", I32);
    CHECK(*run_time_type_refusal(arrays.nodes) ==
          "[ERROR] rows TensorArrayV3 holds run-time data: its attribute dtype is tf.int32, where the NPU computes "
          "tf.float32, tf.float16, tf.bfloat16, tf.float64 or tf.bool data (as fp16) alone; the TensorArray nodes of "
          "such elements are refused with it: out TensorArrayV3 (dtype tf.int32), scatter TensorArrayScatterV3 (T "
          "tf.int32), read TensorArrayReadV3 (dtype tf.int32), write TensorArrayWriteV3 (T tf.int32), gather "
          "TensorArrayGatherV3 (dtype tf.int32)");
    // an array of floats passes; an integer node that is no TensorArray operation is named itself
    Graph floats;
    floats.add("n", "Const", {}, "dtype", I32).add("x", "Placeholder", {}, "dtype", F32);
    floats.add("rows", "TensorArrayV3", {"n"}, "dtype", F32).add("i", "Const", {}, "dtype", I32);
    floats.add("scatter", "TensorArrayScatterV3", {"rows", "i", "x", "rows:1"}, "T", F32);
    CHECK(!run_time_type_refusal(floats.nodes));
    floats.add("y", "Placeholder", {}, "dtype", I32).add("neg", "Neg", {"y"}, "T", I32);
    CHECK(run_time_type_refusal(floats.nodes)->rfind("[ERROR] neg Neg of run-time data", 0) == 0);
}

TEST_CASE("a weight-compression switch that is on is refused naming it; a switch the context could not read refuses") {
    npu::lower::WeightSettings off;
    CHECK_NOTHROW(refuse_weight_compression(off, "v120"));
    npu::lower::WeightSettings matmul;
    matmul.compress_matmul = true;
    CHECK_FAILS_WITH(refuse_weight_compression(matmul, "v120"), npu::ErrorKind::Assertion,
                     "[ERROR] setting COMPRESS_ENABLE compresses the matrix multiplies' weights and the arithmetic's "
                     "rows of ones, but no command of a v120 image decompresses a weight stream (its commands would "
                     "read the mask words as weights): compile without COMPRESS_ENABLE");
    npu::lower::WeightSettings conv;
    conv.compress_conv2d = true;
    CHECK_FAILS_WITH(refuse_weight_compression(conv, "d180"), npu::ErrorKind::Assertion,
                     "[ERROR] setting CONV2D_COMPRESS_ENABLE compresses the convolutions' filters, but no command of a "
                     "d180 image decompresses a weight stream");
    npu::lower::WeightSettings unread;
    unread.compress_matmul =
        npu::lower::Checked<bool>::refused(std::make_exception_ptr(npu::Error(npu::ErrorKind::Value, "no switch")));
    CHECK_FAILS_WITH(refuse_weight_compression(unread, "v120"), npu::ErrorKind::Value, "no switch");
}
