// The join, slice and split families' hook bodies on hand-built graphs: shapes, the views
// they become (their reference chains and offsets), the compile-time values TensorFlow
// gives for the same slices, splits and joins, and the Copy commands against the words
// the field tables compose.
#include <ostream>
#include <string>
#include <vector>

#include "commands/instr_gen/tables_data_move.hpp"
#include "family_test.hpp"
#include "lowering/stream_keys.hpp"
#include "tensorflow/graphdef_layers/hook_support.hpp"
#include "tensorflow/graphdef_layers/join.hpp"
#include "tensorflow/graphdef_layers/slice.hpp"
#include "tensorflow/graphdef_layers/split.hpp"

using npu::ir::Shape;

namespace {
// The weight store the joins read their constant inputs' streams through.
npu::lower::WeightStore& join_store() {
    // One store serves the whole test program, created on the first call, so a claim made by one
    // test is still in it when a later one asks.
    static npu::lower::ValueWeights store;
    return store;
}
}  // namespace

namespace {

// The fields of one Copy command that say what it moves: from where and to where, how many
// elements, and the pitches of both sides.
struct Copied {
    // Addresses are in bytes with the address space OR-ed in, while elements and pitches count
    // 2-byte elements. An expected offset therefore carries a factor of 2 and a pitch does not.
    int64_t data_addr, out_addr, elements, in_pitch, out_pitch;
    bool operator==(const Copied& o) const {
        return data_addr == o.data_addr && out_addr == o.out_addr && elements == o.elements &&
               in_pitch == o.in_pitch && out_pitch == o.out_pitch;
    }
};
// The addresses print in hex, and the switch back to decimal before the count also leaves the
// stream decimal for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Copied& c) {
    return os << "{" << std::hex << c.data_addr << " -> " << c.out_addr << std::dec << ", " << c.elements
              << " elements, pitches " << c.in_pitch << "/" << c.out_pitch << "}";
}
std::ostream& operator<<(std::ostream& os, const std::vector<Copied>& v) {
    for (const Copied& c : v) os << c << " ";
    return os;
}

// The operator's commands, every one a Copy of the same length.
std::vector<Copied> copies(const ir::Operator& op) {
    std::vector<Copied> out;
    // The number of commands comes from cmd_kinds, since the words carry no separators. An
    // operator that wrote nothing returns here, before n is used as a divisor.
    const size_t n = op.cmd_kinds.size();
    if (n == 0) return out;
    // Equal length is what makes fixed stepping valid: if the words did not divide evenly, later
    // commands would be read from the wrong place, so the test stops here rather than compare
    // shifted fields.
    REQUIRE(op.cmd_words.size() % n == 0);
    const size_t step = op.cmd_words.size() / n;
    const Words& w = op.cmd_words;
    for (size_t at = 0; at < w.size(); at += step) {
        CHECK(field(w, at, NPU_FIELD(tables::COPY, "proc_type")) == 2);
        // The three extents are multiplied into one count, so an expectation states how much moves
        // without fixing how the hook divides it over height, width and channel. Tests that care
        // about row strides read those fields themselves.
        out.push_back({field(w, at, NPU_FIELD(tables::COPY, "data_addr")), field(w, at, NPU_FIELD(tables::COPY, "out_addr")),
                       field(w, at, NPU_FIELD(tables::COPY, "height")) * field(w, at, NPU_FIELD(tables::COPY, "width")) *
                           field(w, at, NPU_FIELD(tables::COPY, "channel")),
                       field(w, at, NPU_FIELD(tables::COPY, "in_c_stride")),
                       field(w, at, NPU_FIELD(tables::COPY, "out_c_stride"))});
    }
    return out;
}

// With a shape laid over it, each value equals its own flat index plus `first`, so an expected
// slice can be worked out by arithmetic: in shape [2, 3, 4] element [1, 2, 3] is 12 + 8 + 3 = 23.
std::vector<double> iota(size_t n, double first = 0) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<double>(i);
    return v;
}

// An operator of `type` reading `inputs`, its output at DATA 0x800, its commands at 0x80.
ir::Operator& reader(Graph& g, const char* type, int64_t input_num, const std::vector<ir::Operator*>& inputs) {
    // The name becomes the type plus "_op", which is why the expected messages speak of Slice_op
    // or Split_op. Two readers of one type in a graph share that name.
    ir::Operator& op = g.tensor(std::string(type) + "_op", {}, 0x800);
    // The shape is taken away again so that a shape found later can only come from the gen_shape
    // hook under test.
    op.shape_.reset();
    op.type_ = type;
    // This is passed separately from the links because a list of tensors counts as one input: Pack
    // passes 1 and links two tensors, ConcatV2 passes 2 and links its data and the axis.
    op.input_num_ = input_num;
    op.cmd_addr = 0x80;
    Graph::link(op, inputs);
    return op;
}

std::vector<double> doubles(const Shape& v) { return std::vector<double>(v.begin(), v.end()); }

}  // namespace

// ---- Slice and StridedSlice -------------------------------------------------------------

TEST_CASE("Slice: the shape, the cut dimensions, and a view where the slice is one run of its data") {
    struct Case {
        Shape data, begin, size;
        Shape shape, cut;
        bool view;
        int64_t offset;  // bytes into the data, for a view
    };
    // A size of -1 takes the rest of the dimension, and a dimension taken whole is not listed as
    // cut. The first case skips 2 rows of 4 elements at 2 bytes, hence offset 16; in the second,
    // begin -3 becomes 8 - 3 = 5, hence 40. With two batches the kept rows lie in two separate
    // runs, so that slice cannot be a view.
    const Case cases[] = {
        {{1, 8, 4}, {0, 2, 0}, {1, 4, -1}, {1, 4, 4}, {1}, true, 2 * 4 * 2},
        {{1, 8, 4}, {0, -3, 0}, {1, 2, 4}, {1, 2, 4}, {1}, true, 5 * 4 * 2},  // begin counted from the end
        {{1, 8, 4}, {0, 0, 0}, {-1, -1, -1}, {1, 8, 4}, {}, true, 0},
        {{2, 8, 4}, {0, 2, 0}, {2, 4, 4}, {2, 4, 4}, {1}, false, 0},  // two rows before the cut
        {{1, 8, 4}, {0, 2, 1}, {1, 4, 2}, {1, 4, 2}, {1, 2}, false, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(ints_text(c.data));
        CAPTURE(ints_text(c.begin));
        CAPTURE(ints_text(c.size));
        Graph g;
        ir::Operator& x = g.tensor("x", c.data, 0x40);
        ir::Operator& slice = reader(g, "Slice", 3,
                                     {&x, &g.constant("b", {3}, doubles(c.begin)), &g.constant("s", {3}, doubles(c.size))});
        // The fields carry what gen_shape worked out, here the cut dimensions, to the scratch and
        // command hooks, so the same object has to go through the steps in this order.
        SliceFields f;
        REQUIRE(slice_gen_shape(slice, f));
        CHECK(*slice.shape_ == c.shape);
        CHECK(slice.size_ == count_at_least_one(c.shape) * 2);
        CHECK(slice.cmd_op == "Copy");
        CHECK(f.axis == c.cut);
        CHECK(g.chains.is_alias(slice) == c.view);
        if (c.view) {
            CHECK(g.chains.alias_chain(slice) == std::vector<ir::Operator*>{&x});
            CHECK(slice.ref_mode == ir::RefMode::OptiValueRef);
            CHECK(slice.ref_addr_offset == c.offset);
            // Both later hooks are run on the view as well, since they have to recognise it
            // themselves and leave the scratch size and the commands empty.
            slice_acquire_tmp_size(slice, f);
            slice_write_op_cmd(slice, f);
            CHECK(slice.tmp_size == 0);  // a view copies nothing
            CHECK(slice.cmd_words.empty());
        } else {
            CHECK(slice.ref_mode == ir::RefMode::NoRef);
        }
    }
}

TEST_CASE("Slice: bounds outside the data and bounds not known at compile time are refused") {
    Graph g;
    ir::Operator& x = g.tensor("x", {1, 8, 4}, 0x40);
    // Begin 6 plus size 4 ends at row 10 of 8. The range is refused, not clamped, unlike a
    // StridedSlice end beyond the data.
    ir::Operator& slice =
        reader(g, "Slice", 3, {&x, &g.constant("b", {3}, {0, 6, 0}), &g.constant("s", {3}, {1, 4, 4})});
    SliceFields f;
    CHECK_FAILS_WITH(slice_gen_shape(slice, f), ErrorKind::Assertion,
                     "[ERROR] Slice_op Slice begin [0, 6, 0] and size [1, 4, 4] do not fit the data shape [1, 8, 4]");
    // The refusal has to come before the slice is recorded as a view, or the graph would keep a
    // reference chain to a range that does not exist.
    CHECK(!g.chains.is_alias(slice));
    // This tensor has a shape and an address but no values, so the begin it supplies cannot be
    // read while shapes are computed.
    ir::Operator& unknown = g.tensor("u", {3}, 0x60);
    ir::Operator& late = reader(g, "Slice", 3, {&x, &unknown, &g.constant("s2", {3}, {1, 4, 4})});
    CHECK_FAILS_WITH(slice_gen_shape(late, f), ErrorKind::Assertion, "[ERROR] Slice_op Slice input op1 - op2 must be prepared!");
}

TEST_CASE("Slice: two cut dimensions copy through the scratch, one Copy per cut") {
    Graph g;
    ir::Operator& x = g.tensor("x", {1, 8, 4}, 0x40);
    ir::Operator& slice =
        reader(g, "Slice", 3, {&x, &g.constant("b", {3}, {0, 2, 1}), &g.constant("s", {3}, {1, 4, 2})});
    SliceFields f;
    REQUIRE(slice_gen_shape(slice, f));
    slice_acquire_tmp_size(slice, f);
    CHECK(slice.tmp_size == 4 * 4 * 2);  // rows 2..5 of the data, every column
    // The test plays the allocator: the scratch address is set after its size is known and before
    // the commands are written, because both commands embed it.
    slice.tmp_addr = 0x1000;
    slice_write_op_cmd(slice, f);
    // Rows 2..5 (32 of 32 elements a row, one row) into the scratch; then columns 1..2 of
    // each of its 4 rows into the output.
    const std::vector<Copied> expected = {
        {DATA | (0x40 + 2 * 4 * 2), DATA | 0x1000, 16, 32, 16},
        {DATA | (0x1000 + 1 * 2), DATA | 0x800, 8, 4, 2},
    };
    // The first Copy takes 16 of the 32 elements, starting 2 * 4 elements in. The second starts
    // one element into the scratch and takes 2 of 4 columns in 4 rows, so 8 elements with pitch 4
    // in and 2 out. It reads what the first wrote, so their order matters.
    CHECK(copies(slice) == expected);
    CHECK(slice.cmd_kinds == std::vector<std::string>{"op", "op"});
}

TEST_CASE("StridedSlice: the masks resolve as TensorFlow resolves them") {
    // x of shape [2, 8, 4]; each case is a TensorFlow expression and the shape it gives.
    struct Case {
        const char* expr;
        Shape begin, end, strides;
        // Bit i of a mask speaks of entry i of begin, end and strides, not of dimension i of the
        // data; the two differ once an ellipsis or a new axis is present.
        int64_t begin_mask, end_mask, ellipsis_mask, new_axis_mask, shrink_axis_mask;
        Shape shape;
        bool view;
    };
    // In the newaxis case end_mask 5 opens entries 0 and 2, new_axis_mask 2 makes entry 1 the
    // added dimension, and -2 becomes row 6, giving 2 rows. In x[0, ::2, 3] shrink mask 5 drops
    // the first and last dimensions and step 2 leaves 4 of 8 rows. In x[-1:, 7:100] the end is
    // clamped to 8, leaving one row; it has two cut dimensions and is therefore copied, although
    // that row is contiguous.
    const Case cases[] = {
        {"x[:, 1:5]", {0, 1}, {0, 5}, {1, 1}, 1, 1, 0, 0, 0, {2, 4, 4}, false},
        {"x[1:, 1:5]", {1, 1}, {0, 5}, {1, 1}, 0, 1, 0, 0, 0, {1, 4, 4}, false},
        {"x[1]", {1}, {2}, {1}, 0, 0, 0, 0, 1, {8, 4}, true},
        {"x[..., 1:3]", {0, 1}, {0, 3}, {1, 1}, 0, 0, 1, 0, 0, {2, 8, 2}, false},
        {"x[:, tf.newaxis, -2:]", {0, 0, -2}, {0, 0, 0}, {1, 1, 1}, 1, 5, 0, 2, 0, {2, 1, 2, 4}, false},
        {"x[0, ::2, 3]", {0, 0, 3}, {1, 0, 4}, {1, 2, 1}, 2, 2, 0, 0, 5, {4}, false},
        {"x[-1:, 7:100]", {-1, 7}, {0, 100}, {1, 1}, 0, 1, 0, 0, 0, {1, 1, 4}, false},
        {"x[1, 2:6]", {1, 2}, {2, 6}, {1, 1}, 0, 0, 0, 0, 1, {4, 4}, false},  // two cut dimensions: copies
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.expr));
        Graph g;
        ir::Operator& x = g.tensor("x", {2, 8, 4}, 0x40);
        // The three bound lists have one entry per written index, which may be fewer than the
        // data's rank: x[1] gives one entry for three dimensions, and the rest are taken whole.
        const Shape n{static_cast<int64_t>(c.begin.size())};
        ir::Operator& slice = reader(g, "StridedSlice", 4,
                                     {&x, &g.constant("b", n, doubles(c.begin)), &g.constant("e", n, doubles(c.end)),
                                      &g.constant("s", n, doubles(c.strides))});
        SliceFields f;
        StridedSliceMasks m{c.begin_mask, c.end_mask, c.ellipsis_mask, c.new_axis_mask, c.shrink_axis_mask, {}};
        REQUIRE(strided_slice_gen_shape(slice, f, m));
        CHECK(*slice.shape_ == c.shape);
        CHECK(g.chains.is_alias(slice) == c.view);
    }
}

TEST_CASE("StridedSlice and Slice at compile time: the elements TensorFlow gives") {
    // x = 0..23 of shape [2, 3, 4]
    struct Case {
        const char* expr;
        Shape begin, end, strides;
        int64_t begin_mask, end_mask, shrink_axis_mask;
        std::vector<double> values;
    };
    // First case: batch 1 starts at 12, its rows reversed start at 20, 16 and 12, and columns 1
    // and 3 give 21, 23, 17, 19, 13, 15. In the second, shrink mask 6 makes entries 1 and 2 single
    // indexes, so -1 picks column 3 and its end of 0 does not matter. In the third, 1:0:-1 stops
    // before row 0 and keeps just row 1, batch 1 first.
    const Case cases[] = {
        {"x[1, ::-1, 1:4:2]", {1, 0, 1}, {2, 0, 4}, {1, -1, 2}, 2, 2, 1, {21, 23, 17, 19, 13, 15}},
        {"x[:, 2, -1]", {0, 2, -1}, {0, 3, 0}, {1, 1, 1}, 1, 1, 6, {11, 23}},
        {"x[::-1, 1:0:-1, :]", {0, 1, 0}, {0, 0, 0}, {-1, -1, 1}, 5, 5, 0, {16, 17, 18, 19, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.expr));
        Graph g;
        ir::Operator& x = g.constant("x", {2, 3, 4}, iota(24));
        ir::Operator& slice = reader(g, "StridedSlice", 4,
                                     {&x, &g.constant("b", {3}, doubles(c.begin)), &g.constant("e", {3}, doubles(c.end)),
                                      &g.constant("s", {3}, doubles(c.strides))});
        SliceFields f;
        StridedSliceMasks m{c.begin_mask, c.end_mask, int64_t{0}, int64_t{0}, c.shrink_axis_mask, {}};
        REQUIRE(strided_slice_gen_shape(slice, f, m));
        CHECK(!g.chains.is_alias(slice));  // a value, not a view
        // Reversed and skipping steps work here because the elements are picked one by one at
        // compile time; the Copy path accepts a step of 1 alone.
        strided_slice_prepare_content(slice, f, m);
        CHECK(slice.is_content_prepared_);
        CHECK(slice.values() == c.values);
    }
    SUBCASE("Slice") {
        Graph g;
        ir::Operator& x = g.constant("x", {2, 3, 4}, iota(24));
        // Batch 1 starts at 12 and size -1 keeps rows 1 and 2, which start at 16 and 20; columns 2
        // and 3 of them give the four values.
        ir::Operator& slice =
            reader(g, "Slice", 3, {&x, &g.constant("b", {3}, {1, 1, 2}), &g.constant("s", {3}, {1, -1, 2})});
        SliceFields f;
        REQUIRE(slice_gen_shape(slice, f));
        slice_prepare_content(slice, f);
        CHECK(slice.values() == std::vector<double>{18, 19, 22, 23});  // x[1:2, 1:, 2:4]
    }
}

TEST_CASE("StridedSlice: a step other than 1 on a tensor computed at run time is refused, as are bad masks") {
    Graph g;
    ir::Operator& x = g.tensor("x", {2, 8, 4}, 0x40);
    ir::Operator& slice = reader(g, "StridedSlice", 4,
                                 {&x, &g.constant("b", {2}, {0, 0}), &g.constant("e", {2}, {0, 0}),
                                  &g.constant("s", {2}, {1, 2})});
    SliceFields f;
    StridedSliceMasks m{int64_t{3}, int64_t{3}, int64_t{0}, int64_t{0}, int64_t{0}, {}};
    // The shape hook accepts the step, 8 rows by 2 giving 4, because a constant input could still
    // be sliced this way. The refusal comes when commands are to be written, and its message shows
    // the steps filled out to the data's three dimensions.
    REQUIRE(strided_slice_gen_shape(slice, f, m));
    CHECK(*slice.shape_ == Shape{2, 4, 4});
    CHECK_FAILS_WITH(slice_write_op_cmd(slice, f), ErrorKind::Assertion,
                     "[ERROR] StridedSlice_op only supports stride 1 but [1, 2, 1]");
    // The masks are optional values, so one that is absent is told apart from one that is 0 and is
    // refused instead of being taken as 0.
    m.shrink_axis_mask.reset();
    CHECK_FAILS_WITH(strided_slice_gen_shape(slice, f, m), ErrorKind::Assertion,
                     "StridedSlice masks could not be read from the node");
    // The two masks name different entries, bit 0 and bit 1, and are still refused: it is enough
    // that both are nonzero.
    StridedSliceMasks both{int64_t{0}, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{0}, {}};
    CHECK_FAILS_WITH(check_strided_slice_masks(slice, both), ErrorKind::Assertion,
                     "ellipsis_mask and new_axis_mask can not be set at the same time");
}

// ---- Split and SubSplit -----------------------------------------------------------------

namespace {

// A port view as the graph builder places it behind a Split's output port.
struct PortView : graph_test::ValueOp, SubSplitPort {
    PortView(std::string name, int64_t port) : ValueOp(std::move(name)) {
        aux = port;
        input_num_ = 1;
        type_ = "SubSplit";
    }
};

// A Split with a reader behind each output port. The graph owns the operators and the pointers
// merely refer into it, so they are valid as long as this object lives.
struct SplitGraph {
    Graph g;
    SplitFields f;
    ir::Operator* data = nullptr;
    ir::Operator* split = nullptr;
    std::vector<PortView*> ports;

    SplitGraph(const Shape& shape, int64_t dim, int64_t parts, bool constant = false) {
        // A constant input takes the compile-time path and holds 0, 1, 2 and so on; otherwise the
        // data is a run-time tensor at DATA 0x40 and the split becomes a view or a set of copies.
        data = constant ? &g.constant("x", shape, iota(static_cast<size_t>(count_at_least_one(shape))))
                        : &g.tensor("x", shape, 0x40);
        // Split takes its axis before its data, the reverse of ConcatV2, and the axis is a scalar,
        // hence the empty shape.
        split = &reader(g, "Split", 2, {&g.constant("dim", {}, {static_cast<double>(dim)}), data});
        f.num_split = parts;
        for (int64_t p = 0; p < parts; ++p) {
            ports.push_back(&g.add(std::make_unique<PortView>("split:" + std::to_string(p), p)));
            Graph::link(*ports.back(), {split});
        }
    }
};

}  // namespace

TEST_CASE("Split: the parts one after another; a view of the data where every part is one run of it") {
    struct Case {
        Shape data;
        int64_t dim, parts;
        Shape shape;
        bool view;
    };
    // The split's own shape has the part count in front of the shape of one part, so [1, 8, 4] in
    // 2 along dimension 1 gives [2, 1, 4, 4]. That order matches the data's own where nothing
    // larger than 1 stands before the axis; with two batches the parts are interleaved in the
    // data. Axis -1 of three dimensions is 2.
    const Case cases[] = {
        {{1, 8, 4}, 1, 2, {2, 1, 4, 4}, true},
        {{1, 8, 4}, 0, 1, {1, 1, 8, 4}, true},
        {{2, 8, 4}, 1, 2, {2, 2, 4, 4}, false},
        {{2, 8, 4}, -1, 4, {4, 2, 8, 1}, false},
    };
    for (const Case& c : cases) {
        CAPTURE(ints_text(c.data));
        CAPTURE(c.dim);
        SplitGraph s(c.data, c.dim, c.parts);
        // The split's shape has to exist before the ports are shaped, since a port derives its own
        // shape and offset from it.
        REQUIRE(split_gen_shape(*s.split, s.f));
        CHECK(*s.split->shape_ == c.shape);
        CHECK(s.split->size_ == count_at_least_one(c.shape) * 2);
        CHECK(s.g.chains.is_alias(*s.split) == c.view);
        // Each port is a view of its part, through the split to the data where the split is a view.
        const Shape part(c.shape.begin() + 1, c.shape.end());
        for (PortView* port : s.ports) {
            CAPTURE(port->aux);
            REQUIRE(sub_split_gen_shape(*port, *port));
            CHECK(*port->shape_ == part);
            CHECK(port->ref_mode == ir::RefMode::OptiValueRef);
            // The offset is relative to the split, not to the data: port 1 of parts [1, 4, 4] lies
            // 16 elements, or 32 bytes, in. Where the split is itself a view, the chain then leads
            // on to the data.
            CHECK(port->ref_addr_offset == port->aux * count_at_least_one(part) * 2);
            std::vector<ir::Operator*> chain{s.split};
            if (c.view) chain.push_back(s.data);
            CHECK(s.g.chains.alias_chain(*port) == chain);
        }
    }
}

TEST_CASE("Split: one Copy per port, each part's rows into its place in the buffer") {
    SUBCASE("parts of several channels: x [2, 6, 4] in 3 along dimension 1") {
        SplitGraph s({2, 6, 4}, 1, 3);
        REQUIRE(split_gen_shape(*s.split, s.f));
        split_write_op_cmd(*s.split, s.f);
        // Part p: rows 2p, 2p+1 of both batches, pixels of 4 channels, rows of 6 pixels in the
        // data and 2 in the part; to 16 * p in the buffer.
        std::vector<Copied> expected;
        // For p = 1 the source is 0x40 + 16 = 0x50, two rows of 4 elements on, and the destination
        // 0x800 + 32 = 0x820, past the 16 elements of part 0.
        for (int64_t p = 0; p < 3; ++p) expected.push_back({DATA | (0x40 + p * 8 * 2), DATA | (0x800 + p * 16 * 2), 16, 4, 4});
        CHECK(copies(*s.split) == expected);
        const Words& w = s.split->cmd_words;
        // Both pitches in Copied are 4 here and would not reveal a wrong row stride, so the
        // strides from one batch to the next are read from the first command: 24 elements in the
        // data, 8 in the part.
        CHECK(field(w, 0, NPU_FIELD(tables::COPY, "in_wc_stride")) == 6 * 4);
        CHECK(field(w, 0, NPU_FIELD(tables::COPY, "out_wc_stride")) == 2 * 4);
    }
    SUBCASE("parts of one channel: x [2, 6] in 2 along dimension 1") {
        SplitGraph s({2, 6}, 1, 2);
        REQUIRE(split_gen_shape(*s.split, s.f));
        split_write_op_cmd(*s.split, s.f);
        // Each part is 3 elements from 2 rows, so 6 in total, read 6 apart and written 3 apart.
        // Part 1 starts 3 elements into the data but 6 into the buffer, behind the whole of part
        // 0.
        const std::vector<Copied> expected = {{DATA | 0x40, DATA | 0x800, 6, 6, 3},
                                              {DATA | (0x40 + 3 * 2), DATA | (0x800 + 6 * 2), 6, 6, 3}};
        CHECK(copies(*s.split) == expected);
    }
    SUBCASE("a reader that is no port view is refused") {
        SplitGraph s({2, 6}, 1, 2);
        ir::Operator& other = s.g.tensor("other", {2, 3}, 0x900);
        // Commands are written per reader, and the part number comes from the port view. An
        // ordinary operator linked straight to the split has none, which is noticed when the
        // commands are written, not when the shape is set.
        Graph::link(other, {s.split});
        REQUIRE(split_gen_shape(*s.split, s.f));
        CHECK_FAILS_WITH(split_write_op_cmd(*s.split, s.f), ErrorKind::Assertion,
                         "[BUG] Split_op output other is no SubSplit view");
    }
    SUBCASE("a view writes nothing") {
        SplitGraph s({1, 6, 4}, 1, 3);
        REQUIRE(split_gen_shape(*s.split, s.f));
        split_write_op_cmd(*s.split, s.f);
        CHECK(s.split->cmd_words.empty());
    }
}

TEST_CASE("Split at compile time: tf.split's parts, and each port's") {
    // x = 0..11 of shape [2, 6]; tf.split(x, 3, axis=1) gives [[0, 1], [6, 7]], [[2, 3], [8, 9]], [[4, 5], [10, 11]].
    SplitGraph s({2, 6}, 1, 3, true);
    REQUIRE(split_gen_shape(*s.split, s.f));
    split_prepare_content(*s.split, s.f);
    // The buffer holds the parts one after another instead of in the data's row order, so port p's
    // values are simply its p-th run of 4.
    CHECK(s.split->values() == std::vector<double>{0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11});
    const std::vector<std::vector<double>> parts = {{0, 1, 6, 7}, {2, 3, 8, 9}, {4, 5, 10, 11}};
    for (PortView* port : s.ports) {
        REQUIRE(sub_split_gen_shape(*port, *port));
        sub_split_prepare_content(*port, *port);
        CHECK(port->values() == parts[static_cast<size_t>(port->aux)]);
    }
}

TEST_CASE("Split: the axis, the part count and the port are checked") {
    // Dimensions 0 and 1 exist, so axis 2 is the first value out of range.
    SplitGraph s({2, 6}, 2, 2);
    CHECK_FAILS_WITH(split_gen_shape(*s.split, s.f), ErrorKind::Assertion,
                     "[ERROR] Split_op Split axis 2 is out of range for data shape [2, 6]");
    // The axis is still 2 here, yet the message is about the count: the count is checked first,
    // before it can be used as a divisor.
    s.f.num_split = 0;
    CHECK_FAILS_WITH(split_gen_shape(*s.split, s.f), ErrorKind::Assertion, "Split num_split 0 must be at least 1");
    // Fresh fields stand for a split whose shape hook has not run. Writing commands then is
    // refused, not treated as having nothing to write.
    SplitFields unset;
    CHECK_FAILS_WITH(split_write_op_cmd(*s.split, unset), ErrorKind::Assertion, "Split has no parts yet");
    // a count that does not divide the axis (TensorFlow's import refuses it), and an axis that is no scalar
    SplitGraph uneven({2, 8}, 1, 16);
    CHECK_FAILS_WITH(split_gen_shape(*uneven.split, uneven.f), ErrorKind::Assertion,
                     "[ERROR] Split_op Split num_split 16 does not divide dimension 8 of axis 1");
    // The count is 2147483648, one more than a 32-bit signed integer holds; the message must show
    // it in full, so it may not be narrowed on the way.
    uneven.f.num_split = int64_t{1} << 31;
    CHECK_FAILS_WITH(split_gen_shape(*uneven.split, uneven.f), ErrorKind::Assertion,
                     "[ERROR] Split_op Split num_split 2147483648 does not divide dimension 8 of axis 1");
    Graph g;
    ir::Operator& listed = reader(g, "Split", 2, {&g.constant("dim", {1}, {1.0}), &g.tensor("x", {2, 6}, 0x40)});
    SplitFields two;
    two.num_split = 2;
    CHECK_FAILS_WITH(split_gen_shape(listed, two), ErrorKind::Assertion,
                     "[ERROR] Split_op Split axis must be a scalar, not of shape [1]");

    SplitGraph t({2, 6}, 1, 2);
    REQUIRE(split_gen_shape(*t.split, t.f));
    // Ports are numbered from 0, so 2 is one past the last of two parts. The operator is still
    // ports[0], which is why the message names split:0.
    SubSplitPort beyond{2};
    CHECK_FAILS_WITH(sub_split_gen_shape(*t.ports[0], beyond), ErrorKind::Assertion,
                     "[ERROR] split:0 SubSplit reads port 2 of Split_op, which has 2 parts");
}

// ---- Concat, ConcatV2 and Pack ----------------------------------------------------------

TEST_CASE("ConcatV2 and Concat: the joined shape, one Copy per input into its columns, and the values") {
    for (bool axis_first : {false, true}) {
        CAPTURE(axis_first);
        Graph g;
        ir::Operator& a = g.tensor("a", {2, 3}, 0x40);
        ir::Operator& b = g.tensor("b", {2, 0}, 0x60);  // holds nothing: no columns, no copy
        ir::Operator& c = g.tensor("c", {2, 5}, 0x80);
        ir::Operator& axis = g.constant("axis", {}, {-1});
        std::vector<ir::Operator*> inputs{&a, &b, &c};
        // Concat has the axis as its first input and ConcatV2 as its last. The rest of the loop
        // expects the same result for both, given the matching axis_first flag.
        inputs.insert(axis_first ? inputs.begin() : inputs.end(), &axis);
        ir::Operator& join = reader(g, axis_first ? "Concat" : "ConcatV2", 2, inputs);
        JoinFields f;
        REQUIRE(concat_gen_shape(join, f, axis_first));
        CHECK(*join.shape_ == Shape{2, 8});
        // The axis of -1 is stored resolved against the rank, 2 - 1 = 1, and the command hook
        // reads it from the fields.
        CHECK(*f.axis == 1);
        CHECK(concat_data(join, axis_first) == std::vector<ir::Operator*>{&a, &b, &c});
        concat_write_op_cmd(join, f, axis_first, join_store());
        // The output rows are 3 + 0 + 5 = 8 wide. Input c begins after the 3 columns of a, 6 bytes
        // in, because the empty b does not move the position.
        const std::vector<Copied> expected = {{DATA | 0x40, DATA | 0x800, 6, 3, 8},
                                              {DATA | 0x80, DATA | (0x800 + 3 * 2), 10, 5, 8}};
        CHECK(copies(join) == expected);
    }
    SUBCASE("at compile time: np.concatenate's values, and no commands") {
        Graph g;
        ir::Operator& a = g.constant("a", {2, 2}, {0, 1, 2, 3});
        ir::Operator& b = g.constant("b", {2, 1}, {10, 11});
        ir::Operator& join = reader(g, "ConcatV2", 2, {&a, &b, &g.constant("axis", {}, {1})});
        JoinFields f;
        REQUIRE(concat_gen_shape(join, f, false));
        concat_prepare_content(join, f, false);
        CHECK(join.values() == std::vector<double>{0, 1, 10, 2, 3, 11});
        // The command hook is called even though the join already has values, and has to notice
        // that itself.
        concat_write_op_cmd(join, f, false, join_store());
        CHECK(join.cmd_words.empty());
    }
}

TEST_CASE("Concat: inputs that differ outside the axis, an axis out of range and a step before the shape are refused") {
    Graph g;
    ir::Operator& a = g.tensor("a", {2, 3}, 0x40);
    ir::Operator& b = g.tensor("b", {3, 3}, 0x60);
    JoinFields f;
    ir::Operator& join = reader(g, "ConcatV2", 2, {&a, &b, &g.constant("axis", {}, {1})});
    // The refused write has to come before any shape step on this operator, while the axis in the
    // fields is still unset.
    CHECK_FAILS_WITH(concat_write_op_cmd(join, f, false, join_store()), ErrorKind::Assertion,
                     "[BUG] ConcatV2_op ConcatV2 has no join axis yet: gen_shape has not run");
    CHECK_FAILS_WITH(concat_gen_shape(join, f, false), ErrorKind::Assertion,
                     "[ERROR] Concat ConcatV2_op shape error, axis: 1, data shape [2, 3]!");
    // The shared shape step is called directly with a resolved axis, so its own range check is
    // tested without the axis constant of 1 that the operator is linked to.
    CHECK_FAILS_WITH(join_gen_shape(join, f, 2, {&a}), ErrorKind::Assertion,
                     "[ERROR] Concat ConcatV2_op axis 2 is out of range for data shape [2, 3]!");
}

TEST_CASE("Pack: a new dimension at the axis, each input's rows at its place, and np.stack's values") {
    struct Case {
        int64_t axis;
        Shape shape;
        std::vector<Copied> copies;
        std::vector<double> values;
    };
    // a = 0..5 and b = 10..15, each of shape [2, 3], at DATA 0x40 and 0x60.
    const Case cases[] = {
        {0, {2, 2, 3}, {{DATA | 0x40, DATA | 0x800, 6, 6, 12}, {DATA | 0x60, DATA | (0x800 + 6 * 2), 6, 6, 12}},
         {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}},
        {1, {2, 2, 3}, {{DATA | 0x40, DATA | 0x800, 6, 3, 6}, {DATA | 0x60, DATA | (0x800 + 3 * 2), 6, 3, 6}},
         {0, 1, 2, 10, 11, 12, 3, 4, 5, 13, 14, 15}},
        {-1, {2, 3, 2}, {{DATA | 0x40, DATA | 0x800, 6, 1, 2}, {DATA | 0x60, DATA | (0x800 + 1 * 2), 6, 1, 2}},
         {0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.axis);
        Graph g;
        ir::Operator& a = g.tensor("a", {2, 3}, 0x40);
        ir::Operator& b = g.tensor("b", {2, 3}, 0x60);
        ir::Operator& pack = reader(g, "Pack", 1, {&a, &b});
        // Pack's axis comes through the fields, not as an input, and may still be negative at this
        // point; pack_gen_shape has to resolve it.
        JoinFields f{c.axis};
        REQUIRE(pack_gen_shape(pack, f));
        CHECK(*pack.shape_ == c.shape);
        pack_write_op_cmd(pack, f, join_store());
        CHECK(copies(pack) == c.copies);

        // The same stack is repeated on constants in a graph of its own, so the values and the
        // copies are both held to one expected shape.
        Graph k;
        ir::Operator& ka = k.constant("a", {2, 3}, iota(6));
        ir::Operator& kb = k.constant("b", {2, 3}, iota(6, 10));
        ir::Operator& kpack = reader(k, "Pack", 1, {&ka, &kb});
        JoinFields kf{c.axis};
        REQUIRE(pack_gen_shape(kpack, kf));
        pack_prepare_content(kpack, kf);
        CHECK(kpack.values() == c.values);
    }
    SUBCASE("inputs of different shapes are refused") {
        Graph g;
        // Both inputs hold 6 elements, so comparing sizes would let them pass; the shapes
        // themselves have to be compared.
        ir::Operator& pack = reader(g, "Pack", 1, {&g.tensor("a", {2, 3}, 0x40), &g.tensor("b", {3, 2}, 0x60)});
        JoinFields f{0};
        CHECK_FAILS_WITH(pack_gen_shape(pack, f), ErrorKind::Assertion,
                         "[ERROR] Pack_op Pack input 1 shape [3, 2] differs from input 0 shape [2, 3]!");
    }
}

TEST_CASE("ConcatV2 of a constant and a tensor: the constant's values claimed in the weights step, read by their key") {
    Graph g;
    ir::Operator& a = g.tensor("a", {2, 3}, 0x40);
    ir::Operator& c = g.constant("c", {2, 1}, {10, 11});
    // The stream key identifies the constant by its uid, and the address is where its stream lies
    // in the weight space. Both are set by hand here because no pass has assigned them.
    c.uid = 7;
    c.data_addr = 0x20;
    ir::Operator& join = reader(g, "ConcatV2", 2, {&a, &c, &g.constant("axis", {}, {1})});
    JoinFields f;
    REQUIRE(concat_gen_shape(join, f, false));
    // The claim has to come before the commands, since a constant's bytes are read by a key
    // already asked for. The one ask is for c: a is computed at run time, and the axis is not part
    // of the joined data.
    join_update_weights(join, concat_data(join, false), join_store());
    REQUIRE(join.stream_asks_.size() == 1);
    CHECK(join.stream_asks_[0].key == lower::held_key(c, lower::values_layout()));
    concat_write_op_cmd(join, f, false, join_store());
    // The second source lies in WEIGHT instead of DATA. It is one column of 2 rows, so 2 elements
    // with pitch 1 in and 4 out, landing after the 3 columns of a.
    const std::vector<Copied> expected = {{DATA | 0x40, DATA | 0x800, 6, 3, 4}, {WEIGHT | 0x20, DATA | (0x800 + 3 * 2), 2, 1, 4}};
    CHECK(copies(join) == expected);
    // the read is recorded with its key, for the pack step's check
    REQUIRE(join.stream_reads_.size() == 1);
    CHECK(join.stream_reads_[0].addr == (WEIGHT | 0x20));
    CHECK(join.stream_reads_[0].key == lower::held_key(c, lower::values_layout()));
}
