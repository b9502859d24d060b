// The one-input math family's hook bodies on hand-built graphs: the shape step, the value
// at compile time against numpy's on the same data, each member's commands against the
// words the field tables compose, Rsqrt's two commands through its temporary buffer, and
// the FLOP counts.
#include <cmath>
#include <limits>

#include "commands/instr_gen/command_kinds.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "family_test.hpp"
#include "tensorflow/graphdef_layers/unary.hpp"

namespace {

// Builds one-operator graphs and runs the one-input math hooks on them: first the shape step, then
// either the compile-time value or the commands, whose words are read back through the field
// tables. Both the value and the command steps come after the shape step. A constant input yields
// a value and no commands, while a run-time input yields commands and no value. Rsqrt also needs
// its temporary buffer sized and given an address before its commands are written.
constexpr uint32_t PARA_INPUT = 0xFFFFFFFE;  // input 0 of a scalar-first command: its para field
// Half-precision bit patterns, with an exponent bias of 15: 0x3800 has exponent field 14, so 2^-1
// = 0.5, and 0x3C00 has field 15, so 2^0 = 1.
constexpr int64_t FP16_HALF = 0x3800, FP16_ONE = 0x3C00;

// An operator of `type` reading one input, as its class constructs it.
struct UnaryGraph {
    // The graph stays the first member: members are initialised in declaration order, and both
    // references below are bound to tensors made by it.
    Graph g;
    ir::Operator& input;
    ir::Operator& op;
    // A run-time input of 1 * 2 * 2 * 8 = 32 elements at 0x40. The commands must show it in the
    // input space (DATA_IN), and the output at 0x200 in DATA.
    UnaryGraph(const char* type) : input(g.tensor("x", {1, 2, 2, 8}, 0x40, "in")), op(g.tensor("u", {}, 0x200)) {
        init(type);
    }
    // The same operator over a constant, so its value can be worked out at compile time.
    UnaryGraph(const char* type, ir::Shape shape, std::vector<double> values)
        : input(g.constant("c", std::move(shape), std::move(values))), op(g.tensor("u", {}, 0x200)) {
        init(type);
    }
    void init(const char* type) {
        // Clears the shape given at creation, so that a shape found later can only come from the
        // shape step.
        op.shape_.reset();
        op.type_ = type;
        op.input_num_ = 1;
        op.cmd_addr = 0x100;
        // A null command name leaves cmd_op as it was. A type outside the family does not get this
        // far, since unary_command throws for it.
        if (const char* command = unary_command(type)) op.cmd_op = command;
        Graph::link(op, {&input});
    }
};

// Negatives, zero, a fraction, one and a larger value: enough to reach the NaN and infinity
// results of Log, Sqrt, Reciprocal and Rsqrt as well as ordinary ones.
const std::vector<double> X = {-2.0, -0.5, 0.0, 0.25, 1.0, 3.5};
const double NaN = std::numeric_limits<double>::quiet_NaN(), INF = std::numeric_limits<double>::infinity();

}  // namespace

TEST_CASE("one-input math shape: the input's, two bytes per element; a missing shape or input refused") {
    UnaryGraph u("Exp");
    REQUIRE(unary_gen_shape(u.op));
    CHECK(*u.op.shape_ == ir::Shape{1, 2, 2, 8});
    CHECK(u.op.size_ == 32 * 2);

    UnaryGraph unshaped("Log");
    // An unknown input shape is an answer of false with the output's shape left unset, whereas a
    // wrong number of inputs throws.
    unshaped.input.shape_.reset();
    CHECK_FALSE(unary_gen_shape(unshaped.op));
    CHECK_FALSE(unshaped.op.shape_);

    UnaryGraph two("Sqrt");
    // Only the declared count changes here. One input is still linked, so the two disagree.
    two.op.input_num_ = 2;
    CHECK_THROWS_WITH(unary_gen_shape(two.op), "[ERROR] u Sqrt input_ops error: 1 input (x), where Sqrt reads 2 inputs");
    // a control input links as an input: the refusal says so, with the inputs' names
    two.op.input_num_ = 1;
    // The message counts 2 inputs and not 3, so this link replaces the one made by the
    // constructor.
    Graph::link(two.op, {&two.input, &two.input});
    CHECK_THROWS_WITH(unary_gen_shape(two.op), "[ERROR] u Sqrt input_ops error: 2 inputs (x, x), where Sqrt reads 1 input; a "
                                               "control input of the node counts as an input");
}

TEST_CASE("one-input math at compile time: numpy's values on the same data, nothing written") {
    // numpy's exp, log, sqrt, square, reciprocal, negative and 1 / sqrt of X
    struct Case {
        const char* type;
        std::vector<double> numpy;
    };
    // One value for each entry of X, shared by Exp and ExpTemp through the pointer range e to e +
    // 6.
    const double e[] = {0.1353352832366127, 0.6065306597126334, 1.0, 1.2840254166877414, 2.718281828459045,
                        33.11545195869231};
    const Case cases[] = {
        {"Exp", {e, e + 6}},
        {"ExpTemp", {e, e + 6}},
        {"Log", {NaN, NaN, -INF, -1.3862943611198906, 0.0, 1.252762968495368}},
        {"Sqrt", {NaN, NaN, 0.0, 0.5, 1.0, 1.8708286933869707}},
        {"Square", {4.0, 0.25, 0.0, 0.0625, 1.0, 12.25}},
        {"Reciprocal", {-0.5, -2.0, INF, 4.0, 1.0, 0.2857142857142857}},
        {"Neg", {2.0, 0.5, -0.0, -0.25, -1.0, -3.5}},
        {"Rsqrt", {NaN, NaN, INF, 2.0, 1.0, 0.5345224838248488}},
    };
    for (const Case& c : cases) {
        const std::string type = c.type;
        CAPTURE(type);
        // The shape {2, 3} holds the six values of X.
        UnaryGraph u(c.type, {2, 3}, X);
        REQUIRE(unary_gen_shape(u.op));
        unary_prepare_content(u.op, c.type);
        REQUIRE(u.op.is_content_prepared_);
        CHECK(u.op.is_resident_);
        const std::vector<double> got = u.op.values();
        REQUIRE(got.size() == X.size());
        for (size_t i = 0; i < X.size(); ++i) {
            CAPTURE(X[i]);
            // NaN is unequal even to itself, so it needs isnan. Infinity needs exact equality,
            // because Approx would subtract two infinities and get NaN. The exact comparison also
            // checks the sign, as in Log of 0 giving -INF.
            if (std::isnan(c.numpy[i])) CHECK(std::isnan(got[i]));
            else if (std::isinf(c.numpy[i])) CHECK(got[i] == c.numpy[i]);
            else CHECK(got[i] == doctest::Approx(c.numpy[i]).epsilon(1e-15));
        }
        CHECK(*u.op.shape_ == ir::Shape{2, 3});
        lower::RequestRecord none;
        // Commands are asked for although the value is already known: neither a request nor a word
        // may appear.
        unary_write_op_cmd(u.op, c.type, none);
        CHECK(none.empty());
        CHECK(u.op.cmd_words.empty());
    }
    UnaryGraph unknown("Exp");
    REQUIRE(unary_gen_shape(unknown.op));
    unary_prepare_content(unknown.op, "Exp");  // a run-time input: no value
    CHECK_FALSE(unknown.op.is_content_prepared_);
}

TEST_CASE("one-input math commands: one tensor-with-scalar command each, its mode and scalar from the member") {
    struct Case {
        const char* type;
        bool scalar_first;  // the scalar-first kind, the scalar in its para field
        int64_t mode, para;
        const char* calc_type;
    };
    // Sqrt is the input to the power 0.5, Reciprocal is 1 / x and Neg is 0 - x. Division and
    // subtraction depend on operand order, so these last two take the scalar-first kind.
    const Case cases[] = {
        {"Exp", false, 5, 0, "Exp"},
        {"Log", false, 6, 0, "Log"},
        {"Sqrt", false, 4, FP16_HALF, "Pow"},
        {"Reciprocal", true, 3, FP16_ONE, "RDiv"},
        {"Neg", true, 1, 0, "RSub"},
    };
    for (const Case& c : cases) {
        const std::string type = c.type;
        CAPTURE(type);
        UnaryGraph u(c.type);
        REQUIRE(unary_gen_shape(u.op));
        lower::RequestRecord request;
        unary_write_op_cmd(u.op, c.type, request);
        const Words& w = u.op.cmd_words;
        REQUIRE(u.op.cmd_kinds == std::vector<std::string>{"op"});
        REQUIRE(w.size() == static_cast<size_t>(instr::kind_by_name("op")->ins_num));
        if (c.scalar_first) {
            // The next command lies straight after this one: the start 0x100 plus four bytes for
            // each word, tagged with the command space.
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_TENSOR, "next_cmd_addr")) == (CMD | (0x100 + 4 * int64_t(w.size()))));
            // The marker stands where the first operand's address would be, so the tensor moves to
            // data1.
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_TENSOR, "data0_addr")) == PARA_INPUT);
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_TENSOR, "data1_addr")) == (DATA_IN | 0x40));
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_TENSOR, "out_addr")) == (DATA | 0x200));
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_TENSOR, "tensor_tensor_proc_mode")) == c.mode);
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_TENSOR, "para")) == c.para);
            CHECK(u.op.cmd_op == "TensorRScalar");
        } else {
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "next_cmd_addr")) == (CMD | (0x100 + 4 * int64_t(w.size()))));
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "data_addr")) == (DATA_IN | 0x40));
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "out_addr")) == (DATA | 0x200));
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "tensor_proc_mode")) == c.mode);
            CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "para")) == c.para);
            CHECK(u.op.cmd_op == "TensorScalar");
        }
        CHECK(*request.get<std::string>("calc_type") == c.calc_type);
        // The record holds the scalar as its half-precision bits, such as 0x3800 for Sqrt, not as
        // the number 0.5.
        CHECK(*request.get<int64_t>("scalar") == c.para);
        CHECK(*request.get<ir::Shape>("shape") == ir::Shape{1, 2, 2, 8});
    }
}

TEST_CASE("Square: one ElementWise Mul with the input as both operands") {
    UnaryGraph u("Square");
    REQUIRE(unary_gen_shape(u.op));
    lower::RequestRecord request;
    unary_write_op_cmd(u.op, "Square", request);
    const Words& w = u.op.cmd_words;
    REQUIRE(u.op.cmd_kinds == std::vector<std::string>{"op"});
    CHECK(field(w, 0, NPU_FIELD(tables::ELEMENT_WISE, "data0_addr")) == (DATA_IN | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::ELEMENT_WISE, "data1_addr")) == (DATA_IN | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::ELEMENT_WISE, "out_addr")) == (DATA | 0x200));
    CHECK(field(w, 0, NPU_FIELD(tables::ELEMENT_WISE, "tensor_tensor_proc_mode")) == 2);
    CHECK(u.op.cmd_op == "ElementWise");
    CHECK(*request.get<std::string>("calc_type") == "Mul");
}

TEST_CASE("Rsqrt: the square roots into the temporary buffer, 1 divided by them into the output") {
    UnaryGraph u("Rsqrt");
    REQUIRE(unary_gen_shape(u.op));
    // The buffer holds one two-byte value per element: 32 * 2 = 64 bytes.
    rsqrt_acquire_tmp_size(u.op);
    CHECK(u.op.tmp_size == 32 * 2);
    // The address is set by hand and must be in place before the commands are written, since both
    // of them carry it.
    u.op.tmp_addr = 0x800;
    lower::RequestRecord request;
    unary_write_op_cmd(u.op, "Rsqrt", request);
    REQUIRE(u.op.cmd_kinds == std::vector<std::string>{"op", "op"});
    const Words& w = u.op.cmd_words;
    // Both commands are of kind "op" and equally long, so the length of one is also the word index
    // where the second starts.
    const size_t second = static_cast<size_t>(instr::kind_by_name("op")->ins_num);
    REQUIRE(w.size() == 2 * second);
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "next_cmd_addr")) == (CMD | (0x100 + 4 * int64_t(second))));
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "data_addr")) == (DATA_IN | 0x40));
    // The first command's output must be the second's data1; otherwise the division would read
    // something other than the square roots.
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "out_addr")) == (DATA | 0x800));
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "tensor_proc_mode")) == 4);
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "para")) == FP16_HALF);
    CHECK(field(w, second, NPU_FIELD(tables::TENSOR_TENSOR, "data0_addr")) == PARA_INPUT);
    CHECK(field(w, second, NPU_FIELD(tables::TENSOR_TENSOR, "data1_addr")) == (DATA | 0x800));
    CHECK(field(w, second, NPU_FIELD(tables::TENSOR_TENSOR, "out_addr")) == (DATA | 0x200));
    CHECK(field(w, second, NPU_FIELD(tables::TENSOR_TENSOR, "tensor_tensor_proc_mode")) == 3);
    CHECK(field(w, second, NPU_FIELD(tables::TENSOR_TENSOR, "para")) == FP16_ONE);
    // the record keeps the last request
    CHECK(*request.get<std::string>("calc_type") == "RDiv");
    CHECK(*request.get<int64_t>("data_addr") == (DATA | 0x800));
    CHECK(u.op.cmd_op == "TensorRScalar");

    // written anew on every call
    unary_write_op_cmd(u.op, "Rsqrt", request);
    // Still two commands' words after a second call; appending would have left four.
    CHECK(u.op.cmd_words.size() == 2 * second);
}

TEST_CASE("one-input math FLOPs: one per element, two for Rsqrt, none for Exp and Log") {
    struct Case {
        const char* type;
        int64_t flops;
    };
    const Case cases[] = {{"Exp", 0},         {"ExpTemp", 0}, {"Log", 0},    {"Sqrt", 32},
                          {"Reciprocal", 32}, {"Neg", 32},    {"Square", 32}, {"Rsqrt", 64}};
    for (const Case& c : cases) {
        const std::string type = c.type;
        CAPTURE(type);
        // The shape step is not run here, so the count cannot rely on the operator's own shape.
        // The input's 32 elements give 32, or 64 for Rsqrt's two commands.
        UnaryGraph u(c.type);
        CHECK(unary_flops(u.op, c.type) == c.flops);
    }
    CHECK_THROWS_WITH(unary_command("Abs"), "[BUG] Abs is no one-input math operator");
}
