// One weight or constant read by several readers: each reader asks for the key of the stream
// it reads (what the stream holds and its layout), readers of one key share one stream, a
// reader of another key gets its own, and the pack step's check refuses a command that would
// read a stream of another key, where none lies, or past a stream's end: a read its reader
// recorded, and a read its command words make (commands written here by hand).
#include <cstdio>
#include <string>
#include <vector>

#include "commands/instr_gen/command_chain.hpp"
#include "commands/instr_gen/field_table.hpp"
#include "commands/instr_gen/op_words.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "common/address_spaces.hpp"
#include "common/fp16.hpp"
#include "ir/compile_graph.hpp"
#include "ir/operator.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/weight_request.hpp"
#include "pipeline/passes/passes.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::lower;

namespace {

const int64_t WEIGHT = space_base("WEIGHT");

CompileContext plain_context() {
    CompileContext c;
    Settings s;
    s.mac = {4, 4, 4};
    c.lowering = s;
    return c;
}

// A convolution `conv` over a 1x1 filter `w` [1, 1, 4, 4] with the bias `b` [4] laid into its
// stream, and `reader` reading `b` (and in the second test `w`) as it lies.
struct Shared {
    ir::CompileGraph g;
    ir::Operator& w = g.make<ir::Operator>("w");
    ir::Operator& b = g.make<ir::Operator>("b");
    ir::Operator& conv = g.make<ir::Operator>("conv");
    ir::Operator& reader = g.make<ir::Operator>("mul");
    ValueWeights store;
    CompileContext context = plain_context();

    Shared() {
        w.uid = 1;
        b.uid = 2;
        std::vector<float> filter(16);
        for (size_t i = 0; i < filter.size(); ++i) filter[i] = 0.25f * static_cast<float>(i);
        w.shape_ = Shape{1, 1, 4, 4};
        ir::write_value(w, ir::Bulk(filter));
        b.shape_ = Shape{4};
        ir::write_value(b, ir::Bulk(std::vector<float>{0.5f, -1.0f, 2.0f, 3.0f}));
        for (ir::Operator* c : {&w, &b}) {
            c->io_type_ = ir::IoRole::Const;
            c->is_content_prepared_ = true;
        }
        ir::CompileGraph::link(w, conv);
        ir::CompileGraph::link(b, conv);
        ir::CompileGraph::link(b, reader);
    }
    StreamUse lay_out_conv() {
        WeightLayout l{&conv, &w, &b, "Conv2D", {}, false};
        l.request.kind = WeightKind::Conv2d;
        l.request.shape = {1, 1, 4, 4};
        l.request.order = WeightOrder::HWIO;
        return lay_out_weight(l, store, context);
    }
    // The streams placed one after another in WEIGHT, as the memory plan places them.
    void place() {
        int64_t at = 0;
        for (ir::Operator* c : {&w, &b}) {
            c->data_addr = c->size_ > 0 ? at : -1;
            at += (c->size_ + 3) / 4 * 4;
        }
        for (ir::Operator* r : {&conv, &reader}) {
            r->ro_type = "const";
            if (r->ro_size > 0) {
                r->ro_addr = at;
                at += (r->ro_size + 3) / 4 * 4;
            }
        }
    }
    std::vector<ir::Operator*> ops() { return {&w, &b, &conv, &reader}; }
};

std::vector<double> codes_of(const std::vector<float>& values) {
    std::vector<double> out;
    for (float v : values) out.push_back(fp16::from_float(v));
    return out;
}

}  // namespace

TEST_CASE("a bias laid into a filter's stream and read as it lies keeps a stream of its own, in either order") {
    for (const bool conv_first : {true, false}) {
        CAPTURE(conv_first);
        Shared s;
        if (conv_first) {
            CHECK(s.lay_out_conv() == StreamUse::LaysOut);
            CHECK(s.b.size_ == 0);  // emptied into the filter's stream, until a reader asks for it
            CHECK(claim_values(s.reader, s.b, s.store) == StreamUse::LaysOut);
        } else {
            CHECK(claim_values(s.reader, s.b, s.store) == StreamUse::LaysOut);
            CHECK(s.lay_out_conv() == StreamUse::LaysOut);
        }
        // The bias's own stream holds its values; the filter's holds the filter with the bias.
        REQUIRE(s.b.size_ == 8);
        REQUIRE(s.b.hard_slot().get());
        CHECK(s.b.hard_slot()->doubles() == codes_of({0.5f, -1.0f, 2.0f, 3.0f}));
        CHECK(s.w.weights_stream_ == stream_key("Conv2D", {1, 1, 4, 4}, &s.b));
        CHECK(asked_key(s.conv, s.w) == held_key(s.w, s.w.weights_stream_));
        CHECK(asked_key(s.reader, s.b) == held_key(s.b, values_layout()));
        CHECK_FALSE(s.store.has_own_stream(s.reader));
        // A second reader of the values shares the bias's stream.
        ir::Operator& again = s.g.make<ir::Operator>("add");
        CHECK(claim_values(again, s.b, s.store) == StreamUse::Shares);

        s.place();
        CHECK(stream_address(s.store, s.conv, s.w) == WEIGHT);
        CHECK(read_stream(s.store, s.reader, s.b, 8) == (WEIGHT | s.b.data_addr));
        CHECK_NOTHROW(passes::check_stream_reads(s.ops()));
    }
}

TEST_CASE("the pack step refuses a read of another key, where no stream lies, or past a stream's end") {
    Shared s;
    s.lay_out_conv();
    claim_values(s.reader, s.b, s.store);
    s.place();
    stream_address(s.store, s.conv, s.w);
    const StreamKey values_of_b = held_key(s.b, values_layout());
    SUBCASE("another key: the operand read where the filter's stream lies, as an emptied bias made it read") {
        s.reader.stream_reads_.push_back({WEIGHT | s.w.data_addr, 8, values_of_b});
        CHECK_FAILS_WITH(passes::check_stream_reads(s.ops()), ErrorKind::Assertion,
                         "[BUG] mul reads the stream " + values_of_b.text() + " at 0x60000000, where w's stream " +
                             held_key(s.w, s.w.weights_stream_).text() + " lies");
    }
    SUBCASE("no stream: past the last stream of the weights") {
        s.reader.stream_reads_.push_back({WEIGHT | 0x1000, 8, values_of_b});
        CHECK_FAILS_WITH(passes::check_stream_reads(s.ops()), ErrorKind::Assertion,
                         "[BUG] mul reads the stream " + values_of_b.text() + " at 0x60001000, where no weight stream lies");
    }
    SUBCASE("past the end of the stream of its key") {
        read_stream(s.store, s.reader, s.b, 16);
        CHECK_FAILS_WITH(passes::check_stream_reads(s.ops()), ErrorKind::Assertion, "past its end");
    }
    SUBCASE("every read of its own key: nothing refused") {
        read_stream(s.store, s.reader, s.b, 8);
        CHECK_NOTHROW(passes::check_stream_reads(s.ops()));
    }
}

TEST_CASE("a weight whose values a reader reads as they lie: a layout of it is the layout reader's own copy") {
    Shared s;
    ir::CompileGraph::link(s.w, s.reader);
    CHECK(claim_values(s.reader, s.w, s.store) == StreamUse::LaysOut);
    CHECK(s.lay_out_conv() == StreamUse::OwnCopy);
    // The constant's stream stays its values; the convolution reads its copy in its read-only data.
    REQUIRE(s.w.hard_slot().get());
    CHECK(s.w.hard_slot()->count() == 16);
    CHECK(s.w.weights_stream_.empty());
    REQUIRE(s.store.has_own_stream(s.conv));
    REQUIRE(s.conv.own_streams_.size() == 1);
    CHECK(s.conv.own_streams_[0].key == asked_key(s.conv, s.w));
    s.place();
    CHECK(stream_address(s.store, s.conv, s.w) == (WEIGHT | s.conv.ro_addr));
    read_stream(s.store, s.reader, s.w);
    CHECK_NOTHROW(passes::check_stream_reads(s.ops()));

    SUBCASE("and the other way round: a values reader after the layout reads a copy of the values before") {
        Shared t;
        ir::CompileGraph::link(t.w, t.reader);
        CHECK(t.lay_out_conv() == StreamUse::LaysOut);
        CHECK(claim_values(t.reader, t.w, t.store) == StreamUse::OwnCopy);
        REQUIRE(t.reader.value_state.ro_hard_value().get());
        std::vector<float> filter(16);
        for (size_t i = 0; i < filter.size(); ++i) filter[i] = 0.25f * static_cast<float>(i);
        CHECK(t.reader.value_state.ro_hard_value()->doubles() == codes_of(filter));
        t.place();
        CHECK(read_stream(t.store, t.reader, t.w) == (WEIGHT | t.reader.ro_addr));
        CHECK_NOTHROW(passes::check_stream_reads(t.ops()));
    }
}

TEST_CASE("a layout a reader builds from a constant: readers alike share it, any other reads its own") {
    ir::CompileGraph g;
    ir::Operator& slopes = g.make<ir::Operator>("slopes");
    ir::write_value(slopes, ir::Bulk(std::vector<float>{0.25f, 0.5f}));
    ir::Operator& first = g.make<ir::Operator>("first");
    ir::Operator& alike = g.make<ir::Operator>("alike");
    ir::Operator& other = g.make<ir::Operator>("other");
    ir::Operator& values = g.make<ir::Operator>("values");
    const std::string ns = "PReLU slopes [1, 4, 4, 2] NS", same = "PReLU slopes [1, 2, 4, 4] SAME";
    ValueWeights store;
    CHECK(claim_built(first, slopes, ns, store) == StreamUse::LaysOut);
    CHECK(claim_built(alike, slopes, ns, store) == StreamUse::Shares);
    CHECK(claim_built(other, slopes, same, store) == StreamUse::OwnCopy);
    CHECK(asked_key(other, slopes) == held_key(slopes, same));
    // The first layout kept the values it had: a reader of them as they lie copies those.
    ir::write_value(slopes, ir::Bulk(std::vector<float>{9.0f, 9.0f, 9.0f, 9.0f}));
    CHECK(claim_values(values, slopes, store) == StreamUse::OwnCopy);
    REQUIRE(values.own_streams_.size() == 1);
    CHECK(values.own_streams_[0].key == held_key(slopes, values_layout()));
    CHECK(values.own_streams_[0].bytes == 4);
    CHECK(values.value_state.ro_value().get()->doubles() == std::vector<double>{0.25, 0.5});
    // Claimed for its values first, a constant's built layouts are every reader's own.
    ir::Operator& claimed = g.make<ir::Operator>("claimed");
    ir::write_value(claimed, ir::Bulk(std::vector<float>{1.0f}));
    CHECK(claim_values(values, claimed, store) == StreamUse::LaysOut);
    CHECK(claim_built(first, claimed, ns, store) == StreamUse::OwnCopy);
}

namespace {

using instr::pack;

std::string hex_of(int64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// A copy of `count` fp16 elements from `addr`: one pixel of `count` channels.
std::vector<uint32_t> copy_words(int64_t addr, int64_t count) {
    using instr::tables::COPY;
    std::vector<uint32_t> w(instr::op::INS_NUM, 0);
    pack(w.data(), NPU_FIELD(COPY, "op_type"), instr::op::TYPE_ID);
    pack(w.data(), NPU_FIELD(COPY, "next_cmd_addr"), instr::chain::END_MARKER);
    pack(w.data(), NPU_FIELD(COPY, "data_addr"), addr);
    pack(w.data(), NPU_FIELD(COPY, "out_addr"), space_base("DATA_OUT"));
    pack(w.data(), NPU_FIELD(COPY, "proc_type"), instr::op::COPY_PROC);
    pack(w.data(), NPU_FIELD(COPY, "height"), 1);
    pack(w.data(), NPU_FIELD(COPY, "width"), 1);
    pack(w.data(), NPU_FIELD(COPY, "channel"), count);
    pack(w.data(), NPU_FIELD(COPY, "in_wc_stride"), count);
    pack(w.data(), NPU_FIELD(COPY, "in_c_stride"), count);
    pack(w.data(), NPU_FIELD(COPY, "out_wc_stride"), count);
    pack(w.data(), NPU_FIELD(COPY, "out_c_stride"), count);
    return w;
}

// A 1x1 convolution of `in` to 4 channels over 2 x 2 pixels in DATA, its stream at `weight_addr`
// with the bias behind the filter: (in x 4 + 4) 16-bit elements.
std::vector<uint32_t> conv_words(int64_t weight_addr, int64_t in) {
    using instr::tables::CONV2D;
    std::vector<uint32_t> w(12, 0);
    pack(w.data(), NPU_FIELD(CONV2D, "op_type"), 65);
    pack(w.data(), NPU_FIELD(CONV2D, "next_cmd_addr"), instr::chain::END_MARKER);
    pack(w.data(), NPU_FIELD(CONV2D, "data_addr"), space_base("DATA"));
    pack(w.data(), NPU_FIELD(CONV2D, "weight_addr"), weight_addr);
    pack(w.data(), NPU_FIELD(CONV2D, "out_addr"), space_base("DATA") + 0x100);
    pack(w.data(), NPU_FIELD(CONV2D, "in_channel"), in);
    pack(w.data(), NPU_FIELD(CONV2D, "out_channel"), 4);
    pack(w.data(), NPU_FIELD(CONV2D, "w_row_loop_num"), 1);
    pack(w.data(), NPU_FIELD(CONV2D, "w_col_loop_num"), 1);
    pack(w.data(), NPU_FIELD(CONV2D, "w_last_row"), in);
    pack(w.data(), NPU_FIELD(CONV2D, "w_last_col"), 4);
    pack(w.data(), NPU_FIELD(CONV2D, "data_height"), 2);
    pack(w.data(), NPU_FIELD(CONV2D, "data_width"), 2);
    pack(w.data(), NPU_FIELD(CONV2D, "batch"), 1);
    pack(w.data(), NPU_FIELD(CONV2D, "add_bias"), 1);
    pack(w.data(), NPU_FIELD(CONV2D, "filter_height"), 1);
    pack(w.data(), NPU_FIELD(CONV2D, "filter_width"), 1);
    pack(w.data(), NPU_FIELD(CONV2D, "stride_height"), 1);
    pack(w.data(), NPU_FIELD(CONV2D, "stride_width"), 1);
    pack(w.data(), NPU_FIELD(CONV2D, "out_height"), 2);
    pack(w.data(), NPU_FIELD(CONV2D, "out_width"), 2);
    return w;
}

}  // namespace

TEST_CASE("the pack step decodes every command's reads of the weights from its words") {
    // The filter's stream holds the filter and the bias (20 codes, 40 bytes); the bias's
    // values, which `mul` reads as they lie, have a stream of their own behind it.
    Shared s;
    s.lay_out_conv();
    claim_values(s.reader, s.b, s.store);
    s.place();
    REQUIRE(s.w.size_ == 40);
    REQUIRE(s.b.size_ == 8);
    const int64_t filter = WEIGHT | s.w.data_addr, bias = WEIGHT | s.b.data_addr;
    s.conv.cmd_words = conv_words(filter, 4);
    s.reader.cmd_words = copy_words(bias, 4);
    const std::string filter_key = held_key(s.w, s.w.weights_stream_).text();

    SUBCASE("each command reads the stream of the key its reader asked for: nothing refused") {
        CHECK_NOTHROW(passes::check_stream_reads(s.ops()));
        // in the packed form alike
        s.conv.cmd_words = instr::chain::remove_next_addr(s.conv.cmd_words);
        CHECK_NOTHROW(passes::check_stream_reads(s.ops()));
    }
    SUBCASE("a reader that asked nothing of a constant reads none of its streams, its values included") {
        ir::Operator& out = s.g.make<ir::Operator>("out");
        std::vector<ir::Operator*> ops = s.ops();
        ops.push_back(&out);
        // the bias's values as they lie, at an offset into them, as a view of it would read them
        out.cmd_words = copy_words(bias + 2, 2);
        CHECK_FAILS_WITH(passes::check_stream_reads(ops), ErrorKind::Assertion,
                         "[BUG] out's copy command 0 reads 4 bytes at 0x6000002a (data_addr), where b's stream " +
                             held_key(s.b, values_layout()).text() + " lies, of which it asked nothing");
        // the filter's stream, in the packed form
        out.cmd_words = instr::chain::remove_next_addr(copy_words(filter, 4));
        CHECK_FAILS_WITH(passes::check_stream_reads(ops), ErrorKind::Assertion,
                         "[BUG] out's copy command 0 reads 8 bytes at 0x60000000 (data_addr), where w's stream " +
                             filter_key + " lies, of which it asked nothing");
        // a reader that asked another constant's key reads none of this one's either
        ask(out, s.w, held_key(s.w, s.w.weights_stream_));
        out.cmd_words = copy_words(bias, 4);
        CHECK_FAILS_WITH(passes::check_stream_reads(ops), ErrorKind::Assertion,
                         "where b's stream " + held_key(s.b, values_layout()).text() + " lies, of which it asked nothing");
        // and once it asks for the bias's values, the same read is its own
        ask(out, s.b, held_key(s.b, values_layout()));
        CHECK_NOTHROW(passes::check_stream_reads(ops));
    }
    SUBCASE("a read of another key's stream: the bias read where the filter's stream lies") {
        s.reader.cmd_words = copy_words(filter + 32, 4);
        CHECK_FAILS_WITH(passes::check_stream_reads(s.ops()), ErrorKind::Assertion,
                         "[BUG] mul's copy command 0 reads 8 bytes at 0x60000020 (data_addr), where w's stream " +
                             filter_key + " lies, of which it asked nothing");
        // one that asked for the filter's values as they lie is refused naming the key it asked for
        ask(s.reader, s.w, held_key(s.w, values_layout()));
        CHECK_FAILS_WITH(passes::check_stream_reads(s.ops()), ErrorKind::Assertion,
                         ", but it asked for " + held_key(s.w, values_layout()).text());
    }
    SUBCASE("a read past a stream's end: a filter of more input channels than the stream holds") {
        s.conv.cmd_words = instr::chain::remove_next_addr(conv_words(filter, 8));
        CHECK_FAILS_WITH(passes::check_stream_reads(s.ops()), ErrorKind::Assertion,
                         "[BUG] conv's conv2d command 0 reads 72 bytes at 0x60000000 (weight_addr), past the end of "
                         "w's stream " + filter_key + " at 0x60000028");
        s.conv.cmd_words = conv_words(filter, 4);
        s.reader.cmd_words = copy_words(bias, 8);
        CHECK_FAILS_WITH(passes::check_stream_reads(s.ops()), ErrorKind::Assertion,
                         "[BUG] mul's copy command 0 reads 16 bytes at 0x60000028 (data_addr), past the end of b's stream");
    }
    SUBCASE("a read of a constant's bytes where no stream lies: a bias emptied into the filter's stream") {
        Shared t;
        t.lay_out_conv();
        t.place();
        REQUIRE(t.b.size_ == 0);
        // read where the bias would lie behind the filter, as an output copy of it read it
        t.reader.cmd_words = copy_words(WEIGHT | 40, 4);
        CHECK_FAILS_WITH(passes::check_stream_reads(t.ops()), ErrorKind::Assertion,
                         "[BUG] mul's copy command 0 reads 8 bytes at 0x60000028 (data_addr), where no weight stream lies");
    }
    SUBCASE("a reader of one root in two roles reads two streams, each by the field that reads it") {
        // The convolution's data is its own filter as it lies: its kernel is a copy of its own.
        Shared t;
        ir::CompileGraph::link(t.w, t.conv);
        CHECK(claim_values(t.conv, t.w, t.store, OperandRole::Data) == StreamUse::LaysOut);
        CHECK(t.lay_out_conv() == StreamUse::OwnCopy);
        CHECK(asked_key(t.conv, t.w, OperandRole::Data) == held_key(t.w, values_layout()));
        CHECK(asked_key(t.conv, t.w, OperandRole::Kernel) == held_key(t.w, stream_key("Conv2D", {1, 1, 4, 4}, &t.b)));
        // a read that names no role is the compiler's fault: it has two keys of w
        CHECK_FAILS_WITH(read_stream(t.conv, t.w), ErrorKind::Assertion,
                         "[BUG] conv reads w as its data and its kernel, and a read of it names no role");
        t.place();
        const int64_t values = WEIGHT | t.w.data_addr, kernel = WEIGHT | t.conv.ro_addr;
        CHECK(read_stream(t.conv, t.w, OperandRole::Data) == values);
        CHECK(stream_address(t.store, t.conv, t.w) == kernel);
        std::vector<uint32_t> words = conv_words(kernel, 4);
        instr::pack(words.data(), NPU_FIELD(instr::tables::CONV2D, "data_addr"), values);
        t.conv.cmd_words = words;
        CHECK_NOTHROW(passes::check_stream_reads(t.ops()));
        // the data read where the kernel lies: the key it asked for its kernel, not its data
        instr::pack(words.data(), NPU_FIELD(instr::tables::CONV2D, "data_addr"), kernel);
        t.conv.cmd_words = words;
        CHECK_FAILS_WITH(passes::check_stream_reads(t.ops()), ErrorKind::Assertion,
                         "[BUG] conv's conv2d command 0 reads 32 bytes at " + hex_of(kernel) +
                             " (data_addr), where conv's own data (its stream " +
                             asked_key(t.conv, t.w, OperandRole::Kernel).text() +
                             ") lies, which it asked for as its kernel, not as an operand");
        // the kernel read where the values lie: the key it asked for its data
        t.conv.cmd_words = conv_words(values, 4);
        instr::pack(t.conv.cmd_words.data(), NPU_FIELD(instr::tables::CONV2D, "data_addr"), values);
        CHECK_FAILS_WITH(passes::check_stream_reads(t.ops()), ErrorKind::Assertion,
                         "(weight_addr), where w's stream " + held_key(t.w, values_layout()).text() +
                             " lies, which it asked for as its data, not as its kernel");
    }
    SUBCASE("another operator's own data is its alone") {
        Shared t;
        ir::CompileGraph::link(t.w, t.reader);
        claim_values(t.reader, t.w, t.store);
        t.lay_out_conv();  // the filter's layout is the convolution's own copy, in its read-only data
        t.place();
        REQUIRE(t.conv.ro_size == 40);
        t.conv.cmd_words = conv_words(WEIGHT | t.conv.ro_addr, 4);
        t.reader.cmd_words = copy_words(WEIGHT | t.w.data_addr, 16);
        CHECK_NOTHROW(passes::check_stream_reads(t.ops()));
        t.reader.cmd_words = copy_words(WEIGHT | t.conv.ro_addr, 16);
        CHECK_FAILS_WITH(passes::check_stream_reads(t.ops()), ErrorKind::Assertion, "where conv's own data (its stream");
    }
}

TEST_CASE("a layout of a part of a constant is its reader's own, keyed by the range it covers") {
    // `part` holds the last 4 of the root's 8 values (a Split's second part), 8 bytes in.
    ir::CompileGraph g;
    ir::Operator& root = g.make<ir::Operator>("root");
    ir::Operator& part = g.make<ir::Operator>("part");
    ir::Operator& conv = g.make<ir::Operator>("conv");
    root.uid = 1;
    part.uid = 2;
    ir::write_value(root, ir::Bulk(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    root.io_type_ = ir::IoRole::Const;
    root.is_content_prepared_ = true;
    ir::make_view(part, root, ir::RefMode::OptiValueRef, 8);
    ir::write_value(part, ir::Bulk(std::vector<float>{5, 6, 7, 8}));
    part.shape_ = Shape{1, 1, 1, 4};
    ir::CompileGraph::link(part, conv);
    REQUIRE(partial_view(part));
    CHECK_FALSE(partial_view(root));
    ValueWeights store;
    const CompileContext context = plain_context();
    WeightLayout l{&conv, &part, nullptr, "Conv2D", {}, false};
    l.request.kind = WeightKind::Conv2d;
    l.request.shape = {1, 1, 1, 4};
    l.request.order = WeightOrder::HWIO;
    CHECK(lay_out_weight(l, store, context) == StreamUse::OwnCopy);
    // the root keeps its values and its stream of them; the key names the range the part covers
    CHECK(root.weights_stream_.empty());
    CHECK(root.value_slot().get()->count() == 8);
    const StreamKey& key = asked_key(conv, part, OperandRole::Kernel);
    CHECK(key.holder_uid == root.uid);
    CHECK(key.first == 8);
    CHECK(key.bytes == 8);
    CHECK(key.text() == "Conv2D [1, 1, 1, 4] no bias of root #1 bytes 8+8");
    REQUIRE(conv.own_streams_.size() == 1);
    CHECK(conv.own_streams_[0].key == key);
    // read from the start of the reader's copy, not at the part's offset into the root
    root.data_addr = 0x100;
    part.data_addr = 0x108;
    conv.ro_type = "const";
    conv.ro_addr = 0x200;
    CHECK(stream_address(store, conv, part) == (WEIGHT | 0x200));
    // a second part of the same root in the same layout is another key
    ir::Operator& first = g.make<ir::Operator>("first");
    ir::make_view(first, root, ir::RefMode::OptiValueRef, 0);
    ir::write_value(first, ir::Bulk(std::vector<float>{1, 2, 3, 4}));
    CHECK(layout_key(first, "Conv2D [1, 1, 1, 4] no bias") != key);
}
