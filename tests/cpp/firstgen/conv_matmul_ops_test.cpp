// The convolution and matrix-product families' hooks on hand-built operators, without an
// interpreter, writing through the stand-in library: an NHWC convolution's shape step, its
// expansion by a layout companion and its commands (the MCU's padded channel-first copy,
// then the convolution); a MatMul's product of known operands, its command with a constant
// right operand, and its refusals.
#include <memory>
#include <string>
#include <vector>

#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/ops_conv.hpp"
#include "firstgen/ops/ops_matmul.hpp"
#include "ir/compile_graph.hpp"
#include "hand_built.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

namespace {

// One compile's services over a graph of its own and the stand-in's image, the NPU area
// from 16.
struct Products {
    // Members are destroyed in reverse order, so the graph declared first outlives the compile
    // services that refer to its operators, and the scope ends before the services it points to.
    ir::CompileGraph g;
    CompileServices compile;
    OpServicesScope scope{&compile};
    Image image{standin()};
    // The body runs once the members exist. The last of the four ends is the NPU area's, which is
    // why the first command of a test is expected at offset 16.
    Products() { compile.book.at = AreaEnds{0, 0, 0, 16}; }
};

}  // namespace

TEST_CASE("an NHWC convolution expands by its layout companion and writes the MCU copy, then the convolution") {
    ir::CompileGraph g;  // outlives the compile, whose order links its operators
    CompileServices compile;
    compile.book.at = AreaEnds{0, 0, 64, 32};
    // Expansion asks this hook for the companion by class name. The operator is made in g,
    // captured by reference, and named after the one it follows, so "c" yields "c_1".
    compile.make = [&g](const std::string& cls, Operator& like) {
        REQUIRE(cls == "OpsConv2D_1");
        return ir::OpRef(&family_op<OpsConv2D_1>(g, (like.name_ + "_1").c_str(), "Conv2D_1", 1));
    };
    OpServicesScope scope(&compile);
    Image image(standin());

    Operator& x = model_input(g, "x", {1, 8, 8, 4});
    Operator& w = constant(g, "w", {3, 3, 4, 8}, 1.0 / 64);
    auto& conv = family_op<OpsConv2D>(g, "c", "Conv2D", 2);
    conv.padding_ = "SAME";
    conv.strides_ = Dims{1, 1, 1, 1};
    conv.data_format_ = "NHWC";
    Operator& reader = g.make<Operator>("r");
    // The order of the link calls fixes the operand places: x becomes the input and w the filter.
    // The reader is there to show whose output it takes after the expansion.
    ir::CompileGraph::link(x, conv);
    ir::CompileGraph::link(w, conv);
    ir::CompileGraph::link(conv, reader);
    // The braced list needs one element type, hence the cast of the convolution's pointer to its
    // base.
    for (Operator* op : {&x, &w, static_cast<Operator*>(&conv), &reader}) op->place_in_order(nullptr, Position::After);

    // The shape step has to come first: it sets the paddings and need_expand_, on which the
    // expansion and the command below depend.
    REQUIRE(conv.gen_shape());
    CHECK(*conv.shape_ == Dims{1, 8, 8, 8});
    // Two bytes per element: 512 elements take 1024 bytes.
    CHECK(conv.size_ == 1 * 8 * 8 * 8 * 2);
    CHECK(conv.device_ == "cpu_npu");  // the MCU turns the NHWC input channel first
    CHECK(conv.pads_ == std::array<int64_t, 4>{1, 1, 1, 1});
    REQUIRE(conv.need_expand_);

    // The expansion clears its own request flag and puts the companion between the convolution and
    // its reader, so the reader's input changes from "c" to "c_1".
    conv.zt_expand_ops();
    CHECK_FALSE(conv.need_expand_);
    REQUIRE(conv.outputs().size() == 1);
    Operator& companion = *conv.outputs()[0];
    CHECK(companion.name_ == "c_1");
    CHECK(names(companion.outputs()) == std::vector<std::string>{"r"});
    CHECK(names(reader.inputs()) == std::vector<std::string>{"c_1"});
    CHECK(*companion.shape_ == *conv.shape_);
    // The companion reads what the convolution produces, so it must come directly after it and
    // ahead of the reader.
    CHECK(index_in_order(companion) == index_in_order(conv) + 1);

    // The address type is settled from io_type_ before the command is written, so these two lines
    // must precede write_op_cmd.
    conv.io_type_ = "mid";
    conv.confirm_cpu_addr_type();
    conv.write_op_cmd(false);
    // the padded channel-first input takes 1 x 4 x 10 x 10 elements of the common area
    const int64_t padded = 1 * 4 * 10 * 10 * 2;
    CHECK(conv.tail_cmd_offset() >= 32);
    CHECK(conv.addr_para_.npu_offs == 32);
    CHECK(conv.addr_para_.common_size == padded);
    CHECK(conv.addr_para_.npu_size > 0);
    // The last attribute is the common-area offset given to the padded copy, so it can be compared
    // once the command has been written.
    CHECK(conv.priv_attr_ == std::vector<int64_t>{1, 1, 1, 1, 1, conv.addr_para_.common_offs});
    CHECK(conv.need_fw_);
    // The MCU step needs private firmware, which is recorded under the operator's type.
    CHECK(compile.firmware == std::vector<std::string>{"Conv2D"});
    // Calling back() on an empty list is undefined, so the list is required to be non-empty first.
    REQUIRE_FALSE(compile.book.reports.empty());
    CHECK(compile.book.reports.back().npu_size == conv.addr_para_.npu_size);
    // The NPU area started at 32 and must end exactly where this operator's part ends, because the
    // next operator begins there.
    CHECK(compile.book.at.npu == 32 + conv.addr_para_.npu_size);

    // a filter not known while compiling is refused before anything is written
    auto& other = family_op<OpsConv2D>(g, "c2", "Conv2D", 2);
    // The filter has a valid shape but is a model input, so its values are missing. The shape step
    // is not run, which shows that the refusal does not wait for it.
    Operator& moving = model_input(g, "f", {3, 3, 4, 8});
    ir::CompileGraph::link(x, other);
    ir::CompileGraph::link(moving, other);
    CHECK_FAILS_WITH(other.write_op_cmd(false), ErrorKind::Assertion, "[ERROR] c2 Conv2D input op1 must be prepared");
    // An offset of -1 means that no command has been written for the operator.
    CHECK(other.tail_cmd_offset() == -1);
}

TEST_CASE_FIXTURE(Products, "a MatMul multiplies known operands while compiling, else writes its command with the constant operand") {

    // both operands known: the product is the operator's value
    Operator& a = constant(g, "a", {2, 3}, 1.0);  // [[0 1 2] [3 4 5]]
    Operator& b = constant(g, "b", {3, 2}, 0.5);  // [[0 .5] [1 1.5] [2 2.5]]
    auto& known = family_op<OpsMatMul>(g, "k", "MatMul", 2);
    ir::CompileGraph::link(a, known);
    ir::CompileGraph::link(b, known);
    REQUIRE(known.gen_shape());
    CHECK(*known.shape_ == Dims{2, 2});
    known.prepare_content();
    REQUIRE(known.is_content_prepared_);
    // Row [0 1 2] times column [0 1 2] is 0 + 1 + 4 = 5, and times [.5 1.5 2.5] it is 0 + 1.5 + 5
    // = 6.5. Row [3 4 5] gives 14 and 20 the same way.
    CHECK(known.value_state.value().get()->doubles() == std::vector<double>{5.0, 6.5, 14.0, 20.0});

    // a model input by a constant: one matrix multiply, the constant's codes with it
    Operator& x = model_input(g, "x", {4, 3});
    auto& m = family_op<OpsMatMul>(g, "m", "MatMul", 2);
    ir::CompileGraph::link(x, m);
    ir::CompileGraph::link(b, m);
    for (Operator* op : {&x, &b, static_cast<Operator*>(&m)}) op->place_in_order(nullptr, Position::After);
    REQUIRE(m.gen_shape());
    CHECK(*m.shape_ == Dims{4, 2});
    m.prepare_content();
    // One operand is known at run time, so prepare_content leaves the product open and the
    // operator has to write a command instead.
    CHECK_FALSE(m.is_content_prepared_);
    m.io_type_ = "out";
    m.confirm_cpu_addr_type();
    m.write_op_cmd(true);
    // The command sits at the start of the NPU area, 16, with nothing in front of it.
    CHECK(m.tail_cmd_offset() == 16);
    CHECK(m.addr_para_.cpu_type == native::CPU_OUT_ADDR);
    CHECK(m.addr_para_.npu_offs == 16);
    CHECK(m.addr_para_.npu_size > 0);
    // The result of 4 x 2 elements at two bytes each takes 16 bytes in the output area.
    CHECK(compile.book.reports.back().cpu_out_size == 4 * 2 * 2);
    CHECK(compile.firmware.empty());  // the NPU's own command needs no private firmware

    // refusals: an operand missing, and a constant that does not fill its matrix
    auto& lone = family_op<OpsMatMul>(g, "l", "MatMul", 2);
    ir::CompileGraph::link(x, lone);
    CHECK_FAILS_WITH(lone.gen_shape(), ErrorKind::Assertion, "[ERROR] l MatMul input num of MatMul must be 2, but it's 1");
    Operator& short_b = constant(g, "s", {3, 2}, 1.0);
    // The shape still says 3 x 2 while the value now holds two numbers. The shape step reads
    // shapes and passes; the mismatch comes to light when the command needs the six values.
    ir::write_value_field(short_b.value_state, ir::Bulk(std::vector<double>{1.0, 2.0}));
    auto& bad = family_op<OpsMatMul>(g, "bad", "MatMul", 2);
    ir::CompileGraph::link(x, bad);
    ir::CompileGraph::link(short_b, bad);
    bad.place_in_order(nullptr, Position::After);
    REQUIRE(bad.gen_shape());
    bad.io_type_ = "out";
    bad.confirm_cpu_addr_type();
    CHECK_FAILS_WITH(bad.write_op_cmd(false), ErrorKind::Assertion, "[ERROR] bad MatMul weight s holds 2 values, not 6");
}

TEST_CASE_FIXTURE(Products, "a transpose or adjoint flag transposes a known operand while compiling and is refused on a run-time one") {

    SUBCASE("known operands: the products of their transposed matrices") {
        Operator& a = constant(g, "a", {2, 3, 2}, 1.0);  // [[0 1] [2 3] [4 5]], [[6 7] [8 9] [10 11]]
        Operator& b = constant(g, "b", {2, 3, 1}, 1.0);  // [0 1 2], [3 4 5]
        auto& bmm = family_op<OpsBatchMatMul>(g, "bmm", "BatchMatMul", 2);
        bmm.adj_x_ = true;
        ir::CompileGraph::link(a, bmm);
        ir::CompileGraph::link(b, bmm);
        REQUIRE(bmm.gen_shape());
        CHECK(*bmm.shape_ == Dims{2, 2, 1});
        // The per-matrix shape is kept after the adjoint is applied: 3 x 2 has become 2 x 3,
        // without the batch entry.
        CHECK(bmm.x_shape_ == Dims{2, 3});
        bmm.prepare_content();
        REQUIRE(bmm.is_content_prepared_);
        // [0 2 4; 1 3 5] . [0 1 2] and [6 8 10; 7 9 11] . [3 4 5]
        CHECK(bmm.value_state.value().get()->doubles() == std::vector<double>{10.0, 13.0, 100.0, 112.0});
        Operator& c = constant(g, "c", {2, 3}, 1.0);  // [[0 1 2] [3 4 5]]
        auto& mm = family_op<OpsMatMul>(g, "mm", "MatMul", 2);
        mm.transpose_a_ = true;
        // The same constant is both operands, but the flag belongs to the left one. Transposing
        // the stored value in place would turn the right operand as well and give the wrong
        // product.
        ir::CompileGraph::link(c, mm);
        ir::CompileGraph::link(c, mm);
        REQUIRE(mm.gen_shape());
        mm.prepare_content();
        // c^T . c
        CHECK(*mm.shape_ == Dims{3, 3});
        // Entry (0, 0) is 0 * 0 + 3 * 3 = 9 and entry (0, 1) is 0 * 1 + 3 * 4 = 12; a matrix times
        // its own transpose is symmetric, so 12 returns at (1, 0).
        CHECK(mm.value_state.value().get()->doubles() ==
              std::vector<double>{9.0, 12.0, 15.0, 12.0, 17.0, 22.0, 15.0, 22.0, 29.0});
    }
    SUBCASE("a known left operand of a run-time right one: written transposed as data of its own") {
        Operator& k = constant(g, "k", {3, 2}, 1.0);
        Operator& x = model_input(g, "x", {3, 4});
        auto& mm = family_op<OpsMatMul>(g, "mm", "MatMul", 2);
        mm.transpose_a_ = true;
        ir::CompileGraph::link(k, mm);
        ir::CompileGraph::link(x, mm);
        for (Operator* op : {&k, &x, static_cast<Operator*>(&mm)}) op->place_in_order(nullptr, Position::After);
        REQUIRE(mm.gen_shape());
        // The 3 x 2 constant turned to 2 x 3, times 3 x 4, gives 2 x 4.
        CHECK(*mm.shape_ == Dims{2, 4});
        // Counting the reports beforehand lets the check address the two that this command adds,
        // the copy first and the product second.
        const size_t before = compile.book.reports.size();
        mm.io_type_ = "out";
        mm.confirm_cpu_addr_type();
        mm.write_op_cmd(false);
        // the transposed copy's six codes booked in the common area, then the product
        REQUIRE(compile.book.reports.size() == before + 2);
        CHECK(compile.book.reports[before].cpu_common_size == 6 * 2);
        CHECK(mm.addr_para_.npu_size > 0);
    }
    SUBCASE("a flag on a run-time operand: one line naming the node and the flag") {
        struct Case {
            const char* flag;
            size_t place;  // the run-time operand's
        };
        for (const Case& f : {Case{"transpose_a", 0}, Case{"transpose_b", 1}, Case{"adj_x", 0}, Case{"adj_y", 1}}) {
            CAPTURE(f.flag);
            // The adjoint flags start with 'a' and belong to BatchMatMul, while the transpose
            // flags start with 't' and belong to MatMul.
            const bool batched = f.flag[0] == 'a';
            // Square 3 x 3 matrices fit each other with or without a transposition, so a shape
            // mismatch cannot hide the refusal of the flag.
            Operator& x = model_input(g, "x", batched ? Dims{2, 3, 3} : Dims{3, 3});
            Operator& k = constant(g, "k", batched ? Dims{2, 3, 3} : Dims{3, 3}, 1.0);
            Operator& op = batched ? static_cast<Operator&>(family_op<OpsBatchMatMul>(g, "p", "BatchMatMul", 2))
                                   : static_cast<Operator&>(family_op<OpsMatMul>(g, "p", "MatMul", 2));
            // The two classes name their flags differently, so each cast picks the members of its
            // own class and does nothing for the other; the place chooses between left and right.
            if (auto* mm = dynamic_cast<OpsMatMul*>(&op)) (f.place == 0 ? mm->transpose_a_ : mm->transpose_b_) = true;
            if (auto* bmm = dynamic_cast<OpsBatchMatMul*>(&op)) (f.place == 0 ? bmm->adj_x_ : bmm->adj_y_) = true;
            // The run-time operand is linked at the place the flag speaks of, the constant at the
            // other.
            ir::CompileGraph::link(f.place == 0 ? x : k, op);
            ir::CompileGraph::link(f.place == 0 ? k : x, op);
            CHECK_FAILS_WITH(op.gen_shape(), ErrorKind::Assertion,
                             std::string("[ERROR] p ") + (batched ? "BatchMatMul " : "MatMul ") + f.flag +
                                 " is set on x, which is not known while compiling: only a constant operand is "
                                 "transposed");
        }
    }
}

TEST_CASE("a convolution's or pooling's own form is refused from its attributes alone, as its shape step refuses it") {
    struct Case {
        const char* type;
        const char* format;
        Dims strides;
        Dims window;  // a pooling's ksize, a convolution's dilations (empty: none)
        const char* refused;  // the refusal, "" where the form is the commands'
    };
    const Case cases[] = {
        {"DepthwiseConv2dNative", "NCHW", {1, 1, 1, 1}, {}, ""},
        {"DepthwiseConv2dNative", "NHWC", {1, 1, 1, 1}, {}, "[ERROR] n DepthwiseConv2dNative data format must be NCHW"},
        {"Conv2D", "NHWC", {1, 2, 2, 1}, {1, 2, 2, 1}, ""},
        {"Conv2D", "NHWC", {1, 1, 1, 2}, {}, "[ERROR] n Conv2D strides [1, 1, 1, 2] must be 1 at the batch and channel "
                                             "entries (NHWC)"},
        {"Conv2D", "NCHW", {1, 1, 1, 1}, {2, 1, 1, 1}, "[ERROR] n Conv2D dilations [2, 1, 1, 1] must be 1 at the batch "
                                                       "and channel entries (NCHW)"},
        {"Conv2D", "NCWH", {1, 1, 1, 1}, {}, "[ERROR] n Conv2D data format \"NCWH\" is not supported (NHWC or NCHW)"},
        {"MaxPool", "NHWC", {1, 2, 2, 1}, {1, 2, 2, 1}, ""},
        {"MaxPool", "NHWC", {1, 2, 2, 1}, {2, 2, 2, 1}, "[ERROR] n pooling ksize [2, 2, 2, 1] must be 1 at the batch "
                                                        "and channel entries (NHWC)"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.refused);
        // Each row gets its own graph, and no operand is linked to the operator, so the check has
        // nothing but the attributes to go by.
        ir::CompileGraph g;
        Operator* op = nullptr;
        if (std::string(c.type) == "MaxPool") {
            auto& pool = family_op<OpsMaxPool>(g, "n", c.type, 1);
            pool.padding_ = "VALID", pool.data_format_ = c.format, pool.strides_ = c.strides, pool.ksize_ = c.window;
            op = &pool;
        } else {
            // The two branches make different classes, so one is cast to the shared base to give
            // the conditional a common reference type.
            auto& conv = std::string(c.type) == "Conv2D" ? static_cast<OpsConv2DBase&>(family_op<OpsConv2D>(g, "n", c.type, 2))
                                                         : family_op<OpsDepthwiseConv2dNative>(g, "n", c.type, 2);
            conv.padding_ = "SAME", conv.data_format_ = c.format, conv.strides_ = c.strides;
            // With an empty window the operator keeps the dilations it was made with, as for a
            // node that does not set the attribute.
            if (!c.window.empty()) conv.dilations_ = c.window;
            op = &conv;
        }
        // The first character tells the rows apart: an empty text begins with the terminating zero
        // and stands for an accepted form.
        if (*c.refused) CHECK_FAILS_WITH(op->check_own_form(), ErrorKind::Assertion, c.refused);
        else CHECK_NOTHROW(op->check_own_form());
    }
}
