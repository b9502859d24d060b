// The arithmetic plan's expansion of a small operand, for both front ends' forms: its
// geometry, the refusal of an operand the form cannot expand, and the batch limit of the
// one fc command that expands it, whichever front end asks.
#include "lowering/ops/arithmetic.hpp"
#include "tensorflow/graph_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower::ops;

TEST_CASE("arithmetic plan: the expansion's geometry") {
    ir::Operator op("a");
    op.type_ = "Add";
    struct Case {
        const char* form;
        ir::Shape small, out;
        int64_t batch, width;
    };
    const Case cases[] = {
        {"ElementWise", {1, 3, 1, 1}, {1, 3, 4, 5}, 3, 20},
        {"ElementWise", {1}, {1, 6, 1}, 1, 6},  // one value over a column
        {"ElementWise", {4, 1, 1}, {4, 8, 8}, 4, 64},
        {"ElementWise", {255, 1}, {255, 8}, 255, 8},  // the most rows one command takes
        {"TensorVector", {1, 1}, {1, 8, 16}, 1, 16},
    };
    for (const Case& c : cases) {
        CAPTURE(c.form);
        const Expansion e = expansion_of(op, c.form, c.small, c.out, "bad");
        CHECK(e.batch == c.batch);
        CHECK(e.out == c.width);
        CHECK(expansion_bytes(e) == c.batch * c.width * 2);
        const lower::MatMulForm m = expansion_form(e, 0x10, 0x20, c.width, 0x30);
        CHECK(m.data_shape == ir::Shape{c.batch, 1});
        CHECK(m.weight_shape == ir::Shape{1, c.width});
        CHECK(m.out_shape == ir::Shape{c.batch, c.width});
        CHECK((m.data_addr == 0x10 && m.weight_addr == 0x20 && m.weight_len == c.width && m.out_addr == 0x30));
    }
    CHECK_FAILS_WITH(expansion_of(op, "ElementWise", {1, 2, 3}, {1, 2, 3}, "[BUG] a Add shape [2, 3] error"),
                     ErrorKind::Assertion, "[BUG] a Add shape [2, 3] error");
    CHECK_FAILS_WITH(expansion_of(op, "TensorVector", {4}, {2, 4}, "[BUG] a Add shape [4] error"), ErrorKind::Assertion,
                     "[BUG] a Add shape [4] error");
    CHECK_FAILS_WITH(expansion_of(op, "TensorScalar", {1}, {2, 4}, "bad"), ErrorKind::Assertion,
                     "only the ElementWise and TensorVector forms expand an operand");
}

TEST_CASE("arithmetic plan: more rows than one fc command takes are refused, naming the operator and the limit") {
    // A traced x + s, x [300, 8] and s [300, 1], both computed at run time.
    ir::Operator op("add");
    op.type_ = "Add";
    for (int64_t rows : {256, 300}) {
        CAPTURE(rows);
        CHECK_FAILS_WITH(expansion_of(op, "ElementWise", {rows, 1}, {rows, 8}, "bad"), ErrorKind::Assertion,
                         "[ERROR] add Add: the smaller operand [" + std::to_string(rows) + ", 1] has " +
                             std::to_string(rows) + " values, more than the 255 rows one expansion command takes");
    }
    CHECK_NOTHROW(expansion_of(op, "ElementWise", {200, 1}, {200, 8}, "bad"));
}
