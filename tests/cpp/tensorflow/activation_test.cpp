// The activation family's hook bodies on hand-built graphs: the shape step, the value at
// compile time against the functions' own values, the "Active" command against the words
// the field table composes, and SeluNeg's three commands through its temporary buffer.
#include <cmath>

#include "commands/instr_gen/command_kinds.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "family_test.hpp"
#include "tensorflow/graphdef_layers/activation.hpp"

namespace {

// One activation operator over one input, which is either a run-time tensor or a constant. The
// references point at operators made through g, so g has to stay declared first: members are
// initialised in declaration order.
struct ActGraph {
    Graph g;
    ir::Operator& input;
    ir::Operator& act;
    ActGraph() : input(g.tensor("x", {1, 2, 2, 8}, 0x40, "in")), act(g.tensor("act", {}, 0x200)) { init(); }
    ActGraph(ir::Shape shape, std::vector<double> values)
        : input(g.constant("c", std::move(shape), std::move(values))), act(g.tensor("act", {}, 0x200)) {
        init();
    }
    void init() {
        // The shape starts out unset, so a shape found after the shape step was put there by that
        // step.
        act.shape_.reset();
        act.input_num_ = 1;
        act.cmd_addr = 0x100;
        Graph::link(act, {&input});
    }
};

}  // namespace

TEST_CASE("activation commands: one Active command each, its mode and bound from the type") {
    struct Case {
        const char* type;
        int64_t mode, relu_max;
    };
    // A relu_max of -1 marks a type that records no bound in its request; 0 is a real bound entry,
    // the one Relu records.
    const Case cases[] = {{"Relu", 1, 0}, {"Relu6", 1, 6}, {"Sigmoid", 2, -1}, {"Tanh", 3, -1}, {"Selu", 4, -1}};
    for (const Case& c : cases) {
        CAPTURE(c.type);
        ActGraph a;
        a.act.type_ = c.type;
        REQUIRE(activation_gen_shape(a.act));
        CHECK(*a.act.shape_ == ir::Shape{1, 2, 2, 8});
        // 1 * 2 * 2 * 8 gives 32 values of two bytes each, 64 bytes.
        CHECK(a.act.size_ == 4 * 8 * 2);
        CHECK(a.act.cmd_op == "Active");
        lower::RequestRecord request;
        activation_write_op_cmd(a.act, c.type, request);
        const Words& w = a.act.cmd_words;
        REQUIRE(a.act.cmd_kinds == std::vector<std::string>{"op"});
        // The next command starts right behind this one: its start 0x100 plus four bytes for each
        // word written, with the command base or-ed in.
        CHECK(field(w, 0, NPU_FIELD(tables::ACTIVE, "next_cmd_addr")) == (CMD | (0x100 + 4 * int64_t(w.size()))));
        CHECK(field(w, 0, NPU_FIELD(tables::ACTIVE, "data0_addr")) == (DATA_IN | 0x40));
        CHECK(field(w, 0, NPU_FIELD(tables::ACTIVE, "out_addr")) == (DATA | 0x200));
        CHECK(field(w, 0, NPU_FIELD(tables::ACTIVE, "active_mode")) == c.mode);
        // The field reads 0 both for Relu and for a type without a bound, so the command alone
        // cannot tell them apart; the request's relu_max_value entry, checked below, does.
        CHECK(field(w, 0, NPU_FIELD(tables::ACTIVE, "relu_max_value")) == (c.relu_max < 0 ? 0 : c.relu_max));
        // Relu6 is recorded under "Relu" as well, since the two share mode 1 and differ just in
        // the bound.
        CHECK(*request.get<std::string>("calc_type") == (c.mode == 1 ? "Relu" : c.type));
        CHECK((request.find("relu_max_value") != nullptr) == (c.relu_max >= 0));
        CHECK(*request.get<ir::Shape>("shape") == ir::Shape{1, 2, 2, 8});
    }
}

TEST_CASE("activation values at compile time: the functions' own values, NaN kept") {
    const double nan = std::nan("");
    // The values fall below zero, inside Relu6's range and above its bound of 6, so both clamps
    // are exercised, and the NaN shows whether a clamp swallows it.
    const std::vector<double> x = {-1.0, 0.5, 7.0, nan};
    struct Case {
        const char* type;
        double (*expect)(double);
    };
    // The Relu rows test for NaN first because std::fmax returns its other argument when one is
    // NaN, which would turn the expected value into 0.
    const Case cases[] = {
        {"Relu", [](double v) { return std::isnan(v) ? v : std::fmax(v, 0.0); }},
        {"Relu6", [](double v) { return std::isnan(v) ? v : std::fmin(std::fmax(v, 0.0), 6.0); }},
        {"Sigmoid", [](double v) { return 1.0 / (1.0 + std::exp(-v)); }},
        {"Tanh", [](double v) { return std::tanh(v); }},
        // TensorFlow's SELU constants
        {"Selu", [](double v) { return v > 0 ? 1.0507009873554805 * v : 1.0507009873554805 * 1.6732632423543772 * std::expm1(v); }},
    };
    for (const Case& c : cases) {
        CAPTURE(c.type);
        ActGraph a({4}, x);
        REQUIRE(activation_gen_shape(a.act));
        activation_prepare_content(a.act, c.type);
        REQUIRE(a.act.is_content_prepared_);
        const std::vector<double> got = a.act.values();
        REQUIRE(got.size() == x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            // NaN compares unequal to itself, so it needs a check of its own instead of the
            // approximate comparison.
            if (std::isnan(c.expect(x[i]))) CHECK(std::isnan(got[i]));
            else CHECK(got[i] == doctest::Approx(c.expect(x[i])).epsilon(1e-15));
        }
        CHECK(a.act.size_ == 4 * 2);
        lower::RequestRecord none;
        activation_write_op_cmd(a.act, c.type, none);  // prepared: nothing to write
        CHECK(none.empty());
        CHECK(a.act.cmd_words.empty());
    }
    ActGraph relu6({3}, {-2.0, 2.0, 9.0});
    // The shape step is not run here: the value step works from the input's values alone. -2 is
    // raised to 0, 2 passes and 9 is cut to 6.
    activation_prepare_content(relu6.act, "Relu6");
    CHECK(relu6.act.values() == std::vector<double>{0.0, 2.0, 6.0});
}

TEST_CASE("SeluNeg: minimum, SELU into the temporary buffer, then 0 minus it; the last request recorded") {
    ActGraph a;
    a.act.type_ = "SeluNeg";
    REQUIRE(activation_gen_shape(a.act));
    selu_neg_acquire_tmp_size(a.act);
    CHECK(a.act.tmp_size == 4 * 8 * 2);
    // The size comes from the step above, but the address is set by hand and must be in place
    // before the commands are written, because the second and third commands use it.
    a.act.tmp_addr = 0x800;
    lower::RequestRecord request;
    selu_neg_write_op_cmd(a.act, request);
    REQUIRE(a.act.cmd_kinds == std::vector<std::string>{"op", "op", "op"});
    const Words& w = a.act.cmd_words;
    // Each of the three commands takes ins_num words, so the second starts at that offset and the
    // third at twice it.
    const size_t words = static_cast<size_t>(instr::kind_by_name("op")->ins_num), second = words, third = 2 * words;
    REQUIRE(w.size() == 3 * words);
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "data_addr")) == (DATA_IN | 0x40));
    // The output's own room holds the intermediate minimum: the first command writes it to 0x200,
    // the second reads it there and puts the SELU at 0x800, and the third overwrites 0x200 with
    // the final value.
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "out_addr")) == (DATA | 0x200));
    CHECK(field(w, second, NPU_FIELD(tables::ACTIVE, "data0_addr")) == (DATA | 0x200));
    CHECK(field(w, second, NPU_FIELD(tables::ACTIVE, "out_addr")) == (DATA | 0x800));
    CHECK(field(w, second, NPU_FIELD(tables::ACTIVE, "active_mode")) == 4);
    // the scalar first: a tensor-tensor command whose input 0 is its para field
    CHECK(field(w, third, NPU_FIELD(tables::TENSOR_TENSOR, "data0_addr")) == 0xFFFFFFFE);
    CHECK(field(w, third, NPU_FIELD(tables::TENSOR_TENSOR, "data1_addr")) == (DATA | 0x800));
    CHECK(field(w, third, NPU_FIELD(tables::TENSOR_TENSOR, "out_addr")) == (DATA | 0x200));
    CHECK(field(w, third, NPU_FIELD(tables::TENSOR_TENSOR, "para")) == 0);  // fp16 0.0
    CHECK(*request.get<std::string>("calc_type") == "RSub");
    CHECK(*request.get<int64_t>("data_addr") == (DATA | 0x800));
    CHECK(a.act.cmd_op == "TensorRScalar");

    SUBCASE("its value at compile time: minus the SELU of min(x, 0)") {
        ActGraph c({3}, {-1.0, 0.0, 2.0});
        selu_neg_prepare_content(c.act);
        const std::vector<double> got = c.act.values();
        const double neg = -1.7580993175506592;  // -scale * alpha rounded to single precision
        // For -1 the minimum is -1 and its SELU about -1.111, so the negated result is about
        // +1.111. The input 2 is first cut to 0 and therefore gives 0.
        CHECK(got[0] == doctest::Approx(neg * std::expm1(-1.0)));
        CHECK(got[1] == 0.0);
        CHECK(got[2] == 0.0);
    }
}
