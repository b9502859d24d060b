// The d180 driver's plain core on hand-built graphs: the inputs in SORTED_INPUT_OPS order
// and the outputs in OUTPUT_OPS order, the operators the calibration measures, the
// converters around the model and the refusal of a split Selu, the model's counts; the
// memory report's rows (both drivers') and the parcel head's sizes (its memory plan:
// driver_memory_plans_test.cpp).
#include <string>
#include <vector>

#include "ir/compile_graph.hpp"
#include "pipeline/driver_passes/memory_report.hpp"
#include "pipeline/driver_passes/model_counts.hpp"
#include "pipeline/passes/passes.hpp"
#include "driver_fixture.hpp"
#include "tensorflow/compile_driver/converters.hpp"
#include "tensorflow/compile_driver/parcel_layout.hpp"
#include "tensorflow/compile_driver/roles.hpp"
#include "tensorflow/compile_driver/weight_stream.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::compile_driver;
namespace report = npu::driver::report;
using ir::RefMode;

using driver_test::CountedOp;
using driver_test::tensor;

TEST_CASE("the model's inputs in SORTED_INPUT_OPS order, its outputs in OUTPUT_OPS order") {
    //   b -> b_copy -> add <- a_copy <- a -> view ; add -> y -> y_out ; add -> x -> x_out (separate outputs)
    ir::CompileGraph g;
    CountedOp& b = tensor(g, "b", "Placeholder", {1, 4}, "in");
    CountedOp& a = tensor(g, "a", "Placeholder", {1, 4}, "in");
    CountedOp& b_copy = tensor(g, "b_copy", "Fp16ToInt8", {1, 4});
    CountedOp& a_copy = tensor(g, "a_copy", "Fp16ToInt8", {1, 4});
    CountedOp& view = tensor(g, "a", "Placeholder", {1, 4}, "in", RefMode::ValueRef);  // a view of "a" is no input
    CountedOp& w = tensor(g, "w", "Const", {1, 4}, "const");
    w.is_content_prepared_ = true;
    CountedOp& add = tensor(g, "add", "Add", {1, 4});
    CountedOp& y = tensor(g, "y", "Relu", {1, 4});
    CountedOp& x = tensor(g, "x", "Relu", {1, 4});
    CountedOp& x_out = tensor(g, "x", "Int8ToFp32", {1, 4}, "separate_out");
    CountedOp& y_out = tensor(g, "y", "Int8ToFp32", {1, 4}, "separate_out");
    g.add_alias(view, a);
    ir::CompileGraph::link(a, view);
    ir::CompileGraph::link(b, b_copy);
    ir::CompileGraph::link(a, a_copy);
    ir::CompileGraph::link(b_copy, add);
    ir::CompileGraph::link(a_copy, add);
    ir::CompileGraph::link(w, add);
    ir::CompileGraph::link(add, y);
    ir::CompileGraph::link(add, x);
    ir::CompileGraph::link(x, x_out);
    ir::CompileGraph::link(y, y_out);
    const OperatorList ops = g.order();

    const OperatorList inputs = model_inputs(ops, {"a", "b"});
    CHECK(inputs == OperatorList{&a, &b});
    CHECK(model_outputs(ops, {"y", "x"}) == OperatorList{&y_out, &x_out});
    CHECK_FAILS_WITH(model_inputs(ops, {"a", "c"}), ErrorKind::Index, "[ERROR] no input operator named c");
    CHECK_FAILS_WITH(model_outputs(ops, {"add"}), ErrorKind::Index, "[ERROR] no output operator named add");

    // each input's converter is the first other operator it is the first input of (the
    // view of a reads it too, later in the list)
    CHECK(excluded_inputs(inputs, ops) == OperatorList{&a_copy, &b_copy});
    // the calibration measures everything but the constants, the separate outputs and those
    const MeasuredOutputs m = measured_outputs(ops, inputs);
    CHECK(m.excluded == OperatorList{&a_copy, &b_copy});
    CHECK(m.layer_outputs == OperatorList{&b, &a, &view, &add, &y, &x});
    // an operator without inputs before an input's reader: the index error names it
    CHECK_FAILS_WITH(excluded_inputs({&a_copy}, ops), ErrorKind::Index,
                     "list index out of range: b has no input");
}

TEST_CASE("the weight stream: constants by address, then read-only tables by address, back to back") {
    ir::CompileGraph g;
    CountedOp& x = tensor(g, "x", "Placeholder", {1, 4}, "in");
    CountedOp& late = tensor(g, "late", "Const", {4});
    CountedOp& early = tensor(g, "early", "Const", {2});
    CountedOp& tie = tensor(g, "tie", "Const", {2});  // same address as early: list order kept
    CountedOp& folded = tensor(g, "folded", "Const", {2}, "", RefMode::ValueRef);  // a view: no block of its own
    CountedOp& conv = tensor(g, "conv", "Conv2D", {1, 4});
    CountedOp& act = tensor(g, "act", "Sigmoid", {1, 4});
    g.add_alias(folded, early);
    for (CountedOp* c : {&late, &early, &tie, &folded}) c->is_content_prepared_ = true;
    late.data_addr = 16;
    early.data_addr = 0;
    tie.data_addr = 0;
    conv.ro_size = 8;
    conv.ro_addr = 40;
    act.ro_size = 8;
    act.ro_addr = 24;
    x.data_addr = 0;
    const std::vector<WeightBlock> blocks = weight_blocks(g.order());
    std::vector<std::string> names;
    std::vector<int64_t> addrs;
    for (const WeightBlock& b : blocks) {
        names.push_back(b.op->name_ + (b.constant ? "" : " ro"));
        addrs.push_back(b.addr);
    }
    CHECK(names == std::vector<std::string>{"early", "tie", "late", "act ro", "conv ro"});
    CHECK(addrs == std::vector<int64_t>{0, 0, 16, 24, 40});

    // each block at the running offset, or at its next multiple of 4 where its address is that
    struct Case {
        std::vector<BlockExtent> blocks;
        size_t bytes;
    };
    const Case cases[] = {
        {{}, 0},
        {{{0, 2, 3}, {6, 2, 1}}, 8},           // back to back: 6 bytes, then 2 at 6
        {{{0, 2, 3}, {8, 2, 1}}, 10},          // the second at 8, the multiple of 4 after 6
        {{{0, 1, 5}, {5, 0, 9}, {8, 4, 2}}, 16},  // a block without codes takes no room
        {{{0, 4, 2}, {12, 2, 2}}, 12},         // at neither: the append refuses it, counted at the offset
    };
    for (const Case& c : cases) CHECK(stream_bytes(c.blocks) == c.bytes);
}

TEST_CASE("converters around the model: by data format and by the type the tensor arrives or leaves in") {
    struct Case {
        const char* format;
        bool listed;  // FP32_IN_OPS for an input, FP16_OUT_OPS for an output
        const char *input, *output;
    };
    const Case cases[] = {
        {"int8", false, "OpsFp16ToInt8", "OpsInt8ToFp32"},    {"int8", true, "OpsFp32ToInt8", "OpsInt8ToFp16"},
        {"int16", false, "OpsFp16ToInt16", "OpsInt16ToFp32"}, {"int16", true, "OpsFp32ToInt16", "OpsInt16ToFp16"},
        {"fp16", false, "OpsCopy", "OpsFp16ToFp32"},          {"fp16", true, nullptr, "OpsCopy"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.format);
        CAPTURE(c.listed);
        CHECK(output_converter_class("y", c.format, c.listed) == c.output);
        if (c.input) CHECK(input_converter_class("x", c.format, c.listed) == c.input);
    }
    CHECK_FAILS_WITH(input_converter_class("x", "fp16", true), ErrorKind::Assertion,
                     "[ERROR] x is listed in FP32_IN_OPS, but the NPU has no conversion from fp32 to its fp16 data");
    for (bool listed : {false, true}) {
        CHECK_FAILS_WITH(input_converter_class("x", "int32", listed), ErrorKind::Assertion,
                         "[ERROR] x has data format \"int32\": the d180 driver converts only int8, int16 and fp16 model "
                         "inputs and outputs");
        CHECK_FAILS_WITH(output_converter_class("y", "fp32", listed), ErrorKind::Assertion,
                         "[ERROR] y has data format \"fp32\"");
    }
}

TEST_CASE("the model's counts: operators per type, weight values, operations") {
    ir::CompileGraph g;
    tensor(g, "x", "Placeholder", {1, 4}, "in");
    CountedOp& fc = tensor(g, "fc", "MatMul", {1, 8});
    CountedOp& fc2 = tensor(g, "fc2", "MatMul", {1, 2});
    tensor(g, "r", "Relu", {1, 2});
    fc.weights = 32;
    fc.flops = 64;
    fc2.weights = 16;
    fc2.flops = 2000000000;
    fc2.flops *= 4;  // beyond 32 bits
    const OperatorList ops = g.order();
    CHECK(driver::statistics_lines(ops) == std::vector<std::string>{"Placeholder = 1", "MatMul = 2", "Relu = 1"});
    CHECK(driver::weights_total(ops) == 48);
    CHECK(driver::flops_total(ops) == 8000000064);
    fc.flops = INT64_MAX;
    CHECK_FAILS_WITH(driver::flops_total(ops), ErrorKind::Overflow, "");
}

TEST_CASE("report columns are filled, never cut") {
    CHECK(report::pad("ab", 4) == "ab  ");
    CHECK(report::pad("abcdef", 4) == "abcdef");
    CHECK(report::hex(0x48) == "48");
    CHECK(report::hex(0) == "0");
    CHECK(std::string(report::WEIGHTS_BANNER).size() == 91);
    CHECK(std::string(report::DATA_BANNER).size() == 91);
    CHECK(report::weights_header_1() == "cumulative" + std::string(18, ' ') + "self" + std::string(36, ' ') + "name");
}

TEST_CASE("a WEIGHTS row: 0x before the first field, inside the second") {
    const std::string row = report::weight_row({0x48, "72B"}, {8, "8B"}, "w");
    const std::string sp7(7, ' '), sp8(8, ' ');
    CHECK(row == "0x48    " " ( 72B ) " + sp7 + "    " "0x8   " " ( 8B ) " + sp8 + "    " "w               ");
}

TEST_CASE("a DATA row") {
    report::DataRow r{{0xc, "12B"}, {8, "8B"}, {4, "4B"}, {0xc, "12B"}, {0, "0B"}, "a_name_longer_than_16"};
    const std::string sp7(7, ' '), sp8(8, ' ');
    CHECK(report::data_row(r) == "0xc     " " ( 12B ) " + sp7 + "    " "0x8 + 0x4         " " ( 8B + 4B ) " + std::string(5, ' ') +
                                     "    0xc     " " ( 12B ) " + sp7 + "    0x0     " " ( 0B ) " + sp8 + "  " +
                                     "a_name_longer_than_16");
}

TEST_CASE("head sizes: weight and data rounded to 8, the totals from them") {
    struct Case {
        int64_t weight, data, weight_len, data_len;
    };
    const Case cases[] = {{13, 0, 16, 0}, {16, 1, 16, 8}, {0, 24, 0, 24}, {9, 9, 16, 16}};
    for (const Case& c : cases) {
        const HeadSizes h = head_sizes(20, 40, c.weight, c.data, 6, 10, 0);
        CHECK(h.weight_content_len == c.weight_len);
        CHECK(h.data_content_len == c.data_len);
        CHECK(h.npu_size == 40 + c.data_len + 20 + 0 + c.weight_len);
        CHECK(h.total_size - h.npu_size == 16);
    }
}
