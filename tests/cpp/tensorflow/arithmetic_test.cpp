// The arithmetic family's hook bodies on hand-built graphs: the command form the operands'
// shapes choose, the value at compile time with numpy's broadcasting, and the commands
// against the words the field tables compose (the scalar's fp16 code, the scalar-first
// fix-up, the expansion by a frozen row of ones into the read-only data).
#include <cmath>

#include "commands/instr_gen/command_kinds.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "common/fp16.hpp"
#include "family_test.hpp"
#include "tensorflow/graphdef_layers/arithmetic.hpp"
#include "ir/value_writes.hpp"

namespace {

// The weight store the hooks read constants through.
lower::WeightStore& weights() {
    // A function-local static is built at the first call and then shared by the test cases that
    // use it, so they all read through one store.
    static lower::ValueWeights store;
    return store;
}


// A constant in the IR's own value field (its hardware form the fp16 codes of its value).
ir::Operator& ir_constant(Graph& g, const std::string& name, ir::Shape shape, std::vector<double> values) {
    // The list holds owning pointers, so the reference returned below stays valid when later
    // operators make the vector grow.
    g.ops.push_back(std::make_unique<ir::Operator>(name));
    ir::Operator& op = *g.ops.back();
    op.shape_ = std::move(shape);
    op.io_type_ = "const";
    ir::write_values(op, std::move(values));
    // These flags mark the operator as a value known at compile time, unlike the run-time tensors
    // made with g.tensor.
    op.is_content_prepared_ = op.is_resident_ = true;
    return op;
}

// A binary operator with its two operands, made by the functions passed in so that a test can
// choose each operand's kind and shape. Lambdas without captures fit these function pointers. The
// first operand is made before the second, and both after g, by the order of the members.
struct ArithGraph {
    Graph g;
    ir::Operator& a;
    ir::Operator& b;
    ir::Operator& op;
    ArithFields fields;
    ArithGraph(const char* type, ir::Operator& (*first)(Graph&), ir::Operator& (*second)(Graph&))
        : a(first(g)), b(second(g)), op(g.tensor("arith", {}, 0x400)) {
        op.shape_.reset();
        op.type_ = type;
        op.input_num_ = 2;
        op.cmd_addr = 0x100;
        Graph::link(op, {&a, &b});
    }
    // Runs the shape step, which also picks the command form and fills fields. It has to come
    // before the weight, temporary-size and command steps, which are handed those fields. The
    // returned warning is empty when the step had none to give.
    std::string shaped() {
        std::string warning;
        REQUIRE(arith_gen_shape(op, fields, warning));
        return warning;
    }
};

ir::Operator& input_x(Graph& g) { return g.tensor("x", {1, 2, 2, 8}, 0x40, "in"); }
ir::Operator& half(Graph& g) { return ir_constant(g, "c", {1}, {0.5}); }

}  // namespace

TEST_CASE("a compile-time scalar is a TensorScalar command whose para is the scalar's fp16 code") {
    ArithGraph t("Mul", input_x, half);
    CHECK(t.shaped().empty());
    CHECK(*t.op.shape_ == ir::Shape{1, 2, 2, 8});
    CHECK(t.op.size_ == 32 * 2);
    CHECK(t.op.cmd_op == "TensorScalar");
    CHECK(!t.fields.is_expand_scalar);
    // The hook's request lands on the operator's own record, after what it held already.
    t.op.request_record.set("kept", 1);
    // This entry is there to be overwritten: the write replaces its 0 with the real address, yet
    // the key keeps its second place in the order checked below.
    t.op.request_record.set("cmd_addr", 0);
    lower::write_recorded(t.op, [&](lower::RequestRecord& r) { arith_write_op_cmd(t.op, t.fields, weights(), r); });
    const lower::RequestRecord& request = t.op.request_record;
    std::vector<std::string> keys;
    for (const auto& e : request.entries()) keys.push_back(e.first);
    CHECK(keys == std::vector<std::string>{"kept", "cmd_addr", "data_addr", "scalar", "calc_type", "shape", "out_addr"});
    CHECK(*request.get<int64_t>("cmd_addr") == (CMD | 0x100));
    CHECK(*request.get<int64_t>("data_addr") == (DATA_IN | 0x40));
    CHECK(*request.get<int64_t>("out_addr") == (DATA | 0x400));
    // 0.5 has the fp16 code 0x3800: sign 0, biased exponent 14, fraction 0.
    CHECK(*request.get<int64_t>("scalar") == fp16::from_float(0.5f));
    REQUIRE(t.op.cmd_kinds == std::vector<std::string>{"op"});
    const Words& w = t.op.cmd_words;
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "next_cmd_addr")) == (CMD | (0x100 + 4 * int64_t(w.size()))));
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "data_addr")) == (DATA_IN | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "out_addr")) == (DATA | 0x400));
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_SCALAR, "para")) == fp16::from_float(0.5f));
    CHECK(*request.get<std::string>("calc_type") == "Mul");
    CHECK(*request.get<ir::Shape>("shape") == ir::Shape{1, 2, 2, 8});

    SUBCASE("a hook that fails records nothing") {
        // The test case runs again from its top for each subcase, so the record already holds one
        // successful write when this second one is refused.
        t.op.data_addr = -1;  // not placed: the output's address is refused
        CHECK_FAILS_WITH(
            lower::write_recorded(t.op, [&](lower::RequestRecord& r) { arith_write_op_cmd(t.op, t.fields, weights(), r); }),
            ErrorKind::Assertion, "before the memory plan placed it");
        // The earlier address and the count of seven entries survive, so the failed hook's partial
        // request did not reach the operator's record.
        CHECK(*t.op.request_record.get<int64_t>("out_addr") == (DATA | 0x400));
        CHECK(t.op.request_record.size() == 7);
    }
    SUBCASE("a scalar whose hardware form the host gave is read as it stands") {
        // 0x4200 is the fp16 code of 3.0, which differs from the constant's value 0.5; finding it
        // in the command shows that the stored code was used and not one computed from the value.
        t.b.set_own_hard(ir::Bulk(std::vector<uint16_t>{0x4200}));
        lower::RequestRecord again;
        arith_write_op_cmd(t.op, t.fields, weights(), again);
        // Reading at word 0 finds the new scalar, so a second write starts the command words
        // afresh instead of appending to the first.
        CHECK(field(t.op.cmd_words, 0, NPU_FIELD(tables::TENSOR_SCALAR, "para")) == 0x4200);
    }
}

TEST_CASE("a scalar before the tensor in Sub runs scalar-first; a run-time vector first gets the fix-up") {
    // Subtraction is not commutative, so 0.5 - x cannot be handled by swapping the operands as a
    // sum could.
    ArithGraph rs("Sub", half, input_x);
    rs.shaped();
    CHECK(rs.op.cmd_op == "TensorRScalar");
    CHECK(rs.fields.is_rscalar);
    lower::RequestRecord request;
    arith_write_op_cmd(rs.op, rs.fields, weights(), request);
    REQUIRE(rs.op.cmd_kinds == std::vector<std::string>{"op"});
    CHECK(field(rs.op.cmd_words, 0, NPU_FIELD(tables::TENSOR_TENSOR, "data0_addr")) == BASE_FE_ADDR);  // the scalar, no tensor
    CHECK(field(rs.op.cmd_words, 0, NPU_FIELD(tables::TENSOR_TENSOR, "data1_addr")) == (DATA_IN | 0x40));
    CHECK(field(rs.op.cmd_words, 0, NPU_FIELD(tables::TENSOR_TENSOR, "para")) == fp16::from_float(0.5f));

    // y - x with y a run-time vector along x's last dimension: x - y, then 0 - (x - y)
    ArithGraph tv("Sub", [](Graph& g) -> ir::Operator& { return g.tensor("y", {8}, 0x80, "in"); }, input_x);
    tv.shaped();
    CHECK(tv.op.cmd_op == "TensorVector");
    lower::RequestRecord vr;
    arith_write_op_cmd(tv.op, tv.fields, weights(), vr);
    REQUIRE(tv.op.cmd_kinds == std::vector<std::string>{"op", "op"});
    const Words& w = tv.op.cmd_words;
    const size_t second = static_cast<size_t>(instr::kind_by_name("op")->ins_num);
    // The tensor x takes the first slot although y is the first operand, so this command yields x
    // - y with the wrong sign.
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_VECTOR, "data0_addr")) == (DATA_IN | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::TENSOR_VECTOR, "data1_addr")) == (DATA_IN | 0x80));
    // The fix-up reads and writes the output in place. With x = 5 and y = 8 the first command
    // leaves -3, and 0 - (-3) gives 3, which is 8 - 5.
    CHECK(field(w, second, NPU_FIELD(tables::TENSOR_TENSOR, "data1_addr")) == (DATA | 0x400));
    CHECK(field(w, second, NPU_FIELD(tables::TENSOR_TENSOR, "out_addr")) == (DATA | 0x400));
    CHECK(field(w, second, NPU_FIELD(tables::TENSOR_TENSOR, "para")) == 0);  // fp16 0.0
    CHECK(*vr.get<std::string>("calc_type") == "Sub");  // the main command's request
}

TEST_CASE("arithmetic at compile time broadcasts as numpy does; shapes that do not broadcast are refused") {
    Graph g;
    ir::Operator& a = ir_constant(g, "a", {2, 3}, {1, 2, 3, 4, 5, 6});
    ir::Operator& b = ir_constant(g, "b", {3}, {10, 20, 30});
    struct Case {
        const char* type;
        std::vector<double> expect;  // numpy: a <op> b
    };
    // b is repeated for both rows of a: Sub starts with 1 - 10 = -9 and its second row with 4 - 10
    // = -6. RealDiv's second row is 4/10, 5/20 and 6/30.
    const Case cases[] = {{"Sub", {-9, -18, -27, -6, -15, -24}},
                          {"AddV2", {11, 22, 33, 14, 25, 36}},
                          {"Mul", {10, 40, 90, 40, 100, 180}},
                          {"RealDiv", {0.1, 0.1, 0.1, 0.4, 0.25, 0.2}}};
    for (const Case& c : cases) {
        CAPTURE(c.type);
        ir::Operator& op = g.tensor(std::string("op_") + c.type, {}, 0);
        op.shape_.reset();
        op.type_ = c.type;
        op.input_num_ = 2;
        Graph::link(op, {&a, &b});
        ArithFields f;
        std::string warning;
        REQUIRE(arith_gen_shape(op, f, warning));
        CHECK(*op.shape_ == ir::Shape{2, 3});
        arith_prepare_content(op);
        REQUIRE(op.is_content_prepared_);
        const std::vector<double> got = op.values();
        REQUIRE(got.size() == c.expect.size());
        for (size_t i = 0; i < got.size(); ++i) CHECK(got[i] == doctest::Approx(c.expect[i]).epsilon(1e-15));
        // Six values of two bytes each.
        CHECK(op.size() == 12);
        lower::RequestRecord none;
        arith_write_op_cmd(op, f, weights(), none);  // computed: nothing to write
        CHECK((none.empty() && op.cmd_words.empty()));
    }
    ir::Operator& p = g.tensor("pow", {}, 0);
    p.shape_.reset();
    p.type_ = "Pow";
    p.input_num_ = 2;
    // An empty shape still holds one value, so the exponent 2 applies to all six elements and the
    // result is their squares.
    ir::Operator& two = ir_constant(g, "two", {}, {2.0});
    Graph::link(p, {&a, &two});
    REQUIRE(pow_gen_shape(p));
    pow_prepare_content(p);
    CHECK(p.values() == std::vector<double>{1, 4, 9, 16, 25, 36});

    ir::Operator& bad = g.tensor("bad", {}, 0);
    bad.shape_.reset();
    bad.type_ = "Add";
    bad.input_num_ = 2;
    // The last dimensions are 3 and 4; they differ and neither is 1, so no broadcasting rule fits.
    // The shape step refuses them, before a value is computed.
    ir::Operator& four = ir_constant(g, "four", {4}, {1, 2, 3, 4});
    Graph::link(bad, {&a, &four});
    ArithFields f;
    std::string warning;
    CHECK_FAILS_WITH(arith_gen_shape(bad, f, warning), ErrorKind::Value, "[2, 3] and [4] do not broadcast");
}

TEST_CASE("a run-time operand of more than one value is expanded by a frozen row of ones in the read-only data") {
    // [1, 4, 2, 8] + [1, 4, 1, 1]: the column of 4 run-time values broadcast over rows of 16
    ArithGraph e("Add", [](Graph& g) -> ir::Operator& { return g.tensor("x", {1, 4, 2, 8}, 0x40, "in"); },
                 [](Graph& g) -> ir::Operator& { return g.tensor("col", {1, 4, 1, 1}, 0x80, "in"); });
    e.shaped();
    CHECK(e.op.cmd_op == "ElementWise");
    REQUIRE(e.fields.is_expand_scalar);
    // The order matters from here on: the row of ones is stored first, then the sizes are known,
    // then the addresses are set, and the commands are written last.
    arith_update_weights(e.op, e.fields, weights());
    REQUIRE(e.op.value_state.ro_value().get());
    const std::vector<double> ones = e.op.value_state.ro_value()->doubles();
    // One value of the column covers the 2 * 8 = 16 values of its row, so the row of ones has that
    // length. Multiplying the column of 4 by it gives 4 rows of 16 copies.
    CHECK(ones.size() == 16);
    for (double v : ones) CHECK(v == 1.0);
    arith_acquire_tmp_size(e.op, e.fields);
    CHECK(e.op.tmp_size == 4 * 16 * 2);  // [batch 4, out 16] in fp16
    // The read-only size is two bytes for each stored hardware code. If there were no count, the
    // fallback would make the right side -2 and the check would fail.
    CHECK(e.op.ro_size == 2 * e.op.value_state.ro_hard_value().count().value_or(-1));
    // The addresses are set by hand, since no memory plan runs here, and must be there before the
    // commands are written.
    e.op.tmp_addr = 0x900;
    e.op.ro_type = "const";
    e.op.ro_addr = 0;
    lower::RequestRecord request;
    arith_write_op_cmd(e.op, e.fields, weights(), request);
    REQUIRE(e.op.cmd_kinds.size() == 2);
    CHECK(e.op.cmd_kinds[1] == "op");
    // The main command comes last, so its start is counted back from the end; this needs no
    // assumption about how many words the expansion before it takes.
    const size_t main_first = e.op.cmd_words.size() - static_cast<size_t>(instr::kind_by_name("op")->ins_num);
    // The second operand is read from the temporary buffer at 0x900, where the expanded copy lies,
    // and not from the column's own address 0x80.
    CHECK(field(e.op.cmd_words, main_first, NPU_FIELD(tables::TENSOR_TENSOR, "data1_addr")) == (DATA | 0x900));
    CHECK(*request.get<std::string>("calc_type") == "Add");
}
