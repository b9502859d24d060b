// Hooks called out of the order a compile runs them, on hand-built operators: a hook that
// reads an input the operator does not have (whatever input count a caller set), an alias
// walk that comes back to where it started, a merged operator's step before its members are
// known and a slice whose masks the constructor could not read each refuse in the compiler's
// words, where they read past a list, called themselves without end or read a null link.
#include <string>
#include <vector>

#include "firstgen/hand_built.hpp"
#include "firstgen/native_fixture.hpp"
#include "firstgen/ops/native_writes.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/ops_arith.hpp"
#include "firstgen/ops/ops_control.hpp"
#include "firstgen/ops/ops_conv.hpp"
#include "firstgen/ops/ops_mcu_binary.hpp"
#include "firstgen/ops/ops_slice.hpp"
#include "firstgen/ops/ops_tensor_array.hpp"
#include "firstgen/ops_join/ops_join.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;

TEST_CASE("an input list read past its end refuses, naming the operator") {
    ir::CompileGraph g;
    Operator& a = g.make<Operator>("a");
    // The count passed here is 2, but just one input is linked below. The list goes by the links,
    // so index 1 is already past its end.
    Operator& op = family_op<OpsMul>(g, "m", "Mul", 2);
    ir::CompileGraph::link(a, op);
    const InputList in = inputs_of(op);
    CHECK(in[0] == &a);
    CHECK(in.front() == &a);
    CHECK(in.back() == &a);
    CHECK(std::vector<Operator*>(in) == std::vector<Operator*>{&a});
    CHECK_FAILS_WITH(in[1], ErrorKind::Assertion, "[ERROR] m Mul input_ops error!");
    // An operator without a kind is named by its name alone in the refusal, whereas the Mul above
    // adds its type. back() on an empty list has to refuse just as an index does.
    const InputList none = inputs_of(g.make<Operator>("bare"));
    CHECK_FAILS_WITH(none.back(), ErrorKind::Assertion, "[ERROR] bare input_ops error!");
}

TEST_CASE("hooks of operators whose input count a caller set to what the graph does not link refuse") {
    // doctest runs the test case again for each subcase, so each one starts with a fresh compile
    // and the reused operator names do not meet.
    StandinCompile c;
    SUBCASE("Mul and Add with no input and a count of 0") {
        for (const char* type : {"Mul", "Add"}) {
            // The cast gives both arms of the conditional the common type Operator&, as OpsMul and
            // OpsAdd references have none of their own.
            CAPTURE(type);
            Operator& op = std::string(type) == "Mul" ? static_cast<Operator&>(family_op<OpsMul>(c.g, "p", type, 0))
                                                      : family_op<OpsAdd>(c.g, "p", type, 0);
            CHECK_FAILS_WITH(op.gen_shape(), ErrorKind::Assertion, std::string("[ERROR] p ") + type + " input_ops error!");
        }
    }
    SUBCASE("a TensorArray read with no input and a count of 0") {
        auto& read = family_op<OpsTensorArrayReadV3>(c.g, "r", "TensorArrayReadV3", 0);
        CHECK_FAILS_WITH(read.gen_shape(), ErrorKind::Assertion, "[ERROR] r TensorArrayReadV3 input_ops error!");
    }
    SUBCASE("a Pad placed in the order, its address type confirmed, asked for its commands") {
        auto& pad = family_op<OpsPad>(c.g, "p", "Pad", 2);
        // Placing the operator and confirming its address type come first, so that the missing
        // input is what stops the two calls below and not a skipped step.
        pad.place_in_order(nullptr, Position::After);
        pad.confirm_cpu_addr_type();
        CHECK_FAILS_WITH(pad.calc_common_addr(true), ErrorKind::Assertion, "[ERROR] p Pad input_ops error!");
        CHECK_FAILS_WITH(pad.write_op_cmd(true), ErrorKind::Assertion, "[ERROR] p Pad input_ops error!");
    }
    SUBCASE("a broadcast Pow step whose shape step refused, asked for its commands") {
        auto& step = family_op<OpsPow_1>(c.g, "p", "Pow_1", 2);
        step.place_in_order(nullptr, Position::After);
        // The shape step refuses in its own words. The command step is then called anyway and has
        // to stop at the input list, since the earlier refusal does not keep a caller from going
        // on.
        CHECK_FAILS_WITH(step.gen_shape(), ErrorKind::Assertion, "[ERROR] p Pow_1 reads the base and the exponent");
        step.confirm_cpu_addr_type();
        CHECK_FAILS_WITH(step.write_op_cmd(true), ErrorKind::Assertion, "[ERROR] p Pow_1 input_ops error!");
    }
}

TEST_CASE("a pass-through that reads itself refuses its alias walks instead of running without end") {
    StandinCompile c;
    for (const char* type : {"Identity", "Enter", "NextIteration"}) {
        CAPTURE(type);
        Operator& b = std::string(type) == "Identity" ? static_cast<Operator&>(family_op<OpsIdentity>(c.g, "b", type, 1))
                      : std::string(type) == "Enter"  ? static_cast<Operator&>(family_op<OpsEnter>(c.g, "b", type, 1))
                                                      : family_op<OpsNextIteration>(c.g, "b", type, 1);
        // Makes b its own input, so the shape step, which aliases a pass-through to what it reads,
        // links b to itself.
        b.insert({&b}, {});
        b.shape_ = ir::Shape{1, 16};
        const std::string cycle = "[BUG] the aliases of b form a cycle: b -> b";
        CHECK_FAILS_WITH(b.gen_shape(), ErrorKind::Assertion, cycle);
        // The refused shape step leaves the link to itself in place, so the walks below meet the
        // same cycle and each has to detect it on its own.
        REQUIRE(b.ref_op() == &b);
        CHECK_FAILS_WITH(b.extra_attr("x"), ErrorKind::Assertion, cycle);
        // An output's mark is passed along its aliases, so this role makes confirm_cpu_addr_type
        // walk the cycle.
        b.io_type_ = "out";
        CHECK_FAILS_WITH(b.confirm_cpu_addr_type(), ErrorKind::Assertion, cycle);
        // its own extra attribute is answered without a walk
        b.extra_attr_.set("x", int64_t{3});
        CHECK(std::get<int64_t>(b.extra_attr("x")) == 3);
    }
}

TEST_CASE("an output whose aliases close a cycle through two pass-throughs refuses naming the chain") {
    {
        StandinCompile c;
        auto& a = family_op<OpsIdentity>(c.g, "a", "Identity", 1);
        auto& b = family_op<OpsIdentity>(c.g, "b", "Identity", 1);
        // Registering looks at the two operators' kinds and not at the chain, so both directions
        // are accepted. The cycle comes to light when a walk returns to its start, and the message
        // lists the names in walking order.
        reference_register(a, b);
        reference_register(b, a);
        a.io_type_ = "out";
        CHECK_FAILS_WITH(a.confirm_cpu_addr_type(), ErrorKind::Assertion,
                         "[BUG] the aliases of a form a cycle: a -> b -> a");
    }
    // a walk that ends takes the output's mark to the operator behind the pass-throughs
    StandinCompile c;
    Operator& x = c.g.make<Operator>("x");
    auto& i1 = family_op<OpsIdentity>(c.g, "i1", "Identity", 1);
    auto& i2 = family_op<OpsIdentity>(c.g, "i2", "Identity", 1);
    reference_register(i1, x);
    // i2 views i1 and i1 views x, so the mark set on i2 has to pass through two links before it
    // reaches x, which aliases nothing.
    reference_register(i2, i1);
    i2.io_type_ = "out";
    i2.confirm_cpu_addr_type();
    CHECK(x.io_type_.role() == ir::IoRole::Out);
}

TEST_CASE("an operator aliases another only where its kind's row is a view, the compiler's steps by the step table") {
    struct Case {
        const char* type;
        bool aliases;
    };
    // Numbered names such as Split_1 or Merge_1 are the compiler's own steps and fall on both
    // sides, so a suffix alone does not decide whether a kind may alias.
    for (const Case& c : {Case{"Reshape", true}, Case{"Identity", true}, Case{"Unpack", true}, Case{"Split_1", true},
                          Case{"Arith_2", true}, Case{"Softmax_4", true}, Case{"Mul", false}, Case{"Transpose", false},
                          Case{"Const", false}, Case{"Merge_1", false}, Case{"Conv2D_1", false},
                          Case{"", true}}) {  // an operator of no kind: a host's own base
        CAPTURE(c.type);
        StandinCompile s;
        Operator& x = s.g.make<Operator>("x");
        Operator& op = s.g.make<Operator>("v");
        op.type_ = c.type;
        if (c.aliases) {
            reference_register(op, x);
            // A registration shows at both ends: the view points to its target and the target
            // lists the view. A refused one, checked further down, has to leave both ends
            // untouched.
            CHECK((op.ref_op() == &x && x.aliases() == std::vector<Operator*>{&op}));
        } else {
            CHECK_FAILS_WITH(reference_register(op, x), ErrorKind::Assertion,
                             std::string("[BUG] v ") + c.type + " would be a view of x, where the table of kinds makes it a copy");
            CHECK((op.ref_op() == nullptr && x.aliases().empty()));
        }
    }
    // a kind neither table holds aliases nothing
    StandinCompile s;
    Operator& x = s.g.make<Operator>("x");
    Operator& op = s.g.make<Operator>("v");
    // An unknown kind is refused with a message of its own, unlike the empty kind above, which may
    // alias.
    op.type_ = "NoSuchKind";
    CHECK_FAILS_WITH(reference_register(op, x), ErrorKind::Assertion,
                     "[BUG] v NoSuchKind would be a view of x, where the table of kinds holds no row of its kind");
    CHECK((op.ref_op() == nullptr && x.aliases().empty()));
}

TEST_CASE("a PReLU asked for its commands before init names its members refuses") {
    StandinCompile c;
    auto& prelu = family_op<OpsPrelu>(c.g, "p", "Prelu", 2);
    prelu.place_in_order(nullptr, Position::After);
    // With placement and address type settled, the unset members are the first thing the address
    // step runs into.
    prelu.confirm_cpu_addr_type();
    CHECK_FAILS_WITH(prelu.calc_common_addr(true), ErrorKind::Assertion,
                     "[BUG] p Prelu has no data and slope members: init has not run");
}

TEST_CASE("a StridedSlice whose masks the constructor could not read refuses its steps, naming why") {
    StandinCompile c;
    Operator& x = model_input(c.g, "x", {4});
    auto& slice = family_op<OpsStridedSlice>(c.g, "s", "StridedSlice", 4);
    // The inputs are complete and valid, so the recorded error alone can make the shape step
    // refuse.
    c.feed(slice, {&x, &integers_of(c.g, "b", {0}), &integers_of(c.g, "e", {4}), &integers_of(c.g, "t", {1})});
    slice.attrs_error_ = "KeyError: 'begin_mask'";
    const std::string refused = "[ERROR] s StridedSlice attributes begin_mask, end_mask, ellipsis_mask, new_axis_mask "
                                "and shrink_axis_mask could not be read: KeyError: 'begin_mask'";
    CHECK_FAILS_WITH(slice.gen_shape(), ErrorKind::Assertion, refused);
    // The refusal comes before any result is stored, so a later reader does not find a shape
    // worked out with unread masks.
    CHECK_FALSE(slice.shape_.has_value());
    // Clearing the error lets the same slice succeed, which shows that the refusal left nothing
    // behind: elements 0 to 4 with stride 1 give the shape {4}.
    slice.attrs_error_.clear();
    CHECK(slice.gen_shape());
    CHECK(slice.shape_ == ir::Shape{4});
}
