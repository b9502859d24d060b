// The v120 driver's plain passes on hand-built graphs: the inputs in file order and the
// separate outputs in OUTPUT_OPS order, the state-pair check, and the reports' lines
// against the operators' own fields (its memory plan: driver_memory_plans_test.cpp).
#include <string>
#include <vector>

#include "common/address_spaces.hpp"
#include "common/shape_math.hpp"
#include "ir/compile_graph.hpp"
#include "pipeline/driver_passes/memory_report.hpp"
#include "pipeline/driver_passes/model_counts.hpp"
#include "pipeline/passes/passes.hpp"
#include "driver_fixture.hpp"
#include "tensorflow/graphdef_driver/report_tables.hpp"
#include "tensorflow/graphdef_driver/roles.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::graphdef_driver;
using ir::IoRole;
using ir::RefMode;

using driver_test::CountedOp;
using driver_test::tensor;

// Names repeat here: "a" is both a Placeholder and a view of it, "x" and "y" are each a Relu and
// its Copy. The filters have to tell them apart by role and RefMode, since a name alone picks two
// operators.
TEST_CASE("the model's inputs in file order, its separate outputs in OUTPUT_OPS order") {
    ir::CompileGraph g;
    CountedOp& b = tensor(g, "b", "Placeholder", {1, 4}, "in");
    CountedOp& view = tensor(g, "a", "Placeholder", {1, 4}, "in", RefMode::ValueRef);  // a view of "a" is no input
    CountedOp& a = tensor(g, "a", "Placeholder", {1, 4}, "in");
    CountedOp& y = tensor(g, "y", "Relu", {1, 4});
    CountedOp& x = tensor(g, "x", "Relu", {1, 4});
    // The copies are made x before y, so the graph's order differs from the {"y", "x"} asked for
    // below, and a function that kept its input order would fail.
    CountedOp& x_copy = tensor(g, "x", "Copy", {1, 4}, "separate_out");
    CountedOp& y_copy = tensor(g, "y", "Copy", {1, 4}, "separate_out");
    g.add_alias(view, a);
    const OperatorList ops = g.order();

    OperatorList inputs, outputs;
    for (ir::Operator* op : ops) {
        if (passes::is_model_input(*op)) inputs.push_back(op);
        if (passes::is_separate_output(*op)) outputs.push_back(op);
    }
    CHECK(inputs == OperatorList{&b, &a});
    // The result follows the names and not the graph, so a comes first though the graph holds b
    // first.
    CHECK(ordered_inputs(inputs, {"a", "b"}) == OperatorList{&a, &b});
    CHECK(ordered_outputs(outputs, {"y", "x"}) == OperatorList{&y_copy, &x_copy});
    // A name that no copy bears is an Index error; it is not dropped from the result.
    CHECK_FAILS_WITH(ordered_outputs(outputs, {"z"}), ErrorKind::Index, "[ERROR] no output copy operator named z");
    // every operator OUTPUT_OPS names gets its copy, the copies themselves too when named so
    CHECK(passes::named_operators({&b, &view, &a, &y, &x}, {"x", "y", "x"}) == OperatorList{&y, &x});
    // The match is by name alone and keeps the operators' order, so the Relu x comes before its
    // Copy. A name given twice, as in the check above, adds no second entry.
    CHECK(passes::named_operators(ops, {"x"}) == OperatorList{&x, &x_copy});
}

// Input 0 is data, so the pairs start one later on the input side: with {in, h_in, c_in} and
// {h_out, c_out}, h_in goes with h_out and c_in with c_out.
TEST_CASE("state pairs: input k+1 and output k have one shape") {
    ir::CompileGraph g;
    CountedOp& in = tensor(g, "in", "Placeholder", {1, 8}, "in");
    CountedOp& h_in = tensor(g, "h_in", "Placeholder", {1, 4}, "in");
    CountedOp& c_in = tensor(g, "c_in", "Placeholder", {1, 4}, "in");
    CountedOp& h_out = tensor(g, "h_out", "Copy", {1, 4}, "separate_out");
    CountedOp& c_out = tensor(g, "c_out", "Copy", {1, 5}, "separate_out");
    CountedOp& shapeless = tensor(g, "shapeless", "Copy", {1, 4}, "separate_out");
    // A missing shape counts as a mismatch and is written None in the message, although the tensor
    // was made with h_in's own shape.
    shapeless.shape_.reset();

    check_state_pairs({&in, &h_in}, {&h_out});
    check_state_pairs({&in, &h_in}, {&h_out, &c_out});  // c_out is no state: one state input
    check_state_pairs({&in}, {&c_out});
    // No inputs means no states: the count of inputs after the first has to stop at zero here
    // rather than wrap below it.
    check_state_pairs({}, {&c_out});
    const std::string rule = ": the v120 target takes every input after the first (in, in the order the graph "
                             "holds the inputs) as a recurrent state, paired in order with the outputs from the "
                             "first on, each of its state's shape; --target d180 compiles a model of several inputs";
    CHECK_FAILS_WITH(check_state_pairs({&in, &h_in, &c_in}, {&h_out, &c_out}), ErrorKind::Assertion,
                     "[ERROR] state c_in([1, 4]) and c_out([1, 5]) not match" + rule);
    CHECK_FAILS_WITH(check_state_pairs({&in, &h_in}, {&shapeless}), ErrorKind::Assertion,
                     "[ERROR] state h_in([1, 4]) and shapeless(None) not match" + rule);
}

TEST_CASE("the reports' lines: counts by type, the FLOPs, the memory tables, the traffic") {
    ir::CompileGraph g;
    CountedOp& input = tensor(g, "input", "Placeholder", {1, 4}, "in");
    CountedOp& w = tensor(g, "w", "Const", {3}, "const");
    CountedOp& folded = tensor(g, "folded", "Const", {2});  // a constant of no "const" role
    CountedOp& a = tensor(g, "a", "Relu", {1, 4});
    tensor(g, "view", "Reshape", {4}, "", RefMode::ValueRef);  // a view: no row of its own
    CountedOp& b = tensor(g, "b", "Relu", {1, 3});
    CountedOp& out = tensor(g, "out", "Copy", {1, 3}, "separate_out");
    w.data_addr = 0x40;
    a.data_addr = 0x100;
    // The scratch ends at 0x200 + 8 = 0x208, its 6 bytes rounded up to a multiple of 4, so a's
    // reach in DATA depends on the scratch as well as on the output.
    a.tmp_addr = 0x200;
    a.tmp_size = 6;
    a.cmd_words.assign(5, 0);
    // b lies below a, so a reach taken from b alone would fall; the table carries a's forward into
    // b's row.
    b.data_addr = 0x10;
    b.cmd_words.assign(3, 0);
    a.flops = 7;
    b.flops = 1000;
    a.traffic.add_read(BASE_DATA_ADDR, 10);
    b.traffic.add_read(BASE_DATA_ADDR + 0x40, 5);
    b.traffic.add_write(BASE_WEIGHT_ADDR, 6);
    const OperatorList ops = g.order();

    // Types are listed as they first appear and each operator counts, so the view and the constant
    // without the "const" role are included.
    CHECK(driver::statistics_lines(ops) ==
          std::vector<std::string>{"Placeholder = 1", "Const = 2", "Relu = 2", "Reshape = 1", "Copy = 1"});
    CHECK(flops_lines(ops) == std::vector<std::string>{"----------MODEL PROFILE-----------",
                                                       "total flops: " + std::to_string(a.flops + b.flops),
                                                       "------------------------"});
    const instr::traffic::Traffic t = compile_traffic(ops);
    CHECK(t.read[0] == 15);   // DATA
    CHECK(t.write[4] == 6);   // WEIGHT
    CHECK(t.write[0] == 0);

    namespace report = driver::report;
    report::MemoryTables tables{ops, {&input}, {&out}, {&w, &folded}};
    tables.const_role_only = true;
    const std::vector<std::string> lines = report::memory_lines(tables);
    const int64_t w_size = ceil_align(w.size(), 4), a_size = ceil_align(a.size(), 4), b_size = ceil_align(b.size(), 4);
    const int64_t a_reach = std::max(a.data_addr + a_size, a.tmp_addr + ceil_align(a.tmp_size, 4));
    const std::vector<std::string> expected{
        report::WEIGHTS_BANNER, report::weights_header_1(), report::weights_header_2(),
        report::weight_row(report::sized(w.data_addr + w_size), report::sized(w_size), "w"),
        report::DATA_BANNER, report::data_header_1(), report::data_header_2(),
        report::data_row({report::sized(a_reach), report::sized(a_size), report::sized(8), report::sized(20),
                          report::sized(20), "a"}),
        // DATA's reach never shrinks; the command bytes add up
        report::data_row({report::sized(a_reach), report::sized(b_size), report::sized(0), report::sized(32),
                          report::sized(12), "b"})};
    // The whole list is compared, so an extra row for the view, the input, the separate output or
    // folded would fail the check.
    CHECK(lines == expected);
    // every constant, in a driver that lists them all
    tables.const_role_only = false;
    // The command columns are words times this size: a and b hold 5 + 3 = 8 words, now 16 bytes,
    // of which b's own 3 words take 6.
    tables.word_bytes = 2;
    const std::vector<std::string> all = report::memory_lines(tables);
    CHECK(all[4] == report::weight_row(report::sized(folded.data_addr + ceil_align(folded.size(), 4)),
                                       report::sized(ceil_align(folded.size(), 4)), "folded"));
    CHECK(all.back() == report::data_row({report::sized(a_reach), report::sized(b_size), report::sized(0),
                                          report::sized(16), report::sized(6), "b"}));
}

TEST_CASE("sizes as ls -sh writes them") {
    // powers of 1024, one decimal, the suffix one up when the mantissa rounds to 1024
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // Rounding is to the nearest tenth: 1075 / 1024 = 1.0498 gives 1.0K and 1076 / 1024 = 1.0508
    // gives 1.1K. 1048524 stays at 1023.9K, while 1048575 would come out as 1024.0K and so moves
    // up to 1.0M. A negative size is scaled by its magnitude and keeps its sign.
    const Case cases[] = {{0, "0B"},           {1, "1B"},           {1023, "1023B"},        {1024, "1.0K"},
                          {1536, "1.5K"},       {1075, "1.0K"},      {1076, "1.1K"},         {1048524, "1023.9K"},
                          {1048575, "1.0M"},    {1048576, "1.0M"},   {int64_t(5) << 30, "5.0G"}, {-2048, "-2.0K"}};
    for (const Case& c : cases) {
        CAPTURE(c.bytes);
        CHECK(driver::report::size_text(c.bytes) == c.text);
    }
}
