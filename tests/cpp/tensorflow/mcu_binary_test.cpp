// The MCU binaries' hook bodies (Maximum, Minimum) on hand-built graphs: the shape step
// with its scalar operand and refusals, the value at compile time against numpy's on the
// same data, the 16-byte parameter structure byte for byte, and the MCU command against
// the words its field table composes.
#include <cmath>
#include <cstring>

#include "commands/instr_gen/tables_mcu_time.hpp"
#include "family_test.hpp"
#include "lowering/lowering.hpp"
#include "tensorflow/graphdef_layers/mcu_binary.hpp"

namespace {

// A binary of `type` over two operators, its output at DATA 0x200.
struct McuGraph {
    // Declared before the reference below: members are initialised in declaration order, and `op`
    // is bound to an operator that `g` creates.
    Graph g;
    ir::Operator& op;
    // Filled by mcu_gen_shape and then read by mcu_struct_content, so a test must pass the same
    // object to both.
    McuFields f;
    McuGraph(const char* type, ir::Operator& (*first)(Graph&), ir::Operator& (*second)(Graph&))
        : op(g.tensor("m", {}, 0x200)) {
        // The empty shape given to g.tensor is dropped, so a shape seen later can only come from
        // the shape step.
        op.shape_.reset();
        op.type_ = type;
        op.input_num_ = 2;
        op.cmd_op = "MCU";
        op.cmd_addr = 0x100;
        ir::Operator& a = first(g);
        ir::Operator& b = second(g);
        Graph::link(op, {&a, &b});
    }
    ir::Operator& input(size_t i) { return *op.input_operators().at(i); }
};

// Differs from tensor_b only by a leading dimension of 1, so both hold six elements. The "in"
// space makes its address read back as DATA_IN | 0x40, while tensor_b stays in DATA.
ir::Operator& tensor_a(Graph& g) { return g.tensor("a", {1, 2, 3}, 0x40, "in"); }
ir::Operator& tensor_b(Graph& g) { return g.tensor("b", {2, 3}, 0x80); }
ir::Operator& scalar_c(Graph& g) { return g.constant("c", {1}, {2.5}); }

uint32_t u32_at(const std::string& bytes, size_t at) {
    // Little-endian, built from the highest byte down: the bytes 00 00 20 40 give 0x40200000. The
    // cast to uint8_t keeps a char of 0x80 or more from being sign-extended over the bytes already
    // shifted in, and at() throws when fewer than four bytes are left.
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return v;
}

}  // namespace

TEST_CASE("MCU binary shape: equal shapes, or one single-element operand; a short operand refused") {
    // [1, 2, 3] against [2, 3] counts as equal shapes, and the output takes the one of higher
    // rank.
    McuGraph equal("Maximum", tensor_a, tensor_b);
    REQUIRE(mcu_gen_shape(equal.op, equal.f));
    CHECK(*equal.op.shape_ == ir::Shape{1, 2, 3});
    // Six elements of two bytes each.
    CHECK(equal.op.size_ == 6 * 2);
    CHECK(equal.f.scalar_op.get() == nullptr);

    // The scalar may stand on either side. scalar_op points at the operand itself, and the output
    // takes the shape of the other one.
    McuGraph first("Minimum", scalar_c, tensor_b);
    REQUIRE(mcu_gen_shape(first.op, first.f));
    CHECK(first.f.scalar_op.get() == &first.input(0));
    CHECK(*first.op.shape_ == ir::Shape{2, 3});
    McuGraph second("Minimum", tensor_b, scalar_c);
    REQUIRE(mcu_gen_shape(second.op, second.f));
    CHECK(second.f.scalar_op.get() == &second.input(1));

    // numpy would broadcast [3] over the rows of [2, 3]. Here an operand that is neither of equal
    // shape nor a single element is refused.
    McuGraph rows("Maximum", tensor_b, [](Graph& g) -> ir::Operator& { return g.tensor("r", {3}, 0x90); });
    CHECK_THROWS_WITH(mcu_gen_shape(rows.op, rows.f), "m Maximum shape [2, 3] and shape [3] not supported");
    // A dimension of 0 makes the count 0 * 3 = 0. The shape step refuses it, so no structure with
    // a count of 0 gets built, even though the other operand is a valid scalar.
    McuGraph empty("Maximum", [](Graph& g) -> ir::Operator& { return g.tensor("e", {0, 3}, 0x90); }, scalar_c);
    CHECK_THROWS_WITH(mcu_gen_shape(empty.op, empty.f),
                      "[ERROR] m Maximum shape [0, 3] and shape [1]: the MCU reads every operand for all 0 output "
                      "elements, more than an operand holds");
    McuGraph unshaped("Maximum", tensor_a, tensor_b);
    // An operand without a shape yields false instead of an exception, which keeps "not known yet"
    // apart from "not supported".
    unshaped.input(1).shape_.reset();
    CHECK_FALSE(mcu_gen_shape(unshaped.op, unshaped.f));
}

TEST_CASE("MCU binaries at compile time: numpy's maximum and minimum, NaN on either side kept") {
    const double nan = std::nan("");
    struct Case {
        const char* type;
        ir::Shape sa, sb;
        std::vector<double> a, b, numpy;
    };
    // NaN stands in the first operand at index 1 and in the second at index 2, because a plain a >
    // b ? a : b loses only one of them: NaN > 1 is false and picks 1, while -2 > NaN is false and
    // picks the NaN.
    const Case cases[] = {
        {"Maximum", {4}, {4}, {1.0, nan, -2.0, 3.0}, {0.0, 1.0, nan, 3.0}, {1.0, nan, nan, 3.0}},
        {"Minimum", {4}, {4}, {1.0, nan, -2.0, 3.0}, {0.0, 1.0, nan, 3.0}, {0.0, nan, nan, 3.0}},
        // np.maximum(x, [[0.25]]) and np.minimum([0.25], x) of x = [[-1, .5, 2], [4, -3, 0]]
        {"Maximum", {2, 3}, {1, 1}, {-1.0, 0.5, 2.0, 4.0, -3.0, 0.0}, {0.25}, {0.25, 0.5, 2.0, 4.0, 0.25, 0.25}},
        {"Minimum", {1}, {2, 3}, {0.25}, {-1.0, 0.5, 2.0, 4.0, -3.0, 0.0}, {-1.0, 0.25, 0.25, 0.25, -3.0, 0.0}},
    };
    for (const Case& c : cases) {
        const std::string type = c.type;
        CAPTURE(type);
        Graph g;
        ir::Operator& op = g.tensor("m", {}, 0x200);
        op.shape_.reset();
        op.type_ = c.type;
        op.input_num_ = 2;
        Graph::link(op, {&g.constant("a", c.sa, c.a), &g.constant("b", c.sb, c.b)});
        McuFields f;
        // The shape step comes first, as the content is laid out for the output's shape. Both
        // operands are constants, so their values are there to compute with.
        REQUIRE(mcu_gen_shape(op, f));
        mcu_prepare_content(op);
        REQUIRE(op.is_content_prepared_);
        const std::vector<double> got = op.values();
        // Must stop the test on a mismatch, since the loop indexes both vectors by the same i.
        REQUIRE(got.size() == c.numpy.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // NaN is unequal to itself and needs its own test. The finite values are small sums of
            // powers of two, exact even in a 16-bit float, so they are compared without a
            // tolerance.
            if (std::isnan(c.numpy[i])) CHECK(std::isnan(got[i]));
            else CHECK(got[i] == c.numpy[i]);
        }
        // Once the content is prepared there is nothing left to run: the write leaves both the
        // request and the command words empty.
        lower::RequestRecord none;
        mcu_write_op_cmd(op, none);
        CHECK(none.empty());
        CHECK(op.cmd_words.empty());
    }
}

TEST_CASE("MCU structure: two addresses or a binary32 scalar and one, then the output and the count") {
    SUBCASE("element-wise") {
        McuGraph m("Maximum", tensor_a, tensor_b);
        REQUIRE(mcu_gen_shape(m.op, m.f));
        // The name passed in is only the stem; the suffix _ELEMENTWISE or _SCALAR follows from
        // whether the shape step found a scalar.
        const McuParameters s = mcu_struct_content(m.op, m.f, "MAXIMUM");
        CHECK(s.mcu_type == "MAXIMUM_ELEMENTWISE");
        REQUIRE(s.bytes.size() == 16);
        CHECK(u32_at(s.bytes, 0) == (DATA_IN | 0x40));
        CHECK(u32_at(s.bytes, 4) == (DATA | 0x80));
        CHECK(u32_at(s.bytes, 8) == (DATA | 0x200));
        CHECK(u32_at(s.bytes, 12) == 6);
        CHECK(s.scalar == nullptr);
        CHECK(s.fields == std::vector<int64_t>{DATA_IN | 0x40, DATA | 0x80, DATA | 0x200, 6});
    }
    SUBCASE("a scalar, first or second") {
        // Both orders must give the same bytes: the scalar's value always takes the first word and
        // the tensor's address the second. The swap is harmless because a minimum does not depend
        // on operand order.
        for (bool scalar_first : {true, false}) {
            CAPTURE(scalar_first);
            McuGraph m("Minimum", scalar_first ? scalar_c : tensor_a, scalar_first ? tensor_a : scalar_c);
            REQUIRE(mcu_gen_shape(m.op, m.f));
            const McuParameters s = mcu_struct_content(m.op, m.f, "MINIMUM");
            CHECK(s.mcu_type == "MINIMUM_SCALAR");
            REQUIRE(s.bytes.size() == 16);
            // 2.5 is 1.25 * 2^1, so the exponent field is 127 + 1 = 128 and the fraction .25.
            CHECK(u32_at(s.bytes, 0) == 0x40200000);  // 2.5 in binary32
            CHECK(u32_at(s.bytes, 4) == (DATA_IN | 0x40));
            CHECK(u32_at(s.bytes, 8) == (DATA | 0x200));
            CHECK(u32_at(s.bytes, 12) == 6);
            CHECK(s.scalar == &m.input(scalar_first ? 0 : 1));
            // Three entries instead of four: the scalar is left out here and reported through
            // s.scalar.
            CHECK(s.fields == std::vector<int64_t>{DATA_IN | 0x40, DATA | 0x200, 6});
        }
    }
    SUBCASE("refusals: a scalar known only at run time, one beyond binary32") {
        // The shape step looks only at the element count and accepts this operand; the missing
        // value is noticed when the structure is built.
        McuGraph run_time("Maximum", tensor_a, [](Graph& g) -> ir::Operator& { return g.tensor("s", {1}, 0x90); });
        REQUIRE(mcu_gen_shape(run_time.op, run_time.f));
        CHECK_THROWS_WITH(mcu_struct_content(run_time.op, run_time.f, "MAXIMUM"),
                          "[ERROR] m Maximum: the single-element operand s has no value at compile time; the MCU "
                          "takes only a constant scalar");
        // 4e38 is finite as a double but above binary32's largest value, about 3.4e38, so
        // narrowing it could not keep the value.
        McuGraph huge("Maximum", tensor_a, [](Graph& g) -> ir::Operator& { return g.constant("h", {1}, {4e38}); });
        REQUIRE(mcu_gen_shape(huge.op, huge.f));
        CHECK_THROWS_WITH(mcu_struct_content(huge.op, huge.f, "MAXIMUM"),
                          "[ERROR] m Maximum: the scalar 4e+38 of h is beyond the range of the MCU's 32-bit float");
    }
}

TEST_CASE("MCU command: one command naming the placed structure and the firmware routine") {
    McuGraph m("Maximum", tensor_a, tensor_b);
    REQUIRE(mcu_gen_shape(m.op, m.f));
    // Placement is done by hand here. Both values have to be set before the command is written,
    // because the command and the request take them from the operator.
    m.op.mcu_struct_addr = 0x30;
    m.op.mcu_type_id = 7;
    lower::RequestRecord request;
    mcu_write_op_cmd(m.op, request);
    const Words& w = m.op.cmd_words;
    REQUIRE(m.op.cmd_kinds.size() == 1);
    // The field holds the address within the MCU space, not the bare offset 0x30.
    CHECK(field(w, 0, NPU_FIELD(tables::MCU, "struct_addr")) == lower::space_address("MCU", 0x30));
    CHECK(field(w, 0, NPU_FIELD(tables::MCU, "sub_id")) == 7);
    CHECK(*request.get<int64_t>("mcu_struct_addr") == lower::space_address("MCU", 0x30));
    CHECK(*request.get<int64_t>("mcu_type_id") == 7);
}
