// The stream table of one compile, on hand-built graphs: a key names the root constant a
// view lies in, a reader holds one stream of its own per key, each read goes to the stream
// of its key, and no reader reaches a constant's bytes without asking for its key.
#include <string>
#include <vector>

#include "common/address_spaces.hpp"
#include "common/fp16.hpp"
#include "ir/compile_graph.hpp"
#include "ir/operator.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/weight_request.hpp"
#include "pipeline/passes/passes.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::lower;

namespace {

const int64_t WEIGHT = space_base("WEIGHT");

// Two constants `a` [6] and `c` [3], each laid out by a reader of its own in a layout that
// reader builds (`la`, `lc`), and `reader`, which reads both as their values lie, `c`
// through the view `cv` one element into it.
struct Table {
    ir::CompileGraph g;
    ir::Operator& a = g.make<ir::Operator>("a");
    ir::Operator& c = g.make<ir::Operator>("c");
    ir::Operator& cv = g.make<ir::Operator>("cv");
    ir::Operator& la = g.make<ir::Operator>("la");
    ir::Operator& lc = g.make<ir::Operator>("lc");
    ir::Operator& reader = g.make<ir::Operator>("reader");
    ValueWeights store;

    Table() {
        a.uid = 1;
        c.uid = 2;
        cv.uid = 3;
        ir::write_value(a, ir::Bulk(std::vector<float>{1, 2, 3, 4, 5, 6}));
        ir::write_value(c, ir::Bulk(std::vector<float>{-1, -2, -3}));
        for (ir::Operator* k : {&a, &c}) {
            k->io_type_ = ir::IoRole::Const;
            k->is_content_prepared_ = true;
        }
        ir::make_view(cv, c, ir::RefMode::OptiValueRef, 2);
        ir::write_value(cv, ir::Bulk(std::vector<float>{-2, -3}));
        ir::CompileGraph::link(a, la);
        ir::CompileGraph::link(c, lc);
        ir::CompileGraph::link(a, reader);
        ir::CompileGraph::link(cv, reader);
        for (ir::Operator* r : {&la, &lc, &reader}) r->ro_type = "const";
    }
    // Each layout reader builds its layout first: the constants' streams are theirs.
    void lay_out() {
        REQUIRE(claim_built(la, a, "built 6", store) == StreamUse::LaysOut);
        ir::write_value(a, ir::Bulk(std::vector<float>{9, 9, 9, 9, 9, 9}));
        REQUIRE(claim_built(lc, c, "built 3", store) == StreamUse::LaysOut);
        ir::write_value(c, ir::Bulk(std::vector<float>{8, 8, 8}));
        a.size_ = 12;
        c.size_ = 6;
    }
    void place() {
        a.data_addr = 0x100;
        c.data_addr = 0x200;
        cv.data_addr = 0x202;
        reader.ro_addr = 0x400;
    }
    std::vector<ir::Operator*> ops() { return {&a, &c, &cv, &la, &lc, &reader}; }
};

std::vector<double> codes_of(const std::vector<float>& values) {
    std::vector<double> out;
    for (float v : values) out.push_back(fp16::from_float(v));
    return out;
}

}  // namespace

TEST_CASE("a stream key names the root a view lies in, the layout and the range of the root") {
    Table t;
    const StreamKey of_view = held_key(t.cv, values_layout());
    CHECK(of_view.holder_uid == t.c.uid);
    CHECK(of_view.holder == "c");
    CHECK(of_view == held_key(t.c, values_layout()));
    CHECK(of_view.whole());
    CHECK(of_view.text() == "values of c #2");
    StreamKey part = of_view;
    part.first = 2;
    part.bytes = 4;
    CHECK(part != of_view);
    CHECK(part.text() == "values of c #2 bytes 2+4");
    CHECK(held_key(t.c, "built 3") != of_view);
    StreamKey other = of_view;
    other.holder_uid = t.a.uid;  // the same name and layout of another root is another stream
    CHECK(other != of_view);
}

TEST_CASE("a reader of two constants laid out for other readers holds a stream of its own of each") {
    Table t;
    t.lay_out();
    CHECK(claim_values(t.reader, t.a, t.store) == StreamUse::OwnCopy);
    CHECK(claim_values(t.reader, t.cv, t.store) == StreamUse::OwnCopy);
    REQUIRE(t.reader.own_streams_.size() == 2);
    const ir::Operator::OwnStream &first = t.reader.own_streams_[0], &second = t.reader.own_streams_[1];
    CHECK(first.key == held_key(t.a, values_layout()));
    CHECK(second.key == held_key(t.c, values_layout()));
    // the values each root had before its layout, the second from the next 64-byte boundary
    CHECK(first.offset == 0);
    CHECK(first.bytes == 12);
    CHECK(second.offset == 64);
    CHECK(second.bytes == 6);
    CHECK(t.reader.ro_size == 70);
    const std::vector<double> held = t.reader.value_state.ro_hard_value().get()->doubles();
    REQUIRE(held.size() == 35);
    CHECK(std::vector<double>(held.begin(), held.begin() + 6) == codes_of({1, 2, 3, 4, 5, 6}));
    CHECK(std::vector<double>(held.begin() + 32, held.end()) == codes_of({-1, -2, -3}));
    CHECK(reads_own_copy(t.reader, t.a, OperandRole::Operand));
    CHECK_FALSE(reads_own_copy(t.la, t.a, OperandRole::Kernel));
    // Claimed again (a weights step run again), each keeps its place.
    CHECK(claim_values(t.reader, t.a, t.store) == StreamUse::OwnCopy);
    CHECK(t.reader.own_streams_.size() == 2);
    CHECK(t.reader.ro_size == 70);

    t.place();
    SUBCASE("each read goes to the copy of its key, a view at its offset into the root's copy") {
        CHECK(read_stream(t.reader, t.a) == (WEIGHT | 0x400));
        CHECK(read_stream(t.reader, t.cv, 4) == (WEIGHT | (0x400 + 64 + 2)));
        CHECK(operand_address(t.reader, t.cv, 2, 2) == (WEIGHT | (0x400 + 64 + 4)));
        // the layout readers read the constants' own streams
        CHECK(read_stream(t.la, t.a) == (WEIGHT | 0x100));
        CHECK(read_stream(t.lc, t.c) == (WEIGHT | 0x200));
        CHECK_NOTHROW(passes::check_stream_reads(t.ops()));
    }
    SUBCASE("a read of one copy by the other's key, or past its copy, is refused by the check") {
        t.reader.stream_reads_.push_back({WEIGHT | (0x400 + 64), 2, held_key(t.a, values_layout())});
        CHECK_FAILS_WITH(passes::check_stream_reads(t.ops()), ErrorKind::Assertion,
                         "where reader's stream values of c #2 lies");
        t.reader.stream_reads_.clear();
        t.reader.stream_reads_.push_back({WEIGHT | (0x400 + 64), 8, held_key(t.c, values_layout())});
        CHECK_FAILS_WITH(passes::check_stream_reads(t.ops()), ErrorKind::Assertion, "past its end");
    }
}

TEST_CASE("no reader reaches a constant's bytes but by the key it asked for") {
    Table t;
    t.place();
    ir::Operator& data = t.g.make<ir::Operator>("x");
    data.io_type_ = ir::IoRole::SeparateOut;
    data.data_addr = 0x40;
    ir::CompileGraph::link(data, t.reader);
    // a run-time input lies where it lies; a constant has no address of its own
    CHECK(operand_address(t.reader, data, 2) == (space_base("DATA_OUT") | 0x42));
    CHECK(operand_address(t.reader, data) == (space_base("DATA_OUT") | 0x40));
    CHECK_FAILS_WITH(operand_address(data, t.cv), ErrorKind::Assertion,
                     "[BUG] x reads the constant cv but asked no stream key of it");
    CHECK_FAILS_WITH(operand_address(t.reader, t.a), ErrorKind::Assertion,
                     "[BUG] reader reads the constant a but asked no stream key of it");
    CHECK_FAILS_WITH(read_stream(t.reader, t.a), ErrorKind::Assertion, "[BUG] reader reads a by no key it asked for");
    // asked for, it is read by its key where its stream lies
    CHECK(claim_values(t.reader, t.a, t.store) == StreamUse::LaysOut);
    CHECK(operand_address(t.reader, t.a) == (WEIGHT | 0x100));
    REQUIRE(t.reader.stream_reads_.size() == 1);
    CHECK(t.reader.stream_reads_[0].key == held_key(t.a, values_layout()));
}

TEST_CASE("a reader that builds a layout of its own size knows whether another kind reads the constant") {
    Table t;
    for (ir::Operator* op : {&t.la, &t.lc}) op->type_ = "PRelu";
    t.reader.type_ = "Add";
    // `a` is read by `la` and by the element-wise `reader`; `c` by `lc` and, through its view
    // `cv`, by `reader`: each constant's root has a reader of another kind
    CHECK(read_by_another_kind(t.la, t.a));
    CHECK(read_by_another_kind(t.lc, t.cv));
    // a second reader of the same kind lets the first lay the constant out
    ir::CompileGraph g;
    ir::Operator& p = g.make<ir::Operator>("p");
    ir::Operator& first = g.make<ir::Operator>("first");
    ir::Operator& second = g.make<ir::Operator>("second");
    first.type_ = second.type_ = "PRelu";
    ir::CompileGraph::link(p, first);
    ir::CompileGraph::link(p, second);
    CHECK(read_by_another_kind(first, p) == false);
    ir::Operator& slice = g.make<ir::Operator>("slice");
    slice.type_ = "FusedSlice";
    ir::CompileGraph::link(p, slice);
    CHECK(read_by_another_kind(first, p));
}
