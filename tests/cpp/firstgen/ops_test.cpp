// The first-generation operators' plain rules: execution states from the inputs' states,
// command levels, the fixed-width text form, the factory table and the series fits.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firstgen/native_cmdlib/native_api.hpp"
#include "common/fp16.hpp"
#include "firstgen/ops/address_requests.hpp"
#include "firstgen/ops/exec_state.hpp"
#include "firstgen/ops/fitting_tables.hpp"
#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_factory_table.hpp"
#include "firstgen/ops/op_dump.hpp"
#include "firstgen/ops/value_forms.hpp"
#include "ir/operator.hpp"
#include "ir/tensor_decode.hpp"
#include "firstgen/ops/view_shapes.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu::firstgen;
namespace ir = npu::ir;

// Checks the plain functions behind the first-generation operators against tables of inputs and
// expected results, mostly without building a graph. The first tests cover small decisions:
// states, command levels, addresses, view shapes and ranges. The next ones hold the factory, step
// and type-id tables against one another, so that a kind added to one and forgotten in another
// fails here. The last ones follow numbers on their way to the hardware, from the coefficients of
// a series fit to fp16 codes and shared value buffers. Many messages are compared as whole
// strings, so rewording one means changing its test.
TEST_CASE("execution states: the first deciding input, or the wired-in rule") {
    struct Case {
        std::vector<std::string> inputs;
        // `of_inputs` is the result when the inputs' states decide, `wired` the result under the
        // wired-in rule.
        std::string of_inputs, wired;
    };
    // Over the inputs, the first state other than "exe" wins, and a word that is no state is
    // passed over: {"exe", "bogus"} stays "exe". The wired rule does not depend on order: a
    // "no_exe" anywhere gives "no_exe", otherwise anything but "exe", even "bogus", gives
    // "wait_exe". With no inputs both give "exe".
    const std::vector<Case> cases = {
        {{}, "exe", "exe"},
        {{"exe", "exe"}, "exe", "exe"},
        {{"exe", "unknown"}, "unknown", "wait_exe"},
        {{"unknown", "no_exe"}, "unknown", "no_exe"},
        {{"wait_exe", "no_exe"}, "wait_exe", "no_exe"},
        {{"no_exe", "wait_exe"}, "no_exe", "no_exe"},
        {{"exe", "bogus"}, "exe", "wait_exe"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.inputs.size());
        CHECK(exe_info_of_inputs(c.inputs) == c.of_inputs);
        CHECK(exe_info_of_wired_inputs(c.inputs) == c.wired);
    }
}

TEST_CASE("command levels") {
    struct Case {
        CmdLevelFacts facts;
        std::string level;
    };
    // Both flags unset ask for data and commands, the first flag alone for data, the second alone
    // for commands. With both set the type matters: a Const needs its info only, a Placeholder
    // still writes its data.
    const std::vector<Case> cases = {
        {{"Switch_1", false, false}, "WRITE_OP_DATA_AND_CMD"},
        {{"Const", true, true}, "WRITE_OP_INFO"},
        {{"Placeholder", true, true}, "WRITE_OP_DATA"},
        {{"Const", true, false}, "WRITE_OP_DATA"},
        {{"Const", false, true}, "WRITE_OP_CMD"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.facts.type);
        CHECK(cmd_level_of(c.facts) == c.level);
    }
    CHECK(is_graph_output("out"));
    // The "fake_" form counts as an output as well, just as cpu_type_of_io treats "fake_in" as an
    // input further down.
    CHECK(is_graph_output("fake_out"));
    CHECK_FALSE(is_graph_output("in"));
}

TEST_CASE("text form: optional lines and fixed-width fields") {
    OpDumpFields f;
    f.index = 12345;  // wider than its field: never cut
    f.name = "n";
    f.shape = "None";
    f.value = "None";
    std::string text = render_op_dump(f);
    CHECK(text.find("name: 12345 n\n") != std::string::npos);
    // Without a reference or private attributes their lines are left out entirely, while the input
    // and output headings stay even with nothing below them.
    CHECK(text.find("ref_op") == std::string::npos);
    CHECK(text.find("attr:") == std::string::npos);
    CHECK(text.find("input:\noutput:\n") != std::string::npos);
    f.ref_op = Neighbour{3, "t"};
    f.priv_attr = {5, -1};
    f.inputs = {{0, "a"}};
    text = render_op_dump(f);
    // The reference prints its name before its index, the neighbours print a padded index before
    // the name.
    CHECK(text.find("ref_op: t 3\ninput:\n      0    a\noutput:\n") != std::string::npos);
    // Attributes print as signed hexadecimal, so -1 is "0x-1" and not a row of f's, and each one
    // is followed by a comma and a space, the last included.
    CHECK(text.find("attr: 0x5, 0x-1, \n") != std::string::npos);
    // 73 characters are the closing rule of 72 "=" signs and its newline, so nothing may follow
    // it.
    CHECK(text.substr(text.size() - 73) == std::string(72, '=') + "\n");
}

TEST_CASE("address requests: placement, size reports, record words and vacant slots") {
    using npu::native::CPU_COMMON_ADDR;
    using npu::native::CPU_IN_ADDR;
    using npu::native::CPU_OUT_ADDR;
    // The ends are input 8, output 16, common 40 and NPU 24. They all differ, so each number in
    // the results below shows which area it came from.
    const AreaEnds ends{8, 16, 40, 24};
    CHECK(cpu_type_of_io("fake_in") == CPU_IN_ADDR);
    CHECK(cpu_type_of_io("out") == CPU_OUT_ADDR);
    CHECK(cpu_type_of_io("") == CPU_COMMON_ADDR);

    // A triple holds the CPU, common and NPU offsets. In the common area the tensor lies behind
    // its 8 bytes of working space, at 40 + 8 = 48; in the output area it starts at that area's
    // own end, 16.
    CHECK(resident_addresses(CPU_COMMON_ADDR, ends, 8) == AddressTriple{48, 40, 24});
    CHECK(resident_addresses(CPU_OUT_ADDR, ends, 8) == AddressTriple{16, 40, 24});
    // In the common area the tensor and its working space share one block, 16 + 64 = 80 bytes; for
    // an input only the working space of 16 is needed there.
    CHECK(variable_block_bytes(CPU_COMMON_ADDR, 16, 64) == 80);
    CHECK(variable_block_bytes(CPU_IN_ADDR, 16, 64) == 16);
    // A given offset replaces the common area's end, so the tensor lies at 256 + 16 = 272.
    CHECK(variable_addresses(CPU_COMMON_ADDR, ends, 16, 256) == AddressTriple{272, 256, 24});
    // -1 means that no offset is given, and the area's end of 40 is used: 40 + 16 = 56.
    CHECK(variable_addresses(CPU_COMMON_ADDR, ends, 16, -1) == AddressTriple{56, 40, 24});
    // Offset 0 is a real place and must not be mistaken for "none given".
    CHECK(variable_addresses(CPU_COMMON_ADDR, ends, 0, 0) == AddressTriple{0, 0, 24});
    CHECK(variable_addresses(CPU_IN_ADDR, ends, 0, -1) == AddressTriple{8, 40, 24});
    CHECK_THROWS_WITH(resident_addresses(2, ends, 0), "[BUG] Unsupported address type \"2\"");
    CHECK_THROWS_WITH(size_request(9, 0, 0, 0, -1), "[BUG] Unsupported address type \"9\"");

    const SizeRequest common = size_request(CPU_COMMON_ADDR, 64, 0, 12, -1);
    CHECK(common.cpu_common_size == 64);
    CHECK(common.npu_size == 12);
    // The -1 is passed on as a value in the optional, so a common request without a place differs
    // from one that has no common offset at all.
    CHECK(common.cpu_common_offs == std::optional<int64_t>(-1));
    const SizeRequest in = size_request(CPU_IN_ADDR, 100, 0, 40, 7);
    CHECK(in.cpu_in_size == 100);
    // The 7 passed for an input request is dropped: the common offset stays unset.
    CHECK_FALSE(in.cpu_common_offs.has_value());

    CHECK(names_loop_body("net/while/add"));
    CHECK_FALSE(names_loop_body("net/While/add"));
    struct Choice {
        bool resident, legacy;
        std::vector<std::string> consumers;
        bool at_ends;
    };
    // A resident tensor or the legacy mode is enough by itself. Otherwise one consumer with
    // "while" anywhere in its name decides, so "awhilex" counts although it names no loop scope,
    // and "While" does not because case matters. With no consumers the answer is no.
    for (const Choice& c : {Choice{false, false, {"net/while/add"}, true}, Choice{false, false, {"x", "awhilex"}, true},
                            Choice{false, false, {"net/While/add"}, false}, Choice{false, false, {}, false},
                            Choice{false, true, {}, true}, Choice{true, false, {"x"}, true}}) {
        CAPTURE(c.consumers.size());
        CHECK(placed_at_ends(c.resident, c.legacy, c.consumers) == c.at_ends);
    }

    // Words are the low 32 bits of each attribute, so -1 becomes 0xFFFFFFFF, and zeros are kept in
    // their places.
    CHECK(attribute_words({5, 0, 7, -1}) == std::vector<uint32_t>{5, 0, 7, 0xFFFFFFFFu});
    // 32 is still allowed; the limit is inclusive.
    CHECK_NOTHROW(check_record_inputs("op", 32));
    CHECK_THROWS_WITH(check_record_inputs("op", 33), "[ERROR] op has 33 inputs; an operator record holds at most 32");

    const std::vector<SlotFill> fills = vacant_slots({0, 1, 1}, 2, 100);
    // REQUIRE stops the test here, so fills[0] is never read from an empty list.
    REQUIRE(fills.size() == 1);
    CHECK(fills[0].slot == 1);
    CHECK(fills[0].position == 104);
    CHECK(vacant_slots({1, 1}, 0, 0).empty());
}

TEST_CASE("view shapes: ExpandDims, Squeeze, Reshape") {
    using D = Dims;
    // An axis past the end is clamped, not refused: 7 on rank 2 appends the new dimension.
    CHECK(expand_dims_shape({2, 3}, 7) == D{2, 3, 1});
    // Rank + 1 = 3 is added once to a negative axis. -4 leaves -1, which still counts from the end
    // and puts the 1 before the last dimension; -6 leaves -3, which lands at the front. An axis of
    // -1 becomes rank itself and appends.
    CHECK(expand_dims_shape({2, 3}, -4) == D{2, 1, 3});
    CHECK(expand_dims_shape({2, 3}, -6) == D{1, 2, 3});
    CHECK(expand_dims_shape({2}, 0) == D{1, 2});
    CHECK(expand_dims_shape({2}, -1) == D{2, 1});
    CHECK(expand_dims_shape({2}, -2) == D{1, 2});

    CHECK(squeeze_shape({1, 2, 1, 3}, {0, 2}, "s") == D{2, 3});
    // -2 on rank 4 is axis 2, so only that 1 is removed and the leading one stays.
    CHECK(squeeze_shape({1, 2, 1, 3}, {-2}, "s") == D{1, 2, 3});
    // An empty axis list removes every dimension of size 1.
    CHECK(squeeze_shape({1, 2, 1, 3}, {}, "s") == D{2, 3});
    // Unlike ExpandDims, Squeeze refuses bad axes: one whose size is not 1, and one outside the
    // rank.
    CHECK_THROWS_WITH(squeeze_shape({1, 2, 1, 3}, {1}, "s"), "[ERROR] s Squeeze shape must be equal to 1!");
    CHECK_THROWS_WITH(squeeze_shape({1, 2}, {4}, "s"), "[ERROR] s Squeeze dimension 4 is outside the rank 2");

    CHECK(reshape_shape({2, 6}, {3, 4}, "r") == D{3, 4});
    // The -1 is worked out from the rest: 12 elements / 4 = 3.
    CHECK(reshape_shape({2, 6}, {-1, 4}, "r") == D{3, 4});
    CHECK(reshape_shape({2, 6}, {-1}, "r") == D{12});
    // 12 does not divide by 5, so no size fits the -1, and the message shows the request as it was
    // given. In the next check the plain product 6 differs from 12.
    CHECK_THROWS_WITH(reshape_shape({2, 6}, {5, -1}, "r"),
                      "[ERROR] r Reshape shape size error, in shape: [2, 6], reshape: [5, -1]");
    CHECK_THROWS_WITH(reshape_shape({2, 6}, {2, 3}, "r"),
                      "[ERROR] r Reshape shape size error, in shape: [2, 6], reshape: [2, 3]");
    // a product beyond 64 bits names the node and the shape, of the input or the request
    CHECK_THROWS_WITH(reshape_shape({2, 6}, {int64_t{1} << 40, int64_t{1} << 40}, "r"),
                      "[ERROR] r Reshape shape [1099511627776, 1099511627776]: its element count does not fit 64 bits");
    // 2^62 * 4 = 2^64 overflows on the input's side, before the -1 can be worked out.
    CHECK_THROWS_WITH(reshape_shape({int64_t{1} << 62, 4}, {-1}, "r"),
                      "[ERROR] r Reshape input shape [4611686018427387904, 4]: its element count does not fit 64 bits");
    // dimensions that are a float NaN's bits (float bytes under an integer type) are named as the NaN
    const int64_t nan_bits = 0x7FC00000;
    CHECK_THROWS_WITH(reshape_shape({1, 24}, {nan_bits, nan_bits, nan_bits, nan_bits}, "rs"),
                      "[ERROR] rs Reshape shape [2143289344, 2143289344, 2143289344, 2143289344]: its element count "
                      "does not fit 64 bits; 2143289344 is the bit pattern of a float NaN: the shape's values are a "
                      "NaN's bytes read as integers, not dimensions");
    CHECK_THROWS_WITH(reshape_shape({1, 24}, {nan_bits}, "rs"),
                      "[ERROR] rs Reshape shape size error, in shape: [1, 24], reshape: [2143289344]; 2143289344 is "
                      "the bit pattern of a float NaN: the shape's values are a NaN's bytes read as integers, not "
                      "dimensions");
    // a shape constant of a floating or boolean type is refused by its type, before its values are read
    namespace t = ir::tensor;
    // The two integer types must simply return; an exception here would end the test case as
    // failed.
    for (int64_t dtype : {t::DT_INT32, t::DT_INT64}) require_integral_shape("r", "Reshape", "s", dtype);
    CHECK_THROWS_WITH(require_integral_shape("r", "Reshape", "s", t::DT_FLOAT),
                      "[ERROR] r Reshape shape s is of type float32, not an integer type");
    CHECK_THROWS_WITH(require_integral_shape("r", "Reshape", "s", t::DT_BOOL),
                      "[ERROR] r Reshape shape s is of type bool, not an integer type");
}

TEST_CASE("Range values, whole bounds and a step other than 0") {
    using D = Dims;
    // The limit is excluded: 0 to 10 by 3 ends at 9, and 5 down to 0 by -2 ends at 1.
    CHECK(range_values(0, 5, 1, "g") == D{0, 1, 2, 3, 4});
    CHECK(range_values(0, 10, 3, "g") == D{0, 3, 6, 9});
    CHECK(range_values(5, 0, -2, "g") == D{5, 3, 1});
    // A start equal to the limit, or a step that leads away from it, gives an empty list and no
    // error.
    CHECK(range_values(3, 3, 2, "g").empty());
    CHECK(range_values(5, 3, 1, "g").empty());
    CHECK(range_values(0, 5, -1, "g").empty());
    // Fractions are refused instead of being cut off: 1.9 does not turn into 1.
    CHECK_THROWS_WITH(range_values(1.9, 5, 1, "g"), "[ERROR] g Range start must be a whole number");
    CHECK_THROWS_WITH(range_values(0, 5, 0.5, "g"), "[ERROR] g Range delta must be a whole number");
    CHECK_THROWS_WITH(range_values(0, 5, 0, "g"), "[ERROR] g Range delta must not be 0");
    // Both bounds are whole and the step is valid, so it is the sheer length of 10^15 values that
    // is refused; the message is left open.
    CHECK_THROWS(range_values(0, 1e15, 1, "g"));
}

TEST_CASE("factory table: 95 distinct types, 94 classes, one inserted type, ten notes") {
    const std::vector<FactoryRow>& rows = factory_rows();
    std::set<std::string> types, classes, notes, inserted;
    for (const FactoryRow& row : rows) {
        types.insert(row.type);
        classes.insert(row.op_class);
        notes.insert(row.note);
        // Rows whose type is not a TensorFlow operator are collected apart, and ValueCopy has to
        // be the only one.
        if (!row.is_tf_op) inserted.insert(row.type);
        // every class is "Ops" and its key, but for the two that serve another type's name
        const std::string type = row.type;
        if (type != "AddV2" && type != "Merge") CHECK(std::string(row.op_class) == "Ops" + type);
    }
    CHECK(rows.size() == 95);
    CHECK(types.size() == 95);
    // The 93 rows that follow the naming rule give 93 classes; AddV2 and Merge add just one more
    // between them, so one class serves two types.
    CHECK(classes.size() == 94);
    CHECK(notes.size() == 10);
    CHECK(inserted == std::set<std::string>{"ValueCopy"});
    // The first and last rows are pinned, so a row added at either end shows up here as well as in
    // the counts.
    CHECK(std::string(rows.front().type) == "Placeholder");
    CHECK(std::string(rows.back().type) == "BatchToSpaceND");
}

TEST_CASE("factory table: the view column gives each kind that may alias its input its form, every other a copy") {
    using V = npu::ir::ViewForm;
    const std::vector<std::pair<std::string, V>> views = {
        {"Identity", V::Skip}, {"Print", V::Skip}, {"Assert", V::Skip}, {"StopGradient", V::Skip},
        {"Enter", V::Skip}, {"Exit", V::Skip}, {"NextIteration", V::Skip}, {"LoopCond", V::Skip},
        {"Switch", V::Skip}, {"TensorArrayWriteV3", V::Skip}, {"TensorArrayScatterV3", V::Skip},
        {"Reshape", V::Whole}, {"Squeeze", V::Whole}, {"ExpandDims", V::Whole},
        {"Split", V::Part}, {"Unpack", V::Part}};
    // Everything that is not a copy is collected from the table itself, so a row wrongly given a
    // view fails just like one that lost it.
    std::vector<std::pair<std::string, V>> found;
    for (const FactoryRow& row : factory_rows())
        if (row.view != V::Copy) found.emplace_back(row.type, row.view);
    // Both lists are sorted because only the pairs matter here, not the order of the table's rows.
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::string, V>> expected = views;
    std::sort(expected.begin(), expected.end());
    CHECK(found == expected);
    for (const char* copy : {"Transpose", "Slice", "StridedSlice", "Merge", "Const", "Mul"}) {
        CAPTURE(copy);
        // The lookup returns null for an unknown type, so REQUIRE guards the dereference that
        // follows.
        REQUIRE(factory_row(copy));
        CHECK(factory_row(copy)->view == V::Copy);
    }
    CHECK(factory_row("Split_1") == nullptr);  // a step the compiler makes has no row
    CHECK(std::string(npu::ir::view_form_name(factory_row("Enter")->view)) == "skip");
}

TEST_CASE("every kind the first generation makes has a row of its view column: the graph's kinds and the steps") {
    using V = npu::ir::ViewForm;
    // the type-id table is the list of every kind an operator takes (a type it lacks is
    // refused when the operator is made), and the catalogue the kinds its classes give
    for (const npu::optype::OpType& t : npu::optype::OP_TYPES) {
        const std::string type = t.name;
        CAPTURE(type);
        CHECK(view_form_of(type).has_value());
    }
// The macro picks the type out of each catalogue entry and adds a comma, which turns the whole
// catalogue into one braced list of strings. A class added to the catalogue is therefore checked
// without touching this test.
#define NPU_CATALOGUE_TYPE(Cls, bases, type, device, inputs, declared) type,
    for (const char* kind : {NPU_FIRSTGEN_OPS(NPU_CATALOGUE_TYPE)}) {
#undef NPU_CATALOGUE_TYPE
        const std::string type = kind;
        CAPTURE(type);
        // An entry may have an empty type; there is no kind to look up, so it is skipped.
        if (!type.empty()) CHECK(view_form_of(type).has_value());
    }
    // a step is no kind a graph may name, and every step's kind has a type id
    std::set<std::string> steps;
    for (const StepRow& row : step_rows()) {
        const std::string type = row.type;
        CAPTURE(type);
        // The factory and step tables must stay disjoint, or view_form_of would have two rows to
        // choose from for one kind.
        CHECK(factory_row(row.type) == nullptr);
        CHECK(npu::optype::type_id_of(row.type).has_value());
        // insert reports false in `second` when the type is already there, so a duplicate step row
        // fails at that row.
        CHECK(steps.insert(row.type).second);
    }
    std::vector<std::pair<std::string, V>> views;
    for (const StepRow& row : step_rows())
        if (row.view != V::Copy) views.emplace_back(row.type, row.view);
    // This list is not sorted first, so it also fixes the order of the step rows that are not
    // copies.
    CHECK(views == std::vector<std::pair<std::string, V>>{{"Split_1", V::Part}, {"Softmax_4", V::Skip},
                                                          {"TensorArrayV3_1", V::Skip}, {"Switch_1", V::Skip},
                                                          {"LoopWait", V::Skip}, {"Log_1", V::Skip},
                                                          {"Div_2", V::Skip}, {"Arith_2", V::Skip}});
    CHECK(view_form_of("Reshape") == V::Whole);  // a graph kind's row, from the factory table
    CHECK(view_form_of("Conv2D_1") == V::Copy);
    // An unknown kind gives an empty optional and is not taken for a copy, which is what lets the
    // loops above detect a missing row.
    CHECK_FALSE(view_form_of("NoSuchKind").has_value());
}

TEST_CASE("series fits: every record fits the fit command, lookups take the first of a name") {
    for (const auto* table : {&mpw_fitting_params(), &nre_fitting_params()}) {
        CHECK(table->size() == 11);
        for (const FittingParams& record : *table) {
            CAPTURE(record.name);
            CHECK(record.para_len <= FIT_PARA_LEN);
            // A piece may list fewer coefficients than para_len but never more, as it would spill
            // into the next piece's place.
            for (const auto& values : record.p_value) CHECK(values.size() <= static_cast<size_t>(record.para_len));
            // the command computes x^(rank - 1) in 32-bit floats for every input it evaluates:
            // the held input (fp16 breakpoints; a breakpoint past fp16 holds nothing back)
            // keeps that power finite, so that no input gives NaN or an infinity
            const auto held = [&](double breakpoint) {
                // The breakpoint goes through fp16 and back, as the command sees it. One beyond
                // the range becomes infinity, and the min brings it back to 65504, the largest
                // finite half.
                const float at = std::fabs(npu::fp16::to_float(npu::fp16::from_float(static_cast<float>(breakpoint))));
                return std::min(at, 65504.0f);
            };
            // The outer breakpoint farther from zero gives the largest magnitude, whichever side
            // it is on.
            float reach = std::max(held(record.span.front().value), held(record.span.back().value));
            // Without the limit the input is not held inside the span, so any finite half can
            // arrive.
            if (use_limit_of(record) == 0) reach = 65504.0f;
            float power = 1.0f;
            // The loop multiplies para_len - 1 times, giving the highest power used. 65504^8 is
            // about 3.39e38 and still below the float limit of 3.40e38, but the ninth power is
            // not, so a fit that reaches this far can have nine coefficients at most.
            for (int i = 1; i < record.para_len; ++i) power *= reach;
            CHECK(std::isfinite(power));
            // Addresses are compared, not contents: the lookup must return the table's own first
            // record of that name, not a copy or a later duplicate.
            CHECK(&fitting_for(*table, record.name) == &*std::find_if(table->begin(), table->end(),
                                                                      [&](const FittingParams& r) {
                                                                          return r.name == record.name;
                                                                      }));
        }
        CHECK(fitting_for(*table, "Softmax").name == "Softmax");
        // Names match exactly; the suffixed step name does not fall back to "Softmax".
        CHECK_THROWS_WITH(fitting_for(*table, "Softmax_1"), "[BUG] no series fit for type Softmax_1");
    }
}

TEST_CASE("series fits: the coefficients a fit command receives") {
    const std::array<float, 36> relu = fit_coefficients(fitting_for(nre_fitting_params(), "Relu"));
    // Coefficients are laid out as three pieces of 12. The first piece stays all zero, which is
    // Relu below zero, and index 1 of the other two (13 and 25) is the factor 1 of x.
    std::array<float, 36> expected{};
    expected[13] = 1.0f;
    expected[25] = 1.0f;
    CHECK(relu == expected);
    const std::array<float, 36> sigmoid = fit_coefficients(fitting_for(nre_fitting_params(), "Sigmoid"));
    // Offset 24 opens the third piece, so this is the coefficient of x^10. The next place is
    // padding and must be zero, not left unset.
    CHECK(sigmoid[24 + 10] == static_cast<float>(-4.691845489901425e-08));
    CHECK(sigmoid[24 + 11] == 0.0f);
    CHECK(sigmoid[9] == 0.0f);
    const std::array<float, 36> selu = fit_coefficients(fitting_for(mpw_fitting_params(), "Selu"));
    // Index 25 is the factor of x in the last piece, where Selu is a straight line.
    CHECK(selu[25] == 1.0507010f);
    // the fused operators' fit is the NRE softmax's exponential, e^(x/4) squared twice, the
    // input held inside its span
    const FittingParams& fused = softmax_and_log_fit();
    const FittingParams& softmax = fitting_for(nre_fitting_params(), "Softmax");
    CHECK(fit_coefficients(fused) == fit_coefficients(softmax));
    // Two squarings raise e^(x/4) to the fourth power: for x = 8 the series gives e^2, then e^4,
    // then e^8. The span is that of x itself.
    CHECK(fused.squarings == 2);
    CHECK(fused.span[0].value == -18.0);
    CHECK(fused.span[3].value == 11.5);
    // The limit must be on: without it an x of 20 would be evaluated outside the fitted range
    // instead of being held at 11.5.
    CHECK(use_limit_of(fused) == 1);
}

TEST_CASE("value fields: fp16 codes, each element rounded to binary32 first") {
    struct Case {
        double value;
        uint16_t code;
    };
    // 65520 lies halfway between 65504 and 65536, and the tie goes to infinity, as does anything
    // larger. 6e-8 rounds to the smallest subnormal, 2^-24, while 1e-8 is less than half of it and
    // becomes zero. Negative zero keeps its sign bit.
    const std::vector<Case> cases = {
        {1.0, 0x3C00}, {-2.0, 0xC000}, {0.1, 0x2E66}, {65504.0, 0x7BFF}, {65520.0, 0x7C00}, {-1e9, 0xFC00},
        {6e-8, 0x0001}, {1e-8, 0x0000}, {-0.0, 0x8000},
        // just above the halfway point of two halves as a double, exactly on it as a float:
        // ties to even from the float, not rounded up as a direct conversion would
        {1.0 + 0x1p-11 + 0x1p-40, 0x3C00},
    };
    std::vector<double> values;
    for (const Case& c : cases) values.push_back(c.value);
    const ir::Bulk codes = hardware_form(ir::Bulk(values), HardFloat::Half);
    // as<T>() gives null when the buffer holds another element type, so this checks the type
    // before the codes are read.
    REQUIRE(codes.as<uint16_t>() != nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
        CAPTURE(cases[i].value);
        CHECK((*codes.as<uint16_t>())[i] == cases[i].code);
    }
    // every element kind, in the value's own dims
    std::vector<int64_t> integers(10000);
    // The values run from -30000 to 39993, all inside the range of a half, but many need rounding
    // because halves above 2048 are more than 1 apart.
    for (size_t i = 0; i < integers.size(); ++i) integers[i] = static_cast<int64_t>(i * 7) - 30000;
    const ir::Bulk many_codes = hardware_form(ir::Bulk(integers, {100, 100}), HardFloat::Half);
    CHECK(many_codes.dims() == std::vector<int64_t>{100, 100});
    // One flag gathers the 10000 comparisons into a single check.
    bool all = true;
    for (size_t i = 0; i < integers.size(); ++i)
        all = all && (*many_codes.as<uint16_t>())[i] == npu::fp16::from_float(static_cast<float>(integers[i]));
    CHECK(all);
    // Booleans are stored as bytes and told apart only by their element type. True has to become
    // 1.0, which is 0x3C00, and not the code 1.
    const ir::Bulk booleans = ir::Bulk(std::vector<uint8_t>{1, 0}).typed(ir::ElementType::Bool);
    const ir::Bulk truth_codes = hardware_form(booleans, HardFloat::Half);
    REQUIRE(truth_codes.as<uint16_t>() != nullptr);
    CHECK(truth_codes.as<uint16_t>()->size() == 2);
    CHECK((*truth_codes.as<uint16_t>())[0] == 0x3C00);
    CHECK((*truth_codes.as<uint16_t>())[1] == 0);
    CHECK(truth_codes.element_type() == ir::ElementType::UInt16);
}

TEST_CASE("value fields: one buffer shared, element kinds kept") {
    const ir::Bulk floats(std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}, {2, 2});
    const ir::Bulk seen_flat = flat(floats);
    CHECK(seen_flat.dims() == std::vector<int64_t>{4});
    // Equal data pointers show that flattening changes the dims only and shares the buffer, with
    // no copy.
    CHECK(seen_flat.as<float>()->data() == floats.as<float>()->data());
    // Floats are already in the single-precision form, so the same buffer comes back; doubles, as
    // in the next value, need a new one.
    CHECK(hardware_form(floats, HardFloat::Single).as<float>()->data() == floats.as<float>()->data());
    const ir::Bulk narrowed = hardware_form(ir::Bulk(std::vector<double>{0.1, 3.0, 1e40}, {1, 3}), HardFloat::Single);
    REQUIRE(narrowed.as<float>() != nullptr);
    CHECK(narrowed.dims() == std::vector<int64_t>{1, 3});
    CHECK((*narrowed.as<float>())[0] == 0.1f);
    // 1e40 is beyond the binary32 range and becomes infinity instead of an error.
    CHECK(std::isinf((*narrowed.as<float>())[2]));
    // Only the first element counts: the 8 is dropped, and the result is one-dimensional with the
    // requested length.
    const ir::Bulk filled = repeat_first(ir::Bulk(std::vector<int64_t>{7, 8}), 3);
    REQUIRE(filled.as<int64_t>() != nullptr);
    CHECK(filled.doubles() == std::vector<double>{7, 7, 7});
    CHECK(filled.dims() == std::vector<int64_t>{3});
    // booleans stay booleans through a reshape and a repeat, and read as 0 and 1
    const ir::Bulk truths = ir::Bulk(std::vector<uint8_t>{1, 0, 1, 1}, {2, 2}).typed(ir::ElementType::Bool);
    CHECK(flat(truths).element_type() == ir::ElementType::Bool);
    CHECK(flat(truths).as<uint8_t>()->data() == truths.as<uint8_t>()->data());
    const ir::Bulk repeated = repeat_first(truths, 2);
    CHECK(repeated.element_type() == ir::ElementType::Bool);
    CHECK(repeated.doubles() == std::vector<double>{1, 1});
    CHECK(truths.doubles() == std::vector<double>{1, 0, 1, 1});
    // A byte buffer without the Bool type stays UInt8, so a 3 is not reduced to a truth value.
    CHECK(repeat_first(ir::Bulk(std::vector<uint8_t>{3}), 1).element_type() == ir::ElementType::UInt8);
    // a float buffer typed otherwise is binary32 numbers once in that form
    const ir::Bulk halves = ir::Bulk(std::vector<float>{0.5f}).typed(ir::ElementType::Float16);
    CHECK(hardware_form(halves, HardFloat::Single).element_type() == ir::ElementType::Float32);
    // There is nothing to repeat in an empty value, so it is refused with a Value error.
    CHECK_FAILS_WITH(repeat_first(ir::Bulk(), 1), npu::ErrorKind::Value, "no first element");
}

TEST_CASE("value fields: the hardware form of a hand-built operator waits while unset") {
    struct Case {
        const char* what;
        ir::ValueSlot hard;
        HardState state;
    };
    const auto host_value = std::make_shared<int>(0);  // stands for a host object without numbers
    // What counts is whether a form is present, not what it holds: no value and an empty buffer
    // are both unset, while a single code of 0 is set. An object without numbers has a state of
    // its own, so it is not mistaken for codes.
    const std::vector<Case> cases = {
        {"None", ir::ValueSlot(), HardState::Unset},
        {"an empty buffer", ir::ValueSlot(ir::Bulk(std::vector<uint16_t>{})), HardState::Unset},
        {"codes", ir::ValueSlot(ir::Bulk(std::vector<uint16_t>{0x3C00})), HardState::Set},
        {"a zero code", ir::ValueSlot(ir::Bulk(std::vector<uint16_t>{0})), HardState::Set},
        {"a host value", ir::ValueSlot(std::nullopt, host_value), HardState::HostValue},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        ir::Operator op("op");
        // Every case has the same ordinary numbers in its value, so the state can only come from
        // the `hard` slot.
        ir::write_value_field(op.value_state, ir::Bulk(std::vector<double>{1.0, 2.0}));
        op.value_state.hard = c.hard;
        CHECK(hard_state(op.value_state.hard) == c.state);
    }
}
