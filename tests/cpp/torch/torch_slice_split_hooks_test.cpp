// The slicing, joining and splitting operators' hook bodies on hand-built graphs: FusedSlice's
// bounds, view decision, scratch and chain of copies, Select's view and copy, Concat's and
// Split's copies and their refusals, and SubSplit's view of its piece; the words decoded at
// their addresses and run on the address-space model, against what torch computes.
#include <string>
#include <vector>

#include "../lowering/memory_model.hpp"
#include "ir/compile_graph.hpp"
#include "laid_op.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/slice_hooks.hpp"
#include "torch/torch_layers/split_concat_hooks.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;
using ir::Shape;
using lowering_test::iota_values;
using lowering_test::Memory;

namespace {

// One Copy command's geometry and addresses, read from an operator's words.
struct Copied {
    // Addresses are in bytes while the strides are in elements of two bytes, so an in_c_stride of
    // 192 moves the source 384 bytes.
    int64_t data_addr, out_addr, height, width, channel, in_c_stride, out_c_stride;
    bool operator==(const Copied& o) const {
        return data_addr == o.data_addr && out_addr == o.out_addr && height == o.height && width == o.width &&
               channel == o.channel && in_c_stride == o.in_c_stride && out_c_stride == o.out_c_stride;
    }
};
// The stream goes back to std::dec before the geometry, which leaves only the two addresses in
// hexadecimal.
std::ostream& operator<<(std::ostream& os, const Copied& c) {
    return os << std::hex << "{" << c.data_addr << " -> " << c.out_addr << std::dec << " " << c.height << "x" << c.width
              << "x" << c.channel << " strides " << c.in_c_stride << "/" << c.out_c_stride << "}";
}

// Lets a whole list of copies be printed when a comparison of two lists fails.
std::ostream& operator<<(std::ostream& os, const std::vector<Copied>& v) {
    for (const Copied& c : v) os << c << " ";
    return os;
}

// Decodes the operator's command words into one Copied per command, in the order in which they
// were written.
std::vector<Copied> copies(const ir::Operator& op) {
    std::vector<Copied> out;
    const auto& t = instr::tables::COPY;
    // A Copy command takes 17 words. The loop decodes whatever it finds with the COPY table, so it
    // suits only operators whose cmd_words hold nothing but Copy commands.
    for (size_t at = 0; at < op.cmd_words.size(); at += 17) {
        auto f = [&](const char* name) { return lowering_test::field(op.cmd_words, at, instr::field_of(t, name)); };
        out.push_back({f("data_addr"), f("out_addr"), f("height"), f("width"), f("channel"), f("in_c_stride"),
                       f("out_c_stride")});
    }
    return out;
}

// The operator's copies run on `m`, one after another.
void run_copies(Memory& m, const ir::Operator& op) {
    // Order matters: a later copy may read what an earlier one wrote, as stage 1 of a two-cut
    // FusedSlice reads the scratch that stage 0 filled.
    for (const Copied& c : copies(op)) {
        std::vector<double> row;
        for (int64_t h = 0; h < c.height; ++h)
            for (int64_t x = 0; x < c.width; ++x) {
                // Height and width are flattened into one row number, h * width + x, and one
                // stride steps all the rows. With width 4, channel 16 and strides 24/16, row 3 is
                // read 72 elements (144 bytes) past data_addr and written 48 elements (96 bytes)
                // past out_addr.
                const int64_t src = c.data_addr + 2 * ((h * c.width + x) * c.in_c_stride);
                const int64_t dst = c.out_addr + 2 * ((h * c.width + x) * c.out_c_stride);
                m.write(dst, m.read(src, c.channel));
            }
    }
}

// Builds an operator with a known shape and address and hands it to the graph. The graph takes the
// unique_ptr, so the returned reference is to be used only while g lives.
ir::Operator& laid(Graph& g, const std::string& name, Shape shape, int64_t addr, const char* io = "") {
    auto op = std::make_unique<torch_test::LaidOp>(name);
    op->shape_ = std::move(shape);
    op->data_addr = addr;
    op->io_type_ = io;
    op->record_layout(std::nullopt);
    return g.add(std::move(op));
}

// Builds the operator under test, linked to its inputs in the order given. Its name is the type
// followed by "_op", which is the name that the expected error messages quote.
ir::Operator& reader(Graph& g, const char* type, const std::vector<ir::Operator*>& inputs, int64_t addr = 0x200) {
    ir::Operator& op = laid(g, std::string(type) + "_op", {}, addr);
    // The shape is cleared so that the one checked later must come from the operator's own
    // gen_shape hook.
    op.shape_.reset();
    op.type_ = type;
    op.cmd_addr = 0x40;
    op.tmp_addr = 0x1000;
    Graph::link(op, inputs);
    return op;
}

// The base found in the decoded copy addresses. The operators' own addresses are small and share
// no bit with it, so OR works as addition: DATA | (0x100 + 96) is 0x10000160.
constexpr int64_t DATA = 0x10000000;

}  // namespace

TEST_CASE("FusedSlice: bounds, the view decision and the scratch") {
    // An end below the start has the dimension's length added: 3 - 7 + 10 = 6. The next line has
    // them in order, so the length is simply 7 - 3 = 4.
    CHECK(slicing::get_slice_length(10, {7}, {3}, 0) == 6);
    CHECK(slicing::get_slice_length(10, {3}, {7}, 0) == 4);
    CHECK(slicing::transform_to_positive_index({-1, 2, -3}, {4, 5, 6}) == Shape{3, 2, 3});
    // The length is added once and the result is not clamped, so -9 on a dimension of 4 stays
    // negative at -5.
    CHECK(slicing::transform_to_positive_index({-9}, {4}) == Shape{-5});
    struct Case {
        Shape data, start, end;
        Shape shape, axis;
        bool view;
        // Both are in bytes: the offset of a view into its input, and the scratch needed between
        // cuts.
        int64_t offset, tmp;
    };
    // A single cut is a view when the dimensions before it are all 1 or absent: cutting [1, 3, 8,
    // 8] at 1 on axis 1 skips 64 elements, 128 bytes. Cutting axis 1 of [4, 10] leaves gaps
    // between rows, so it is copied. Several cuts need scratch for each intermediate: [2, 4, 6]
    // passes through [1, 4, 6] and [1, 2, 6], which take 48 + 24 = 72 bytes.
    const Case cases[] = {
        {{1, 3, 8, 8}, {0, 0, 0, 0}, {1, 3, 8, 8}, {1, 3, 8, 8}, {}, true, 0, 0},
        {{1, 3, 8, 8}, {0, 1, 0, 0}, {1, 3, 8, 8}, {1, 2, 8, 8}, {1}, true, 128, 0},
        {{4, 6}, {1, 0}, {3, 6}, {2, 6}, {0}, true, 12, 0},
        {{1, 1, 10}, {0, 0, 4}, {1, 1, 9}, {1, 1, 5}, {2}, true, 8, 0},
        {{4, 10}, {0, -3}, {4, 10}, {4, 3}, {1}, false, 0, 0},  // a start of -3 on 10 is 7
        {{1, 8, 6, 4}, {0, 2, 1, 0}, {1, 6, 5, 4}, {1, 4, 4, 4}, {1, 2}, false, 0, 192},
        {{2, 4, 6}, {0, 1, 2}, {1, 3, 5}, {1, 2, 3}, {0, 1, 2}, false, 0, 72},
    };
    for (const Case& c : cases) {
        CAPTURE(list_text(c.data));
        CAPTURE(list_text(c.start));
        Graph g;
        ir::Operator& x = laid(g, "x", c.data, 0x100);
        ir::Operator& op = reader(g, "FusedSlice", {&x});
        slicing::SliceBounds b{c.start, c.end, {}};
        // This hook comes first because it fills b.axis and rewrites negative bounds in place; the
        // view decision and the scratch size are then worked out from the same b.
        slicing::fused_slice_gen_shape(op, b, std::nullopt);
        CHECK(*op.shape_ == c.shape);
        CHECK(op.size_ == count_at_least_one(c.shape) * 2);
        CHECK(b.axis == c.axis);
        for (int64_t s : b.start) CHECK(s >= 0);
        slicing::fused_slice_set_ref_info(op, b);
        CHECK(g.chains.is_alias(op) == c.view);
        // The offset has a meaning only for a view, so it is not checked for the copied cases.
        if (c.view) CHECK(op.ref_addr_offset == c.offset);
        slicing::fused_slice_acquire_tmp_size(op, b);
        CHECK(op.tmp_size == c.tmp);
    }
    // held "NS": the bounds follow the held order of the dimensions
    Graph g;
    ir::Operator& x = laid(g, "x", {1, 8, 6, 4}, 0x100);
    ir::Operator& op = reader(g, "FusedSlice", {&x});
    slicing::SliceBounds b{{0, 2, 1, 0}, {1, 4, 6, 8}, {}};
    slicing::fused_slice_gen_shape(op, b, Shape{0, 2, 3, 1});
    // Held position k takes the bound at axes[k]: with {0, 2, 3, 1} the starts {0, 2, 1, 0} are
    // picked as entries 0, 2, 3 and 1, giving {0, 1, 0, 2}.
    CHECK(b.start == Shape{0, 1, 0, 2});
    CHECK(b.end == Shape{1, 6, 8, 4});
}

TEST_CASE("FusedSlice: two cuts, stage 0 into the scratch and stage 1 from it, give torch's slice") {
    // [1, 8, 6, 4] from [0, 2, 1, 0] to [1, 6, 5, 4]
    Graph g;
    ir::Operator& x = laid(g, "x", {1, 8, 6, 4}, 0x100);
    ir::Operator& op = reader(g, "FusedSlice", {&x});
    slicing::SliceBounds b{{0, 2, 1, 0}, {1, 6, 5, 4}, {}};
    slicing::fused_slice_gen_shape(op, b, std::nullopt);
    slicing::fused_slice_set_ref_info(op, b);
    slicing::fused_slice_acquire_tmp_size(op, b);
    slicing::fused_slice_write_op_cmd(op, b);
    // Stage 0, the request [1, 1, 96] at the data + 96 bytes, in commands of at most 64
    // channels; stage 1, [1, 4, 16] from tmp + 8.
    const std::vector<Copied> expected = {
        {DATA | (0x100 + 96), DATA | 0x1000, 1, 1, 64, 192, 96},
        {DATA | (0x100 + 96 + 128), DATA | (0x1000 + 128), 1, 1, 32, 192, 96},
        {DATA | (0x1000 + 8), DATA | 0x200, 1, 4, 16, 24, 16},
    };
    // Cutting dimension 1 at 2 skips 2 * 24 = 48 elements, the 96 bytes, and keeps 4 * 24 = 96 of
    // the 192 in a row. Cutting dimension 2 at 1 then skips 4 elements, the 8 bytes, and keeps 16
    // of each 24. The 96 channels exceed 64, so stage 0 takes commands of 64 and 32, the second
    // 128 bytes further on.
    CHECK(copies(op) == expected);
    Memory m;
    // Each element holds its own flat index, so a wrong address shows up as a wrong number.
    m.write(DATA | 0x100, iota_values(192));
    run_copies(m, op);
    std::vector<double> torch;  // x[:, 2:6, 1:5]
    // The flat index of [c, h, w] is (c * 6 + h) * 4 + w. The first one, 52, is the scratch's
    // fifth element, since the scratch begins at element 48.
    for (int64_t c = 2; c < 6; ++c)
        for (int64_t h = 1; h < 5; ++h)
            for (int64_t w = 0; w < 4; ++w) torch.push_back(static_cast<double>((c * 6 + h) * 4 + w));
    CHECK(m.read(DATA | 0x200, 64) == torch);
}

TEST_CASE("Select: the copy of its rows, its value, its views and the output layout") {
    {  // [2, 3, 4], dim 1, index 2, input at 0x100: one Copy [1, 2, 4] from 0x10000110 to 0x10000200
        Graph g;
        ir::Operator& x = laid(g, "x", {2, 3, 4}, 0x100);
        ir::Operator& op = reader(g, "Select", {&x});
        slicing::SelectFields f{1, 2, {}};
        slicing::select_gen_shape(op, f, std::nullopt);
        CHECK(*op.shape_ == Shape{2, 4});
        CHECK(f.keep_dim_shape == Shape{2, 1, 4});
        slicing::select_set_ref_info(op, f);
        // The leading dimension is 2, so the selected rows lie apart in the input and cannot be
        // served as a view.
        CHECK(!g.chains.is_alias(op));
        slicing::select_write_op_cmd(op, f);
        // Index 2 skips two rows of 4 elements, 16 bytes, hence 0x110. The source then steps 3 * 4
        // = 12 elements to the next row while the output is packed at 4.
        CHECK(copies(op) == std::vector<Copied>{{0x10000110, 0x10000200, 1, 2, 4, 12, 4}});
        Memory m;
        m.write(DATA | 0x100, iota_values(24));
        run_copies(m, op);
        CHECK(m.read(DATA | 0x200, 8) == std::vector<double>{8, 9, 10, 11, 20, 21, 22, 23});
    }
    {  // the same of the constant 0..23: its value, no command
        Graph g;
        ir::Operator& x = g.constant("x", {2, 3, 4}, iota_values(24));
        ir::Operator& op = reader(g, "Select", {&x});
        slicing::SelectFields f{1, -1, {}};
        slicing::select_gen_shape(op, f, std::nullopt);
        // The negative index is resolved in the fields themselves, -1 on a length of 3 becoming 2,
        // so the later hooks read it as positive.
        CHECK(f.index == 2);
        slicing::select_prepare_content(op, f);
        REQUIRE(op.value_slot().get());
        CHECK(op.value_slot().get()->doubles() == std::vector<double>{8, 9, 10, 11, 20, 21, 22, 23});
        CHECK(op.size_ == 16);
        // The value is already known, so there is nothing to do at run time and no command is
        // written.
        slicing::select_write_op_cmd(op, f);
        CHECK(op.cmd_words.empty());
    }
    {  // "NS" [1, 8, 6, 16] held from [1, 16, 8, 6]: dim 2 (height), index 3 -> held dim 1, a view at 576
        Graph g;
        ir::Operator& x = laid(g, "x", {1, 8, 6, 16}, 0x100);
        ir::Operator& op = reader(g, "Select", {&x});
        slicing::SelectFields f{2, 3, {}};
        // Here the axes map a torch dimension to its held one, axes[2] = 1. That is the inverse of
        // the order the FusedSlice case above passes, where each held position names the dimension
        // it takes.
        slicing::select_gen_shape(op, f, lower::Axes{0, 3, 1, 2});
        CHECK(f.dim == 1);
        CHECK(*op.shape_ == Shape{1, 6, 16});
        // The result is held as [1, 6, 16] while torch has [1, 16, 6], so the output needs axes of
        // its own: torch dimension 1 is held at 2, and dimension 2 at 1.
        CHECK(slicing::select_transpose_dim(4, f.dim) == LayoutAxes(lower::Axes{0, 2, 1}));
        slicing::select_set_ref_info(op, f);
        CHECK(op.ref_mode == ir::RefMode::OptiValueRef);
        // Three held rows of 6 * 16 elements at two bytes each: 3 * 96 * 2 = 576.
        CHECK(op.ref_addr_offset == 576);
        slicing::select_write_op_cmd(op, f);
        CHECK(op.cmd_words.empty());
    }
    // Removing the first dimension leaves the channels last among the three held, so torch
    // dimension 0 maps to held 2 and the other two move to 0 and 1.
    CHECK(slicing::select_transpose_dim(4, 0) == LayoutAxes(lower::Axes{2, 0, 1}));
    CHECK(slicing::select_transpose_dim(3, 0) == LayoutAxes(lower::Axes{1, 0}));
    CHECK(slicing::select_transpose_dim(3, 2) == LayoutAxes(lower::Axes{0, 1}));
    // A two-dimensional input gets no output axes at all.
    CHECK(!slicing::select_transpose_dim(2, 0));
    Graph g;
    ir::Operator& x = laid(g, "x", {2, 3}, 0x100);
    ir::Operator& op = reader(g, "Select", {&x});
    // The last valid index on a size of 3 is 2, so 3 is the nearest one that must be refused.
    slicing::SelectFields f{1, 3, {}};
    CHECK_FAILS_WITH(slicing::select_gen_shape(op, f, std::nullopt), ErrorKind::Index,
                     "select(): index 3 out of range for tensor of size [2, 3] at dimension 1");
}

TEST_CASE("Concat: one Copy per input into its columns, and inputs held apart are refused") {
    Graph g;
    ir::Operator& a = laid(g, "a", {1, 8, 4, 4}, 0x100);
    ir::Operator& b = laid(g, "b", {1, 16, 4, 4}, 0x400);
    // The output needs 768 bytes. At the default 0x200 it would reach 0x500 and run over b at
    // 0x400; 0x800 is clear of both inputs.
    ir::Operator& op = reader(g, "Concat", {&a, &b}, 0x800);
    split_concat::ConcatFields f{-3};
    const std::vector<split_concat::ConcatInput> same = {{"a", "SAME", std::nullopt}, {"b", "SAME", std::nullopt}};
    split_concat::concat_gen_shape(op, f, "SAME", same, std::nullopt);
    // The dimension is normalized in place, -3 on rank 4 becoming 1, and the command hook then
    // reads it from the same fields.
    CHECK(f.dim == 1);
    CHECK(*op.shape_ == Shape{1, 24, 4, 4});
    CHECK(op.size_ == 768);
    split_concat::concat_write_op_cmd(op, f);
    // The requests [1, 1, 128] and [1, 1, 256] into rows of 384, in commands of 64 channels.
    std::vector<Copied> expected;
    // Each step of 64 channels is 128 bytes in both source and output. The second input starts 256
    // bytes into the output row, just after the first input's 128 elements.
    for (int64_t k = 0; k < 2; ++k) expected.push_back({DATA | (0x100 + 128 * k), DATA | (0x800 + 128 * k), 1, 1, 64, 128, 384});
    for (int64_t k = 0; k < 4; ++k)
        expected.push_back({DATA | (0x400 + 128 * k), DATA | (0x800 + 256 + 128 * k), 1, 1, 64, 256, 384});
    CHECK(copies(op) == expected);
    Memory m;
    m.write(DATA | 0x100, iota_values(128));
    std::vector<double> second = iota_values(256);
    // The shift keeps the second input's values apart from the first's 0 to 127, so swapped inputs
    // could not pass.
    for (double& v : second) v += 1000;
    m.write(DATA | 0x400, second);
    run_copies(m, op);
    // With a leading dimension of 1, joining along dimension 1 is the first input followed by the
    // second.
    std::vector<double> joined = iota_values(128);
    joined.insert(joined.end(), second.begin(), second.end());
    CHECK(m.read(DATA | 0x800, 384) == joined);

    const std::vector<split_concat::ConcatInput> apart = {{"a", "SAME", std::nullopt}, {"b", "NS", std::nullopt}};
    split_concat::ConcatFields f2{1};
    CHECK_FAILS_WITH(split_concat::concat_gen_shape(op, f2, "SAME", apart, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] Concat operator Concat_op: the data format of input tensor error.Concat operator data "
                     "format: SAME, input1 b data format: NS!");
    // The formats agree this time, so the refusal comes from the held order alone: one input has
    // no axes and the other has some.
    const std::vector<split_concat::ConcatInput> permuted = {{"a", "SAME", std::nullopt},
                                                             {"b", "SAME", lower::Axes{0, 3, 1, 2}}};
    CHECK_FAILS_WITH(split_concat::concat_gen_shape(op, f2, "SAME", permuted, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] Concat operator Concat_op: the transpose_dim attribute of input tensor error."
                     " input0 transpose_dim: None, input1 b transpose_dim: [0, 3, 1, 2]!");
    // Height 5 against 4 differs outside the joined dimension, where sizes have to match.
    ir::Operator& c = laid(g, "c", {1, 8, 5, 4}, 0x400);
    ir::Operator& bad = reader(g, "Concat", {&a, &c}, 0x800);
    split_concat::ConcatFields f3{1};
    CHECK_FAILS_WITH(split_concat::concat_gen_shape(bad, f3, "SAME", same, std::nullopt), ErrorKind::Value,
                     "[ERROR] Concat operator Concat_op: the input shapes [1, 8, 4, 4], [1, 8, 5, 4] do not join along "
                     "dimension 1!");
}

TEST_CASE("Split and SubSplit: the pieces' values, copies and views; a known piece keeps its own value") {
    {  // [2, 3] = 1..6 split on dim 1 as [1, 2]
        Graph g;
        ir::Operator& x = g.constant("x", {2, 3}, {1, 2, 3, 4, 5, 6});
        ir::Operator& split = reader(g, "Split", {&x});
        split_concat::SplitFields f{-1, {1, 2}};
        split_concat::split_gen_shape(split, f, std::nullopt);
        CHECK(f.dim == 1);
        CHECK(split.output_shapes_ == std::vector<Shape>{{2, 1}, {2, 2}});
        split_concat::split_prepare_content(split, f);
        // The pieces lie one after another, each in row order: column 0 gives 1, 4, then columns 1
        // and 2 give 2, 3, 5, 6.
        CHECK(split.value_slot().get()->doubles() == std::vector<double>{1, 4, 2, 3, 5, 6});
        ir::Operator& sub = reader(g, "SubSplit", {&split});
        split_concat::sub_split_gen_shape(sub, 1);
        CHECK(*sub.shape_ == Shape{2, 2});
        CHECK(sub.size_ == 8);
        // The piece's value is prepared before the view is decided, and this order is what the
        // next checks rest on: a piece that already has a value is not turned into a view of the
        // Split.
        split_concat::sub_split_prepare_content(sub, 1);
        split_concat::sub_split_set_ref_info(sub, 1);
        CHECK(sub.ref_mode == ir::RefMode::NoRef);  // it keeps serving its own piece
        CHECK(sub.value_slot().get()->doubles() == std::vector<double>{2, 3, 5, 6});
        split_concat::split_write_op_cmd(split, f);
        CHECK(split.cmd_words.empty());
    }
    {  // computed at run time: every piece copied into its place, each SubSplit a view of it
        Graph g;
        ir::Operator& x = laid(g, "x", {3, 10}, 0x100);
        ir::Operator& split = reader(g, "Split", {&x}, 0x800);
        split_concat::SplitFields f{1, {4, 6}};
        split_concat::split_gen_shape(split, f, std::nullopt);
        split_concat::split_write_op_cmd(split, f);
        // The checks below index the second copy, so the test must stop here if there are not two.
        REQUIRE(copies(split).size() == 2);
        // Piece 1 starts at column 4, 8 bytes into the input row, and is written after the whole
        // of piece 0, 3 * 4 elements or 24 bytes.
        CHECK(copies(split)[1].data_addr == (DATA | (0x100 + 8)));
        CHECK(copies(split)[1].out_addr == (DATA | (0x800 + 24)));
        Memory m;
        m.write(DATA | 0x100, iota_values(30));
        run_copies(m, split);
        CHECK(m.read(DATA | 0x800, 30) == std::vector<double>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23,
                                                               4, 5, 6, 7, 8, 9, 14, 15, 16, 17, 18, 19,
                                                               24, 25, 26, 27, 28, 29});
        ir::Operator& sub = reader(g, "SubSplit", {&split});
        split_concat::sub_split_gen_shape(sub, 1);
        split_concat::sub_split_set_ref_info(sub, 1);
        CHECK(sub.ref_mode == ir::RefMode::ValueRef);
        // The view's offset is the same 24 bytes at which the Split's second copy wrote the piece;
        // the two must agree for the SubSplit to read its own data.
        CHECK(sub.ref_addr_offset == 24);
        CHECK(g.chains.alias_chain(sub) == std::vector<ir::Operator*>{&split});
        // This SubSplit is linked to a plain tensor, and its input has to be a Split.
        ir::Operator& stray = reader(g, "SubSplit", {&x});
        CHECK_FAILS_WITH(split_concat::sub_split_gen_shape(stray, 0), ErrorKind::Assertion,
                         "[ERROR] NPU Split Operator structure is wrong!");
        // Pieces are numbered from 0, so with two pieces the number 2 is the first out of range.
        CHECK_FAILS_WITH(split_concat::sub_split_gen_shape(sub, 2), ErrorKind::Index,
                         "[ERROR] SubSplit_op reads piece 2 of Split_op, which has 2 pieces");
    }
    Graph g;
    ir::Operator& x = laid(g, "x", {3, 10}, 0x100);
    ir::Operator& split = reader(g, "Split", {&x});
    // The sizes add up to 9, one short of the dimension's 10.
    split_concat::SplitFields f{1, {4, 5}};
    CHECK_FAILS_WITH(split_concat::split_gen_shape(split, f, std::nullopt), ErrorKind::Value,
                     "split_with_sizes expects split_sizes to sum exactly to 10 (input tensor's size at dimension 1), "
                     "but got split_sizes=[4, 5]");
    // These sizes do sum to 10, so what is refused is the pair of held axes on a two-dimensional
    // input.
    split_concat::SplitFields ns{1, {4, 6}};
    CHECK_FAILS_WITH(split_concat::split_gen_shape(split, ns, lower::Axes{1, 0}), ErrorKind::Assertion,
                     "When the input data format of split operator is NS, the input dims of split "
                     "operator should be 4 or 3!");
}
